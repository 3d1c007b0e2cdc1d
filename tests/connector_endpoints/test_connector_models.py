"""Model definitions over schema tables whose rows are looked up by entity type name: rows in table
order whatever their position, names compared as Python compares them (a text, a number, a missing
cell), and the tables listing's search and label order."""
from __future__ import annotations

import importlib

import pandas as pd
import pytest
from sqlalchemy import types as sa


@pytest.fixture
def tarrow():
    return importlib.import_module("kestrum.modules.nlp.nlp_agentic_logic.tarrow")


def test_rows_found_by_name_in_table_order(tarrow):
    types = pd.DataFrame({"ENTITY_TYPE_NAME": ["a", 5, "b", "é"]})
    attrs = pd.DataFrame({
        "ENTITY_TYPE_NAME": ["b", "a", 5, "a", 5.0, float("nan"), "é", "e"],
        "ENTITY_ATTR_DB_NAME": [f"c{i}" for i in range(8)],
        "ATTRIBUTE_TYPE_NAME": [sa.INTEGER()] * 8,
    })
    rels = pd.DataFrame({
        "SUBJECT_ENTITY_TYPE_NAME": ["a", "b", "a", "b"],
        "OBJECT_ENTITY_TYPE_NAME": ["b", "a", "a", "b"],
        "ENTITY_RELATION_NAME": ["r0", "r1", "self_a", "self_b"],
        "SUBJECT_ENTITY_TYPE_COLUMNS": [["x", "y"], ["z"], [], None],
        "OBJECT_ENTITY_TYPE_COLUMNS": [["id"], ["id"], [], None],
    })
    models = tarrow.build_connector_model_defs(types, attrs, rels)
    fields = {m["name"]: [f["key"] for f in m["fields"]] for m in models}
    assert fields == {"a": ["c1", "c3"], 5: ["c2", "c4"], "b": ["c0"], "é": ["c6"]}
    relations = {m["name"]: [(r["relationName"], r["targetKey"], r["otherKey"]) for r in m["relations"]] for m in models}
    # Forward entries first, then reverse ones; a table's relation to itself only forward.
    assert relations["a"] == [("r0", "x,y", "id"), ("self_a", "", ""), ("r1_reverse", "id", "z")]
    assert relations["b"] == [("r1", "z", "id"), ("self_b", "", ""), ("r0_reverse", "id", "x,y")]
    assert relations[5] == []


def test_tables_page_search_and_order(pelmar):
    types = pd.DataFrame({"ENTITY_TYPE_NAME": ["b_x", "A_y", "zeta", "Émile"],
                          "ENTITY_TYPE_NAME_LOCALE": [None, "A_y", "Alpha", ""]})
    page = pelmar._connector_tables_page
    # Labels: "B x", "A y", "Alpha" (a genuine localised name), "Émile"; ordered by lower-cased label.
    assert [t["label"] for t in page(types)["tables"]] == ["A y", "Alpha", "B x", "Émile"]
    assert page(types, "ZETA")["tables"] == [{"name": "zeta", "label": "Alpha"}]
    assert page(types, "alp")["tables"] == [{"name": "zeta", "label": "Alpha"}]
    assert page(types, " x ")["tables"] == [{"name": "b_x", "label": "B x"}]
    assert page(types, None, 2, 3) == {"total": 4, "tables": [{"name": "Émile", "label": "Émile"}]}
    assert page(None) == {"total": 0, "tables": []}
    assert page(types, None, 2 ** 62, 200) == {"total": 4, "tables": []}
