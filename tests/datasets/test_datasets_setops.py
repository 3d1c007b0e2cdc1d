"""Set operations over a chat's datasets."""
from __future__ import annotations

import pandas as pd
import pytest


@pytest.fixture
def chat(registry):
    registry.append(pd.DataFrame({"supplier": [1, 2, 3], "city": ["A", "B", "C"]}), name="suppliers",
                    entity_type_map={"supplier": "Supplier"})
    registry.append(pd.DataFrame({"supplier": [2, 3, 4], "orders": [5, 6, 7]}), name="orders",
                    entity_type_map={"supplier": "Supplier"})
    registry.append(pd.DataFrame({"supplier": [3, 9], "rating": [4.5, 1.0]}), name="ratings",
                    entity_type_map={"supplier": "Supplier"})
    return registry


def run(jaspel, keywords, synonyms, text, registry):
    return jaspel.try_execute_dataset_set_operation(text, registry, "en", synonyms)


def test_intersect_them_joins_the_two_latest(jaspel, keywords, synonyms, chat):
    operation, table, names = run(jaspel, keywords, synonyms, "Intersect them", chat)
    assert (operation, names) == ("intersect", ["orders", "ratings"])
    assert table.to_dict("list") == {"supplier": [3], "orders": [6], "rating": [4.5]}


def test_mentioned_names_are_combined_in_publication_order(jaspel, keywords, synonyms, chat):
    operation, table, names = run(jaspel, keywords, synonyms, "intersect RATINGS, suppliers and orders", chat)
    assert names == ["suppliers", "orders", "ratings"] and table["supplier"].tolist() == [3]
    # One mentioned name: the two latest all the same.
    assert run(jaspel, keywords, synonyms, "intersect suppliers", chat)[2] == ["orders", "ratings"]
    # A name inside a longer word does not count.
    assert run(jaspel, keywords, synonyms, "intersect suppliers_2 and orders", chat)[2] == ["orders", "ratings"]


def test_operation_choice(jaspel, keywords, synonyms, chat):
    assert run(jaspel, keywords, synonyms, "join and intersect them", chat)[0] == "intersect"
    operation, table, names = run(jaspel, keywords, synonyms, "Unite suppliers and orders", chat)
    assert operation == "union" and names == ["suppliers", "orders"]
    assert table.columns.tolist() == ["supplier", "city", "orders"] and table.index.tolist() == list(range(6))
    assert run(jaspel, keywords, synonyms, "junta suppliers y orders", chat)[0] == "join"
    assert run(jaspel, keywords, synonyms, "combine them", chat) is None  # not an action keyword
    assert run(jaspel, keywords, synonyms, "list them", chat) is None
    assert jaspel.try_execute_dataset_set_operation("join them", chat, "en", None) is None


def test_nothing_to_combine(jaspel, keywords, synonyms, registry, chat):
    assert run(jaspel, keywords, synonyms, "join them", [pd.DataFrame()] * 2) is None
    assert run(jaspel, keywords, synonyms, "", chat) is None
    registry_one = type(registry)()
    registry_one.append(pd.DataFrame({"a": [1]}), name="only")
    assert run(jaspel, keywords, synonyms, "join them", registry_one) is None
    assert jaspel.intersect_datasets(chat, ["suppliers", "missing"]) is None


def test_names_match_literally(jaspel, keywords, synonyms, registry):
    registry.append(pd.DataFrame({"k": [1]}), name="a+b")
    registry.append(pd.DataFrame({"k": [1]}), name="aab")
    registry.append(pd.DataFrame({"k": [2]}), name="c")
    assert run(jaspel, keywords, synonyms, "unify A+B and aab", registry)[2] == ["a+b", "aab"]
    assert run(jaspel, keywords, synonyms, "unify aab and c", registry)[2] == ["aab", "c"]
    assert run(jaspel, keywords, synonyms, "unify a.b and c", registry)[2] == ["aab", "c"]


def test_shared_columns_entity_typed_first_then_by_name(jaspel):
    record = jaspel.NamedDataset
    left = record("l", pd.DataFrame(columns=["id", "code", "x"]), None, None, {"id": "Item", "code": "Code"})
    right = record("r", pd.DataFrame(columns=["code", "id", "x"]), None, None, {"id": "Order", "code": "Code"})
    assert jaspel._shared_entity_columns(left, right) == ["code"]
    right.entity_type_map = {"id": "Order"}
    assert jaspel._shared_entity_columns(left, right) == ["id", "code", "x"]
    assert jaspel._shared_entity_columns(left, record("e", pd.DataFrame(columns=["z"]), None, None)) == []


def test_intersect_skips_unshared_and_join_crosses(jaspel, registry, dw_log):
    registry.append(pd.DataFrame({"a": [1, 2]}), name="left")
    registry.append(pd.DataFrame({"b": [1, 2, 3]}), name="right")
    first = registry.get("left").df
    dw_log.calls.clear()
    assert jaspel.intersect_datasets(registry, ["left", "right"]) is first
    assert dw_log.texts() == ["intersect_datasets: no shared columns between accumulated result and 'right', skipping it"]
    assert dw_log.calls[0][0] == 1
    assert len(jaspel.join_datasets(registry, ["left", "right"])) == 6


def test_cross_join_above_the_bound_gives_nothing(jaspel, registry, dw_log, monkeypatch):
    import configparser

    parser = configparser.ConfigParser()
    parser.read_string("[nlp]\nnamed_dataset_max_join_rows = 5\n")
    monkeypatch.setattr(jaspel, "dw_obtain_config", lambda: parser)
    registry.append(pd.DataFrame({"a": [1, 2]}), name="left")
    registry.append(pd.DataFrame({"b": [1, 2, 3]}), name="right")
    dw_log.calls.clear()
    assert jaspel.join_datasets(registry, ["left", "right"]) is None
    assert len(dw_log.calls) == 1 and dw_log.calls[0][0] == 1 and "named_dataset_max_join_rows" in dw_log.texts()[0]


def test_intersect_matching_nothing_is_an_empty_table(jaspel, keywords, synonyms, registry):
    registry.append(pd.DataFrame({"k": [1]}), name="one")
    registry.append(pd.DataFrame({"k": [2]}), name="two")
    operation, table, names = run(jaspel, keywords, synonyms, "intersect them", registry)
    assert operation == "intersect" and len(table) == 0 and table.columns.tolist() == ["k"]


def test_union_removes_duplicates(jaspel, registry):
    registry.append(pd.DataFrame({"k": [1, 2]}), name="one")
    registry.append(pd.DataFrame({"k": [2, 3], "extra": ["x", "y"]}), name="two")
    table = jaspel.union_datasets(registry, ["one", "two"])
    assert table["k"].tolist() == [1, 2, 2, 3] and table.index.tolist() == [0, 1, 2, 3]
    registry.append(pd.DataFrame({"k": [1]}), name="same")
    assert jaspel.union_datasets(registry, ["one", "same"])["k"].tolist() == [1, 2]


@pytest.mark.parametrize("locale, text, operation", [("en", "Unite them", "union"), ("en", "intersection please", "intersect"),
                                                     ("es", "junta los dos", "join"), ("es", "unifica", "union")])
def test_packaged_synonyms_declare_the_set_keywords(jaspel, keywords, chat, locale, text, operation):
    from pathlib import Path

    import kestrum.modules.nlp as nlp

    table = pd.read_csv(Path(nlp.__file__).parent / "config" / "synonyms" / f"synonyms_{locale}.csv", comment="#")
    assert jaspel.try_execute_dataset_set_operation(text, chat, locale, table)[0] == operation
