"""The native-query savings reports: the frame of stamped answers, the action labels, the two
aggregations, the KPI summary and the charts (SQLite, PostgreSQL, MariaDB; headless Chromium)."""
from __future__ import annotations

import datetime as dt
import json
import re

import pandas as pd
import pytest

from chart_browser import chromium_available, rendered_dom
from varrick_support import add_answers

EMPTY = ("No native analytical answers recorded yet. Ask analytical queries, charts or summaries to start tracking "
         "the LLM tokens saved.")
COLUMNS = ["creation_date", "action_to_execute", "saved_input_tokens", "saved_output_tokens"]


def frame(rows):
    return pd.DataFrame(rows, columns=COLUMNS)


def figure(html: str) -> dict:
    """The data and layout handed to Plotly.newPlot in an exported fragment."""
    match = re.search(r'Plotly\.newPlot\(\s*"[^"]+",\s*(\[.*?\]),\s*(\{.*?\}),', html, re.S)
    decoder = json.JSONDecoder()
    data, _ = decoder.raw_decode(match.group(1))
    layout, _ = decoder.raw_decode(html[match.start(2):])
    return {"data": data, "layout": layout}


LABELS = [
    ("chart", "Charts"), ("CHART ", "Charts"), ('["chart", {"type": "bar"}]', "Charts"), (["card", "x"], "Cards / Dashboards"),
    ("summarize", "Summaries"), ("decompose", "Decompositions"), ("query", "Queries"), ("insert", "insert"),
    ("", "other"), (None, "other"), ('["", 1]', "other"), ("[]", "[]"), ('"chart"', '"chart"'),
    ("  Not JSON {x ", "not json {x"), ("[1, 2]", "1"), ("ÉCLAIR", "éclair"),
    (float("nan"), "other"), (pd.NA, "other"), (pd.NaT, "other"),  # a frame's missing values are nulls
]


@pytest.mark.parametrize("raw, label", LABELS)
def test_action_label_table(varrick, raw, label):
    assert varrick._normalise_action_label(raw) == label


def test_labels_follow_the_translation_at_call_time(varrick, monkeypatch):
    monkeypatch.setattr(varrick, "_", lambda text: f"«{text}»")
    assert varrick._normalise_action_label("query") == "«Queries»"
    assert varrick.aggregate_savings_by_action_type(frame([[None, "chart", 1, 2]])) == {
        "actions": ["«Charts»"], "input": [1], "output": [2]}


def test_by_month_in_chronological_order_without_empty_months(varrick):
    df = frame([["2025-03-02 10:00:00", "query", 10, 1], ["2025-01-05 08:00:00", "chart", 20, 2],
                ["2025-01-31 23:59:59", "chart", "30", None], ["not a date", "query", 1000, 1000],
                [None, "query", 5000, 5000], ["2024-12-31 00:00:00", "card", "abc", 7]])
    kept = df.copy()
    result = varrick.aggregate_savings_by_month(df)
    assert result == {"months": ["Dec-2024", "Jan-2025", "Mar-2025"], "input": [0, 50, 10], "output": [7, 2, 1]}
    assert list(result) == ["months", "input", "output"]
    assert all(type(v) is int for key in ("input", "output") for v in result[key])
    pd.testing.assert_frame_equal(df, kept)  # the caller's frame is not changed


def test_month_labels_are_english_whatever_the_locale(varrick, monkeypatch):
    import locale
    monkeypatch.setattr(varrick, "_", lambda text: f"«{text}»")
    for name in ("es_ES.UTF-8", "de_DE.UTF-8"):
        try:
            locale.setlocale(locale.LC_TIME, name)
            break
        except locale.Error:
            continue
    try:
        assert varrick.aggregate_savings_by_month(frame([[dt.datetime(2025, 5, 1), "q", 1, 1]]))["months"] == ["May-2025"]
    finally:
        locale.setlocale(locale.LC_TIME, "C")


def test_by_action_type_labels_in_code_point_order(varrick):
    df = frame([[None, "query", 1, 1], ["x", "chart", 2, 2], [None, '["chart", []]', 3, 3], [None, "insert", 4, 4],
                [None, None, 5, 5], [None, "Card", "bad", 6], [None, "  ", 7, 7], [None, "Ünsaved", 8, 8]])
    kept = df.copy()
    assert varrick.aggregate_savings_by_action_type(df) == {
        "actions": ["Cards / Dashboards", "Charts", "Queries", "insert", "other", "ünsaved"],
        "input": [0, 5, 1, 4, 12, 8], "output": [6, 5, 1, 4, 12, 8]}
    pd.testing.assert_frame_equal(df, kept)


@pytest.mark.parametrize("df", [None, frame([]), frame([["bad date", "chart", 1, 1]])])
def test_empty_inputs_give_empty_lists(varrick, df):
    assert varrick.aggregate_savings_by_month(df) == {"months": [], "input": [], "output": []}
    if df is None or len(df) == 0:
        assert varrick.aggregate_savings_by_action_type(df) == {"actions": [], "input": [], "output": []}


def test_coerce_changes_the_frame_in_place(varrick):
    df = frame([[None, "q", "12", "x"], [None, "q", None, 3.5]])
    assert varrick._coerce_saved_columns(df) is df
    assert df["saved_input_tokens"].tolist() == [12, 0] and df["saved_output_tokens"].tolist() == [0, 3.5]


def reference_by_month(df):
    """The aggregation written with pandas alone."""
    if df is None or df.empty:
        return {"months": [], "input": [], "output": []}
    d = df.copy()
    for c in ("saved_input_tokens", "saved_output_tokens"):
        d[c] = pd.to_numeric(d[c], errors="coerce").fillna(0)
    d["creation_date"] = pd.to_datetime(d["creation_date"], errors="coerce")
    d = d.dropna(subset=["creation_date"])
    if d.empty:
        return {"months": [], "input": [], "output": []}
    d["k"] = d["creation_date"].dt.strftime("%Y-%m")
    d["l"] = d["creation_date"].dt.strftime("%b-%Y")
    keys = sorted(d["k"].unique())
    labels = d.groupby("k")["l"].first()
    sums = d.groupby("k")[["saved_input_tokens", "saved_output_tokens"]].sum()
    return {"months": [labels[k] for k in keys], "input": [int(sums.loc[k, "saved_input_tokens"]) for k in keys],
            "output": [int(sums.loc[k, "saved_output_tokens"]) for k in keys]}


def reference_by_action(df, label):
    if df is None or df.empty:
        return {"actions": [], "input": [], "output": []}
    d = df.copy()
    for c in ("saved_input_tokens", "saved_output_tokens"):
        d[c] = pd.to_numeric(d[c], errors="coerce").fillna(0)
    sums = d.assign(label=d["action_to_execute"].apply(label)).groupby("label")[
        ["saved_input_tokens", "saved_output_tokens"]].sum()
    labels = sorted(sums.index)
    return {"actions": labels, "input": [int(sums.loc[k, "saved_input_tokens"]) for k in labels],
            "output": [int(sums.loc[k, "saved_output_tokens"]) for k in labels]}


# stored token values: numbers (sums exact below 2 ** 53, in any order), nulls, and texts pandas reads or refuses
TOKENS = [15000, 700, 0, -3, None, 2.5, float("nan"), 10 ** 12, True, "12", " 12 ", "1e3", "-4.5", "nan", "", "x",
          "12abc", "١٢", "0x10", "\ud800"]


@pytest.mark.parametrize("dtype", [None, "object"])
def test_aggregations_and_summary_agree_with_the_pandas_forms_on_mixed_rows(varrick, monkeypatch, dtype):
    import random
    rng = random.Random(7)
    rows = []
    for i in range(3000):
        day = dt.datetime(2023, 1, 1) + dt.timedelta(hours=rng.randrange(0, 24 * 800))
        date = rng.choice([day, day, day, None, "garbage", day.isoformat()])
        action = rng.choice(["query", "chart", None, '["card", 1]', " Summarize", "x\ud800"])
        rows.append([date, action, rng.choice(TOKENS), rng.choice([700, None, "7", 7.25])])
    df = frame(rows).astype(dtype) if dtype else frame(rows)
    assert varrick.aggregate_savings_by_month(df) == reference_by_month(df)
    assert varrick.aggregate_savings_by_action_type(df) == reference_by_action(df, varrick._normalise_action_label)
    numbers = [pd.to_numeric(df[c], errors="coerce").fillna(0).sum() for c in ("saved_input_tokens",
                                                                             "saved_output_tokens")]
    monkeypatch.setattr(varrick, "_query_native_savings_dataframe", lambda: df)
    assert varrick.build_savings_summary() == {
        "total_tokens_saved": int(numbers[0]) + int(numbers[1]), "total_tokens_saved_input": int(numbers[0]),
        "total_tokens_saved_output": int(numbers[1]), "total_queries_answered": 3000}


# --------------------------------------------------------------------------------------------- database


@pytest.fixture
def stamped(varrick, host_backend):
    db = host_backend()
    varrick.nodrin.ensure_savings_columns()
    native = {"execution_mode": "native_nl_query"}
    add_answers(db.engine, [
        {**native, "creation_date": dt.datetime(2025, 1, 3, 9), "action_to_execute": "query",
         "saved_input_tokens": 15000, "saved_output_tokens": 700},
        {**native, "creation_date": dt.datetime(2025, 1, 20, 9), "action_to_execute": '["chart", ["bar"]]',
         "saved_input_tokens": 12000, "saved_output_tokens": 600},
        {**native, "creation_date": dt.datetime(2025, 3, 31, 23, 30), "action_to_execute": "chart",
         "saved_input_tokens": 100, "saved_output_tokens": None},
        # not native: never counted here
        {"execution_mode": "full_deterministic", "creation_date": dt.datetime(2025, 1, 5), "action_to_execute": "query",
         "saved_input_tokens": 999999, "saved_output_tokens": 999999},
        {"execution_mode": None, "action_to_execute": "query", "saved_input_tokens": 5},
    ])
    return db


def test_savings_frame_has_only_native_rows(varrick, stamped):
    df = varrick._query_native_savings_dataframe()
    assert list(df.columns) == COLUMNS and len(df) == 3


@pytest.mark.parametrize("start, end, summary, months", [
    (None, None, (28400, 27100, 1300, 3), ["Jan-2025", "Mar-2025"]),
    (None, "2025-03-31", (28400, 27100, 1300, 3), ["Jan-2025", "Mar-2025"]),  # the whole end day
    ("2025-01-20", None, (12700, 12100, 600, 2), ["Jan-2025", "Mar-2025"]),
    ("2025-01-21", "2025-03-30", (0, 0, 0, 0), []),
    ("not a date", "2025-01-31", (28300, 27000, 1300, 2), ["Jan-2025"]),  # an unparsable bound is ignored
])
def test_summary_and_charts_over_a_date_range(varrick, stamped, start, end, summary, months):
    got = varrick.build_savings_summary(start, end)
    assert list(got) == ["total_tokens_saved", "total_tokens_saved_input", "total_tokens_saved_output",
                         "total_queries_answered"]
    assert tuple(got.values()) == summary and all(type(v) is int for v in got.values())
    html = varrick.build_savings_by_month_chart_html(start_date=start, end_date=end)
    if months:
        assert figure(html)["data"][0]["y"] == months
    else:
        assert html == f'<div style="padding:24px;color:var(--dw-text-tertiary,#6b7280);">{EMPTY}</div>'


def test_action_type_chart_counts_pairs_and_words_alike(varrick, stamped):
    fig = figure(varrick.build_savings_by_action_type_chart_html())
    assert [(t["name"], t["y"], t["x"]) for t in fig["data"]] == [
        ("Input tokens saved", ["Charts", "Queries"], [12100, 15000]),
        ("Output tokens saved", ["Charts", "Queries"], [600, 700])]


def test_a_failing_query_gives_the_empty_state_and_zero_totals(varrick, log, host_backend, monkeypatch):
    db = host_backend(drop={"dw_nlanswer": ("dw_saved_output_tokens",)})
    monkeypatch.setattr(varrick.nodrin, "ensure_savings_columns", lambda: None)
    assert varrick.build_savings_summary() == {"total_tokens_saved": 0, "total_tokens_saved_input": 0,
                                               "total_tokens_saved_output": 0, "total_queries_answered": 0}
    for builder in (varrick.build_savings_by_month_chart_html, varrick.build_savings_by_action_type_chart_html):
        assert EMPTY in builder()
    assert any(text.startswith("⚠️ Could not query NL query savings data: ") for text in log.texts())
    assert db.kind in ("sqlite", "postgres", "mariadb")


def test_errors_outside_the_query_reach_the_caller(varrick, monkeypatch):
    def broken(df, start_date=None, end_date=None):
        raise RuntimeError("filter broke")

    monkeypatch.setattr(varrick, "_query_native_savings_dataframe", lambda: frame([]))
    monkeypatch.setattr(varrick.nodrin, "_filter_df_by_date_range", broken)
    with pytest.raises(RuntimeError, match="filter broke"):
        varrick.build_savings_summary("2025-01-01")


# ----------------------------------------------------------------------------------------------- charts


@pytest.mark.parametrize("count, height", [(1, 400), (4, 400), (5, 450), (10, 800)])
def test_figure_height_traces_and_layout(varrick, count, height):
    labels = [f"l{i}" for i in range(count)]
    html = varrick._build_varrick_figure_html(labels, list(range(count)), list(range(count)), title="T",
                                              xaxis_title="Month", empty_message="none")
    fig = figure(html)
    layout = fig["layout"]
    assert layout["height"] == height
    assert [(t["type"], t["orientation"], t["name"], t["marker"]["color"]) for t in fig["data"]] == [
        ("bar", "h", "Input tokens saved", "#1677ff"), ("bar", "h", "Output tokens saved", "#52c41a")]
    assert layout["title"] == {"text": "T", "x": 0, "xanchor": "left", "y": 0.96, "yanchor": "top",
                               "font": {"size": 14}, "pad": {"b": 12}}
    assert layout["yaxis"] == {"title": {"text": "Month"}, "type": "category", "autorange": "reversed",
                               "automargin": True, "tickfont": {"size": 11}}
    assert layout["xaxis"] == {"title": {"text": "Tokens"}, "automargin": True, "tickfont": {"size": 11}}
    assert layout["barmode"] == "group" and layout["margin"] == {"l": 60, "r": 20, "t": 140, "b": 60}
    assert layout["legend"] == {"orientation": "h", "yanchor": "bottom", "y": 1.04, "xanchor": "left", "x": 0,
                                "font": {"size": 11}}
    assert html.startswith('<div><script src="/ext/kestrum/plotly.min.js"></script>')
    assert html.count("<script src=") == 1 and "cdn.plot.ly" not in html
    assert '"displaylogo": false' in html and '"responsive": true' in html


def test_empty_labels_give_the_message_unescaped(varrick):
    assert varrick._build_varrick_figure_html([], [], [], title="T", xaxis_title="X", empty_message="<b>none</b>") == (
        '<div style="padding:24px;color:var(--dw-text-tertiary,#6b7280);"><b>none</b></div>')


def test_the_empty_state_never_imports_plotly(varrick, tmp_path):
    import subprocess
    import sys
    code = ("import sys\nimport kestrum.modules.nlp.nlp_agentic_logic.varrick as v\n"
            "v._build_varrick_figure_html([], [], [], title='', xaxis_title='', empty_message='m')\n"
            "v.get_estimate_for_action('chart')\n"
            "print(sorted(m for m in ('plotly', 'pandas', 'sqlalchemy', 'kestrum.modules.nlp.models') if m in sys.modules))")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, cwd=tmp_path, check=True)
    assert out.stdout.strip() == "[]"


@pytest.mark.skipif(not chromium_available(), reason="headless Chromium is not installed")
def test_both_charts_draw_offline_in_chromium(varrick, stamped, tmp_path):
    for builder in (varrick.build_savings_by_month_chart_html, varrick.build_savings_by_action_type_chart_html):
        dom, fetched = rendered_dom(builder(), tmp_path)
        # two bar traces, one bar per label each, and their legend
        assert dom.count('class="trace bars"') == 2 and dom.count('class="point"') == 4
        assert "Input tokens saved" in dom and "Output tokens saved" in dom
        assert fetched == ["/", "/ext/kestrum/plotly.min.js"]
