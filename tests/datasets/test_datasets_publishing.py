"""Publishing into a chat's pool, target entities and scoping, type inference and publish
directives."""
from __future__ import annotations

import types

import numpy as np
import pandas as pd
import pytest


def frame(rows=2):
    return pd.DataFrame({"a": list(range(rows))})


def test_publish_into_registries_lists_and_tuples(jaspel, registry):
    df = frame()
    assert jaspel.publish_dataset(registry, df, name="x", source_method="native_svo_sro", entity_type_map={"a": "Item"}) == "x"
    assert registry.get("x").entity_type_map == {"a": "Item"}
    pool = []
    assert jaspel.publish_dataset(pool, df) is None and pool == [df]
    pool_tuple = (1,)
    assert jaspel.publish_dataset(pool_tuple, df) is None and pool_tuple == (1,)
    for empty in (None, frame(0)):
        assert jaspel.publish_dataset(registry, empty) is None and jaspel.publish_dataset(pool, empty) is None
    assert len(registry) == 1 and len(pool) == 1


def test_publish_needs_a_length(jaspel, registry):
    with pytest.raises(TypeError):
        jaspel.publish_dataset(registry, object())


class Supplier:
    def __init__(self, eid=None, id=None, title="S"):
        if eid is not None:
            self.eid = eid
        if id is not None:
            self.id = id
        self.title = title

    def dc_title(self):
        if self.title is None:
            raise RuntimeError("no title")
        return self.title

    def __str__(self):
        return f"Supplier<{getattr(self, 'eid', getattr(self, 'id', None))}>"


class Location(Supplier):
    pass


def test_seeding_target_entities(jaspel, registry, monkeypatch):
    import corvane_framework.models as host_models

    def title(entity):
        return entity.dc_title()

    monkeypatch.setattr(host_models, "build_model_str_label", title)
    assert jaspel.seed_target_entities(registry, []) is None and jaspel.seed_target_entities(registry, None) is None
    assert registry.names() == []
    name = jaspel.seed_target_entities(registry, [Supplier(eid=2, title="Acme"), Supplier(id=5, title=None)])
    seed = registry.get(name)
    assert name == "_target_entities" and seed.source_method == "target_entities_seed"
    assert seed.entity_type_map == {"eid": "Supplier"}
    assert seed.df.columns.tolist() == ["entity_type", "eid", "label"]
    assert seed.df["label"].tolist() == ["Acme", "Supplier<5>"] and seed.df["eid"].tolist() == [2, 5]
    assert jaspel.seed_target_entities(registry, [Supplier(eid=1), Location(eid=3)]) == "_target_entities_2"
    assert registry.get("_target_entities_2").entity_type_map == {}
    with pytest.raises(TypeError):
        jaspel.seed_target_entities([], [Supplier(eid=1)])


@pytest.fixture
def seeded(jaspel, registry, monkeypatch):
    """A registry whose target entities are the Supplier with eid 2; supplier is a model name."""
    models = {"supplier": types.new_class("Supplier"), "item": types.new_class("Item")}
    monkeypatch.setattr(jaspel, "dw_obtain_model_by_name", lambda token: models.get(str(token).lower()))
    seed = pd.DataFrame({"entity_type": ["Supplier", "Supplier"], "eid": [2, None], "label": ["Acme", "x"]})
    registry.append(seed, name="_target_entities", entity_type_map={"eid": "Supplier"})
    return registry


def test_scoping_keeps_the_rows_of_the_target_ids(jaspel, seeded):
    cells = [1, 2, 3, 2.0, " 2 ", True, 2.5, "two", None, np.nan, "\u0662", np.int64(2), 2**70]
    df = pd.DataFrame({"item_id": range(len(cells)), "supplier__eid": cells}, index=[f"r{i}" for i in range(len(cells))])
    scoped = jaspel.scope_dataframe_to_target_entities(df, seeded)
    assert scoped.index.tolist() == ["r1", "r3", "r4", "r10", "r11"]
    assert scoped.columns.tolist() == df.columns.tolist()


def test_scoping_uses_the_first_qualifying_column_only(jaspel, seeded):
    df = pd.DataFrame({"SUPPLIER_ID": [2, 1], "supplier__eid": [1, 2]})
    assert jaspel.scope_dataframe_to_target_entities(df, seeded)["SUPPLIER_ID"].tolist() == [2]
    labelled = pd.DataFrame({"supplier__eid": ["Acme", "Other"]})
    assert len(jaspel.scope_dataframe_to_target_entities(labelled, seeded)) == 0


@pytest.mark.parametrize("df", [
    pd.DataFrame({"name": ["a"], "price": [1]}),
    pd.DataFrame({"item__eid": [1, 2]}),
    pd.DataFrame(),
])
def test_results_that_cannot_be_scoped_come_back_unchanged(jaspel, seeded, df):
    assert jaspel.scope_dataframe_to_target_entities(df, seeded) is df
    assert jaspel.scope_dataframe_to_target_entities(df, [df]) is df


def test_unscopable_seeds_leave_results_alone(jaspel, registry, monkeypatch):
    monkeypatch.setattr(jaspel, "dw_obtain_model_by_name", lambda token: types.new_class("Supplier"))
    df = pd.DataFrame({"supplier__eid": [1, 2]})
    assert jaspel.scope_dataframe_to_target_entities(df, registry) is df
    registry.append(pd.DataFrame({"eid": ["K-1"]}), name="_target_entities", entity_type_map={"eid": "Supplier"})
    assert jaspel.scope_dataframe_to_target_entities(df, registry) is df
    assert jaspel.scope_dataframe_to_target_entities(None, registry) is None


def test_entity_types_come_from_the_earliest_dataset(jaspel, registry):
    registry.append(frame(), name="a", entity_type_map={"supplier__eid": "Supplier"})
    registry.append(frame(), name="b", entity_type_map={"supplier__eid": "Vendor", "item_id": "Item"})
    assert jaspel.infer_entity_type_map_from_registry(registry, iter(["item_id", "supplier__eid", "other"])) == {
        "item_id": "Item", "supplier__eid": "Supplier"}
    assert jaspel.infer_entity_type_map_from_registry(None, ["a"]) == {}
    assert jaspel.infer_entity_type_map_from_registry(registry, 5) == {}


@pytest.mark.parametrize("text, locale, expected", [
    ("Find the suppliers in Spain and call this result Qualified Suppliers.", "en",
     ("Find the suppliers in Spain and", "qualified_suppliers")),
    ("List open orders, publish this as open_orders", "en", ("List open orders", "open_orders")),
    ("Muestra los proveedores, guarda esto como proveedores activos.", "es", ("Muestra los proveedores", "proveedores_activos")),
    ("Get the items and name it my items and chart them", "en", ("Get the items and", "my_items_and_chart_them")),
    ("Call this result items, then chart it", "en", ("Call this result items, then chart it", None)),
    ("CALL THIS RESULT Big Items", "fr", ("", "big_items")),
    ("Nómbralo resumen", "es", ("", "resumen")),
    ("guarda esto como proveedores españoles.", "es", ("guarda esto como proveedores españoles.", None)),
    ("List items, save this as x\nand more", "en", ("List items, save this as x\nand more", None)),
    ("Show items and call this result x!", "ES", ("Show items and !", "x")),
    ("Show items and name it \u212aelvin", "en", ("Show items and", "\u212aelvin".lower())),
    ("", "en", ("", None)),
    (None, "en", (None, None)),
])
def test_publish_directives(jaspel, text, locale, expected):
    assert jaspel.extract_explicit_publish_directive(text, locale) == expected
