"""Cost of the answer-card page of a warm table answer (`dw_render_views` with the arguments one warm
answer of each table question gives it: its cards, the caller's render function): the caller's
non-ASCII texts joined into the page as they are (`_card_texts_kept`, as it runs now) against the same
texts encoded into the page's UTF-8 and decoded with it at the end, interleaved in one run, pages
checked equal first.

Not a test. Run with `.venv/bin/python bench/bench_card_page.py [runs]` (default 300 runs per question)."""
from __future__ import annotations

import importlib
import sys

import runner

from sample_host import answer_afresh, calls_during, seeded_sample_host

QUESTIONS = ["show the number of customers per country", "list the customers in Germany",
             "show the total sales by country"]


def main(runs: int) -> int:
    _, engine = seeded_sample_host("kestrum-bench-card-page-")
    from corvane_framework.orm import Session

    dremont = importlib.import_module("kestrum.modules.nlp.platform.dremont")
    session = Session(engine, expire_on_commit=False)

    def answer(text):
        return answer_afresh(session, text)

    kept = dremont._card_texts_kept
    total_now = total_before = 0.0
    for text in QUESTIONS:
        for _ in range(3):
            answer(text)
        calls = calls_during(dremont, "dw_render_views", lambda: answer(text))
        if len(calls) != 1:
            print(f"{text!r}: {len(calls)} card pages in one answer, expected one", file=sys.stderr)
            return 1
        args, kwargs = calls[0]

        def render():
            return dremont.dw_render_views(*args, **kwargs)

        def setup(way):
            dremont._card_texts_kept = way == "texts kept"
        page = render()
        times = runner.measure(f"{text!r}: page of {len(page)} characters",
                               {"texts kept": render, "texts encoded and decoded": render}, runs, unit="ms",
                               order="AB", setup=setup, saved=True, digits=2, what="pages")
        dremont._card_texts_kept = kept
        if times is None:
            return 1
        total_now += times["texts kept"]
        total_before += times["texts encoded and decoded"]
    runner.report("three questions", total_now, total_before, unit="ms",
                  labels=("texts kept", "encoded and decoded"))
    return 0


if __name__ == "__main__":
    runner.main(main, 300)
