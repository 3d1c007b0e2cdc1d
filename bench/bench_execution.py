"""Cost of the execution step of a table answer (`execute_query_type_commands` with the arguments one
warm answer gives it: the SQL, the view's HTML, the labelled tables, the knowledge graph and the cards),
as it runs now beside the reference ways measured in the same run, interleaved: the entity titles read
through the session, a model's own title (`Order`: its reference) from the loaded objects, and the
executor's retry settings read through the settings reader; and beside the step with only the own titles
read from the loaded objects; and beside the step with the eid columns labelled through `Series.map`
and the frame renamed through `DataFrame.rename`; and beside the step with the result frames built by
`DataFrame(rows, columns=...)` and the labelled eid columns set through `frame[column] = labels` (pandas'
own constructors, `_plain_result_frames` false). Everything the step returns (parse record, published
tables, data lake, cards, row count) is checked equal first (frames by their columns' labels, Index type,
dtype and name, dtypes, index, attrs and cells), the random ids of the charts and tables aside. Then the
model lookup by name beside the same walk in plain Python.

Not a test. Run with `.venv/bin/python bench/bench_execution.py [runs]` (default 200 runs per question)."""
from __future__ import annotations

import importlib
import os
import re
import statistics
import sys
import time

import runner
from sample_host import calls_during, seeded_sample_host

QUESTIONS = ["show the number of customers per country", "list the customers in Germany",
             "show the total sales by country"]
# The random ids of a render: the charts' element ids and the tables' ids.
_UUID = re.compile(r"[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}|(?<=dw_dash_table_)[0-9]+")


def _comparable(result):
    """The step's result as plain values: frames by their columns, dtypes, index, attrs and cells."""
    def frame(df):
        return (list(df.columns), repr(df.columns.dtype), df.columns.name, type(df.columns).__name__,
                [repr(t) for t in df.dtypes], list(df.index), type(df.index).__name__, dict(df.attrs),
                df.astype(object).values.tolist())

    record, registry, lake, cards, count = result
    return (_UUID.sub("-", record), [frame(df) for df in registry],
            [(frame(rset.rset_df), list(rset.rset), rset.rowcount, rset.query_command, frame(original))
             for rset, original in lake],
            [{k: _UUID.sub("-", v) if isinstance(v, str) else v for k, v in card.items()} for card in cards], count)


def main(runs: int) -> int:
    _, engine = seeded_sample_host("kestrum-bench-execution-")
    from corvane_framework import models as host_models
    from corvane_framework.orm import Session, SQLModel

    import kestrum.modules.nlp.models as models
    quavel = importlib.import_module("kestrum.modules.nlp.nlp_chat_logic.quavel")
    sorvik = importlib.import_module("kestrum.modules.nlp.nlp_chat_logic.sorvik")
    tamberl = importlib.import_module("kestrum.modules.nlp.platform.tamberl")
    session = Session(engine, expire_on_commit=False)
    step = sorvik.execute_query_type_commands

    def answer(text):
        sentence = models.NLSentence(nl_sentence=text, nl_sentence_language="en")
        session.add(sentence)
        session.commit()
        quavel.parse_and_execute_actions_for_all_sentences(None, sentence, reuse_existing_db_query_sentences=False,
                                                           LLM_VuvedEdizIrid=[])

    captured = {}

    def capture(*args, **kwargs):
        captured.setdefault(current[0], (args, kwargs))
        return step(*args, **kwargs)

    stderr = sys.stderr
    sys.stderr = open(os.devnull, "w")
    try:
        current = [None]
        for text in QUESTIONS:
            answer(text)
            answer(text)
            current[0] = text
            sorvik.execute_query_type_commands = capture
            answer(text)
            sorvik.execute_query_type_commands = step

        plain_rows, own_config = host_models._plain_title_rows, tamberl.dw_obtain_config
        plain_frame_labels = tamberl._plain_frame_labels
        plain_result_frames = tamberl._plain_result_frames
        own_title = host_models._own_title_attribute

        def read_config():
            return own_config()

        def reference(mode):
            # "all": the titles through the session, own titles from the loaded objects, and the retry
            # settings read through a reader of its own; "own titles": only own titles from the objects.
            # "pandas labels": the eid columns labelled through `Series.map` and the frame renamed
            # through `DataFrame.rename` (the labels' texts taken as the columns directly otherwise).
            # "pandas frames": the result frames and the labels' columns made by pandas' constructors.
            tamberl._plain_frame_labels = plain_frame_labels if mode == "now" else mode not in ("all", "pandas labels")
            tamberl._plain_result_frames = plain_result_frames if mode == "now" else mode not in (
                "all", "pandas labels", "pandas frames")
            host_models._plain_title_rows = (lambda *_: None) if mode == "all" else plain_rows
            host_models._own_title_attribute = (lambda _: None) if mode in ("all", "own titles") else own_title
            tamberl.dw_obtain_config = read_config if mode == "all" else own_config

        def run(text, mode):
            args, kwargs = captured[text]
            kwargs = dict(kwargs, dw_render_views_content=[], LLM_VuvedEdizIrid=[], DF_DataLake=[])
            reference(mode)
            try:
                started = time.perf_counter()
                result = step(*args, **kwargs)
                return time.perf_counter() - started, result
            finally:
                reference("now")

        report = []
        modes = ("now", "all", "own titles", "pandas labels", "pandas frames")
        for text in QUESTIONS:
            now = _comparable(run(text, "now")[1])
            for mode in modes[1:]:
                assert now == _comparable(run(text, mode)[1]), f"results differ: {text} ({mode})"
            timings = {mode: [] for mode in modes}
            for _ in range(runs):
                for mode in modes:
                    timings[mode].append(run(text, mode)[0])
            report.append((text, *(statistics.median(timings[mode]) for mode in modes)))
    finally:
        sys.stderr = stderr
    frame_report = result_frames_and_labels(tamberl, sorvik, answer, runs)
    for text, now, before, own_titles, pandas_labels, pandas_frames in report:
        print(f"{text!r}: execution step {now * 1000:.2f} ms, reference ways {before * 1000:.2f} ms "
              f"(ratio {before / now:.2f}x); own titles from the objects {own_titles * 1000:.2f} ms "
              f"(ratio {own_titles / now:.2f}x); labels through Series.map and rename "
              f"{pandas_labels * 1000:.2f} ms (ratio {pandas_labels / now:.2f}x); frames and label columns "
              f"through pandas' constructors {pandas_frames * 1000:.2f} ms (ratio {pandas_frames / now:.2f}x, "
              f"{(pandas_frames - now) * 1000:.2f} ms more)")
        runner.record(f"{text!r}: execution step against the reference ways", f"{now * 1000:.2f} ms", before / now)
        runner.record(f"{text!r}: execution step against own titles from the objects", f"{now * 1000:.2f} ms",
                      own_titles / now)
        runner.record(f"{text!r}: execution step against labels through Series.map and rename",
                      f"{now * 1000:.2f} ms", pandas_labels / now)
        runner.record(f"{text!r}: execution step against pandas' constructors", f"{now * 1000:.2f} ms",
                      pandas_frames / now)

    for text, (sql_now, sql_pandas), (labels_now, labels_pandas) in frame_report:
        print(f"{text!r}: dw_execute_sql {sql_now * 1000:.3f} ms, with the frame by DataFrame(rows, columns=...) "
              f"{sql_pandas * 1000:.3f} ms ({(sql_pandas - sql_now) * 1000:.3f} ms more, ratio "
              f"{sql_pandas / sql_now:.2f}x); eid labels {labels_now * 1000:.3f} ms, through frame[column] reads and "
              f"assignments {labels_pandas * 1000:.3f} ms ({(labels_pandas - labels_now) * 1000:.3f} ms more, ratio "
              f"{labels_pandas / labels_now:.2f}x)")
        runner.record(f"{text!r}: dw_execute_sql against DataFrame(rows, columns=...)", f"{sql_now * 1000:.3f} ms",
                      sql_pandas / sql_now)
        runner.record(f"{text!r}: eid labels against frame[column] reads and assignments",
                      f"{labels_now * 1000:.3f} ms", labels_pandas / labels_now)

    def plain_lookup(name):
        wanted = name.lower()
        seen, stack = set(), [SQLModel]
        while stack:
            for cls in stack.pop().__subclasses__():
                if cls in seen:
                    continue
                seen.add(cls)
                stack.append(cls)
                table = getattr(cls, "__tablename__", None)
                if cls.__name__.lower() == wanted or (isinstance(table, str) and table and table.lower() == wanted):
                    return cls
        return None

    names = ["Order", "customer", "sales_order", "Invoice", "nosuchmodel"]
    assert [tamberl.dw_obtain_model_by_name(n) for n in names] == [plain_lookup(n) for n in names]
    timings = {"native": [], "plain": []}
    for _ in range(runs):
        for name, lookup in (("native", tamberl.dw_obtain_model_by_name), ("plain", plain_lookup)):
            started = time.perf_counter()
            for n in names:
                lookup(n)
            timings[name].append((time.perf_counter() - started) / len(names))
    native, plain = statistics.median(timings["native"]), statistics.median(timings["plain"])
    print(f"model lookup by name: plain Python walk {plain * 1e6:.1f} us, native {native * 1e6:.1f} us; "
          f"ratio {plain / native:.2f}x")
    runner.record("model lookup by name", f"{native * 1e6:.1f} us", plain / native)
    return 0


def result_frames_and_labels(tamberl, sorvik, answer, runs):
    """The two steps `_plain_result_frames` switches, alone, on each question's SQL: dw_execute_sql (its frame
    made column by column, or by pandas' constructor) and the eid labels of its frame (set as str arrays, or
    through `frame[column]`), interleaved; their results checked equal first. The labels' titles come from the
    titles an answer shares between its view and its frame, loaded once before."""
    import pandas as pd

    tamberl._entity_title_cache.set({})

    report = []
    for text in QUESTIONS:
        sql = calls_during(sorvik, "dw_execute_sql", lambda: answer(text))[0][0][2]

        def execute(plain):
            tamberl._plain_result_frames = plain
            try:
                started = time.perf_counter()
                record, df, _, connection, ok = tamberl.dw_execute_sql(None, None, sql)
                elapsed = time.perf_counter() - started
            finally:
                tamberl._plain_result_frames = True
            connection.close()
            assert ok
            return elapsed, df

        def label(plain, raw):
            df = raw.copy()
            df.attrs = dict(raw.attrs)
            tamberl._plain_result_frames = plain
            try:
                started = time.perf_counter()
                out = tamberl.replace_df_values_with_rset_entity_names(df, return_entity_type_map=True)
                elapsed = time.perf_counter() - started
            finally:
                tamberl._plain_result_frames = True
            return elapsed, (df, *out)

        def blocks(df):
            return [(repr(b.dtype), b.mgr_locs.as_array.tolist()) for b in df._mgr.blocks]

        raw = execute(True)[1]
        label(True, raw)  # the titles loaded into the shared titles
        reference = execute(False)[1]
        pd.testing.assert_frame_equal(raw, reference, check_exact=True)
        assert blocks(raw) == blocks(reference) and type(raw.columns) is type(reference.columns)
        (df_now, out_now, map_now), (df_ref, out_ref, map_ref) = label(True, raw)[1], label(False, raw)[1]
        assert map_now == map_ref
        for now, ref in ((df_now, df_ref), (out_now, out_ref)):
            pd.testing.assert_frame_equal(now, ref, check_exact=True)
            assert blocks(now) == blocks(ref) and list(now.columns) == list(ref.columns)
        timings = {key: [] for key in ("sql now", "sql pandas", "labels now", "labels pandas")}
        for i in range(runs):
            for plain in ((True, False) if i % 2 else (False, True)):  # each way first every other run
                timings["sql now" if plain else "sql pandas"].append(execute(plain)[0])
            for plain in ((True, False) if i % 2 else (False, True)):
                timings["labels now" if plain else "labels pandas"].append(label(plain, raw)[0])
        med = {key: statistics.median(values) for key, values in timings.items()}
        report.append((text, (med["sql now"], med["sql pandas"]), (med["labels now"], med["labels pandas"])))
    return report


if __name__ == "__main__":
    runner.main(main, 200)
