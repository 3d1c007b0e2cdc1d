"""The knowledge graph of a sentence and the entity-type record lookup."""
from __future__ import annotations

import pandas as pd
import pytest

from executors_support import attribute_element, entity_element, make_schema, make_sentence, relation_element


def test_obtain_entity_type(sorvik):
    for name in ("Customer", "NoSuchType", ""):
        assert sorvik.obtain_entity_type(None, None, name) is None
    with pytest.raises(TypeError):
        sorvik.obtain_entity_type(None, None)
    with pytest.raises(TypeError):
        sorvik.obtain_entity_type(None, None, "a", "b")


def test_knowledge_graph_tables_and_block(sorvik, ostrin, monkeypatch, view):
    tables = []
    real = sorvik.add_nodes_to_cause_effect_elements

    def spy(table, graph, levels, level, larger, **kw):
        tables.append((table.copy(), level, larger, kw))
        return real(table, graph, levels, level, larger, **kw)
    monkeypatch.setattr(sorvik, "add_nodes_to_cause_effect_elements", spy)
    charts = []
    real_chart = sorvik.plot_cause_effect_chart
    monkeypatch.setattr(sorvik, "plot_cause_effect_chart",
                        lambda *a, **k: charts.append(k) or real_chart(*a, **k))
    schema = make_schema(ostrin, subjects=[entity_element(ostrin, "Customer", "Customers")],
                         objects=[entity_element(ostrin, "Order", "Orders")],
                         relations=[relation_element(ostrin, "Customer", "places", "Order", "Places", "Orders")],
                         attributes=[attribute_element(ostrin, "Order", "total", "Total")])
    html = sorvik.show_knowledge_graph(view, make_sentence(), [schema], "who ordered?", database_query_text="SELECT 1 < 2 & 3",
                                       render_plot=False)
    types_t, relations_t, attributes_t = (t[0] for t in tables)
    assert list(types_t.columns) == ["node", "related_node", "dc_title", "color", "url"]
    assert list(types_t["dc_title"]) == ["Customers<br> (Customer)", "Orders<br> (Order)"]
    assert list(relations_t.columns) == ["node", "related_node", "dc_title", "color", "url", "edge_label"]
    assert relations_t.iloc[0].tolist() == ["Order", "Customer", "Orders<br>(Order) ", "cyan", "", "Places<br>(places) "]
    assert attributes_t.iloc[0].tolist() == ["total", "Order", "Total<br>(total) ", "yellow", ""]
    assert [(t[1], t[2], t[3]) for t in tables] == [(1, 2, {"orientation": "left to right"})] * 2 + \
        [(2, 2, {"orientation": "left to right"})]
    assert charts[0]["plot_title"] == "Knowledge Graph of: who ordered?" and charts[0]["render_plot"] is False
    assert "SELECT 1 &lt; 2 &amp; 3</pre></div>" in html and "Show/Hide knowledge graph" in html
    assert view.written == []


def test_knowledge_graph_nothing_to_draw(sorvik, ostrin, view):
    schema = make_schema(ostrin, subjects=[entity_element(ostrin, "Customer")])
    assert sorvik.show_knowledge_graph(view, None, [schema], "s", execute_dw_commands=False) == ""
    assert sorvik.show_knowledge_graph(view, None, [], "s") == ""
    html = sorvik.show_knowledge_graph(view, make_sentence(), [schema], "s", render_plot=False, database_query_text="")
    assert "<pre" not in html


@pytest.mark.parametrize("odd_name", [False, True], ids=["texts", "a-name-that-is-no-text"])
def test_knowledge_graph_tables_read_as_tables_built_from_their_lists(sorvik, ostrin, monkeypatch, view, odd_name):
    tables = []
    real = sorvik.add_nodes_to_cause_effect_elements

    def spy(table, *args, **kw):
        tables.append(table.copy())
        return real(table, *args, **kw)
    monkeypatch.setattr(sorvik, "add_nodes_to_cause_effect_elements", spy)
    places = relation_element(ostrin, "Customer", "places", "Order", "Places", "Orders")
    if odd_name:  # a relation without its subject's name: a missing cell, so no link
        places = places.model_copy(update={"schema_relation_subject_name": None})
    schema = make_schema(ostrin, subjects=[entity_element(ostrin, "Customer", "Customers")],
                         objects=[entity_element(ostrin, "Order", "Orders & <b>")],
                         relations=[places, relation_element(ostrin, "Order", "holds", "Product", "Holds", "Products")],
                         attributes=[attribute_element(ostrin, "Order", "total", "Total")])
    sorvik.show_knowledge_graph(view, make_sentence(), [schema], "who ordered?", render_plot=False)
    assert len(tables) == 3
    for table in tables:
        plain = pd.DataFrame({c: table[c].tolist() for c in table.columns})  # as pandas builds it from lists
        cells = [[(type(v).__name__, repr(v)) for v in (table.iloc[i, j] for j in range(table.shape[1]))]
                 for i in range(len(table))]
        expected = [[(type(v).__name__, repr(v)) for v in (plain.iloc[i, j] for j in range(plain.shape[1]))]
                    for i in range(len(plain))]
        assert cells == expected


def _graph_cases(ostrin):
    places = relation_element(ostrin, "Customer", "places", "Order", "Places", "Orders")
    holds = relation_element(ostrin, "Order", "holds", "Product", "Holds", "Products")
    customers = entity_element(ostrin, "Customer", "Customers")
    return {
        "texts": make_schema(ostrin, subjects=[customers], objects=[entity_element(ostrin, "Order", "Orders & <b>")],
                             relations=[places, holds], attributes=[attribute_element(ostrin, "Order", "total", "Total")]),
        "a-missing-name": make_schema(ostrin, subjects=[customers],
                                      relations=[places.model_copy(update={"schema_relation_subject_name": None})]),
        "entity-types-only": make_schema(ostrin, subjects=[customers, entity_element(ostrin, "Customer", "Again")]),
        "a-relation-to-itself": make_schema(ostrin, subjects=[customers], relations=[
            relation_element(ostrin, "Customer", "refers", "Customer", "Refers", "Customers")]),
    }


@pytest.mark.parametrize("case", ["texts", "a-missing-name", "entity-types-only", "a-relation-to-itself"])
def test_knowledge_graph_direct_text_tables_draw_what_built_tables_draw(sorvik, ostrin, monkeypatch, view, case):
    """The node tables handed to the builder as text columns give the graph, line labels and markup that
    the DataFrames built from them give (the builder replaced by a wrapper takes the DataFrames)."""
    import random
    import re

    schema = _graph_cases(ostrin)[case]
    drawn = []
    real_chart = sorvik.plot_cause_effect_chart

    def chart_spy(self, entity, graph, **kw):
        drawn.append((sorted(graph.nodes(data=True), key=repr), sorted(graph.edges(), key=repr),
                      repr(kw["edge_labels"])))
        return real_chart(self, entity, graph, **kw)
    monkeypatch.setattr(sorvik, "plot_cause_effect_chart", chart_spy)

    def draw():
        random.seed(7)
        html = sorvik.show_knowledge_graph(view, make_sentence(), [schema], "who ordered?", render_plot=False)
        return re.sub(r"[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}", "<id>", html), random.random()

    direct = draw()
    real = sorvik.add_nodes_to_cause_effect_elements
    monkeypatch.setattr(sorvik, "add_nodes_to_cause_effect_elements", lambda *a, **k: real(*a, **k))
    built = draw()
    assert direct == built and drawn[0] == drawn[1]
    assert "Show/Hide knowledge graph" in direct[0] and len(drawn[0][0]) > 0


@pytest.mark.parametrize("columns", [
    {"node": ["a", "b", "c"], "related_node": ["a", "a", "b"], "dc_title": ["A", "B<br>b", "C"],
     "color": ["blue"] * 3, "url": ["", "/b", ""], "edge_label": ["", "x", "y"]},
    {"node": ["a", "a"], "related_node": ["b", "a"], "dc_title": ["A", "A2"], "color": ["c", "d"], "url": ["", ""]},
    {"node": [], "related_node": [], "dc_title": [], "color": [], "url": []},
    {"node": ["a", "b"], "related_node": [None, "a"], "dc_title": ["A", "B"], "color": ["c", "c"], "url": ["", ""]},
    {"node": ["a"], "related_node": ["a"], "dc_title": [3], "color": ["c"], "url": [""]},
    {"node": ["a", "b"], "related_node": ["a"], "dc_title": ["A", "B"], "color": ["c", "c"], "url": ["", ""]},
    {"related_node": ["a"], "node": ["b"], "progress": ["5"], "marker_dict": ["m"], "url": [""], "dc_title": ["B"]},
], ids=["texts", "repeated-node", "no-rows", "a-missing-cell", "a-number", "unequal-lengths", "other-columns"])
def test_text_columns_entry_gives_what_the_built_table_gives(columns):
    """The builder's entry for text columns adds the nodes, edges and line labels that the DataFrame built
    from the same columns with the object type adds, and fails as building it fails."""
    import random

    import networkx as nx

    import kestrum.modules.nlp.platform.dremont as dremont

    def run(build):
        random.seed(3)
        graph = nx.Graph()
        try:
            _, labels = build(graph)
        except Exception as error:  # noqa: BLE001 - the failure itself is compared
            return type(error).__name__, str(error)
        return sorted(graph.nodes(data=True), key=repr), sorted(graph.edges(), key=repr), repr(labels), random.random()

    direct = run(lambda g: dremont._add_text_nodes_to_cause_effect_elements(
        {k: list(v) for k, v in columns.items()}, g, 2, 1, 3, orientation="left to right"))
    built = run(lambda g: dremont.add_nodes_to_cause_effect_elements(
        pd.DataFrame({k: list(v) for k, v in columns.items()}, dtype=object), g, 2, 1, 3, orientation="left to right"))
    assert direct == built


@pytest.mark.parametrize("case", ["texts", "a-missing-name", "entity-types-only", "a-relation-to-itself",
                                  "a-relation-from-no-drawn-node", "nothing-but-a-missing-name"])
def test_knowledge_graph_chart_drawn_from_the_tables_is_the_graphs_chart(sorvik, ostrin, monkeypatch, view, case):
    """A chart not written into the page, drawn from the text tables without a graph object, is the
    markup, the random draws and the failure that the graph drawn by the chart function gives."""
    import random
    import re

    cases = _graph_cases(ostrin)
    cases["a-relation-from-no-drawn-node"] = make_schema(ostrin, subjects=[entity_element(ostrin, "Order", "Orders")],
                                                         relations=[relation_element(ostrin, "Supplier", "ships",
                                                                                     "Order", "Ships", "Orders")])
    cases["nothing-but-a-missing-name"] = make_schema(ostrin, attributes=[
        attribute_element(ostrin, "Order", "total", "Total").model_copy(update={"schema_attribute_label": None})])
    schema = cases[case]
    charts = []

    def draw():
        random.seed(7)
        try:
            html = sorvik.show_knowledge_graph(view, make_sentence(), [schema], "who ordered?", render_plot=False)
        except Exception as error:  # noqa: BLE001 - the failure itself is compared
            return type(error).__name__, str(error), random.random()
        return re.sub(r"[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}", "<id>", html), random.random()

    direct = draw()
    real_chart = sorvik.plot_cause_effect_chart
    monkeypatch.setattr(sorvik, "plot_cause_effect_chart", lambda *a, **k: charts.append(1) or real_chart(*a, **k))
    drawn = draw()
    assert direct == drawn and charts == [1]
    assert view.written == []
