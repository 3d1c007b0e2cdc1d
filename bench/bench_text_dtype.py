"""Cost of the str dtype of result frames in dw_execute_sql, on each table question's SQL: a copy of the
dtype StringDtype(na_value=nan) made earlier while the constructor would read the same options and
globals (now), against the constructor at every call (`_text_dtype_direct` false), interleaved. The
frames are checked equal first: cells, dtypes and their fields, blocks, column Index and RangeIndex.
Then whole answers of the table questions both ways, interleaved (checked equal first), with their
total - floor.

Not a test. Run with `.venv/bin/python bench/bench_text_dtype.py [runs]` (default 1000 runs per
question; a twentieth of that, at least 30, whole answers per question and way)."""
from __future__ import annotations

import importlib

from bench_result_frames import QUESTIONS, form
import runner
from runner import AnswerHarness, print_report
from sample_host import answer_afresh, calls_during, seeded_sample_host


def main(runs: int) -> int:
    import pandas as pd

    _, engine = seeded_sample_host("kestrum-bench-text-dtype-")
    from corvane_framework.orm import Session

    sorvik = importlib.import_module("kestrum.modules.nlp.nlp_chat_logic.sorvik")
    tamberl = importlib.import_module("kestrum.modules.nlp.platform.tamberl")
    session = Session(engine, expire_on_commit=False)

    opened = []

    def execute(sql):
        record, df, _, connection, ok = tamberl.dw_execute_sql(None, None, sql)
        opened.append(connection)
        assert ok
        return df

    def setup(way):
        while opened:
            opened.pop().close()
        tamberl._text_dtype_direct = way == "dw_execute_sql"

    def same_frames(now, reference):
        pd.testing.assert_frame_equal(now, reference, check_exact=True)
        return form(now) == form(reference)

    with runner.quiet():
        statements = []
        for text in QUESTIONS:
            answer_afresh(session, text)
            statements.append(calls_during(sorvik, "dw_execute_sql", lambda: answer_afresh(session, text))[0][0][2])

    for text, sql in zip(QUESTIONS, statements):
        times = runner.measure(repr(text), {"dw_execute_sql": lambda: execute(sql),
                                            "constructor at every call": lambda: execute(sql)},
                               runs, setup=setup, check=same_frames, saved=True, digits=3, quieted=False,
                               what="frames")
        setup("dw_execute_sql")
        if times is None:
            return 1

    def reference(on):
        tamberl._text_dtype_direct = not on

    answers = max(30, runs // 20)
    report = runner.compare_answers(AnswerHarness(engine), reference, answers)
    if report is None:
        return 1
    print_report(report, answers)
    return 0


if __name__ == "__main__":
    runner.main(main, 1000)
