"""The confidence charts: empty states, figures, sizes, colours and the script they load."""
from __future__ import annotations

import datetime as dt
import json
import re

import pytest

from answers_support import store
from browser_harness import chromium_available, rendered_dom

LONG = "No answered sentences recorded yet. Answers will appear here once the NL engine has processed questions."
SHORT = "No answered sentences recorded yet."
BUILDERS = {
    "build_confidence_by_month_chart_html": LONG,
    "build_confidence_by_method_type_chart_html": SHORT,
    "build_confidence_by_plan_chart_html": "No deterministic plan answers recorded yet.",
    "build_confidence_by_database_chart_html": SHORT,
    "build_plans_confidence_by_method_type_chart_html": SHORT,
    "build_confidence_by_database_method_type_chart_html": SHORT,
    "build_confidence_by_database_method_chart_html": SHORT,
    "build_plans_confidence_by_database_method_type_chart_html": SHORT,
}


def figure(html: str) -> dict:
    """The data and layout handed to Plotly.newPlot in an exported fragment."""
    match = re.search(r'Plotly\.newPlot\(\s*"[^"]+",\s*(\[.*?\]),\s*(\{.*?\}),\s*(\{.*?\}|null)?\s*\)', html, re.S)
    decoder = json.JSONDecoder()
    data, _ = decoder.raw_decode(match.group(1))
    layout, _ = decoder.raw_decode(html[match.start(2):])
    return {"data": data, "layout": layout}


@pytest.fixture
def empty_host(calvet, host_engine, savings):
    return host_engine


@pytest.mark.parametrize("builder, message", BUILDERS.items())
def test_no_answers_gives_the_empty_state_in_the_callers_locale(calvet, empty_host, builder, message, monkeypatch):
    monkeypatch.setattr(calvet, "_", lambda text: f"«{text}»")
    assert getattr(calvet, builder)() == (
        f'<div style="padding:24px;color:var(--dw-text-tertiary,#6b7280);">«{message}»</div>')


@pytest.mark.parametrize("count, height", [(1, 400), (4, 400), (5, 450)])
def test_single_series_height_and_labels(calvet, count, height):
    values = [0.857, 0, 1.0, 0.5, 0.25][:count]
    html = calvet._build_confidence_bar_chart_html([f"l{i}" for i in range(count)], values, title="T",
                                                   xaxis_title="Month", empty_message="none")
    fig = figure(html)
    assert fig["layout"]["height"] == height
    assert fig["data"][0]["text"] == ["85.7%", "", "100.0%", "50.0%", "25.0%"][:count]
    assert fig["data"][0]["orientation"] == "h" and fig["data"][0]["marker"]["color"] == "#1677ff"
    assert fig["layout"]["yaxis"]["autorange"] == "reversed" and fig["layout"]["xaxis"]["range"] == [0, 1.08]
    assert '<script charset="utf-8" src="/ext/kestrum/plotly.min.js"></script>' in html
    assert "cdn.plot.ly" not in html and '"displaylogo": false' in html


@pytest.fixture
def three_databases(calvet, host_engine, savings):
    calvet.ensure_confidence_columns()
    store(host_engine, [
        {"confidence": 0.9, "type": "deterministic", "method": "deterministic_plan", "aliases": ["sales"]},
        {"confidence": 0.6, "type": "probabilistic", "method": "workflow_agent", "aliases": ["hr"]},
        {"confidence": 0.5, "type": "custom", "method": "merrit"},
        {"confidence": 0.4, "type": "deterministic", "method": "native_svo_sro", "created": dt.datetime(2025, 5, 1)},
    ] + [{"confidence": 0.1, "type": "deterministic", "method": f"m{i}"} for i in range(6)])


def test_grouped_charts_heights_and_colours(calvet, three_databases):
    by_type = figure(calvet.build_confidence_by_database_method_type_chart_html())
    by_method = figure(calvet.build_confidence_by_database_method_chart_html())
    plans = figure(calvet.build_plans_confidence_by_database_method_type_chart_html())
    assert [by_type["layout"]["height"], by_method["layout"]["height"], plans["layout"]["height"]] == [400, 430, 360]
    assert [(t["name"], t["marker"]["color"]) for t in by_type["data"]] == [
        ("Deterministic", "#1677ff"), ("Probabilistic", "#f5222d"), ]
    assert [(t["name"], t["marker"]["color"]) for t in plans["data"]] == [
        ("Deterministic", "#52c41a"), ("Probabilistic", "#fa8c16")]
    colours = [t["marker"]["color"] for t in by_method["data"]]
    assert len(colours) == 10 and colours[8:] == ["#1677ff", "#52c41a"]
    assert plans["data"][0]["text"] == ["", "", "90.0%"]  # hr, Local App Database, sales
    assert plans["layout"]["barmode"] == "group"
    assert plans["layout"]["template"] != by_type["layout"]["template"]  # Plotly's default, not plotly_white
    assert by_type["layout"]["legend"]["y"] == 1.04 and by_type["layout"]["margin"]["t"] == 140


def test_unknown_method_types_take_the_other_colour(calvet, host_engine, savings):
    calvet.ensure_confidence_columns()
    store(host_engine, [{"confidence": 0.5, "type": "custom", "method": "merrit"}])
    general = figure(calvet.build_confidence_by_database_method_type_chart_html())
    plans = figure(calvet.build_plans_confidence_by_database_method_type_chart_html())
    assert general["data"][0]["marker"]["color"] == "#888888" and plans["data"][0]["marker"]["color"] == "#722ed1"
    assert plans["layout"]["height"] == 300


def test_single_series_builders_filter_by_date(calvet, three_databases):
    months = figure(calvet.build_confidence_by_month_chart_html(start_date="2025-05-01", end_date="2025-05-01"))
    assert months["data"][0]["y"] == ["May-2025"] and months["data"][0]["marker"]["color"] == "#1677ff"
    plans = figure(calvet.build_plans_confidence_by_method_type_chart_html())
    assert plans["data"][0]["y"] == ["Deterministic", "Probabilistic"]


@pytest.mark.skipif(not chromium_available(), reason="chromium is not installed")
def test_chart_draws_in_headless_chromium_offline(calvet, tmp_path):
    html = calvet._build_confidence_bar_chart_html(["Jan-2025", "Feb-2025"], [0.857, 0.5], title="Average",
                                                   xaxis_title="Month", empty_message="none")
    dom = rendered_dom(html, tmp_path)
    assert "main-svg" in dom
    assert "85.7%" in dom and "Jan-2025" in dom
