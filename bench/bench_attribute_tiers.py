"""The attribute a term names (`determine_attribute_in_schema`), warm, on the seeded sample host: every call
the answers of the table questions make, captured during an answer and made again alone (each round inside a
fresh parse memo, as in a sentence's parse), with the host schema table's names and labels read from the forms
kept for the table and the semantic tier's row labels kept for the process, beside the reference ways: the
forms made at each call (the module's `_attribute_table_forms` set to None) and the row labels made at each
call (rostane's `_attribute_labels_cache` set to None). Then whole answers of both ways, interleaved
(runner.py). Results are checked equal first (each call's result by its repr; the answers'
commands, frames, stored rows and page).

Both ways score each distinct text once per tier and ask the module's identify_keywords: those parts show in
bench_pipeline.py's match+compose phase before and after, not here.

Not a test. Run with `.venv/bin/python bench/bench_attribute_tiers.py [runs]` (default 300 rounds per way)."""
from __future__ import annotations

import importlib

import runner
from bench_pipeline import TABLE_QUESTIONS
from runner import AnswerHarness, print_report
from sample_host import calls_during, seeded_sample_host

OSTRIN = "kestrum.modules.nlp.nlp_chat_logic.ostrin"
ROSTANE = "kestrum.modules.nlp.nlp_chat_logic.rostane"


def main(runs: int) -> int:
    _, engine = seeded_sample_host("kestrum-bench-attribute-tiers-")
    ostrin = importlib.import_module(OSTRIN)
    rostane = importlib.import_module(ROSTANE)
    harness = AnswerHarness(engine)
    forms, labels = ostrin._attribute_table_forms, rostane._attribute_labels_cache

    def reference(on):
        ostrin._attribute_table_forms = None if on else forms
        rostane._attribute_labels_cache = None if on else labels

    with runner.quiet() as stderr, runner.switched_off(reference):
        own = ostrin.determine_attribute_in_schema
        captured = {}
        for text in TABLE_QUESTIONS:
            harness.answer(harness.store(text))
            captured[text] = calls_during(ostrin, "determine_attribute_in_schema",
                                          lambda: harness.answer(harness.store(text)))

        def round_of(calls):
            token = rostane._declared_synonyms_memo.set({})
            try:
                return [own(*args, **kwargs) for args, kwargs in calls]
            finally:
                rostane._declared_synonyms_memo.reset(token)

        for text, calls in captured.items():
            figure = f"{text!r}: {len(calls)} calls per answer, made again within a parse memo"
            if not runner.measure(figure, {"now": lambda: round_of(calls), "reference": lambda: round_of(calls)},
                                  runs, unit="ms", setup=runner.switch(reference), quieted=False, stderr=stderr,
                                  check=lambda a, b: [repr(r) for r in a] == [repr(r) for r in b],
                                  what="calls' results", digits=2):
                return 1
        reference(False)
        report = harness.compare(reference, max(runs // 3, 20), stderr)
    if report is None:
        return 1
    print_report(report, max(runs // 3, 20))
    return 0


if __name__ == "__main__":
    runner.main(main, 300)
