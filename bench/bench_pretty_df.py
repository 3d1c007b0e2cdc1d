"""Time of dw_pretty_df's default styling on the tokens table the parser renders with every answer
(and on a 200-row result table), written directly, beside the same call through pandas' Styler
(`_pretty_df_direct` off), in one run. The two HTML texts are checked equal first, with the Styler's
ids fixed. Then the classified rows of the tokens table written from their columns
(`_pretty_columns_html`) beside making their table and formatting it, as the parser did before.

Run: .venv/bin/python bench/bench_pretty_df.py [runs]
"""
from __future__ import annotations

import sys
import time
import uuid

import pandas as pd
import pandas.io.formats.style_render as render

import kestrum.modules.nlp.platform.dremont as dremont


class Word:
    def __init__(self, text):
        self.text = text

    def __str__(self):
        return self.text

    def __hash__(self):
        return hash(self.text)


def tokens_table():
    return pd.DataFrame({
        "token": [Word("customers"), Word("Germany")],
        "token_text": pd.Series(["customers", "Germany"], dtype="string"),
        "best_class": pd.Series(["no classification", "no classification"], dtype="string"),
        "best_class_probability": [1.0, 1.0],
        "classification": [{"no classification": 1.0}, {"no classification": 1.0}]}, index=[2, 4])


def result_table():
    n = 200
    return pd.DataFrame({"country": [f"Country <{i % 24}>" for i in range(n)], "customers": list(range(n)),
                         "sales": [i * 1.375 for i in range(n)]})


def timed(df, runs, direct):
    dremont._pretty_df_direct = direct
    started = time.perf_counter()
    for _ in range(runs):
        dremont.dw_pretty_df(df)
    return (time.perf_counter() - started) / runs


def main(runs: int) -> int:
    before = pd.get_option("display.float_format")
    real_uuid4 = render.uuid4
    try:
        for name, make in (("tokens table", tokens_table), ("200-row table", result_table)):
            df = make()
            texts = []
            for direct in (True, False):
                render.uuid4 = lambda: uuid.UUID(int=0xABCDE << 108)
                dremont._pretty_df_direct = direct
                texts.append(dremont.dw_pretty_df(df))
            render.uuid4 = real_uuid4
            if texts[0] != texts[1]:
                print(f"{name}: the direct HTML differs from the Styler's")
                return 1
            timed(df, 5, True), timed(df, 5, False)
            direct, styler = timed(df, runs, True), timed(df, runs, False)
            print(f"{name}: direct {direct * 1000:.2f} ms, Styler {styler * 1000:.2f} ms, "
                  f"ratio {styler / direct:.2f}x")
        # The classified rows as the parser hands them: columns of values and the rows' positions.
        dremont._pretty_df_direct = True
        labels = ["token", "token_text", "best_class", "best_class_probability", "classification"]
        columns = [[Word("customers"), Word("Germany")], ["customers", "Germany"], ["no classification"] * 2,
                   [1.0, 1.0], [{"no classification": 1.0}, {"no classification": 1.0}]]

        def from_columns():
            return dremont._pretty_columns_html(labels, [2, 4], columns)

        def through_the_table():
            index = pd.RangeIndex(6).take([2, 4])
            return dremont.dw_pretty_df(pd.DataFrame(dict(zip(labels, columns)), index=index))

        texts = []
        for write in (from_columns, through_the_table):
            render.uuid4 = lambda: uuid.UUID(int=0xABCDE << 108)
            texts.append(write())
        render.uuid4 = real_uuid4
        if texts[0] != texts[1]:
            print("classified rows: the HTML from the columns differs from the table's")
            return 1

        def timed_call(fn, n):
            started = time.perf_counter()
            for _ in range(n):
                fn()
            return (time.perf_counter() - started) / n

        timed_call(from_columns, 5), timed_call(through_the_table, 5)
        fast, slow = timed_call(from_columns, runs), timed_call(through_the_table, runs)
        print(f"classified rows: from the columns {fast * 1000:.2f} ms, table + formatter {slow * 1000:.2f} ms, "
              f"ratio {slow / fast:.2f}x")
    finally:
        render.uuid4 = real_uuid4
        dremont._pretty_df_direct = True
        pd.set_option("display.float_format", before)
    return 0


if __name__ == "__main__":
    sys.exit(main(int(sys.argv[1]) if len(sys.argv) > 1 else 200))
