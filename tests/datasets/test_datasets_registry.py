"""Named datasets and the registry: a real list with versioned, traced names beside it."""
from __future__ import annotations

import copy
import dataclasses
import types

import pandas as pd
import pytest


def frame(rows=2, **columns):
    return pd.DataFrame(columns or {"a": list(range(rows))})


def test_new_registry_is_an_empty_false_list(jaspel, registry):
    assert type(registry).__mro__[1] is list and isinstance(registry, list)
    assert not registry and len(registry) == 0 and registry.names() == [] and registry.get("x") is None
    assert set(vars(registry)) == {"_by_name", "_pending_name"}
    assert dataclasses.is_dataclass(jaspel.NamedDataset)
    assert [f.name for f in dataclasses.fields(jaspel.NamedDataset)] == [
        "name", "df", "source_method", "source_sentence_eid", "entity_type_map", "raw_df"]


def test_unusable_objects_are_appended_without_a_name(registry, dw_log):
    registry.set_pending_name("kept")
    assert registry.append(None) is None
    assert registry.append("text") is None
    assert registry and len(registry) == 2 and registry.names() == [] and registry._pending_name == "kept"
    assert dw_log.calls == []


def test_pending_and_explicit_names(registry, dw_log):
    a, b, c, d = frame(), frame(), frame(), frame(0)
    registry.set_pending_name("qualified")
    assert registry.append(a, name="x", source_method="pandasai") == "x"
    assert registry._pending_name == "qualified"
    assert registry.append(b) == "qualified" and registry._pending_name is None
    assert registry.append(c) == "dataset"
    registry.set_pending_name("gone")
    registry.set_pending_name("")
    assert registry.append(df=d) == "dataset_2"
    assert [id(x) for x in registry] == [id(a), id(b), id(c), id(d)]
    assert registry.get("x").df is a and registry.get("x").source_method == "pandasai"
    assert dw_log.texts()[:2] == ["NamedDatasetRegistry: published 'x' (2 rows, source=pandasai)",
                                  "NamedDatasetRegistry: published 'qualified' (2 rows, source=None)"]
    assert dw_log.calls[0][0] == 2


def test_versions_fill_the_first_gap(registry):
    assert [registry.append(frame(), name="items") for _ in range(3)] == ["items", "items_2", "items_3"]
    other = type(registry)()
    other.append(frame(), name="items_2")
    assert [other.append(frame(), name="items") for _ in range(2)] == ["items", "items_3"]
    assert [other.append(frame(), name="_target_entities") for _ in range(2)] == ["_target_entities", "_target_entities_2"]
    gap = type(registry)()
    gap.append(frame(), name="items")
    gap.append(frame(), name="items_3")
    assert gap.append(frame(), name="items") == "items_2"
    assert gap._version_name("Items") == "Items" and gap._version_name("") == "dataset"


@pytest.mark.parametrize("types_map, name", [
    ({"a": "Location", "b": "Item", "c": "Item"}, "items"),
    ({"a": "Location", "b": "Item"}, "locations"),
    ({"a": "PurchaseOrder"}, "purchase_orders"),
    ({"a": "Address"}, "address"),
    ({"a": "HORSE"}, "h_o_r_s_es"),
    ({}, "dataset"),
    (None, "dataset"),
])
def test_implicit_names(registry, types_map, name):
    assert registry._implicit_name(types_map) == name
    assert registry.append(frame(), entity_type_map=types_map) == name


def test_entity_type_map_is_copied_and_items_is_a_live_view(registry):
    mapping = {"item_id": "Item"}
    view = registry.items()
    registry.append(frame(), entity_type_map=mapping, raw_df=frame(), source_sentence_eid=4)
    mapping["other"] = "X"
    assert registry.get("items").entity_type_map == {"item_id": "Item"}
    registry.append(frame(), name="later")
    assert [name for name, _ in view] == ["items", "later"]
    assert registry.get("items").source_sentence_eid == 4


def pickled(registry):
    import pickle

    return pickle.loads(pickle.dumps(registry))


@pytest.mark.parametrize("copier", [copy.copy, copy.deepcopy, pickled])
def test_copies_have_an_index_of_their_own(registry, copier):
    df = frame()
    registry.append(df, name="items")
    registry.append(None)
    duplicate = copier(registry)
    assert duplicate.names() == ["items"] and len(duplicate) == 2
    duplicate.append(frame(), name="items")
    assert registry.names() == ["items"] and duplicate.names() == ["items", "items_2"]
    assert (duplicate.get("items").df is duplicate[0]) and ((duplicate[0] is df) == (copier is copy.copy))
    assert duplicate[1] is None


@pytest.mark.parametrize("entity, key", [
    (types.SimpleNamespace(eid=0, id=5), 0),
    (types.SimpleNamespace(eid=None, id=5), 5),
    (types.SimpleNamespace(id=7), 7),
    (types.SimpleNamespace(), None),
])
def test_entity_keys(jaspel, entity, key):
    assert jaspel.get_entity_pk(entity) == key
