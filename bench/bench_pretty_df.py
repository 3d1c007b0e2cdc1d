"""Time of dw_pretty_df's default styling on the tokens table the parser renders with every answer
(and on a 200-row result table), written directly, beside the same call through pandas' Styler
(`_pretty_df_direct` off), in one run. The two HTML texts are checked equal first, with the Styler's
ids fixed. Then the classified rows of the tokens table written from their columns
(`_pretty_columns_html`) beside making their table and formatting it, as the parser did before.

Run: .venv/bin/python bench/bench_pretty_df.py [runs]
"""
from __future__ import annotations

import uuid

import pandas as pd
import pandas.io.formats.style_render as render

import kestrum.modules.nlp.platform.dremont as dremont
import runner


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


def fixed_ids(way):
    render.uuid4 = lambda: uuid.UUID(int=0xABCDE << 108)
    dremont._pretty_df_direct = way == "direct"


def main(runs: int) -> int:
    before = pd.get_option("display.float_format")
    real_uuid4 = render.uuid4
    try:
        for name, make in (("tokens table", tokens_table), ("200-row table", result_table)):
            df = make()
            try:
                ok = runner.check_equal({"direct": lambda: dremont.dw_pretty_df(df),
                                         "Styler": lambda: dremont.dw_pretty_df(df)}, setup=fixed_ids,
                                        what=f"{name}: HTML")
            finally:
                render.uuid4 = real_uuid4
            if not ok or not runner.measure(name, {"direct": lambda: dremont.dw_pretty_df(df),
                                                   "Styler": lambda: dremont.dw_pretty_df(df)},
                                            runs, unit="ms", order="AB", check=None, warmup=5, quieted=False,
                                            setup=lambda way: setattr(dremont, "_pretty_df_direct", way == "direct")):
                return 1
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

        ways = {"from the columns": from_columns, "table + formatter": through_the_table}
        try:
            ok = runner.check_equal(ways, setup=lambda way: fixed_ids("direct"), what="classified rows: HTML")
        finally:
            render.uuid4 = real_uuid4
        if not ok or not runner.measure("classified rows", ways, runs, unit="ms", order="AB", check=None, warmup=5,
                                        quieted=False):
            return 1
    finally:
        render.uuid4 = real_uuid4
        dremont._pretty_df_direct = True
        pd.set_option("display.float_format", before)
    return 0


if __name__ == "__main__":
    runner.main(main, 200)
