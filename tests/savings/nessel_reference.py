"""The execution overview's aggregations and KPI totals written with pandas, step by step as the
reports define them: the reference the native module is checked against (tests) and timed beside
(bench/bench_savings_reports.py). `labels` maps bucket keys to display labels (English by default)."""
from __future__ import annotations

import datetime as dt

BUCKETS = (
    ("native", "native_nl_query", "Native SVO/SRO"),
    ("detplan", "full_deterministic", "Deterministic Plan"),
    ("toolchain", "merrit", "Deterministic Tool-Chaining"),
    ("hybrid", "agentic_planner_deterministic", "Hybrid (Agentic + Deterministic)"),
    ("workflow", "workflow_agent", "Probabilistic (Workflow Agent)"),
    ("direct_llm", "direct_llm", "Direct LLM"),
)
MODES = {key: mode for key, mode, _ in BUCKETS}
ENGLISH = {key: label for key, _, label in BUCKETS}
TOKENS = ("agentic_baseline_input_tokens", "agentic_baseline_output_tokens", "saved_input_tokens",
          "saved_output_tokens")
MONTHS = ("Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec")


def series_keys() -> list[str]:
    keys = []
    for b in MODES:
        keys += [f"used_{b}_in", f"used_{b}_out", f"saved_{b}_in", f"saved_{b}_out"]
    return keys + ["baseline_input_total", "baseline_output_total"]


def bucket_key_for_mode(mode):
    for key, value in MODES.items():
        if value == mode:
            return key
    return None


def summarise(df, group_col):
    import pandas as pd

    keys = series_keys()
    if df is None or len(df) == 0:
        return [], {k: [] for k in keys}
    d = df.copy()
    d = d[d["baseline_source"].fillna("none") != "none"]
    d = d.dropna(subset=[group_col])
    d[group_col] = d[group_col].astype(str)
    d = d[d[group_col].str.strip() != ""]
    if len(d) == 0:
        return [], {k: [] for k in keys}
    for c in TOKENS:
        d[c] = pd.to_numeric(d[c], errors="coerce").fillna(0)
    d["used_input_tokens"] = d["agentic_baseline_input_tokens"] - d["saved_input_tokens"]
    d["used_output_tokens"] = d["agentic_baseline_output_tokens"] - d["saved_output_tokens"]
    labels = sorted(d[group_col].unique().tolist())

    def _sum(subset, col):
        if len(subset) == 0:
            return [0 for _ in labels]
        grouped = subset.groupby(group_col)[col].sum()
        return [int(grouped.get(label, 0)) for label in labels]

    series = {}
    for b, m in MODES.items():
        sub = d[d["execution_mode"] == m]
        series[f"used_{b}_in"] = _sum(sub, "used_input_tokens")
        series[f"used_{b}_out"] = _sum(sub, "used_output_tokens")
        series[f"saved_{b}_in"] = _sum(sub, "saved_input_tokens")
        series[f"saved_{b}_out"] = _sum(sub, "saved_output_tokens")
    base = d[d["baseline_source"] != "planner"]
    series["baseline_input_total"] = _sum(base, "agentic_baseline_input_tokens")
    series["baseline_output_total"] = _sum(base, "agentic_baseline_output_tokens")
    return labels, {k: series[k] for k in keys}


def _empty(label_key):
    return {label_key: [], **{k: [] for k in series_keys()}}


def monthly(df):
    import pandas as pd

    if df is None or len(df) == 0:
        return _empty("months")
    d = df.copy()
    d["creation_date"] = pd.to_datetime(d["creation_date"], errors="coerce")
    d = d.dropna(subset=["creation_date"])
    if len(d) == 0:
        return _empty("months")
    d["month"] = d["creation_date"].dt.strftime("%Y-%m")
    labels, series = summarise(d, "month")
    # "%b-%Y" with the English month names, whatever the process locale.
    months = []
    for label in labels:
        parsed = dt.datetime.strptime(label, "%Y-%m")
        months.append(f"{MONTHS[parsed.month - 1]}-{parsed.year:04d}")
    return {"months": months, **series}


def _fallback(labels):
    def of(mode):
        key = bucket_key_for_mode(mode)
        return labels[key] if key is not None else mode
    return of


def by_plan(df, labels=ENGLISH):
    if df is None or len(df) == 0:
        return _empty("plans")
    d = df.copy()
    plan = d["executed_plan_name"].astype("string")
    fallback = d["execution_mode"].map(_fallback(labels))
    has_plan = (plan.notna() & (plan.str.strip() != "")).fillna(False).astype(bool)
    d["plan_or_bucket"] = fallback.astype(object)
    d.loc[has_plan, "plan_or_bucket"] = plan[has_plan].astype(object)
    plans, series = summarise(d, "plan_or_bucket")
    return {"plans": plans, **series}


def by_method(df, labels=ENGLISH):
    if df is None or len(df) == 0:
        return _empty("methods")
    d = df.copy()
    d["bucket_label"] = d["execution_mode"].map(_fallback(labels)).astype(object)
    methods, series = summarise(d, "bucket_label")
    return {"methods": methods, **series}


def summary_totals(df, input_rate=5e-7, output_rate=1.5e-6, currency="USD"):
    import pandas as pd

    used_in = used_out = saved_in = saved_out = 0
    if df is not None and len(df) > 0:
        d = df.copy()
        for c in TOKENS:
            d[c] = pd.to_numeric(d[c], errors="coerce").fillna(0)
        used_in = int((d["agentic_baseline_input_tokens"] - d["saved_input_tokens"]).sum())
        used_out = int((d["agentic_baseline_output_tokens"] - d["saved_output_tokens"]).sum())
        saved_in = int(d["saved_input_tokens"].sum())
        saved_out = int(d["saved_output_tokens"].sum())
    return {
        "total_tokens_used": used_in + used_out,
        "total_tokens_saved": saved_in + saved_out,
        "total_monetary_value_used": round(used_in * input_rate + used_out * output_rate, 6),
        "total_monetary_value_saved": round(saved_in * input_rate + saved_out * output_rate, 6),
        "input_rate": input_rate,
        "output_rate": output_rate,
        "currency": currency,
    }


def to_monetary(series, input_rate, output_rate):
    input_rate, output_rate = float(input_rate), float(output_rate)
    out = {}
    for key, values in series.items():
        rate = output_rate if key.endswith("_out") or key == "baseline_output_total" else input_rate
        out[key] = [v * rate for v in values]
    return out
