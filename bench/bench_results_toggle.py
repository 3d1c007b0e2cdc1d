"""Cost of telling whether an answer's HTML carries its own detailed-results toggle (the answer view's
check before it quotes a card's question): both spellings looked for in one pass over the text, against
each spelling looked for over the whole text in turn (`_results_toggle_one_pass` false), in one run
(results checked equal first):

1. the pages of warm answers of the table questions of bench_pipeline.py, with and without a toggle at
   their end, median of interleaved calls;
2. whole warm answers of those questions, the same ways interleaved (see runner.py).

Not a test. Run with `.venv/bin/python bench/bench_results_toggle.py [runs]` (default 100 per question and way)."""
from __future__ import annotations

import importlib
import sys

from bench_pipeline import TABLE_QUESTIONS
import runner
from runner import AnswerHarness, run_and_report
from sample_host import seeded_sample_host


def ways(sorvik):
    """reference(on) switches the spelling-by-spelling search on (True) or back off (False)."""
    def reference(on):
        sorvik._results_toggle_one_pass = not on
    return reference


def pages_section(sorvik, harness, reference):
    check = sorvik._answer_already_has_own_results_toggle
    pages = []
    for text in TABLE_QUESTIONS:
        page = harness.answer(harness.store(text))[0][0]
        pages += [page, page + "<div>Show/Hide detailed results</div>"]
    try:
        for page in pages:
            reference(True)
            before = check(page)
            reference(False)
            if check(page) != before:
                print("pages: the two ways disagree", file=sys.stderr)
                return False
        for label, page in zip(("without", "with") * len(TABLE_QUESTIONS), pages):
            def call(on, page=page):
                reference(on)
                return check(page)
            if not runner.measure(f"  {len(page):7d} characters, {label:7s} a toggle",
                                  {"now": lambda: call(False), "reference": lambda: call(True)}, 3000,
                                  order="AB", saved=True, quieted=False):
                return False
    finally:
        reference(False)
    return True


def main(runs: int) -> int:
    _, engine = seeded_sample_host("kestrum-bench-results-toggle-")
    sorvik = importlib.import_module("kestrum.modules.nlp.nlp_chat_logic.sorvik")
    harness = AnswerHarness(engine)
    reference = ways(sorvik)

    def pages(stderr):
        print("the toggle check on answer pages, median of 3000 interleaved calls:", file=stderr)
        return pages_section(sorvik, harness, reference)

    return run_and_report(harness, reference, runs, sections=[pages], savings=True)


if __name__ == "__main__":
    runner.main(main, 100)
