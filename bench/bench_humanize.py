"""The display copy of a query-result DataFrame (100,000 rows: integers, floats with NaN and infinities,
booleans, texts): ours, formatted in C++ from the NumPy buffers, beside pandas and Python formatting
(the same renaming, `"{:,}".format` and `"{:,.2f}".format` per value, missing values kept) in one run.
The frames of both ways are checked equal first.

Run: .venv/bin/python bench/bench_humanize.py [runs]"""
from __future__ import annotations

import importlib

import numpy as np
import pandas as pd

import runner

ROWS = 100_000


def make_frame() -> pd.DataFrame:
    rng = np.random.default_rng(20261218)
    floats = rng.normal(0, 1e6, ROWS)
    floats[::97] = np.nan
    floats[::1009] = np.inf
    floats[1::1013] = -np.inf
    return pd.DataFrame({
        "order_id": rng.integers(-10**9, 10**12, ROWS),
        "total_income": floats,
        "is_paid": rng.random(ROWS) < 0.5,
        "customer_name": [f"name_{i % 977}" for i in range(ROWS)],
        "unit_price": rng.random(ROWS) * 1000,
    })


def reference(df: pd.DataFrame) -> pd.DataFrame:
    if df is None or df.empty or len(df.columns) == 0:
        return df
    out = df.copy()
    out.columns = [str(c).replace("_", " ").strip().title() for c in out.columns]
    for i, column in enumerate(out.columns):
        series = out.iloc[:, i]
        if pd.api.types.is_bool_dtype(series.dtype):
            continue
        if pd.api.types.is_integer_dtype(series.dtype):
            fmt = "{:,}".format
        elif pd.api.types.is_float_dtype(series.dtype):
            fmt = "{:,.2f}".format
        else:
            continue
        out.isetitem(i, series.map(lambda v: v if pd.isna(v) else fmt(v)).astype(object))
    return out


def same_frames(a: pd.DataFrame, b: pd.DataFrame) -> bool:
    if list(a.columns) != list(b.columns) or len(a) != len(b):
        return False
    for i in range(len(a.columns)):
        x, y = a.iloc[:, i].tolist(), b.iloc[:, i].tolist()
        for u, v in zip(x, y):
            if not (u == v or (isinstance(u, float) and isinstance(v, float) and u != u and v != v)):
                return False
    return True


def main(runs: int) -> int:
    quavel = importlib.import_module("kestrum.modules.nlp.nlp_chat_logic.quavel")
    df = make_frame()
    times = runner.measure(f"humanised display copy, {ROWS} rows x 5 columns",
                           {"ours": lambda: quavel._humanize_dataframe_for_display(df),
                            "pandas and Python formatting": lambda: reference(df)},
                           runs, unit="ms", check=same_frames, goal=runner.Goal(at_least=3.0))
    return 0 if times else 1


if __name__ == "__main__":
    runner.main(main, 5)
