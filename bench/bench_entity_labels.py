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

import runner
from runner import AnswerHarness, run_and_report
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

    with runner.quiet():
        statements = []
        for text in QUESTIONS:
            answer_afresh(session, text)
            statements.append(calls_during(sorvik, "dw_execute_sql", lambda: answer_afresh(session, text))[0][0][2])

    def fresh_frame(sql):
        _, df, _, connection, ok = tamberl.dw_execute_sql(None, None, sql)
        connection.close()
        assert ok
        return df

    state = {}

    def label():
        token = tamberl._entity_title_cache.set(state["shared"])
        try:
            out, type_map = tamberl.replace_df_values_with_rset_entity_names(state["df"], return_entity_type_map=True)
        finally:
            tamberl._entity_title_cache.reset(token)
        return out, state["df"], type_map, state["shared"]

    def labelled_same(a, b):
        return (form(a[0]), form(a[1]), a[2], a[3]) == (form(b[0]), form(b[1]), b[2], b[3])

    total_saved = 0.0
    for text, sql in zip(QUESTIONS, statements):
        titles = {}
        token = tamberl._entity_title_cache.set(titles)
        try:
            tamberl.replace_df_values_with_rset_entity_names(fresh_frame(sql))  # what the answer's view loads
        finally:
            tamberl._entity_title_cache.reset(token)

        def setup(way, sql=sql, titles=titles):
            """A fresh frame and a copy of the answer's titles for each call, untimed."""
            state["df"], state["shared"] = fresh_frame(sql), dict(titles)
            tamberl._entity_labels_direct = way == "labels"

        times = runner.measure(repr(text), {"labels": label, "get_loc and a first-made session": label}, runs,
                               setup=setup, check=labelled_same, saved=True, digits=3, quieted=False,
                               what="labelled frames")
        if times is None:
            return 1
        total_saved += times["get_loc and a first-made session"] - times["labels"]
    print(f"mean saving per answer {total_saved / len(QUESTIONS) * 1e6:.1f} us")

    def reference(on):
        tamberl._entity_labels_direct = not on

    return run_and_report(AnswerHarness(engine), reference, max(30, runs // 10))


if __name__ == "__main__":
    runner.main(main, 400)
