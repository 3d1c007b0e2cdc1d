"""Per-answer fixed costs outside the parse and match steps, warm, answers of the new ways interleaved
with answers of the reference ways in the same run: the sentence schema record's stored JSON text written
directly against the text made by json.dumps (json.dumps replaced by a forwarding function, which sends
every record to it). Per question it prints the median total and the self time of the phases
bench_pipeline.py times (glue = total minus phases) for both ways, and the ratio of the total - floor.
The answers of both ways are checked equal first: the commands, the result frames, the stored answers
column by column (but their eids and dates) and the view HTML (its runs of four or more digits, eids
among them, read as the same; its random parts made the same for both ways). Then each question's
record's JSON text alone, both ways interleaved, the texts checked equal first.

Not a test. Run with `.venv/bin/python bench/bench_answer_fixed_costs.py [runs]` (default 100 per question
and way)."""
from __future__ import annotations

import importlib

import runner
from bench_pipeline import TABLE_QUESTIONS
from runner import AnswerHarness, print_report
from sample_host import seeded_sample_host


def main(runs: int) -> int:
    _, engine = seeded_sample_host("kestrum-bench-fixed-")
    harness = AnswerHarness(engine)
    import json
    loaded_dumps = json.dumps

    def forwarding_dumps(*args, **kwargs):
        return loaded_dumps(*args, **kwargs)

    def reference(on):
        """The reference ways: every record's JSON text made by json.dumps."""
        json.dumps = forwarding_dumps if on else loaded_dumps

    with runner.quiet() as stderr, runner.switched_off(reference):
        report = harness.compare(reference, runs, stderr)
        if report is None:
            return 1
        # The records' JSON text alone, each answer's record written both ways, interleaved, equal first.
        record_class = importlib.import_module(
            "kestrum.modules.nlp.nlp_chat_logic.ostrin").SRO_sentence_schema_class
        to_json_str = record_class.to_json_str
        kept_entry = record_class.__dict__["to_json_str"]  # the method as the class holds it
        records = []

        def keeping(record):
            records.append(record)
            return to_json_str(record)

        record_class.to_json_str = keeping
        try:
            for text in TABLE_QUESTIONS:
                harness.answer(harness.store(text))
        finally:
            record_class.to_json_str = kept_entry
    print_report(report, runs)
    for record in records:
        figure = f"{record.nl_sentence_text!r} record JSON text ({len(record.to_json_str())} characters)"
        if not runner.measure(figure, {"now": record.to_json_str, "reference": record.to_json_str}, 20 * runs,
                              setup=runner.switch(reference), what="record's JSON text"):
            return 1
    return 0


if __name__ == "__main__":
    runner.main(main, 100)
