"""The attribute a term names (`determine_attribute_in_schema`), warm, on the seeded sample host: every call
the answers of the table questions make, captured during an answer and made again alone (each round inside a
fresh parse memo, as in a sentence's parse), with the host schema table's names and labels read from the forms
kept for the table and the semantic tier's row labels kept for the process, beside the reference ways: the
forms made at each call (the module's `_attribute_table_forms` set to None) and the row labels made at each
call (rostane's `_attribute_labels_cache` set to None). Then whole answers of both ways, interleaved
(interleaved_answers.py). Results are checked equal first (each call's result by its repr; the answers'
commands, frames, stored rows and page).

Both ways score each distinct text once per tier and ask the module's identify_keywords: those parts show in
bench_pipeline.py's match+compose phase before and after, not here.

Not a test. Run with `.venv/bin/python bench/bench_attribute_tiers.py [runs]` (default 300 rounds per way)."""
from __future__ import annotations

import importlib
import statistics
import sys
import time

from bench_pipeline import TABLE_QUESTIONS
from interleaved_answers import AnswerHarness, print_report, quiet_stderr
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

    stderr = quiet_stderr()
    try:
        own = ostrin.determine_attribute_in_schema
        captured = {}
        for text in TABLE_QUESTIONS:
            harness.answer(harness.store(text))
            captured[text] = calls_during(ostrin, "determine_attribute_in_schema",
                                          lambda: harness.answer(harness.store(text)))

        def round_of(calls):
            token = rostane._declared_synonyms_memo.set({})
            try:
                started = time.perf_counter()
                results = [own(*args, **kwargs) for args, kwargs in calls]
                return time.perf_counter() - started, results
            finally:
                rostane._declared_synonyms_memo.reset(token)

        call_report = []
        for text, calls in captured.items():
            seen = {}
            for on in (True, False, True, False):
                reference(on)
                seen.setdefault(on, []).append([repr(r) for r in round_of(calls)[1]])
            if not (seen[True][0] == seen[True][1] == seen[False][0] == seen[False][1]):
                print(f"{text!r}: the calls' results differ between the ways", file=stderr)
                return 1
            times = {True: [], False: []}
            for i in range(2 * runs):
                on = bool(i % 2) if (i // 2) % 2 else not (i % 2)  # ABBA order
                reference(on)
                times[on].append(round_of(calls)[0])
            call_report.append((text, len(calls), times))
        reference(False)
        report = harness.compare(reference, max(runs // 3, 20), stderr)
    finally:
        reference(False)
        sys.stderr = stderr
    for text, count, times in call_report:
        new, ref = statistics.median(times[False]), statistics.median(times[True])
        print(f"{text!r}: {count} calls per answer, made again within a parse memo ({runs} rounds per way): "
              f"{new * 1000:.3f} ms, reference {ref * 1000:.3f} ms, ratio {ref / new:.2f}x")
    if report is None:
        return 1
    print_report(report, max(runs // 3, 20))
    return 0


if __name__ == "__main__":
    sys.exit(main(int(sys.argv[1]) if len(sys.argv) > 1 else 300))
