"""The text form of the sentence schema record (asked once or more per answer), warm: its elements written
as pydantic's BaseModel.__str__ writes them, against `_element_text_direct = False` (each element's str()
asked, pydantic's __str__, __repr_str__ and __repr_args__ run).

First whole answers of both ways are checked equal (see runner.AnswerHarness) and timed
interleaved (noisy: the saving is small beside an answer). Then the records whose text one answer asks
for are written both ways, the texts checked equal, then timed in ABBA order; it prints the ratio and the
saving per answer.

Not a test. Run with `PYTHONPATH=build/bench/site .venv/bin/python bench/bench_ostrin_record_text.py [runs]`
(default 300 per question and way, a tenth of it whole answers)."""
from __future__ import annotations

import importlib
import sys

from bench_pipeline import TABLE_QUESTIONS
import runner
from runner import AnswerHarness, print_report
from sample_host import seeded_sample_host


def main(runs: int) -> int:
    _, engine = seeded_sample_host("kestrum-bench-record-text-")
    harness = AnswerHarness(engine)
    ostrin = importlib.import_module("kestrum.modules.nlp.nlp_chat_logic.ostrin")
    record_class = ostrin.SRO_sentence_schema_class
    kept_entry = record_class.__dict__["__str__"]  # the method as the class holds it

    def reference(on):
        ostrin._element_text_direct = not on

    whole = max(runs // 10, 5)
    report = runner.compare_answers(harness, reference, whole)
    if report is None:
        return 1
    print_report(report, whole)
    for text in TABLE_QUESTIONS:
        records = []

        def keeping(record):
            records.append(record)
            return kept_entry(record)
        record_class.__str__ = keeping
        try:
            with runner.quiet():
                harness.answer(harness.store(text))
        finally:
            record_class.__str__ = kept_entry
        if not records:
            print(f"{text!r}: no record text was asked", file=sys.stderr)
            return 1

        def texts(records=records):
            return [str(r) for r in records]
        if not runner.measure(f"{text!r}: {len(records)} record texts per answer", {"now": texts, "reference": texts},
                              runs, setup=runner.switch(reference), saved=True, what="record texts"):
            return 1
    return 0


if __name__ == "__main__":
    runner.main(main, 300)
