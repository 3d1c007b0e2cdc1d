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
