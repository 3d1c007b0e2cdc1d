"""Cause-effect graph elements: level positions, node attributes, links, line labels, result sets
styled from their entities, and the failures that stop or are logged."""
from __future__ import annotations

import math
import random

import networkx as nx
import pandas as pd
import pytest

import kestrum.modules.nlp.platform.dremont as dremont

add = dremont.add_nodes_to_cause_effect_elements

DEFAULT_MARKER = {"marker_symbol": "circle", "marker_color": "lightblue", "marker_line_color": "lightgray",
                  "marker_line_width": 2}


def fallback_marker(label="Progress"):
    return {"showscale": True, "colorscale": "Blues", "reversescale": False, "color": [], "size": 45,
            "colorbar": {"thickness": 15, "title": label, "xanchor": "left", "titleside": "right"},
            "line_width": 2, "line_color": "lightgray"}


def level(keys, links=None, **columns):
    data = {"id": keys, "link": links if links is not None else [None] * len(keys),
            "dc_title": [f"T{k}" for k in keys], "url": [f"/show/{k}" for k in keys]}
    data.update(columns)
    return pd.DataFrame(data)


def typed(position):
    return [(type(v).__name__, v) for v in position]


@pytest.mark.parametrize(
    "orientation, expected",
    [
        ("right to left", [[7, 9.0], [6, 17.0], [8, 25.0]]),
        ("top to bottom", [[8.0, 7], [16.0, 6], [24.0, 8]]),
        ("left to right", [[-7, -9.0], [-6, -17.0], [-8, -25.0]]),
        ("bottom to top", [[-8.0, -7], [-16.0, -6], [-24.0, -8]]),
        ("top", [[7, 8.0], [6, 16.0], [8, 24.0]]),  # any other text: no level offset on y
    ],
)
def test_positions_of_three_nodes(orientation, expected):
    g = nx.Graph()
    add(level([1, 2, 3]), g, 2, 1, 3, orientation)
    assert [typed(g.nodes[k]["position_xy"]) for k in (1, 2, 3)] == [typed(p) for p in expected]


def test_the_bow_of_four_nodes():
    g = nx.Graph()
    add(level([1, 2, 3, 4]), g, 2, 2, 4, "top")
    # level 2 of 2 sits at x0 = 0; bows 1, 2, 0, -1 move the nodes back from it
    assert [g.nodes[k]["position_xy"][0] for k in (1, 2, 3, 4)] == [-1, -2, 0, 1]


def test_node_attributes_and_defaults(monkeypatch):
    random.seed(7)
    expected_progress = [random.randint(0, 9) for _ in range(2)]
    random.seed(7)
    g = nx.DiGraph()
    returned, labels = add(level(["a", "b"]), g, 1, 1, 2)
    assert returned is g and labels == [] and list(g.edges) == []
    assert list(g.nodes["a"]) == ["label", "position_xy", "progress", "color", "marker_dict", "url"]
    assert [g.nodes[k]["progress"] for k in "ab"] == expected_progress
    assert g.nodes["a"]["label"] == "Ta" and g.nodes["a"]["url"] == "/show/a" and g.nodes["a"]["color"] == "lightblue"
    assert g.nodes["a"]["marker_dict"] == fallback_marker() and g.nodes["a"]["marker_dict"] is g.nodes["b"]["marker_dict"]
    g2 = nx.Graph()
    add(level(["c"]), g2, 1, 1, 1, default_colorbar_label="Benefit")
    assert g2.nodes["c"]["marker_dict"]["colorbar"]["title"] == "Benefit"
    assert g2.nodes["c"]["marker_dict"] is not g.nodes["a"]["marker_dict"]


def test_columns_of_the_table_win():
    g = nx.Graph()
    marker = {"marker_symbol": "square"}
    add(level([1], progress=[5], color=["red"], marker_dict=[marker]), g, 1, 1, 1)
    assert (g.nodes[1]["progress"], g.nodes[1]["color"], g.nodes[1]["marker_dict"]) == (5, "red", marker)


def test_links_and_line_labels():
    g = nx.DiGraph()
    add(level([1, 2]), g, 2, 1, 2)
    _, labels = add(level([10, 11, 12, 13], [1, None, math.nan, 99], edge_label=["a", "b", "c", "d"]), g, 2, 2, 4)
    assert sorted(g.edges) == [(1, 10), (99, 13)]
    assert dict(g.nodes[99]) == {}  # created by the link, without attributes
    assert [(a is g.nodes[src], b is g.nodes[dst], text) for (a, b, text), (src, dst) in
            zip(labels, [(1, 10), (99, 13)])] == [(True, True, "a"), (True, True, "d")]
    # the triples hold the live attribute dicts: later positions show through
    add(level([99]), g, 2, 1, 1)
    assert labels[1][0]["position_xy"] == g.nodes[99]["position_xy"]


def test_pandas_missing_values_mean_no_link():
    g = nx.Graph()
    df = level([1, 2, 3])
    df["link"] = pd.array([pd.NA, 1, pd.NA], dtype="Int64")
    add(df, g, 1, 1, 3)
    assert sorted(g.edges) == [(1, 2)]


def test_a_table_without_line_labels_makes_links_only():
    g = nx.Graph()
    _, labels = add(level([1, 2], [None, 1]), g, 1, 1, 2)
    assert list(g.edges) == [(1, 2)] and labels == []


def test_repeated_ids_keep_the_later_row():
    g = nx.Graph()
    add(level([1, 1]), g, 1, 1, 2)
    df = level([1, 1])
    df["dc_title"] = ["first", "second"]
    add(df, g, 1, 1, 2)
    assert list(g.nodes) == [1] and g.nodes[1]["label"] == "second"


def test_an_empty_table_adds_nothing():
    g = nx.Graph()
    returned, labels = add(level([]), g, 1, 1, 1)
    assert returned is g and len(g) == 0 and labels == []


def test_a_failing_link_is_logged_and_the_rest_goes_on(dw_log):
    g = nx.Graph()
    df = level([1, 2, 3], [None, None, 1])
    df["link"] = df["link"].astype(object)
    df.at[1, "link"] = ["unhashable"]
    add(df, g, 1, 1, 3)
    assert sorted(g.nodes) == [1, 2, 3] and list(g.edges) == [(1, 3)]
    assert g.nodes[2]["label"] == "T2"
    assert dw_log.calls[0] == (1, "An error has occurred while cause_effect_nodes.add_edge in add_nodes_to_cause_effect_elements")
    assert dw_log.calls[1][0] == 1 and isinstance(dw_log.calls[1][1], TypeError)


def test_a_table_without_titles_raises_and_keeps_earlier_nodes():
    g = nx.Graph()
    add(level([1]), g, 1, 1, 1)
    with pytest.raises(KeyError):
        add(level([2]).drop(columns=["dc_title"]), g, 1, 1, 1)
    assert g.nodes[1]["label"] == "T1"


class Entity:
    def __init__(self, eid):
        self.eid = eid

    def dc_title(self):
        return f"Entity {self.eid}"

    def absolute_url(self):
        return f"/show/e/{self.eid}"


class Rset(list):
    """A result set: rows of (entity id, linked id), with the entity of a cell."""

    @property
    def rowcount(self):
        return len(self)

    def get_entity(self, row, column):
        eid = self[row][column]
        return Entity(eid) if eid is not None and eid > 0 else None


def test_result_sets_are_styled_from_their_entities():
    random.seed(3)
    progress = [random.randint(0, 9) for _ in range(3)]
    random.seed(3)
    g = nx.DiGraph()
    add(Rset([(1, None), (2, 1), (3, 1)]), g, 1, 1, 3)
    assert [g.nodes[k]["label"] for k in (1, 2, 3)] == ["Entity 1", "Entity 2", "Entity 3"]
    assert [g.nodes[k]["url"] for k in (1, 2, 3)] == ["/show/e/1", "/show/e/2", "/show/e/3"]
    assert [g.nodes[k]["progress"] for k in (1, 2, 3)] == progress
    assert [g.nodes[k]["color"] for k in (1, 2, 3)] == progress
    markers = [g.nodes[k]["marker_dict"] for k in (1, 2, 3)]
    assert markers[0] == DEFAULT_MARKER and all(m is markers[0] for m in markers)
    assert sorted(g.edges) == [(1, 2), (1, 3)]
    g2 = nx.Graph()
    add(Rset([(4, None)]), g2, 1, 1, 1)
    assert g2.nodes[4]["marker_dict"] is markers[0]  # one shared default
    own = {"marker_symbol": "diamond"}
    add(Rset([(5, None)]), g2, 1, 1, 1, marker_dict=own)
    assert g2.nodes[5]["marker_dict"] is own


def test_a_result_set_row_without_entity_adds_no_node():
    g = nx.Graph()
    with pytest.raises(AttributeError):
        add(Rset([(1, None), (-1, None)]), g, 1, 1, 2)
    assert len(g) == 0


def reference_nodes(df, seed):
    """Node attributes and line labels as a cell-by-cell read of the table gives them."""
    random.seed(seed)
    nodes, labels, edges = {}, [], []
    for i in range(len(df)):
        key = df.iloc[i, 0]
        nodes[key] = {"label": df["dc_title"].iloc[i], "progress": df["progress"].iloc[i] if "progress" in df.columns
                      else random.randint(0, 9),
                      "color": df["color"].iloc[i] if "color" in df.columns else "lightblue",
                      "url": df["url"].iloc[i]}
        linked = df.iloc[i, 1]
        if linked is None or (not isinstance(linked, str) and bool(pd.isna(linked))):
            continue
        edges.append((linked, key))
        if "edge_label" in df.columns:
            labels.append((linked, key, df["edge_label"].iloc[i]))
    return nodes, labels, edges


def typed_cells(values):
    return {k: {a: (type(v).__name__, v) for a, v in attrs.items()} for k, attrs in values.items()}


@pytest.mark.parametrize("table", [
    # texts in every column, as the knowledge graph's tables hold them
    {"node": ["Customer", "Order", "Customer"], "related_node": ["Customer", "Customer", "Order"],
     "dc_title": ["Customers<br> (Customer)", "Orders & <b>", "é"], "color": ["blue", "cyan", "x"],
     "url": ["", "/a?b=1&c", ""], "edge_label": ["p", "q", "r"]},
    # an object column of texts and a missing cell, another of mixed types
    {"node": pd.Series(["a", "b", "c"], dtype=object), "related_node": pd.Series([None, "a", float("nan")], dtype=object),
     "dc_title": pd.Series(["A", 2, None], dtype=object), "url": ["u", "v", "w"]},
    # text columns with missing cells, numeric keys and progress
    {"node": [1, 2, 3], "related_node": pd.array([pd.NA, 1, 2], dtype="Int64"),
     "dc_title": pd.Series(["x", None, "z"], dtype="str"), "url": pd.Series(["", "", None], dtype="str"),
     "progress": [1.5, 2.0, 3.0], "edge_label": pd.Series(["e", None, "g"], dtype="str")},
    # numpy scalars and dates in the read columns
    {"node": pd.to_datetime(["2024-01-01", "2024-01-02"]), "related_node": ["2024-01-01", "n"],
     "dc_title": [1, 2], "url": pd.to_datetime(["2024-03-01", None]), "color": [True, False]},
])
def test_nodes_equal_a_cell_by_cell_read(table):
    df = pd.DataFrame(table)
    g = nx.DiGraph()
    random.seed(11)
    _, labels = add(df, g, 2, 1, len(df), "left to right")
    expected, expected_labels, expected_edges = reference_nodes(df, 11)
    assert sorted(map(repr, g.edges)) == sorted(map(repr, expected_edges))
    got = {k: {a: v for a, v in g.nodes[k].items() if a in ("label", "progress", "color", "url")} for k in expected}
    assert typed_cells(got) == typed_cells(expected)
    assert [(type(t).__name__, t) for *_, t in labels] == [(type(t).__name__, t) for *_, t in expected_labels]
    assert [(a is g.nodes[src], b is g.nodes[dst]) for (a, b, _), (src, dst, _) in zip(labels, expected_labels)] == \
        [(True, True)] * len(expected_labels)


def test_a_repeated_title_column_is_read_as_before():
    df = pd.DataFrame([["a", None, "T", "T2", "/u"]], columns=["node", "link", "dc_title", "dc_title", "url"])
    g = nx.Graph()
    add(df, g, 1, 1, 1)
    assert g.nodes["a"]["label"].tolist() == ["T", "T2"]  # the repeated name reads both cells, as pandas gives them


def test_a_title_column_named_by_a_text_subclass_is_read_as_before():
    class Name(str):
        pass

    df = pd.DataFrame([["a", None, "T", "/u"]], columns=["node", "link", Name("dc_title"), "url"], dtype=object)
    g = nx.Graph()
    add(df, g, 1, 1, 1)
    assert g.nodes["a"]["label"] == "T" and g.nodes["a"]["url"] == "/u"
