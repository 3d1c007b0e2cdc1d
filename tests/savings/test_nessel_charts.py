"""The execution overview chart: money series, the two panels' traces, layout, axes, heights, hover
templates, the empty state, and drawing in headless Chromium offline."""
from __future__ import annotations

import json
import re

import pytest

import nessel_reference as reference
from nessel_browser import LOCAL_PLOTLY, chromium_available, draw
from nessel_support import log, nessel, nlp_settings, spanish  # noqa: F401  (fixtures)

BUCKETS = ("native", "detplan", "toolchain", "hybrid", "workflow", "direct_llm")
ENGLISH = ["Native SVO/SRO", "Deterministic Plan", "Deterministic Tool-Chaining", "Hybrid (Agentic + Deterministic)",
           "Probabilistic (Workflow Agent)", "Direct LLM"]
EMPTY_DIV = '<div style="padding:24px;color:var(--dw-text-tertiary,#6b7280);">{}</div>'
MONEY_TITLE = "Monetary Value ({}) — estimated from tokens × the configured rate, not a metered cost"


def figure(html: str) -> dict:
    """The data and layout handed to Plotly.newPlot in an exported fragment."""
    match = re.search(r'Plotly\.newPlot\(\s*"[^"]+",\s*(\[.*?\]),\s*(\{.*?\}),\s*(\{.*?\}|null)?\s*\)', html, re.S)
    decoder = json.JSONDecoder()
    data, end = decoder.raw_decode(match.group(1))
    layout, end = decoder.raw_decode(html[match.start(2):])
    config, _ = decoder.raw_decode(html[match.start(2) + end:].lstrip(" ,\n"))
    return {"data": data, "layout": layout, "config": config}


def series_for(labels, scale=1):
    keys = reference.series_keys()
    return {k: [(i + 1) * 100 * scale for i in range(len(labels))] for k in keys}


def build(nessel, labels, series=None, money=None, orientation="h"):
    series = series_for(labels) if series is None else series
    money = nessel._to_monetary_series(series, 5e-7, 1.5e-6) if money is None else money
    return nessel._build_execution_overview_figure_html(labels, series, money, "T", "Category", "empty",
                                                        orientation)


def test_money_series(nessel):
    series = {"saved_native_in": [1000, 3], "saved_native_out": [2, 0], "baseline_input_total": [10],
              "baseline_output_total": [4, 5], "other": [7], "ends_in_out_x": [1]}
    money = nessel._to_monetary_series(series, "0.5", 2)
    assert money == {"saved_native_in": [500.0, 1.5], "saved_native_out": [4.0, 0.0], "baseline_input_total": [5.0],
                     "baseline_output_total": [8.0, 10.0], "other": [3.5], "ends_in_out_x": [0.5]}
    assert list(money) == list(series) and series["saved_native_in"] == [1000, 3]
    assert money == reference.to_monetary(series, "0.5", 2)
    assert nessel._to_monetary_series({"a_out": [3, 1.5]}, 5e-7, 1.5e-6) == {"a_out": [3 * 1.5e-6, 1.5 * 1.5e-6]}
    with pytest.raises(TypeError):
        nessel._to_monetary_series({"a_in": ["x"]}, 1.0, 1.0)


@pytest.mark.parametrize("orientation, count, height", [
    ("h", 1, 700), ("h", 2, 700), ("h", 3, 700), ("h", 4, 760), ("h", 10, 1600), ("v", 1, 760), ("v", 10, 760)])
def test_heights(nessel, orientation, count, height):
    labels = [f"c{i}" for i in range(count)]
    assert figure(build(nessel, labels, orientation=orientation))["layout"]["height"] == height


def test_two_panels_of_twelve_bars_and_a_baseline(nessel, nlp_settings):
    labels = ["Mar-2025", "Apr-2025"]
    fig = figure(build(nessel, labels, orientation="v"))
    data, layout = fig["data"], fig["layout"]
    assert len(data) == 26
    for panel, (start, xaxis, yaxis, legend) in enumerate([(0, "x", "y", True), (13, "x2", "y2", False)]):
        bars = data[start:start + 12]
        assert [b["type"] for b in bars] == ["bar"] * 12
        expected_names = [f"{label} — {word} saved" for label in ENGLISH for word in ("input", "output")]
        assert [b["name"] for b in bars] == expected_names
        assert [b["legendgroup"] for b in bars] == [f"{k}-saved-{d}" for k in BUCKETS for d in ("in", "out")]
        assert [b["marker"]["color"] for b in bars] == [
            nessel._BUCKET_COLORS[k][f"saved_{d}"] for k in BUCKETS for d in ("in", "out")]
        assert all(b["orientation"] == "v" and b["x"] == labels and b["showlegend"] is legend for b in bars)
        assert all((b["xaxis"], b["yaxis"]) == (xaxis, yaxis) for b in bars)
        line = data[start + 12]
        assert line["type"] == "scatter" and line["mode"] == "lines+markers" and "orientation" not in line
        assert line["name"] == "Would have spent (full agentic baseline)" and line["legendgroup"] == "baseline"
        assert line["line"] == {"color": "#ff4d4f", "width": 2, "dash": "dot"}
        assert line["marker"] == {"symbol": "diamond", "size": 8, "color": "#ff4d4f"}
        assert line["showlegend"] is legend and line["x"] == labels
    assert data[0]["y"] == [100, 200] and data[12]["y"] == [200, 400]
    assert data[13]["y"] == [100 * 5e-7, 200 * 5e-7] and data[14]["y"] == [100 * 1.5e-6, 200 * 1.5e-6]
    assert data[0]["hovertemplate"] == "%{fullData.name}<br>%{x}: %{y:,.0f}<extra></extra>"
    assert data[13]["hovertemplate"] == "%{fullData.name}<br>%{x}: $%{y:,.4f}<extra></extra>"
    assert data[25]["hovertemplate"] == data[13]["hovertemplate"]
    assert layout["title"] == {"text": "T", "x": 0, "xanchor": "left", "y": 0.99, "yanchor": "top",
                               "font": {"size": 14}, "pad": {"b": 12}}
    assert layout["barmode"] == "stack" and layout["margin"] == {"l": 60, "r": 20, "t": 170, "b": 60}
    assert layout["legend"] == {"orientation": "h", "yanchor": "bottom", "y": 1.05, "xanchor": "left", "x": 0,
                                "font": {"size": 10}}
    assert [a["text"] for a in layout["annotations"]] == ["Tokens", MONEY_TITLE.format("$")]
    assert layout["xaxis"]["type"] == "category" and layout["xaxis"]["title"]["text"] == "Category"
    assert "autorange" not in layout["xaxis"] and "autorange" not in layout["xaxis2"]
    assert layout["yaxis"]["title"]["text"] == "Tokens" and "tickprefix" not in layout["yaxis"]
    assert layout["yaxis2"]["tickprefix"] == "$" and layout["yaxis2"]["tickformat"] == ",.4f"
    assert layout["yaxis2"]["title"]["text"] == "$"
    assert fig["config"] == {"displaylogo": False, "responsive": True}
    assert layout["template"]["layout"]["plot_bgcolor"] == "white"  # plotly_white


def test_horizontal_panels_and_a_currency_symbol_with_a_blank(nessel, nlp_settings):
    nlp_settings["estimate_monetary_value_currency"] = "chf"
    html = build(nessel, ["b", "a"])
    fig = figure(html)
    data, layout = fig["data"], fig["layout"]
    assert data[0]["y"] == ["b", "a"] and data[0]["x"] == [100, 200] and data[0]["orientation"] == "h"
    assert data[0]["hovertemplate"] == "%{fullData.name}<br>%{y}: %{x:,.0f}<extra></extra>"
    assert data[13]["hovertemplate"] == "%{fullData.name}<br>%{y}: CHF %{x:,.4f}<extra></extra>"
    assert layout["annotations"][1]["text"] == MONEY_TITLE.format("CHF")
    assert layout["xaxis2"]["title"]["text"] == "CHF" and layout["xaxis2"]["tickprefix"] == "CHF "
    assert layout["xaxis2"]["tickformat"] == ",.4f" and layout["xaxis"]["title"]["text"] == "Tokens"
    for axis in ("yaxis", "yaxis2"):
        assert layout[axis]["autorange"] == "reversed" and layout[axis]["type"] == "category"
        assert layout[axis]["automargin"] is True and layout[axis]["tickfont"] == {"size": 11}
    assert layout["xaxis"]["automargin"] is True and layout["xaxis2"]["tickfont"] == {"size": 11}
    # the fragment is behind the page-local Plotly script, with no other script source
    assert html.startswith(f'<div><script src="{LOCAL_PLOTLY}"></script> ')
    assert re.findall(r'<script[^>]*src="([^"]+)"', html) == [LOCAL_PLOTLY] and "cdn.plot.ly" not in html


@pytest.mark.parametrize("code", ["EUR", "JPY", "SEK", "GBP"])
def test_every_currency_puts_its_symbol_in_front_of_a_plain_number_format(nessel, nlp_settings, code):
    nlp_settings["estimate_monetary_value_currency"] = code
    symbol = nessel.get_monetary_currency_symbol()
    layout = figure(build(nessel, ["a"]))["layout"]
    assert layout["xaxis2"]["tickprefix"] == symbol and layout["xaxis2"]["tickformat"] == ",.4f"


def test_baseline_only_where_some_total_is_not_zero(nessel):
    import plotly.graph_objects as go
    from plotly.subplots import make_subplots

    labels = ["a", "b"]
    cases = [
        ({"baseline_input_total": [0, 0], "baseline_output_total": [0, 0]}, 12),
        ({"baseline_input_total": [0, 3]}, 12),  # the other list missing: nothing paired
        ({"baseline_input_total": [0, 3], "baseline_output_total": [0, 0, 9]}, 13),
        ({"baseline_input_total": [-3, 0], "baseline_output_total": [3, 0]}, 12),
        ({}, 12),
    ]
    for series, count in cases:
        fig = make_subplots(rows=2, cols=1)
        nessel._add_execution_overview_traces(fig, labels, series, 1, True, False)
        assert len(fig.data) == count, series
        assert all(len(t.x) == 0 for t in fig.data[:12])  # missing keys: bars with no values
        assert [t.name for t in fig.data[:2]] == ["Native SVO/SRO — input saved", "Native SVO/SRO — output saved"]
        if count == 13:
            assert list(fig.data[12].x) == [0, 3] and fig.data[12].hovertemplate.endswith("%{x:,.0f}<extra></extra>")
    assert isinstance(fig, go.Figure)


def test_zero_rates_leave_the_money_panel_without_a_baseline(nessel):
    series = series_for(["a"])
    money = nessel._to_monetary_series(series, 0, 0)
    data = figure(nessel._build_execution_overview_figure_html(["a"], series, money, "T", "C", "e"))["data"]
    assert len(data) == 25 and data[12]["type"] == "scatter" and all(t["type"] == "bar" for t in data[13:])


def test_tokens_panel_hover_carries_no_symbol(nessel):
    from plotly.subplots import make_subplots

    fig = make_subplots(rows=2, cols=1)
    nessel._add_execution_overview_traces(fig, ["a"], series_for(["a"]), 1, True, False, "v", "€")
    assert "€" not in fig.data[0].hovertemplate and fig.data[0].hovertemplate.endswith("%{y:,.0f}<extra></extra>")
    nessel._add_execution_overview_traces(fig, ["a"], series_for(["a"]), 2, False, True, "v", "€")
    assert fig.data[13].hovertemplate == "%{fullData.name}<br>%{x}: €%{y:,.4f}<extra></extra>"


def test_empty_labels_give_the_empty_state_without_a_figure(nessel, monkeypatch):
    monkeypatch.setattr(nessel, "get_monetary_currency_symbol", lambda: pytest.fail("read a setting"))
    message = "Nada <b>todavía</b>"
    assert nessel._build_execution_overview_figure_html([], {}, {}, "T", "C", message) == EMPTY_DIV.format(message)


def test_translated_names_and_titles(nessel, spanish):
    spanish("es")
    fig = figure(build(nessel, ["a"]))
    assert fig["data"][0]["name"] == "SVO/SRO nativo — entrada ahorrado"
    assert fig["data"][3]["name"] == "Plan determinista — salida ahorrado"
    assert fig["layout"]["annotations"][0]["text"] == "Fichas"
    assert fig["layout"]["annotations"][1]["text"].startswith("Valor monetario ($) — ")


@pytest.mark.skipif(not chromium_available(), reason="Chromium is not installed")
def test_the_chart_draws_offline_with_euro_ticks(nessel, nlp_settings, tmp_path):
    nlp_settings["estimate_monetary_value_currency"] = "eur"
    labels = ["Deterministic Plan", "Native SVO/SRO", "Probabilistic (Workflow Agent)"]
    series = series_for(labels, scale=40)
    html = build(nessel, labels, series)
    dom, asked = draw(html, tmp_path)
    assert LOCAL_PLOTLY in asked and set(asked) <= {"/", LOCAL_PLOTLY, "/favicon.ico"}
    assert dom.count('class="trace bars"') == 24 and dom.count('class="trace scatter') == 2
    money_ticks = re.findall(r'<g class="x2tick"><text[^>]*>([^<]*)</text>', dom)
    assert len(money_ticks) >= 3 and all(re.fullmatch(r"€[\d,]+\.\d{4}", t) for t in money_ticks), money_ticks
    token_ticks = re.findall(r'<g class="xtick"><text[^>]*>([^<]*)</text>', dom)
    assert token_ticks and not any("€" in t for t in token_ticks)
    assert "Tokens" in dom and "Monetary Value (€)" in dom
