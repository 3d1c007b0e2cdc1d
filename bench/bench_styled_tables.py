"""Cost of the styled tables of a warm table answer (`_pretty_columns_html` and `dw_pretty_df` with the
arguments one warm answer of each table question gives them): the direct HTML written in one pass into
one buffer (`_styled_html_one_pass`, as it runs now) against the same HTML built from the parts of each
line, interleaved in one run, the HTML checked equal first (the Styler's random table id aside).

Not a test. Run with `.venv/bin/python bench/bench_styled_tables.py [runs]` (default 300 runs per question)."""
from __future__ import annotations

import importlib
import re
import sys

import runner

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

        def write():
            return [getattr(dremont, name)(*args, **kwargs) for name, args, kwargs in calls]

        def setup(way):
            dremont._styled_html_one_pass = way == "one pass"

        def shown(tables):
            return [_TABLE_ID.sub("T_", t) if isinstance(t, str) else t for t in tables]

        tables = write()
        if not any(isinstance(t, str) and "<style" in t for t in tables):
            print(f"{text!r}: no styled table written", file=sys.stderr)
            return 1
        times = runner.measure(f"{text!r}: {len(calls)} styled tables "
                               f"({sum(len(t) for t in tables if isinstance(t, str))} characters)",
                               {"one pass": write, "in parts": write}, runs, unit="ms", order="AB", setup=setup,
                               check=lambda a, b: shown(a) == shown(b), saved=True, what="writers' tables")
        dremont._styled_html_one_pass = one_pass
        if times is None:
            return 1
        total_now += times["one pass"]
        total_before += times["in parts"]
    runner.report("three questions", total_now, total_before, unit="ms", labels=("one pass", "in parts"))
    return 0


if __name__ == "__main__":
    runner.main(main, 300)
