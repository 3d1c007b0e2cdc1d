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
import os
import statistics
import sys
import time

from bench_result_frames import QUESTIONS, form
from interleaved_answers import AnswerHarness, print_report, quiet_stderr
from sample_host import answer_afresh, calls_during, seeded_sample_host


def main(runs: int) -> int:
    import pandas as pd

    _, engine = seeded_sample_host("kestrum-bench-text-dtype-")
    from corvane_framework.orm import Session

    sorvik = importlib.import_module("kestrum.modules.nlp.nlp_chat_logic.sorvik")
    tamberl = importlib.import_module("kestrum.modules.nlp.platform.tamberl")
    session = Session(engine, expire_on_commit=False)

    def execute(sql, direct):
        tamberl._text_dtype_direct = direct
        try:
            started = time.perf_counter()
            record, df, _, connection, ok = tamberl.dw_execute_sql(None, None, sql)
            elapsed = time.perf_counter() - started
        finally:
            tamberl._text_dtype_direct = True
        connection.close()
        assert ok
        return elapsed, df

    stderr = sys.stderr
    sys.stderr = open(os.devnull, "w")
    try:
        statements = []
        for text in QUESTIONS:
            answer_afresh(session, text)
            statements.append(calls_during(sorvik, "dw_execute_sql", lambda: answer_afresh(session, text))[0][0][2])
    finally:
        sys.stderr = stderr

    for text, sql in zip(QUESTIONS, statements):
        now, reference = execute(sql, True)[1], execute(sql, False)[1]
        pd.testing.assert_frame_equal(now, reference, check_exact=True)
        if form(now) != form(reference):
            print(f"{text!r}: the frames differ", file=sys.stderr)
            return 1
        timings = {True: [], False: []}
        for i in range(runs):
            for direct in ((True, False) if i % 2 else (False, True)):  # each way first every other run
                timings[direct].append(execute(sql, direct)[0])
        fast, slow = statistics.median(timings[True]), statistics.median(timings[False])
        print(f"{text!r}: dw_execute_sql {fast * 1e6:.0f} us, constructor at every call {slow * 1e6:.0f} us "
              f"({(slow - fast) * 1e6:.1f} us saved), ratio {slow / fast:.3f}x")

    def reference(on):
        tamberl._text_dtype_direct = not on

    answers = max(30, runs // 20)
    stderr = quiet_stderr()
    try:
        report = AnswerHarness(engine).compare(reference, answers, stderr)
    finally:
        sys.stderr = stderr
        tamberl._text_dtype_direct = True
    if report is None:
        return 1
    print_report(report, answers)
    return 0


if __name__ == "__main__":
    sys.exit(main(int(sys.argv[1]) if len(sys.argv) > 1 else 1000))
