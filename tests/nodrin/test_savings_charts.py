"""The plan-savings charts (figure, heights, empty state without Plotly) and the summary figures."""
from __future__ import annotations

import json
import re
import subprocess
import sys
import textwrap

import pandas as pd
import pytest

COLUMNS = ["creation_date", "execution_mode", "executed_plan_name", "agentic_baseline_input_tokens",
           "agentic_baseline_output_tokens", "saved_input_tokens", "saved_output_tokens", "baseline_source"]
FD, MERRIT, APD = "full_deterministic", "merrit", "agentic_planner_deterministic"
EMPTY = ("No deterministic plan executions with a measured agentic baseline yet. Promote an agentic plan or set a "
         "baseline in the Deterministic Plan Builder to start tracking savings.")


def table(*rows):
    return pd.DataFrame([dict(zip(COLUMNS, r)) for r in rows], columns=COLUMNS)


def figure_of(html):
    """The figure a fragment draws: Plotly.newPlot(id, data, layout, config)."""
    call = html[html.index("Plotly.newPlot("):]
    decoder = json.JSONDecoder()
    rest = call[call.index(",") + 1:].lstrip()
    data, end = decoder.raw_decode(rest)
    rest = rest[end:].lstrip()[1:].lstrip()
    layout, end = decoder.raw_decode(rest)
    rest = rest[end:].lstrip()[1:].lstrip()
    config, _ = decoder.raw_decode(rest)
    return data, layout, config


@pytest.fixture
def marked(nodrin, monkeypatch):
    """Texts passed through the translation function come back marked."""
    monkeypatch.setattr(nodrin, "_", lambda text: f"«{text}»")
    return nodrin


def series(n, baseline=1):
    return {"det_input": list(range(n)), "det_output": [1] * n, "agp_input": [2] * n, "agp_output": [3] * n,
            "baseline_total": [baseline] * n}


@pytest.mark.parametrize("count, height", [(1, 400), (4, 400), (5, 450), (10, 800)])
def test_by_plan_heights_grow_from_the_fifth_plan(marked, count, height):
    labels = [f"plan_{i}" for i in range(count)]
    html = marked._build_savings_figure_html(labels, series(count), title="T", xaxis_title="X", empty_message="E")
    data, layout, config = figure_of(html)
    assert layout["height"] == height
    assert layout["yaxis"]["autorange"] == "reversed" and layout["yaxis"]["type"] == "category"
    assert data[0]["y"] == labels and data[0]["orientation"] == "h"


@pytest.mark.parametrize("count", [1, 3, 12])
def test_monthly_height_is_fixed(marked, count):
    labels = [f"m{i}" for i in range(count)]
    html = marked._build_savings_figure_html(labels, series(count), title="T", xaxis_title="X", empty_message="E",
                                             orientation="v")
    _, layout, _ = figure_of(html)
    assert layout["height"] == 460 and "autorange" not in layout["xaxis"]


def test_figure_traces_layout_and_export(marked):
    html = marked._build_savings_figure_html(["Dec-2024", "Jan-2025"], series(2, baseline=1234567), title="T",
                                             xaxis_title="Month", empty_message="E", orientation="v")
    assert '<script charset="utf-8" src="/ext/kestrum/plotly.min.js"></script>' in html
    assert "cdn.plot.ly" not in html and "<html" not in html
    data, layout, config = figure_of(html)
    assert config == {"displaylogo": False, "responsive": True}
    assert [(t["type"], t["name"], t["marker"]["color"]) for t in data[:4]] == [
        ("bar", "«Full deterministic — input tokens saved»", "#1677ff"),
        ("bar", "«Full deterministic — output tokens saved»", "#69b1ff"),
        ("bar", "«Agentic planner + deterministic — input tokens saved»", "#52c41a"),
        ("bar", "«Agentic planner + deterministic — output tokens saved»", "#95de64")]
    assert all(t["x"] == ["Dec-2024", "Jan-2025"] and t["orientation"] == "v" for t in data[:4])
    assert data[0]["y"] == [0, 1] and "hovertemplate" not in data[0]
    line = data[4]
    assert line["type"] == "scatter" and line["mode"] == "lines+markers"
    assert line["name"] == "«Would have spent (full agentic baseline)»"
    assert line["line"] == {"color": "#ff4d4f", "width": 2, "dash": "dot"}
    assert line["marker"] == {"symbol": "diamond", "size": 8, "color": "#ff4d4f"}
    assert line["hovertemplate"] == "«Would have spent» — %{x}: %{y:,.0f} «tokens»<extra></extra>"
    assert line["y"] == [1234567, 1234567]
    assert layout["barmode"] == "stack"
    assert layout["title"] == {"text": "T", "x": 0, "xanchor": "left", "y": 0.96, "yanchor": "top",
                               "font": {"size": 14}, "pad": {"b": 12}}
    assert layout["xaxis"] == {"title": {"text": "Month"}, "type": "category", "automargin": True,
                               "tickfont": {"size": 11}}
    assert layout["yaxis"] == {"title": {"text": "«Tokens»"}, "automargin": True, "tickfont": {"size": 11}}
    assert layout["legend"] == {"orientation": "h", "yanchor": "bottom", "y": 1.04, "xanchor": "left", "x": 0,
                                "font": {"size": 11}}
    assert layout["margin"] == {"l": 60, "r": 20, "t": 140, "b": 60}
    assert layout["template"]["layout"]["plot_bgcolor"] == "white"  # plotly_white


def test_horizontal_hover_and_no_line_without_a_baseline(marked):
    html = marked._build_savings_figure_html(["a"], series(1), title="T", xaxis_title="Plan", empty_message="E")
    data, layout, _ = figure_of(html)
    assert data[4]["hovertemplate"] == "«Would have spent» — %{y}: %{x:,.0f} «tokens»<extra></extra>"
    assert data[4]["x"] == [1] and layout["xaxis"]["title"] == {"text": "«Tokens»"}
    for missing in (series(2, baseline=0), {k: v for k, v in series(2).items() if k != "baseline_total"}):
        data, _, _ = figure_of(marked._build_savings_figure_html(["a", "b"], missing, title="T", xaxis_title="P",
                                                                 empty_message="E"))
        assert [t["type"] for t in data] == ["bar"] * 4
    with pytest.raises(KeyError):
        marked._build_savings_figure_html(["a"], {"det_input": [1]}, title="T", xaxis_title="P", empty_message="E")


@pytest.mark.parametrize("orientation", ["h", "v"])
def test_empty_state_is_the_message_alone(marked, orientation):
    html = marked._build_savings_figure_html([], {}, title="T", xaxis_title="X", empty_message="<b>none</b> yet",
                                             orientation=orientation)
    assert html == '<div style="padding:24px;color:var(--dw-text-tertiary,#6b7280);"><b>none</b> yet</div>'


def test_keyword_only_arguments(nodrin):
    with pytest.raises(TypeError):
        nodrin._build_savings_figure_html(["a"], series(1), "T", "X", "E")


def test_empty_charts_load_no_plotly():
    code = textwrap.dedent("""
        import sys
        import kestrum.modules.nlp.nlp_agentic_logic.nodrin as nodrin
        nodrin._varrick_dataframe = lambda: None
        html = nodrin.build_savings_chart_html()
        html2 = nodrin.build_savings_by_plan_chart_html("2025-01-01", "2025-02-01")
        assert html == html2 and html.startswith("<div") and "deterministic plan executions" in html, html
        print(sorted(m for m in sys.modules if m.split(".")[0] in ("plotly", "pandas", "sqlalchemy")))
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "[]"


@pytest.fixture
def stored(nodrin, monkeypatch):
    rows = table(
        ("2025-01-10", FD, "plan_b", 1000, 100, 1000, 100, "measured"),
        ("2025-02-10", APD, "plan_a", 3000, 300, 1800, 200, "estimated"),
        ("2025-02-11", MERRIT, "plan_c", 0, 0, 0, 0, "none"),            # counted by the summary only
        ("2025-03-10", FD, "plan_b", 1200, 100, "1200", 100.9, "planner"),
    )
    reads = []

    def read():
        reads.append(1)
        return rows

    monkeypatch.setattr(nodrin, "_varrick_dataframe", read)
    monkeypatch.setattr(nodrin, "load_registry", lambda: {
        "a": {"status": "Active"}, "b": {"status": "active"}, "c": "Active", "d": {"status": "Inactive"},
        "e": {"status": "Active", "nodes": []}}, raising=False)
    monkeypatch.setattr(nodrin, "_", lambda text: f"«{text}»")
    monkeypatch.setattr(nodrin, "reads", reads, raising=False)
    return nodrin


def test_monthly_chart(stored):
    html = stored.build_savings_chart_html()
    data, layout, _ = figure_of(html)
    assert data[0]["x"] == ["Jan-2025", "Feb-2025", "Mar-2025"]
    assert data[0]["y"] == [1000, 0, 1200] and data[2]["y"] == [0, 1800, 0]
    assert data[4]["y"] == [1100, 3300, 0] and data[4]["x"] == data[0]["x"]
    assert layout["title"]["text"] == "«Token savings from deterministic plan executions (by month)»"
    assert layout["xaxis"]["title"] == {"text": "«Month»"} and layout["height"] == 460


def test_by_plan_chart_with_a_date_range(stored):
    html = stored.build_savings_by_plan_chart_html(start_date="2025-02-01", end_date="2025-03-31")
    data, layout, _ = figure_of(html)
    assert data[0]["y"] == ["plan_a", "plan_b"] and data[0]["x"] == [0, 1200] and data[3]["x"] == [200, 0]
    assert layout["title"]["text"] == "«Token savings from deterministic plan executions (by plan)»"
    assert layout["yaxis"]["title"] == {"text": "«Deterministic plan»"} and layout["height"] == 400
    empty = stored.build_savings_chart_html("2025-04-01", "2025-03-01")
    assert empty == f'<div style="padding:24px;color:var(--dw-text-tertiary,#6b7280);">«{EMPTY}»</div>'
    assert stored.build_savings_by_plan_chart_html("2025-02-11", "2025-02-11") == empty  # "none" rows only


def test_summary(stored):
    assert stored.build_savings_summary() == {
        "total_tokens_saved_input": 4000, "total_tokens_saved_output": 400, "total_tokens_saved": 4400,
        "active_plan_count": 2, "total_executions": 4}
    assert list(stored.build_savings_summary()) == ["total_tokens_saved_input", "total_tokens_saved_output",
                                                    "total_tokens_saved", "active_plan_count", "total_executions"]
    assert stored.build_savings_summary("2025-02-11", "2025-02-11") == {
        "total_tokens_saved_input": 0, "total_tokens_saved_output": 0, "total_tokens_saved": 0,
        "active_plan_count": 2, "total_executions": 1}
    assert stored.build_savings_summary(start_date="2025-05-01", end_date="2025-01-01") == {
        "total_tokens_saved_input": 0, "total_tokens_saved_output": 0, "total_tokens_saved": 0,
        "active_plan_count": 2, "total_executions": 0}
    before = len(stored.reads)
    stored.build_savings_summary()
    assert len(stored.reads) == before + 1  # nothing cached


def test_summary_of_an_empty_table_and_registry(nodrin, monkeypatch):
    monkeypatch.setattr(nodrin, "_varrick_dataframe", lambda: table())
    monkeypatch.setattr(nodrin, "load_registry", lambda: None, raising=False)
    assert nodrin.build_savings_summary() == {
        "total_tokens_saved_input": 0, "total_tokens_saved_output": 0, "total_tokens_saved": 0,
        "active_plan_count": 0, "total_executions": 0}


def test_summary_counts_the_active_plans_of_the_registry_file(nodrin, plan_dir, monkeypatch):
    monkeypatch.setattr(nodrin, "_varrick_dataframe", lambda: table())
    registry = plan_dir / "deterministic_plan_registry.json"
    registry.write_text(json.dumps({"a": {"status": "Active"}, "b": {"status": "ACTIVE"}, "c": {"status": "Active"},
                                    "d": ["Active"]}, indent=4), encoding="utf-8")
    assert nodrin.build_savings_summary("2025-01-01")["active_plan_count"] == 2
    registry.unlink()
    assert nodrin.build_savings_summary()["active_plan_count"] == 0  # the packaged sample: all Inactive
