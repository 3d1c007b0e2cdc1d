"""Cost of a result frame's str columns in dw_execute_sql, on each table question's SQL: each column's
dtype made as a copy of the one the constructor made for the column labels in the same call (now),
against the constructor called for every column (the path taken while `StringDtype.__init__` is not the
one loaded; here a pass-through wrapper of it), interleaved. The frames are checked equal first: cells,
dtypes and their fields, blocks, column Index and RangeIndex.

Not a test. Run with `.venv/bin/python bench/bench_result_frames.py [runs]` (default 300 runs per
question)."""
from __future__ import annotations

import importlib
import os
import statistics
import sys
import time

from sample_host import answer_afresh, calls_during, seeded_sample_host

QUESTIONS = ["show the number of customers per country", "list the customers in Germany",
             "show the total sales by country"]


def form(df):
    import pandas as pd

    blocks = [(repr(b.dtype), b.mgr_locs.as_array.tolist(), type(b.values).__name__) for b in df._mgr.blocks]
    text_fields = [vars(t) for t in df.dtypes if isinstance(t, pd.StringDtype)]
    return (type(df), [repr(t) for t in df.dtypes], text_fields, list(df.columns), repr(df.columns.dtype),
            type(df.columns), type(df.index), list(df.index), blocks, df.attrs, df.astype(object).values.tolist())


def main(runs: int) -> int:
    import pandas as pd

    _, engine = seeded_sample_host("kestrum-bench-result-frames-")
    from corvane_framework.orm import Session

    sorvik = importlib.import_module("kestrum.modules.nlp.nlp_chat_logic.sorvik")
    tamberl = importlib.import_module("kestrum.modules.nlp.platform.tamberl")
    session = Session(engine, expire_on_commit=False)

    def answer(text):
        answer_afresh(session, text)

    loaded_init = pd.StringDtype.__init__

    def constructor_init(self, *args, **kwargs):
        loaded_init(self, *args, **kwargs)

    def execute(sql, per_column_constructor):
        if per_column_constructor:
            pd.StringDtype.__init__ = constructor_init
        try:
            started = time.perf_counter()
            record, df, _, connection, ok = tamberl.dw_execute_sql(None, None, sql)
            elapsed = time.perf_counter() - started
        finally:
            pd.StringDtype.__init__ = loaded_init
        connection.close()
        assert ok
        return elapsed, df

    stderr = sys.stderr
    sys.stderr = open(os.devnull, "w")
    try:
        statements = []
        for text in QUESTIONS:
            answer(text)
            statements.append(calls_during(sorvik, "dw_execute_sql", lambda: answer(text))[0][0][2])
    finally:
        sys.stderr = stderr

    for text, sql in zip(QUESTIONS, statements):
        now, reference = execute(sql, False)[1], execute(sql, True)[1]
        pd.testing.assert_frame_equal(now, reference, check_exact=True)
        if form(now) != form(reference):
            print(f"{text!r}: the frames differ", file=sys.stderr)
            return 1
        timings = {False: [], True: []}
        for i in range(runs):
            for mode in ((False, True) if i % 2 else (True, False)):  # each way first every other run
                timings[mode].append(execute(sql, mode)[0])
        fast, slow = statistics.median(timings[False]), statistics.median(timings[True])
        texts = sum(isinstance(t, pd.StringDtype) for t in now.dtypes)
        print(f"{text!r} ({texts} str columns): dw_execute_sql {fast * 1e6:.0f} us, constructor per column "
              f"{slow * 1e6:.0f} us ({(slow - fast) * 1e6:.0f} us more), ratio {slow / fast:.2f}x")
    return 0


if __name__ == "__main__":
    sys.exit(main(int(sys.argv[1]) if len(sys.argv) > 1 else 300))
