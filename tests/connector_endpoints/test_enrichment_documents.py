"""The enrichment document: the scaffold over schema tables, the shape check's messages in check order,
and the JSON-level merge (override or add, inputs unchanged)."""
from __future__ import annotations

import copy

import pandas as pd
import pytest

EMPTY = {"entity_types": {}, "entity_attributes": {}, "relations": []}


def frames(types=(), attrs=(), rels=()):
    return (pd.DataFrame(list(types)) if types else None, pd.DataFrame(list(attrs)) if attrs else None,
            pd.DataFrame(list(rels)) if rels else None)


def test_scaffold_of_nothing_is_the_empty_document(pelmar):
    build = pelmar._build_schema_overrides_scaffold_from_introspection
    assert build(None, None, None) == EMPTY
    empty = pd.DataFrame({"ENTITY_TYPE_NAME": []})
    assert build(empty, pd.DataFrame(), pd.DataFrame()) == EMPTY
    pelmar._validate_schema_overrides_shape(build(None, None, None))


def test_scaffold_mirrors_the_tables(pelmar):
    types, attrs, rels = frames(
        types=[
            {"ENTITY_TYPE_NAME": "order", "ENTITY_TYPE_DESC": "Orders", "ENTITY_TYPE_MAIN_ATTRIBUTE_NAMES": "id,,code"},
            {"ENTITY_TYPE_NAME": "item", "ENTITY_TYPE_DESC": None, "ENTITY_TYPE_MAIN_ATTRIBUTE_NAMES": "id, code"},
            # The schema loader's merge stores a file's array as it is.
            {"ENTITY_TYPE_NAME": "tag", "ENTITY_TYPE_DESC": "", "ENTITY_TYPE_MAIN_ATTRIBUTE_NAMES": ["label", "x"]},
            {"ENTITY_TYPE_NAME": "order", "ENTITY_TYPE_DESC": "Later", "ENTITY_TYPE_MAIN_ATTRIBUTE_NAMES": ""},
        ],
        attrs=[
            {"ENTITY_TYPE_NAME": "order", "ENTITY_ATTR_NAME": "status", "ENTITY_ATTR_DESC": "State",
             "ENTITY_ATTR_VALID_VALUES": '["Open", "Closed"]'},
            {"ENTITY_TYPE_NAME": "order", "ENTITY_ATTR_NAME": "code", "ENTITY_ATTR_DESC": None,
             "ENTITY_ATTR_VALID_VALUES": "[not json"},
            {"ENTITY_TYPE_NAME": "item", "ENTITY_ATTR_NAME": "qty", "ENTITY_ATTR_DESC": "",
             "ENTITY_ATTR_VALID_VALUES": ""},
        ],
        rels=[
            {"SUBJECT_ENTITY_TYPE_NAME": "item", "ENTITY_RELATION_NAME": "order_id", "OBJECT_ENTITY_TYPE_NAME": "order",
             "SUBJECT_ENTITY_TYPE_COLUMNS": ["order_id"], "OBJECT_ENTITY_TYPE_COLUMNS": ["id"], "CARDINALITY": "*1",
             "COMPOSITE": ""},
            {"SUBJECT_ENTITY_TYPE_NAME": "order", "ENTITY_RELATION_NAME": "order_id", "OBJECT_ENTITY_TYPE_NAME": "item",
             "SUBJECT_ENTITY_TYPE_COLUMNS": ["id"], "OBJECT_ENTITY_TYPE_COLUMNS": ["order_id"], "CARDINALITY": "1*",
             "COMPOSITE": None},
            {"SUBJECT_ENTITY_TYPE_NAME": "item", "ENTITY_RELATION_NAME": "", "OBJECT_ENTITY_TYPE_NAME": "order",
             "SUBJECT_ENTITY_TYPE_COLUMNS": [], "OBJECT_ENTITY_TYPE_COLUMNS": [], "CARDINALITY": "*1", "COMPOSITE": ""},
        ])
    document = pelmar._build_schema_overrides_scaffold_from_introspection(types, attrs, rels)
    assert list(document) == ["entity_types", "entity_attributes", "relations"]
    # A repeated name keeps its first position with the last row's values; pieces are not trimmed.
    assert document["entity_types"] == {
        "order": {"description": "Later", "main_attribute_names": []},
        "item": {"description": "", "main_attribute_names": ["id", " code"]},
        "tag": {"description": "", "main_attribute_names": ["label", "x"]},
    }
    assert list(document["entity_types"]) == ["order", "item", "tag"]
    assert document["entity_attributes"] == {
        "order": {"status": {"description": "State", "valid_values": ["Open", "Closed"]},
                  "code": {"description": "", "valid_values": []}},
        "item": {"qty": {"description": "", "valid_values": []}},
    }
    assert document["relations"] == [
        {"subject_entity_type": "item", "subject_columns": ["order_id"], "relation_name": "order_id",
         "object_entity_type": "order", "object_columns": ["id"], "cardinality": "*1", "composite": ""},
        {"subject_entity_type": "order", "subject_columns": ["id"], "relation_name": "order_id",
         "object_entity_type": "item", "object_columns": ["order_id"], "cardinality": "1*", "composite": ""},
    ]
    assert list(document["relations"][0]) == ["subject_entity_type", "subject_columns", "relation_name",
                                              "object_entity_type", "object_columns", "cardinality", "composite"]
    # The column lists are new lists, not the tables' own.
    assert document["relations"][0]["subject_columns"] is not rels["SUBJECT_ENTITY_TYPE_COLUMNS"][0]
    pelmar._validate_schema_overrides_shape(document)


def test_scaffold_needs_the_name_columns(pelmar):
    with pytest.raises(KeyError):
        pelmar._build_schema_overrides_scaffold_from_introspection(pd.DataFrame({"ENTITY_TYPE_DESC": ["x"]}), None, None)
    with pytest.raises(KeyError):
        pelmar._build_schema_overrides_scaffold_from_introspection(
            None, pd.DataFrame({"ENTITY_TYPE_NAME": ["t"]}), None)


REL = {"subject_entity_type": "a", "relation_name": "r", "object_entity_type": "b"}

VALID = [
    {},
    {"entity_types": None, "entity_attributes": None, "relations": None},
    {"entity_types": [], "relations": {}},
    {"relations": [dict(REL, cardinality=5)]},
    {"relations": [dict(REL, subject_entity_type=["x"])]},
    {"entity_types": {"t": {"description": "d", "main_attribute_names": [1, None], "extra": 1}}},
    {"entity_attributes": {"t": {"c": {"valid_values": [{"odd": True}]}}}},
]


@pytest.mark.parametrize("document", VALID)
def test_documents_that_pass(pelmar, document):
    before = copy.deepcopy(document)
    pelmar._validate_schema_overrides_shape(document)
    assert document == before


INVALID = [
    ([], "overrides must be a JSON object"),
    ("text", "overrides must be a JSON object"),
    ({"zeta": 1, "alpha": 2, "relations": []}, "Unknown top-level key(s): alpha, zeta"),
    ({"entity_types": [1]}, "entity_types must be an object keyed by entity type name"),
    ({"entity_types": {"order": "x"}}, "entity_types.'order' must be an object"),
    ({"entity_types": {"it's": 1}}, "entity_types.\"it's\" must be an object"),
    ({"entity_types": {"t": {"description": None}}}, "entity_types.t.description must be a string"),
    ({"entity_types": {"t": {"main_attribute_names": "id"}}}, "entity_types.t.main_attribute_names must be a list"),
    # Checks 4 to 6 run entry by entry.
    ({"entity_types": {"a": {"description": 1}, "b": 2}}, "entity_types.a.description must be a string"),
    ({"entity_attributes": "x"}, "entity_attributes must be an object keyed by entity type name"),
    ({"entity_attributes": {"t": []}}, "entity_attributes.'t' must be an object"),
    ({"entity_attributes": {"t": {"c": None}}}, "entity_attributes.t.'c' must be an object"),
    ({"entity_attributes": {"t": {"c": {"description": 3}}}}, "entity_attributes.t.c.description must be a string"),
    ({"entity_attributes": {"t": {"c": {"valid_values": "a,b"}}}}, "entity_attributes.t.c.valid_values must be a list"),
    ({"relations": {"a": 1}}, "relations must be a list"),
    ({"relations": [REL, 3]}, "relations[1] must be an object"),
    ({"relations": [dict(REL, relation_name="")]}, "relations[0].relation_name is required"),
    ({"relations": [{"relation_name": "r"}]}, "relations[0].subject_entity_type is required"),
    ({"relations": [dict(REL, object_columns=None)]}, "relations[0].object_columns must be a list"),
    ({"relations": [dict(REL, subject_columns="a", object_columns="b")]}, "relations[0].subject_columns must be a list"),
    # An entity type violation is reported before a relation violation that comes first in the document.
    ({"relations": [{}], "entity_types": {"t": 1}}, "entity_types.'t' must be an object"),
]


@pytest.mark.parametrize("document, message", INVALID)
def test_first_violation_in_check_order(pelmar, document, message):
    before = copy.deepcopy(document)
    with pytest.raises(ValueError) as caught:
        pelmar._validate_schema_overrides_shape(document)
    assert str(caught.value) == message
    assert document == before


def test_merge_overrides_or_adds_and_leaves_inputs(pelmar):
    base = {
        "relations": [dict(REL, cardinality="*1", subject_columns=["x"]), {"subject_entity_type": "c",
                                                                           "relation_name": "r", "object_entity_type": "d"}],
        "entity_types": {"t": {"description": "old", "main_attribute_names": ["id"]}, "u": {"description": "u"}},
        "entity_attributes": {"t": {"c": {"description": "c", "valid_values": ["A"]}}, "u": {"k": {}}},
        "extra": "dropped",
    }
    patch = {
        "entity_types": {"t": {"description": "new"}, "v": {"main_attribute_names": []}},
        "entity_attributes": {"t": {"c": {"valid_values": ["B"]}, "d": {"description": "d"}}, "w": {"z": {}}},
        "relations": [dict(REL, cardinality="**"), dict(REL, relation_name="other"), dict(REL, composite="y")],
    }
    before = copy.deepcopy((base, patch))
    merged = pelmar._merge_schema_overrides_json(base, patch)
    assert (base, patch) == before
    assert list(merged) == ["entity_types", "entity_attributes", "relations"]
    assert merged["entity_types"] == {"t": {"description": "new", "main_attribute_names": ["id"]},
                                      "u": {"description": "u"}, "v": {"main_attribute_names": []}}
    assert list(merged["entity_types"]) == ["t", "u", "v"]
    assert merged["entity_attributes"] == {
        "t": {"c": {"description": "c", "valid_values": ["B"]}, "d": {"description": "d"}},
        "u": {"k": {}}, "w": {"z": {}}}
    # The same triple merges in place (twice, keeping its position); another name is appended once.
    assert merged["relations"] == [
        dict(REL, cardinality="**", subject_columns=["x"], composite="y"),
        {"subject_entity_type": "c", "relation_name": "r", "object_entity_type": "d"},
        dict(REL, relation_name="other"),
    ]
    # Patch entries that merged are new objects: changing the result leaves the patch alone.
    merged["entity_types"]["v"]["x"] = 1
    assert "x" not in patch["entity_types"]["v"]


def test_merge_onto_nothing_gives_three_members(pelmar):
    assert pelmar._merge_schema_overrides_json({}, {}) == EMPTY
    assert pelmar._merge_schema_overrides_json({}, {"relations": [REL]}) == dict(EMPTY, relations=[REL])


@pytest.mark.parametrize("base, patch", [
    ({"entity_types": {"t": None}}, {"entity_types": {"t": {"description": "x"}}}),
    ({"relations": ["x"]}, {"relations": [REL]}),
    ([], {}),
])
def test_merge_needs_objects(pelmar, base, patch):
    with pytest.raises(TypeError):
        pelmar._merge_schema_overrides_json(base, patch)
