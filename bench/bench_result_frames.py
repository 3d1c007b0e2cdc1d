"""Cost of a result frame's str columns in dw_execute_sql, on each table question's SQL: each column's
dtype made as a copy of the one the constructor made for the column labels in the same call (now),
against the constructor called for every column (the path taken while `StringDtype.__init__` is not the
one loaded; here a pass-through wrapper of it), interleaved. The frames are checked equal first: cells,
dtypes and their fields, blocks, column Index and RangeIndex.

Not a test. Run with `.venv/bin/python bench/bench_result_frames.py [runs]` (default 300 runs per
question)."""
from __future__ import annotations

import importlib

import runner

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

    opened = []

    def execute(sql):
        record, df, _, connection, ok = tamberl.dw_execute_sql(None, None, sql)
        opened.append(connection)
        assert ok
        return df

    def setup(way):
        while opened:
            opened.pop().close()
        pd.StringDtype.__init__ = constructor_init if way == "constructor per column" else loaded_init

    def same_frames(now, reference):
        pd.testing.assert_frame_equal(now, reference, check_exact=True)
        return form(now) == form(reference)

    with runner.quiet():
        statements = []
        for text in QUESTIONS:
            answer(text)
            statements.append(calls_during(sorvik, "dw_execute_sql", lambda: answer(text))[0][0][2])

    for text, sql in zip(QUESTIONS, statements):
        texts = sum(isinstance(t, pd.StringDtype) for t in execute(sql).dtypes)
        times = runner.measure(f"{text!r} ({texts} str columns)",
                               {"dw_execute_sql": lambda: execute(sql), "constructor per column": lambda: execute(sql)},
                               runs, setup=setup, check=same_frames, saved=True, quieted=False, what="frames")
        setup("dw_execute_sql")
        if times is None:
            return 1
    return 0


if __name__ == "__main__":
    runner.main(main, 300)
