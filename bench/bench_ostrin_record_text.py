"""The text form of the sentence schema record (asked once or more per answer), warm: its elements written
as pydantic's BaseModel.__str__ writes them, against `_element_text_direct = False` (each element's str()
asked, pydantic's __str__, __repr_str__ and __repr_args__ run).

First whole answers of both ways are checked equal (see interleaved_answers.AnswerHarness) and timed
interleaved (noisy: the saving is small beside an answer). Then the records whose text one answer asks
for are written both ways, the texts checked equal, then timed in ABBA order; it prints the ratio and the
saving per answer.

Not a test. Run with `PYTHONPATH=build/bench/site .venv/bin/python bench/bench_ostrin_record_text.py [runs]`
(default 300 per question and way, a tenth of it whole answers)."""
from __future__ import annotations

import importlib
import statistics
import sys
import time

from bench_pipeline import TABLE_QUESTIONS
from interleaved_answers import AnswerHarness, print_report, quiet_stderr
from sample_host import seeded_sample_host


def main(runs: int) -> int:
    _, engine = seeded_sample_host("kestrum-bench-record-text-")
    harness = AnswerHarness(engine)
    ostrin = importlib.import_module("kestrum.modules.nlp.nlp_chat_logic.ostrin")
    record_class = ostrin.SRO_sentence_schema_class
    kept_entry = record_class.__dict__["__str__"]  # the method as the class holds it

    def reference(on):
        ostrin._element_text_direct = not on

    stderr = quiet_stderr()
    writes = []
    try:
        whole = max(runs // 10, 5)
        report = harness.compare(reference, whole, stderr)
        if report is None:
            return 1
        for text in TABLE_QUESTIONS:
            records = []

            def keeping(record):
                records.append(record)
                return kept_entry(record)
            record_class.__str__ = keeping
            try:
                harness.answer(harness.store(text))
            finally:
                record_class.__str__ = kept_entry
            seen = {}
            for on in (True, False):
                reference(on)
                seen[on] = [str(r) for r in records]
            if seen[True] != seen[False] or not records:
                print(f"{text!r}: the record texts differ between the ways (or none was asked)", file=stderr)
                return 1
            times = {True: [], False: []}
            for i in range(2 * runs):
                on = bool(i % 2) if (i // 2) % 2 else not (i % 2)  # ABBA order
                reference(on)
                started = time.perf_counter()
                for r in records:
                    str(r)
                times[on].append(time.perf_counter() - started)
            writes.append((text, len(records), statistics.median(times[False]), statistics.median(times[True])))
    finally:
        reference(False)
        sys.stderr = stderr
    print_report(report, whole)
    for text, n, new, ref in writes:
        print(f"{text!r}: {n} record texts per answer: {new * 1e6:.0f} us, reference {ref * 1e6:.0f} us, "
              f"ratio {ref / new:.2f}x, {(ref - new) * 1e6:.0f} us saved per answer")
    return 0


if __name__ == "__main__":
    sys.exit(main(int(sys.argv[1]) if len(sys.argv) > 1 else 300))
