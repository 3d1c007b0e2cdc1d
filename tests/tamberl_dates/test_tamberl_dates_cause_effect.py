"""Cause-effect chart elements: positions, styles, edges, and result sets styled from their entities."""
from __future__ import annotations

import random

import pandas as pd
import pytest

from dates_support import MiniGraph, StepRset, TdStep

COLOR_SCALE = {
    "showscale": True,
    "colorscale": "Blues",
    "reversescale": False,
    "color": [],
    "size": 45,
    "colorbar": {"thickness": 15, "title": "Progress", "xanchor": "left", "titleside": "right"},
    "line_width": 2,
    "line_color": "lightgray",
}
DEFAULT_MARKER = {"marker_symbol": "circle", "maker_color": "lightblue", "marker_line_color": "lightgray", "marker_line_width": 2}


def level(keys, linked=None, **columns):
    data = {"key": keys, "linked": linked if linked is not None else [None] * len(keys)}
    data["dc_title"] = [f"T{k}" for k in keys]
    data["url"] = [f"/u/{k}" for k in keys]
    data.update(columns)
    return pd.DataFrame(data)


def exact(position):
    return [(type(v), v) for v in position]


# N = 3 levels, level L = 1 of T = 3 elements, tallest level V = 4
@pytest.mark.parametrize(
    "orientation, expected",
    [
        ("right to left", [[23, 19.0], [22, 31.0], [24, 43.0]]),
        ("left to right", [[-23, -19.0], [-22, -31.0], [-24, -43.0]]),
        ("top to bottom", [[18.0, 23], [30.0, 22], [42.0, 24]]),
        ("bottom to top", [[-18.0, -23], [-30.0, -22], [-42.0, -24]]),
        ("diagonal", [[23, 18.0], [22, 30.0], [24, 42.0]]),
    ],
)
def test_positions_of_a_level(tamberl, graph, orientation, expected):
    tamberl.add_nodes_to_cause_effect_elements(level([1, 2, 3]), graph, 3, 1, 4, orientation)
    got = [graph.nodes[k]["position_xy"] for k in (1, 2, 3)]
    assert [exact(p) for p in got] == [exact(p) for p in expected]


def reference_position(n, l, v, s, t, orientation):
    """The layout written out in Python, to check the native one on many levels."""
    scale = n * 4
    middle = round(t / 2)
    bulge = middle - abs(middle - s)
    if s > middle:
        bulge = bulge - 1
    x = (n - l) * scale - bulge
    y = (v / 2 - t / 2 + s) * scale
    return {
        "right to left": [x, y + l],
        "left to right": [-x, -(y + l)],
        "bottom to top": [-y, -x],
        "top to bottom": [y, x],
    }.get(orientation, [x, y])


@pytest.mark.parametrize("orientation", ["right to left", "left to right", "bottom to top", "top to bottom", "other"])
@pytest.mark.parametrize("n, l, v, t", [(1, 1, 1, 1), (2, 2, 5, 5), (4, 1, 6, 2), (4, 3, 6, 6), (5, 5, 3, 4), (3.0, 1, 4, 3), (2, 1.5, 3, 3)])
def test_positions_match_the_reference(tamberl, n, l, v, t, orientation):
    graph = MiniGraph()
    tamberl.add_nodes_to_cause_effect_elements(level(list(range(t))), graph, n, l, v, orientation)
    for s in range(1, t + 1):
        assert exact(graph.nodes[s - 1]["position_xy"]) == exact(reference_position(n, l, v, s, t, orientation))


def test_defaults_with_five_arguments(tamberl, graph):
    df = level(["a", "b"])
    out_graph, edges = tamberl.add_nodes_to_cause_effect_elements(df, graph, 3, 1, 4)
    assert out_graph is graph and edges == []
    a, b = graph.nodes["a"], graph.nodes["b"]
    assert list(a) == ["label", "position_xy", "progress", "color", "marker_dict", "url"]
    assert (a["label"], a["url"], a["color"], a["position_xy"]) == ("Ta", "/u/a", "lightblue", [23, 25.0])
    assert type(a["progress"]) is int and 0 <= a["progress"] <= 9
    assert a["marker_dict"] == COLOR_SCALE and a["marker_dict"] is b["marker_dict"]
    # built anew at each call, with the caller's colour bar title
    tamberl.add_nodes_to_cause_effect_elements(level(["c"]), graph, 3, 2, 4, default_colorbar_label="Done %")
    assert graph.nodes["c"]["marker_dict"] is not a["marker_dict"]
    assert graph.nodes["c"]["marker_dict"]["colorbar"]["title"] == "Done %"
    assert a["marker_dict"]["colorbar"]["title"] == "Progress"


def test_progress_comes_from_the_shared_generator(tamberl):
    def progresses():
        g = MiniGraph()
        tamberl.add_nodes_to_cause_effect_elements(level(list(range(20))), g, 1, 1, 20)
        return [g.nodes[k]["progress"] for k in range(20)]

    random.seed(1234)
    first = progresses()
    random.seed(1234)
    assert progresses() == first and len(set(first)) > 1


def test_styling_columns_of_a_dataframe(tamberl, graph):
    marker = {"marker_symbol": "square"}
    df = level([1, 2], progress=[7, 3], color=["red", "green"], marker_dict=[marker, marker])
    tamberl.add_nodes_to_cause_effect_elements(df, graph, 2, 1, 2)
    assert [graph.nodes[k]["progress"] for k in (1, 2)] == [7, 3]
    assert [graph.nodes[k]["color"] for k in (1, 2)] == ["red", "green"]
    assert graph.nodes[1]["marker_dict"] is marker


def test_edges_and_edge_labels(tamberl, graph):
    df = level([1, 2, 3, 4], linked=[None, 1, float("nan"), 2], edge_label=["x", "causes", "y", "leads to"])
    _, edges = tamberl.add_nodes_to_cause_effect_elements(df, graph, 2, 1, 4)
    assert graph.edges == [(1, 2), (2, 4)]
    assert [e[2] for e in edges] == ["causes", "leads to"]
    # the graph's live attribute dictionaries, linked node first
    assert edges[0][0] is graph.nodes[1] and edges[0][1] is graph.nodes[2]
    assert edges[1][0] is graph.nodes[2] and edges[1][1] is graph.nodes[4]


def test_edges_without_labels_leave_the_edge_list_empty(tamberl, graph):
    _, edges = tamberl.add_nodes_to_cause_effect_elements(level([1, 2], linked=[None, 1]), graph, 2, 1, 2)
    assert graph.edges == [(1, 2)] and edges == []


def test_repeated_key_keeps_its_last_row(tamberl, graph):
    df = level([5, 5], progress=[1, 8])
    tamberl.add_nodes_to_cause_effect_elements(df, graph, 2, 1, 2)
    assert list(graph.nodes) == [5] and graph.nodes[5]["progress"] == 8
    assert graph.nodes[5]["position_xy"] == [9, 17.0]


def test_empty_input_leaves_the_graph_unchanged(tamberl, graph):
    _, edges = tamberl.add_nodes_to_cause_effect_elements(level([]), graph, 2, 1, 2)
    assert graph.nodes == {} and edges == []
    _, edges = tamberl.add_nodes_to_cause_effect_elements(StepRset([], {}), graph, 2, 1, 2)
    assert graph.nodes == {} and edges == []


def test_failing_edge_is_logged_and_the_level_goes_on(tamberl, dw_log):
    class RefusingGraph(MiniGraph):
        def add_edge(self, a, b):
            raise ValueError("no edges here")

    graph = RefusingGraph()
    df = level([1, 2, 3], linked=[None, 1, 2], edge_label=["a", "b", "c"])
    _, edges = tamberl.add_nodes_to_cause_effect_elements(df, graph, 2, 1, 3)
    assert list(graph.nodes) == [1, 2, 3] and edges == []
    message = "An error has occurred while cause_effect_nodes.add_edge in add_nodes_to_cause_effect_elements"
    assert [c[0] for c in dw_log.calls] == [1, 1, 1, 1]
    assert [c[1] for c in dw_log.calls[0::2]] == [message, message]
    assert all(isinstance(c[1], ValueError) and str(c[1]) == "no edges here" for c in dw_log.calls[1::2])


@pytest.mark.parametrize("missing", ["dc_title", "url"])
def test_missing_required_columns(tamberl, graph, missing):
    df = level([1]).drop(columns=[missing])
    with pytest.raises(KeyError):
        tamberl.add_nodes_to_cause_effect_elements(df, graph, 1, 1, 1)


def test_result_set_is_styled_from_its_entities(tamberl, graph, steps):
    _, edges = tamberl.add_nodes_to_cause_effect_elements(steps, graph, 3, 2, 3)
    assert list(graph.nodes) == [11, 12, 13]
    assert graph.edges == [(11, 12), (12, 13)] and edges == []
    for eid in (11, 12, 13):
        node = graph.nodes[eid]
        assert node["label"] == f"Step {eid}" and node["url"] == f"/tdstep/show/{eid}"
        assert 0 <= node["progress"] <= 9 and node["color"] == node["progress"]
        assert node["marker_dict"] == DEFAULT_MARKER
    # one default marker style for every call and every node that does not pass one
    graph2 = MiniGraph()
    tamberl.add_nodes_to_cause_effect_elements(StepRset([(11, None)], steps._entities), graph2, 1, 1, 1)
    assert graph2.nodes[11]["marker_dict"] is graph.nodes[11]["marker_dict"] is graph.nodes[13]["marker_dict"]
    # the entity is fetched for the title and again for the link
    assert steps.calls == [(0, 0), (0, 0), (1, 0), (1, 0), (2, 0), (2, 0)]


def test_result_set_with_a_given_marker(tamberl, graph, steps):
    marker = {"marker_symbol": "diamond"}
    tamberl.add_nodes_to_cause_effect_elements(steps, graph, 3, 2, 3, "left to right", "P", marker)
    assert all(graph.nodes[k]["marker_dict"] is marker for k in (11, 12, 13))
    assert graph.nodes[11]["position_xy"] == reference_position(3, 2, 3, 1, 3, "left to right")


def test_result_set_row_without_entity_fails(tamberl, graph):
    rset = StepRset([(11, None), (99, 11)], {11: TdStep(eid=11, name="only")})
    with pytest.raises(AttributeError):
        tamberl.add_nodes_to_cause_effect_elements(rset, graph, 1, 1, 2)


def test_argument_binding(tamberl, graph):
    df = level([1])
    g, _ = tamberl.add_nodes_to_cause_effect_elements(
        nodes_to_add=df, Graph=graph, number_of_levels=1, my_level=1, larger_vertical_elements=1,
        orientation="top to bottom", default_colorbar_label="L", marker_dict=None,
    )
    assert g is graph and graph.nodes[1]["position_xy"] == [4.0, 2]
    with pytest.raises(TypeError, match=r"add_nodes_to_cause_effect_elements\(\) takes at least 5"):
        tamberl.add_nodes_to_cause_effect_elements(df, graph, 1, 1)
    with pytest.raises(TypeError, match=r"add_nodes_to_cause_effect_elements\(\) takes at most 8"):
        tamberl.add_nodes_to_cause_effect_elements(df, graph, 1, 1, 1, "x", "y", {}, 9)
    with pytest.raises(TypeError, match="missing required argument 'larger_vertical_elements'"):
        tamberl.add_nodes_to_cause_effect_elements(df, graph, 1, my_level=1)
    with pytest.raises(TypeError, match="multiple values for argument 'Graph'"):
        tamberl.add_nodes_to_cause_effect_elements(df, graph, 1, 1, 1, Graph=graph)
    with pytest.raises(TypeError, match="unexpected keyword argument 'colour'"):
        tamberl.add_nodes_to_cause_effect_elements(df, graph, 1, 1, 1, colour="red")
