"""Cost of the styled tables of a warm table answer (`_pretty_columns_html` and `dw_pretty_df` with the
arguments one warm answer of each table question gives them): the direct HTML written in one pass into
one buffer (`_styled_html_one_pass`, as it runs now) against the same HTML built from the parts of each
line, interleaved in one run, the HTML checked equal first (the Styler's random table id aside).

Not a test. Run with `.venv/bin/python bench/bench_styled_tables.py [runs]` (default 300 runs per question)."""
from __future__ import annotations

import importlib
import re
import statistics
import sys
import time

from sample_host import answer_afresh, calls_during, seeded_sample_host

QUESTIONS = ["show the number of customers per country", "list the customers in Germany",
             "show the total sales by country"]
_TABLE_ID = re.compile(r"T_[0-9a-f]{5}")


def main(runs: int) -> int:
    _, engine = seeded_sample_host("kestrum-bench-styled-tables-")
    from corvane_framework.orm import Session

    dremont = importlib.import_module("kestrum.modules.nlp.platform.dremont")
    session = Session(engine, expire_on_commit=False)

    def answer(text):
        return answer_afresh(session, text)

    one_pass = dremont._styled_html_one_pass
    total_now = total_before = 0.0
    for text in QUESTIONS:
        for _ in range(3):
            answer(text)
        calls = []
        for name in ("_pretty_columns_html", "dw_pretty_df"):
            calls += [(name, args, kwargs) for args, kwargs in calls_during(dremont, name, lambda: answer(text))]
        if not calls:
            print(f"{text!r}: no styled table in one answer", file=sys.stderr)
            return 1

        def write(now):
            dremont._styled_html_one_pass = now
            try:
                return [getattr(dremont, name)(*args, **kwargs) for name, args, kwargs in calls]
            finally:
                dremont._styled_html_one_pass = one_pass

        def shown(tables):
            return [_TABLE_ID.sub("T_", t) if isinstance(t, str) else t for t in tables]

        now, before = write(True), write(False)
        if shown(now) != shown(before) or not any(isinstance(t, str) and "<style" in t for t in now):
            print(f"{text!r}: the two writers differ", file=sys.stderr)
            return 1
        times = {True: [], False: []}
        for _ in range(runs):
            for mode in (True, False):
                started = time.perf_counter()
                write(mode)
                times[mode].append(time.perf_counter() - started)
        now_ms, before_ms = (statistics.median(times[k]) * 1000 for k in (True, False))
        total_now += now_ms
        total_before += before_ms
        print(f"{text!r}: {len(calls)} styled tables ({sum(len(t) for t in now if isinstance(t, str))} characters), "
              f"one pass {now_ms:.3f} ms, in parts {before_ms:.3f} ms; ratio {before_ms / now_ms:.2f}x, "
              f"{1000 * (before_ms - now_ms):.0f} us saved")
    print(f"three questions: one pass {total_now:.3f} ms, in parts {total_before:.3f} ms; "
          f"ratio {total_before / total_now:.2f}x")
    return 0


if __name__ == "__main__":
    sys.exit(main(int(sys.argv[1]) if len(sys.argv) > 1 else 300))
