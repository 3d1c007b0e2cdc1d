"""Figures written without Plotly's objects: every chart kind and the cause-effect chart give the same
HTML as Plotly's own writer (div ids aside), and values the plain writer does not take go through Plotly."""
from __future__ import annotations

import datetime
import math
import sys
from pathlib import Path

import networkx as nx
import numpy as np
import pandas as pd
import plotly.io as pio
import pytest

import kestrum.modules.nlp.platform.dremont as dremont

from .figures import figure, normalised
from .test_charts import KINDS

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))
from dremont_cards.test_cause_effect_chart import UUID, two_levels  # noqa: E402

PLAIN_KINDS = ["bar", "stacked", "line", "area", "bar-horizontal", "stacked-horizontal", "area-horizontal", "scatter",
               "histogram", "waterfall", "combo", "pie", "donut", "3d", "heatmap", "crosstab", "radar", "bubble"]


def frames():
    return {
        "text categories": pd.DataFrame({"region": ["north", "south", "east", "north"], "amount": [10.0, 20.5, 5.0, 30.0],
                                         "units": [1, 2, 3, 4]}),
        "marks and scripts": pd.DataFrame({"näme <b>/x</b>": ['a "q" \\ </script>', "été 😀", "tab\there", "\x7f\x01"],
                                           "Größe / €": [1e-7, 2.5e16, -0.0, 3.0], "n": [7, 8, 9, 10]}),
        "numbers as categories": pd.DataFrame({"year": [2021, 2022, 2023], "share": [0.1, 0.2, 0.3],
                                               "rate": [1 / 3, 2 / 3, 1.0]}),
        "infinities": pd.DataFrame({"k": ["a", "b", "c"], "v": [math.inf, -math.inf, 1.5], "w": [1.0, 2.0, 3.0]}),
        "one text column": pd.DataFrame({"name": ["a", "b", "a"]}),
        "no rows": pd.DataFrame({"region": pd.Series([], dtype=object), "amount": pd.Series([], dtype=float)}),
        "integer labels": pd.DataFrame({0: ["x", "y"], 1: [1.5, 2.5], 2: [3, 4]}),
        "seven measures": pd.DataFrame({"k": ["a", "b", "c"], **{f"m{i}": [i + 0.5, 2.0 * i, 3] for i in range(7)},
                                        "": [1.0, 2.0, 4.0]}),
        "three measures": pd.DataFrame({"k": ["a", "b"], "x": [1.0, 2.0], "y": [3, 4], "z": [0.25, 0.5]}),
        "dates": pd.DataFrame({"day": [datetime.date(2024, 1, 1), datetime.date(2024, 1, 2)], "amount": [1.0, 2.0]}),
    }


def both(call):
    """The call's HTML written directly and through Plotly, ids made stable."""
    try:
        dremont._figure_json_direct = True
        direct = call()
        dremont._figure_json_direct = False
        through_plotly = call()
    finally:
        dremont._figure_json_direct = True
    return normalised(direct), normalised(through_plotly)


@pytest.mark.parametrize("frame", list(frames()))
@pytest.mark.parametrize("kinds", [[k] for k in KINDS] + [["bar", "line"], ["scatter", "pie"]],
                         ids=lambda k: "+".join(k))
def test_every_kind_writes_what_plotly_writes(kinds, frame, dw_log):
    df = frames()[frame]
    direct, through_plotly = both(lambda: dremont.dw_plot_chart_from_DataFrame(None, df, kinds, plot_the_chart=False,
                                                                                categorical_column_for_x_axis=[0]))
    assert direct == through_plotly


def test_the_wrapped_chart_and_another_template(view, dw_log):
    df = frames()["text categories"]
    direct, through_plotly = both(lambda: dremont.dw_plot_chart_from_DataFrame(view, df, ["waterfall"]))
    assert direct == through_plotly and "<details" in direct
    before = pio.templates.default
    try:
        pio.templates.default = "plotly_dark"
        direct, through_plotly = both(lambda: dremont.dw_plot_chart_from_DataFrame(None, df, ["line"]))
        assert direct == through_plotly
        assert figure(direct)[1]["template"]["layout"]["paper_bgcolor"] == "rgb(17,17,17)"
    finally:
        pio.templates.default = before


class Forbidden:
    def __getattr__(self, name):
        raise AssertionError(f"Plotly used: {name}")

    def __call__(self, *args, **kwargs):
        raise AssertionError("Plotly used")


def test_plain_kinds_build_no_plotly_objects(monkeypatch, dw_log):
    df = frames()["text categories"]
    dremont.dw_plot_chart_from_DataFrame(None, df, ["bar"])  # the page shape is read once through Plotly
    monkeypatch.setattr(dremont, "go", Forbidden())
    monkeypatch.setattr(dremont, "pyo", Forbidden())
    monkeypatch.setattr(dremont, "make_subplots", Forbidden())
    for kind in PLAIN_KINDS:
        traces, layout = figure(dremont.dw_plot_chart_from_DataFrame(None, df, [kind]))
        if kind in ("pie", "donut"):  # two measures: two cells of a grid of their own
            assert [t["domain"] for t in traces] == [{"x": [0.0, 0.45], "y": [0.0, 1.0]}, {"x": [0.55, 1.0], "y": [0.0, 1.0]}]
        elif kind in ("3d", "heatmap", "crosstab", "radar"):  # a figure of its own, without the grid's axes
            assert traces and "domain" not in layout["xaxis"]
        else:
            assert traces and layout["xaxis"]["domain"] == [0.0, 1.0]
    g, labels = two_levels()
    monkeypatch.setattr(dremont, "dw_get_plotly_chart_embeddable_html", lambda div: div, raising=False)
    traces, layout = figure(dremont.plot_cause_effect_chart(None, Goal(), g, labels, render_plot=False))
    assert len(traces) == 2 and len(layout["annotations"]) == 3
    # a date category is left to Plotly's encoder
    with pytest.raises(AssertionError, match="Plotly used"):
        dremont.dw_plot_chart_from_DataFrame(None, frames()["dates"], ["bar"])


class Goal:
    def __init__(self, title="Goal <Sales & Growth>"):
        self.title = title

    def dc_title(self):
        return self.title


def graphs():
    g, labels = two_levels()
    yield "two levels", g, labels, Goal()
    n = nx.DiGraph()
    n.add_node("a", label=12, position_xy=np.array([0.25, np.float64(1.5)]), color=np.int64(3),
               marker_dict={"marker_size": np.int64(20), "marker_line_color": "rgb(1, 2,3)"})
    n.add_node("b", label="Ünï <i>/</i>", position_xy=(np.int64(2), 1), color=0.5, marker_dict={"marker_symbol": 3})
    n.add_edge("a", "b")
    yield "numpy values", n, [(n.nodes["a"], n.nodes["b"], 7), (n.nodes["b"], n.nodes["a"], None)], Goal(42)
    yield "empty", nx.DiGraph(), [], Goal(None)
    d = nx.DiGraph()
    d.add_node("a", label="x", position_xy=[datetime.date(2024, 1, 1), 0], color=1, marker_dict={})
    yield "a date position", d, [], Goal()


@pytest.mark.parametrize("name, graph, labels, entity", list(graphs()), ids=[g[0] for g in graphs()])
@pytest.mark.parametrize("titles", [("Benefit Realisation Map", "Progress"), ("Plan </b>", None), ("", 5)])
def test_the_cause_effect_chart_writes_what_plotly_writes(name, graph, labels, entity, titles, monkeypatch):
    monkeypatch.setattr(dremont, "dw_get_plotly_chart_embeddable_html", lambda div: div, raising=False)
    plot_title, colorbar_label = titles
    direct, through_plotly = both(lambda: dremont.plot_cause_effect_chart(
        None, entity, graph, labels, "circle", plot_title, colorbar_label, False))
    assert UUID.sub("ID", direct) == UUID.sub("ID", through_plotly)


def test_div_ids_are_fresh_version_4_uuids_or_those_of_a_uuid4_put_in_its_place(monkeypatch):
    import uuid

    g, labels = two_levels()
    monkeypatch.setattr(dremont, "dw_get_plotly_chart_embeddable_html", lambda div: div, raising=False)

    def ids():
        return set(UUID.findall(dremont.plot_cause_effect_chart(None, Goal(), g, labels, render_plot=False)))

    drawn = [ids() for _ in range(3)]
    assert all(len(one) == 1 for one in drawn) and len(set().union(*drawn)) == 3
    for text in set().union(*drawn):
        made = uuid.UUID(text)
        assert made.version == 4 and made.variant == uuid.RFC_4122 and str(made) == text
    counter = iter(range(1, 100))
    monkeypatch.setattr(uuid, "uuid4", lambda: uuid.UUID(int=next(counter)))
    assert ids() == {str(uuid.UUID(int=1))} and ids() == {str(uuid.UUID(int=2))}
