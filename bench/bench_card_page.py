"""Cost of the answer-card page of a warm table answer (`dw_render_views` with the arguments one warm
answer of each table question gives it: its cards, the caller's render function): the caller's
non-ASCII texts joined into the page as they are (`_card_texts_kept`, as it runs now) against the same
texts encoded into the page's UTF-8 and decoded with it at the end, interleaved in one run, pages
checked equal first.

Not a test. Run with `.venv/bin/python bench/bench_card_page.py [runs]` (default 300 runs per question)."""
from __future__ import annotations

import importlib
import statistics
import sys
import time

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

        def render(keep):
            dremont._card_texts_kept = keep
            try:
                return dremont.dw_render_views(*args, **kwargs)
            finally:
                dremont._card_texts_kept = kept

        now, before = render(True), render(False)
        if now != before:
            print(f"{text!r}: the two pages differ", file=sys.stderr)
            return 1
        times = {True: [], False: []}
        for _ in range(runs):
            for keep in (True, False):
                started = time.perf_counter()
                render(keep)
                times[keep].append(time.perf_counter() - started)
        now_ms, before_ms = (statistics.median(times[k]) * 1000 for k in (True, False))
        total_now += now_ms
        total_before += before_ms
        print(f"{text!r}: page of {len(now)} characters, texts kept {now_ms:.3f} ms, texts encoded and decoded "
              f"{before_ms:.3f} ms; ratio {before_ms / now_ms:.2f}x, {1000 * (before_ms - now_ms):.0f} us saved")
    print(f"three questions: texts kept {total_now:.3f} ms, encoded and decoded {total_before:.3f} ms; "
          f"ratio {total_before / total_now:.2f}x")
    return 0


if __name__ == "__main__":
    sys.exit(main(int(sys.argv[1]) if len(sys.argv) > 1 else 300))
