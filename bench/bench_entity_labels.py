"""Cost of labelling the eid columns of each table question's result frame, as an answer labels them
(a fresh frame from dw_execute_sql, the titles already loaded by the answer's view in the shared title
cache): column positions read from the frame's distinct text labels and the session made only when a
title is read from the database (now), against Index.get_loc and a session made first (the path taken
with `_entity_labels_direct` false), interleaved. The labelled frames, the frames passed in and the
shared titles are checked equal first. Then whole answers of the table questions both ways, interleaved
(checked equal first: commands, frames, stored answers, page), with their total - floor.

Not a test. Run with `.venv/bin/python bench/bench_entity_labels.py [runs]` (default 400 runs per
question; a tenth of that, at least 30, whole answers per question and way)."""
from __future__ import annotations

import importlib
import os
import statistics
import sys
import time

from interleaved_answers import AnswerHarness, print_report, quiet_stderr
from sample_host import answer_afresh, calls_during, seeded_sample_host

QUESTIONS = ["list the customers in Germany", "show the total sales by country",
             "show the number of customers per country"]


def form(df):
    blocks = [(repr(b.dtype), b.mgr_locs.as_array.tolist(), type(b.values).__name__) for b in df._mgr.blocks]
    return (type(df), [repr(t) for t in df.dtypes], list(df.columns), repr(df.columns.dtype), type(df.columns),
            type(df.index), list(df.index), blocks, df.attrs, df.astype(object).values.tolist())


def main(runs: int) -> int:
    _, engine = seeded_sample_host("kestrum-bench-entity-labels-")
    from corvane_framework.orm import Session

    sorvik = importlib.import_module("kestrum.modules.nlp.nlp_chat_logic.sorvik")
    tamberl = importlib.import_module("kestrum.modules.nlp.platform.tamberl")
    session = Session(engine, expire_on_commit=False)

    stderr = sys.stderr
    sys.stderr = open(os.devnull, "w")
    try:
        statements = []
        for text in QUESTIONS:
            answer_afresh(session, text)
            statements.append(calls_during(sorvik, "dw_execute_sql", lambda: answer_afresh(session, text))[0][0][2])
    finally:
        sys.stderr = stderr

    def fresh_frame(sql):
        _, df, _, connection, ok = tamberl.dw_execute_sql(None, None, sql)
        connection.close()
        assert ok
        return df

    def label(sql, titles, direct):
        df = fresh_frame(sql)
        shared = dict(titles)
        token = tamberl._entity_title_cache.set(shared)
        tamberl._entity_labels_direct = direct
        try:
            started = time.perf_counter()
            out, type_map = tamberl.replace_df_values_with_rset_entity_names(df, return_entity_type_map=True)
            elapsed = time.perf_counter() - started
        finally:
            tamberl._entity_labels_direct = True
            tamberl._entity_title_cache.reset(token)
        return elapsed, (form(out), form(df), type_map, shared)

    total_saved = 0.0
    for text, sql in zip(QUESTIONS, statements):
        titles = {}
        token = tamberl._entity_title_cache.set(titles)
        try:
            tamberl.replace_df_values_with_rset_entity_names(fresh_frame(sql))  # what the answer's view loads
        finally:
            tamberl._entity_title_cache.reset(token)
        if label(sql, titles, True)[1] != label(sql, titles, False)[1]:
            print(f"{text!r}: the labelled frames differ", file=sys.stderr)
            return 1
        timings = {True: [], False: []}
        for i in range(runs):
            for direct in ((True, False) if i % 2 else (False, True)):  # each way first every other run
                timings[direct].append(label(sql, titles, direct)[0])
        fast, slow = statistics.median(timings[True]), statistics.median(timings[False])
        total_saved += slow - fast
        print(f"{text!r}: labels {fast * 1e6:.0f} us, get_loc and a first-made session {slow * 1e6:.0f} us "
              f"({(slow - fast) * 1e6:.1f} us saved per answer), ratio {slow / fast:.3f}x")
    print(f"mean saving per answer {total_saved / len(QUESTIONS) * 1e6:.1f} us")

    def reference(on):
        tamberl._entity_labels_direct = not on

    answers = max(30, runs // 10)
    stderr = quiet_stderr()
    try:
        report = AnswerHarness(engine).compare(reference, answers, stderr)
    finally:
        sys.stderr = stderr
        tamberl._entity_labels_direct = True
    if report is None:
        return 1
    print_report(report, answers)
    return 0


if __name__ == "__main__":
    sys.exit(main(int(sys.argv[1]) if len(sys.argv) > 1 else 400))
