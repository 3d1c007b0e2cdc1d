"""The savings reports' aggregations over 20,000 stamped NL Answers on a SQLite host database (mixed
execution modes; missing dates, missing and non-numeric token values; the frames as the reports' own
query returns them), each beside the same report written with pandas alone, results checked equal first:

- varrick: the savings by month, by action type, and the KPI summary of the native-query report;
- nessel: the execution overview by month, by plan and by answering method, and its KPI summary, over a
  host of its own: 20,000 answers of the six answering-method buckets (and 2,000 PandasAI answers the
  query leaves out) with baselines, savings and baseline sources, plan names with blanks; the pandas
  forms are tests/savings/nessel_reference.py;

then the whole chart builders' times (the query, the aggregation and the Plotly export), reported only;
then the cost varrick adds to a warm native answer on the sample host (loaded against not installed,
interleaved), reported only.

Not a test. Run with `.venv/bin/python bench/bench_savings_reports.py [rounds] [answer runs]` (default 30
and 40)."""
from __future__ import annotations

import datetime as dt
import json
import os
import random
import time
from pathlib import Path

import sys

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "savings"))

import runner  # noqa: E402

ROWS = 20_000
GOAL = runner.Goal(at_least=5)
SAVED = ("saved_input_tokens", "saved_output_tokens")


def stamped_host():
    """A host database of ROWS stamped answers, most of them native; the engine set as the host's."""
    work = Path(runner.work_folder(prefix="kestrum-bench-savings-"))
    os.chdir(work)
    (work / "dw_config.ini").write_text("[logging]\nlog_up_to_relevance = 0\n")
    import sqlalchemy as sa

    import corvane_framework.db as host_db
    import kestrum.modules.nlp.models as models
    from corvane_framework.orm import SQLModel

    engine = host_db.create_host_engine(f"sqlite:///{work / 'host.db'}")
    SQLModel.metadata.create_all(engine)
    host_db.set_engine(engine)
    rng = random.Random(20261218)
    modes = ["native_nl_query"] * 17 + ["full_deterministic", "merrit", "direct_llm", None]
    actions = ["query", "chart", "CHART ", '["chart", ["bar"]]', "card", "summarize", "decompose", "insert", None,
               '["query", []]', "  Query"]
    tokens = [15000] * 6 + [12000, 700, 0, -40, None, "abc", "12.5"]
    table = models.NLAnswer.__table__
    column = {a: a for a in  # the table's column keys are the model's attribute names
              ("execution_mode", "action_to_execute", "saved_input_tokens", "saved_output_tokens", "creation_date")}
    rows = []
    start = dt.datetime(2024, 1, 1)
    for i in range(ROWS):
        created = start + dt.timedelta(minutes=rng.randrange(0, 60 * 24 * 730)) if rng.random() > 0.02 else None
        rows.append({"nl_answer_name": f"a{i}", column["execution_mode"]: rng.choice(modes),
                     column["action_to_execute"]: rng.choice(actions),
                     column["saved_input_tokens"]: rng.choice(tokens),
                     column["saved_output_tokens"]: rng.choice(tokens[6:] + [700] * 6),
                     column["creation_date"]: created})
    with engine.begin() as conn:
        conn.execute(sa.insert(table), rows)
    return engine


# ------------------------------------------------------------------------- the reports' plain pandas forms


def coerce(df):
    import pandas as pd
    for c in SAVED:
        df[c] = pd.to_numeric(df[c], errors="coerce").fillna(0)
    return df


def month_reference(df):
    import pandas as pd
    empty = {"months": [], "input": [], "output": []}
    if df is None or df.empty:
        return empty
    d = coerce(df.copy())
    d["creation_date"] = pd.to_datetime(d["creation_date"], errors="coerce")
    d = d.dropna(subset=["creation_date"])
    if d.empty:
        return empty
    d["month_key"] = d["creation_date"].dt.strftime("%Y-%m")
    d["month_label"] = d["creation_date"].dt.strftime("%b-%Y")
    keys = sorted(d["month_key"].unique())
    labels = d.groupby("month_key")["month_label"].first()
    sums = d.groupby("month_key")[list(SAVED)].sum()
    return {"months": [labels[k] for k in keys],
            "input": [int(sums.loc[k, SAVED[0]] or 0) for k in keys],
            "output": [int(sums.loc[k, SAVED[1]] or 0) for k in keys]}


def label_reference(varrick):
    import pandas as pd

    def label(raw):
        if not isinstance(raw, (str, list, tuple)) and pd.isna(raw):
            raw = None  # a missing value of the frame is a null
        parsed = raw
        if isinstance(raw, str):
            try:
                parsed = json.loads(raw)
            except Exception:
                parsed = None
        if isinstance(parsed, (list, tuple)) and parsed:
            raw = parsed[0]
        key = str(raw or "").strip().lower()
        return varrick._(varrick._ACTION_TYPE_LABELS.get(key, key) if key else "other")
    return label


def action_reference(df, label):
    if df is None or df.empty:
        return {"actions": [], "input": [], "output": []}
    d = coerce(df.copy())
    d["action_label"] = d["action_to_execute"].apply(label)
    sums = d.groupby("action_label")[list(SAVED)].sum()
    labels = sorted(sums.index)
    return {"actions": labels, "input": [int(sums.loc[k, SAVED[0]]) for k in labels],
            "output": [int(sums.loc[k, SAVED[1]]) for k in labels]}


def summary_reference(df):
    total_in = total_out = count = 0
    if df is not None and len(df):
        d = coerce(df.copy())
        total_in, total_out, count = int(d[SAVED[0]].sum()), int(d[SAVED[1]].sum()), len(d)
    return {"total_tokens_saved": total_in + total_out, "total_tokens_saved_input": total_in,
            "total_tokens_saved_output": total_out, "total_queries_answered": count}


# ---------------------------------------------------------------------------------------------- main


def varrick_section(rounds: int) -> bool:
    import kestrum.modules.nlp.nlp_agentic_logic.varrick as varrick
    df = varrick._query_native_savings_dataframe()
    print(f"varrick: {len(df)} native rows of {ROWS} stamped answers")
    label = label_reference(varrick)
    ok = True
    ok &= runner.measure("varrick aggregate_savings_by_month", {
        "ours": lambda: varrick.aggregate_savings_by_month(df), "pandas": lambda: month_reference(df)},
        rounds, unit="ms", goal=GOAL) is not None
    ok &= runner.measure("varrick aggregate_savings_by_action_type", {
        "ours": lambda: varrick.aggregate_savings_by_action_type(df), "pandas": lambda: action_reference(df, label)},
        rounds, unit="ms", goal=GOAL) is not None
    # The summary over the same frame (its query handed the frame; no date bounds, so nodrin's filter
    # gives the frame itself).
    with runner.switched(varrick, "_query_native_savings_dataframe", lambda: df):
        ok &= runner.measure("varrick build_savings_summary", {
            "ours": lambda: varrick.build_savings_summary(), "pandas": lambda: summary_reference(df)},
            rounds, unit="ms", goal=GOAL) is not None
    for name in ("build_savings_by_month_chart_html", "build_savings_by_action_type_chart_html",
                 "build_savings_summary"):
        builder = getattr(varrick, name)
        with runner.quiet():
            builder()
            times = []
            for _ in range(max(3, rounds // 5)):
                started = time.perf_counter()
                builder()
                times.append(time.perf_counter() - started)
        runner.report(f"varrick {name}, whole (query included)", sorted(times)[len(times) // 2], None, unit="ms",
                      goal=None)
    return bool(ok)


OVERVIEW_MODES = ["native_nl_query", "full_deterministic", "merrit", "agentic_planner_deterministic",
                  "workflow_agent", "direct_llm"]
OVERVIEW_OTHERS = 2_000  # answers of a mode of no bucket (PandasAI), which the overview's query leaves out
OVERVIEW_PLANS = [None, "", "  ", "Weekly sales", "Stock levels", "Monthly revenue", "Churn ", "Ünïcode plan"]
OVERVIEW_SOURCES = ["measured", "estimated", "planner", "none", None, "text_to_query_estimate", "promoted"]


def overview_host():
    """ROWS stamped answers of the six buckets (and the PandasAI ones) on a host database of their own,
    in a shuffled order; the engine set as the host's."""
    import sqlalchemy as sa

    import corvane_framework.db as host_db
    import kestrum.modules.nlp.models  # noqa: F401
    from corvane_framework.orm import SQLModel

    rng = random.Random(42)

    def token():
        roll = rng.random()
        return None if roll < 0.05 else "abc" if roll < 0.07 else rng.randint(0, 20_000)

    rows = []
    for i in range(ROWS + OVERVIEW_OTHERS):
        created = None if rng.random() < 0.02 else \
            (dt.datetime(2024, 1, 1) + dt.timedelta(minutes=rng.randint(0, 60 * 24 * 730))).isoformat(" ")
        rows.append({"eid": i + 1, "name": "answer", "created": created,
                     "mode": rng.choice(OVERVIEW_MODES) if i < ROWS else "pandasai",
                     "plan": rng.choice(OVERVIEW_PLANS), "b_in": token(), "b_out": token(), "s_in": token(),
                     "s_out": token(), "source": rng.choice(OVERVIEW_SOURCES)})
    random.Random(7).shuffle(rows)
    work = Path(runner.work_folder(prefix="kestrum-bench-overview-"))
    engine = host_db.create_host_engine(f"sqlite:///{work / 'host.db'}")
    SQLModel.metadata.create_all(engine)
    host_db.set_engine(engine)
    with engine.begin() as conn:
        conn.execute(sa.text(
            "INSERT INTO dw_nlanswer (eid, nl_answer_name, creation_date, dw_execution_mode, dw_executed_plan_name, "
            "dw_agentic_baseline_input_tokens, dw_agentic_baseline_output_tokens, dw_saved_input_tokens, "
            "dw_saved_output_tokens, dw_baseline_source) VALUES (:eid, :name, :created, :mode, :plan, :b_in, :b_out, "
            ":s_in, :s_out, :source)"), rows)
    return engine


def nessel_section(rounds: int) -> bool:
    import kestrum.modules.nlp.nlp_agentic_logic.nessel as nessel
    import nessel_reference as reference

    overview_host()
    df = nessel._query_execution_overview_dataframe()
    print(f"nessel: {len(df)} answers of the six buckets read back (token columns of dtype "
          f"{', '.join(sorted({str(df[c].dtype) for c in reference.TOKENS}))})")
    ok = True
    for name, ref in (("aggregate_execution_overview_monthly", reference.monthly),
                      ("aggregate_execution_overview_by_plan", reference.by_plan),
                      ("aggregate_execution_overview_by_method", reference.by_method)):
        ours = getattr(nessel, name)
        ok &= runner.measure(f"nessel {name}", {"ours": lambda ours=ours: ours(df), "pandas": lambda ref=ref: ref(df)},
                             rounds, unit="ms", goal=GOAL) is not None

    def summary_reference_of_overview():
        rates = nessel.get_monetary_rates()
        rows = nessel.nodrin._filter_df_by_date_range(df, None, None)
        return reference.summary_totals(rows, *rates, nessel.get_monetary_currency())

    # The summary over the same frame (its query handed the frame; no date bounds).
    with runner.switched(nessel, "_query_execution_overview_dataframe", lambda: df):
        ok &= runner.measure("nessel build_execution_overview_summary", {
            "ours": lambda: nessel.build_execution_overview_summary(), "pandas": summary_reference_of_overview},
            rounds, unit="ms", goal=GOAL) is not None
    for name in ("build_execution_overview_chart_html", "build_execution_overview_by_plan_chart_html",
                 "build_execution_overview_by_method_chart_html", "build_execution_overview_summary"):
        builder = getattr(nessel, name)
        with runner.quiet():
            builder()
            times = []
            for _ in range(max(3, rounds // 5)):
                started = time.perf_counter()
                builder()
                times.append(time.perf_counter() - started)
        runner.report(f"nessel {name}, whole (query included)", sorted(times)[len(times) // 2], None, unit="ms",
                      goal=None)
    return bool(ok)


def answer_cost_section(runs: int) -> None:
    """The cost varrick adds to a warm native answer (the stamp after the query ran, the estimate on the
    card, the composition card's support content made again): the table questions of bench_pipeline.py
    answered on the seeded sample host with varrick loaded and with it taken out of sys.modules (and its
    import refused), the two interleaved in ABBA order."""
    import statistics
    import sys

    import kestrum.modules.nlp.models as models
    from bench_pipeline import TABLE_QUESTIONS
    from corvane_framework.orm import Session
    from sample_host import seeded_sample_host
    name = "kestrum.modules.nlp.nlp_agentic_logic.varrick"
    varrick = sys.modules[name]
    seeded_sample_host("kestrum-bench-savings-answers-")
    import corvane_framework.db as host_db
    quavel = importlib_module("kestrum.modules.nlp.nlp_chat_logic.quavel")
    session = Session(host_db.get_engine(), expire_on_commit=False)
    runner.hide_module(name)  # refused while it is not in sys.modules

    def loaded(on):
        if on:
            sys.modules[name] = varrick
        else:
            sys.modules.pop(name, None)

    def answer(text):
        sentence = models.NLSentence(nl_sentence=text, nl_sentence_language="en")
        session.add(sentence)
        session.commit()
        started = time.perf_counter()
        quavel.parse_and_execute_actions_for_all_sentences(None, sentence, reuse_existing_db_query_sentences=False,
                                                           LLM_VuvedEdizIrid=[])
        return time.perf_counter() - started

    added = []
    with runner.quiet():
        for text in TABLE_QUESTIONS:
            for on in (True, False):
                loaded(on)
                answer(text)
        rows = []
        for text in TABLE_QUESTIONS:
            times = {True: [], False: []}
            for i in range(2 * runs):
                on = bool(i % 2) if (i // 2) % 2 else not (i % 2)
                loaded(on)
                times[on].append(answer(text))
            rows.append((text, statistics.median(times[True]), statistics.median(times[False])))
    loaded(True)
    for text, with_varrick, without in rows:
        added.append(with_varrick - without)
        print(f"answer {text!r}: with varrick {with_varrick * 1e3:.1f} ms, without {without * 1e3:.1f} ms; "
              f"added {(with_varrick - without) * 1e3:.2f} ms")
    runner.record("varrick's added cost per native answer (median over the table questions)",
                  f"{statistics.median(added) * 1e3:.2f} ms", None, goal=None)


def importlib_module(name):
    import importlib
    return importlib.import_module(name)


def main(rounds: int, answer_runs: int = 40) -> int:
    stamped_host()
    ok = varrick_section(rounds)
    ok = nessel_section(rounds) and ok
    answer_cost_section(answer_runs)
    return 0 if ok else 1


if __name__ == "__main__":
    runner.main(main, 30, 40)
