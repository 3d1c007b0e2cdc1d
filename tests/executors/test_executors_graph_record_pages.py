"""The knowledge graph's page address column: the entity-type record lookup as bound now."""
from __future__ import annotations

import types

from executors_support import View, entity_element, make_schema, make_sentence, relation_element


def url_columns(sorvik, ostrin, monkeypatch):
    tables = []
    real = sorvik.add_nodes_to_cause_effect_elements

    def spy(table, graph, levels, level, larger, **kw):
        tables.append(list(table["url"]))
        return real(table, graph, levels, level, larger, **kw)
    monkeypatch.setattr(sorvik, "add_nodes_to_cause_effect_elements", spy)
    schema = make_schema(ostrin, subjects=[entity_element(ostrin, "Customer", "Customers")],
                         objects=[entity_element(ostrin, "Order", "Orders")],
                         relations=[relation_element(ostrin, "Customer", "places", "Invoice")])
    html = sorvik.show_knowledge_graph(View(), make_sentence(), [schema], "who?", render_plot=False)
    return tables, html


def test_record_pages_of_the_own_lookup_and_of_a_replaced_one(sorvik, ostrin, monkeypatch):
    tables, html = url_columns(sorvik, ostrin, monkeypatch)
    assert tables == [["", ""], [""], []] and "Show/Hide knowledge graph" in html
    asked = []

    def lookup(view, entity, name):
        asked.append((entity.eid, name))
        if name == "Order":
            return None
        return types.SimpleNamespace(absolute_url=lambda: f"/page/{name.lower()}")
    monkeypatch.setattr(sorvik, "obtain_entity_type", lookup)
    tables, _ = url_columns(sorvik, ostrin, monkeypatch)
    assert tables == [["/page/customer", ""], ["/page/invoice"], []]
    assert asked == [(42, "Customer"), (42, "Order"), (42, "Invoice")]
