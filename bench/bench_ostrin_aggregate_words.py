"""The query parse's aggregate-word questions, warm: each word's answer kept for the conversion pass,
against `_pass_aggregate_words = False` (each question asked of the keyword identification again).

First whole answers of both ways are checked equal (see runner.AnswerHarness) and timed
interleaved (noisy: the saving is small beside an answer). Then each question's query parse (its arguments
those of a warm answer) is run both ways, the composed commands checked equal, then timed in ABBA order; it
prints the ratio and the saving per answer.

Not a test. Run with `PYTHONPATH=build/bench/site .venv/bin/python bench/bench_ostrin_aggregate_words.py [runs]`
(default 300 parses per question and way, a tenth of it whole answers)."""
from __future__ import annotations

import importlib

from bench_pipeline import TABLE_QUESTIONS
import runner
from runner import AnswerHarness, print_report
from sample_host import calls_during, seeded_sample_host

PARSE = "parse_SVO_structures_into_query_SRO_sentence_schemas_for_one_sentence"


def main(runs: int) -> int:
    _, engine = seeded_sample_host("kestrum-bench-aggregate-words-")
    harness = AnswerHarness(engine)
    ostrin = importlib.import_module("kestrum.modules.nlp.nlp_chat_logic.ostrin")

    def reference(on):
        ostrin._pass_aggregate_words = not on

    whole = max(runs // 10, 5)
    report = runner.compare_answers(harness, reference, whole)
    if report is None:
        return 1
    print_report(report, whole)
    parse = getattr(ostrin, PARSE)

    def commands(result):
        schemas, _, score = result
        return [s.sentence_executable_command for s in schemas], score
    for text in TABLE_QUESTIONS:
        with runner.quiet():
            args, kwargs = calls_during(ostrin, PARSE, lambda: harness.answer(harness.store(text)))[0]
        if not runner.measure(f"{text!r}: query parse", {"now": lambda: parse(*args, **kwargs),
                                                           "reference": lambda: parse(*args, **kwargs)},
                              runs, unit="ms", setup=runner.switch(reference), saved=True, digits=3,
                              check=lambda a, b: commands(a) == commands(b) and bool(commands(a)[0]),
                              what="parses"):
            return 1
    return 0


if __name__ == "__main__":
    runner.main(main, 300)
