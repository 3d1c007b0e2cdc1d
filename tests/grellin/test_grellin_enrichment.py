"""Connector schema-enrichment files: their path and reading, and the merge into the schema tables."""
from __future__ import annotations

import json
import os

import pandas as pd
import pytest

Q = '"'


def write_settings(workdir, **nlp):
    lines = ["[nlp]"] + [f"{k} = {v}" for k, v in nlp.items()]
    (workdir / "dw_config.ini").write_text("\n".join(lines) + "\n", encoding="utf-8")


@pytest.mark.parametrize("setting, alias, expected", [
    (None, "orders", "{cwd}/config/db_connectors/schema_overrides/orders.json"),
    ("   ", "orders", None),
    ("{abs}", "orders", "{abs}/orders.json"),
    ("{abs}/", "orders", "{abs}/orders.json"),
    ("rel/dir", "x y", "{cwd}/rel/dir/x y.json"),
    (None, "", None),
    (None, None, None),
    (None, "a/b", None),
    (None, "a\\b", None),
    (None, "..", None),
    (None, ".", None),
    (None, "..x", "{cwd}/config/db_connectors/schema_overrides/..x.json"),
])
def test_overrides_path(grellin, workdir, tmp_path, setting, alias, expected):
    absolute = str(tmp_path / "elsewhere")
    if setting is not None:
        write_settings(workdir, connector_schema_overrides_dir=setting.format(abs=absolute))
    if expected is not None:
        expected = expected.format(cwd=os.getcwd(), abs=absolute)
    assert grellin.connector_schema_overrides_path(alias) == expected


@pytest.fixture
def overrides_dir(workdir):
    folder = workdir / "config" / "db_connectors" / "schema_overrides"
    folder.mkdir(parents=True)
    return folder


@pytest.mark.parametrize("content", [b"", b"{not json", b"\xef\xbb\xbf{}", b"\xff\xfe{}"],
                         ids=["empty", "syntax", "byte-order mark", "not UTF-8"])
def test_unusable_files_give_nothing_and_one_line(grellin, overrides_dir, dw_log, content):
    (overrides_dir / "crm.json").write_bytes(content)
    assert grellin.load_connector_schema_overrides("crm") is None
    assert len(dw_log.calls) == 1
    relevance, message, error = dw_log.calls[0]
    path = str(overrides_dir / "crm.json")
    assert (relevance, message) == (1, f"load_connector_schema_overrides: failed to load/parse {Q}{path}{Q} for connector {Q}crm{Q}:")
    assert isinstance(error, Exception)


def test_missing_files_and_folders_give_nothing_silently(grellin, overrides_dir, dw_log):
    (overrides_dir / "folder.json").mkdir()
    assert grellin.load_connector_schema_overrides("missing") is None
    assert grellin.load_connector_schema_overrides("folder") is None
    assert grellin.load_connector_schema_overrides("../escape") is None
    assert dw_log.calls == []


def test_valid_file_keeps_member_order(grellin, overrides_dir, dw_log):
    (overrides_dir / "crm.json").write_text('{"relations": [], "entity_types": {"b": {}, "a": {}}, "x": 1}', encoding="utf-8")
    document = grellin.load_connector_schema_overrides("crm")
    assert list(document) == ["relations", "entity_types", "x"] and list(document["entity_types"]) == ["b", "a"]
    path = str(overrides_dir / "crm.json")
    assert dw_log.calls == [(2, f"load_connector_schema_overrides: loaded overrides for {Q}crm{Q} from {Q}{path}{Q}")]
    (overrides_dir / "empty.json").write_text("{}", encoding="utf-8")
    assert grellin.load_connector_schema_overrides("empty") == {}


# ---------------------------------------------------------------------------------------------
# The merge


@pytest.fixture
def tables(grellin, fixture_sqlite, make_connector, workdir, dw_log):
    triple = grellin.grellin_data_model_from_db(make_connector(database_alias="shop", **fixture_sqlite))
    dw_log.calls.clear()
    return triple


def merge(grellin, tables, document, locale=None):
    return grellin.merge_connector_schema_overrides(*tables, document, "shop", locale=locale)


def counts_line(*counts):
    et_m, et_a, at_m, at_a, r_m, r_a = counts
    return (f"merge_connector_schema_overrides: connector {Q}shop{Q} -- entity_types: {et_m} merged / {et_a} added; "
            f"entity_attributes: {at_m} merged / {at_a} added; relations: {r_m} merged / {r_a} added")


def test_empty_documents(grellin, tables, dw_log):
    assert all(a is b for a, b in zip(merge(grellin, tables, {}), tables))
    assert all(a is b for a, b in zip(merge(grellin, tables, None), tables))
    assert dw_log.calls == []
    result = merge(grellin, tables, {"entity_types": {}, "entity_attributes": None, "relations": []})
    assert all(a is b for a, b in zip(result, tables))
    assert dw_log.calls == [(2, counts_line(0, 0, 0, 0, 0, 0))]


def test_merges_change_cells_in_place(grellin, tables, dw_log):
    types, attributes, relations = tables
    main_before = types.set_index("ENTITY_TYPE_NAME").loc["customer", "ENTITY_TYPE_MAIN_ATTRIBUTE_NAMES"]
    result = merge(grellin, tables, {
        "entity_types": {"customer": {"description": "Buyers"}, "order": {"main_attribute_names": ["id", "status"]}},
        "entity_attributes": {"order": {"status": {"valid_values": ["Open", "Closed", "Pending"]},
                                        "amount": {"description": None}}},
        "relations": [{"subject_entity_type": "order", "relation_name": "customer", "object_entity_type": "customer",
                       "cardinality": "*1x"}],
    })
    assert all(a is b for a, b in zip(result, tables))
    by_name = types.set_index("ENTITY_TYPE_NAME")
    assert by_name.loc["customer", "ENTITY_TYPE_DESC"] == by_name.loc["customer", "ENTITY_TYPE_DESC_LOCALE"] == "Buyers"
    assert by_name.loc["customer", "ENTITY_TYPE_MAIN_ATTRIBUTE_NAMES"] == main_before
    assert by_name.loc["order", "ENTITY_TYPE_MAIN_ATTRIBUTE_NAMES"] == ["id", "status"]
    status = attributes[(attributes.ENTITY_TYPE_NAME == "order") & (attributes.ENTITY_ATTR_NAME == "status")].iloc[0]
    assert status["ENTITY_ATTR_VALID_VALUES"] == '["Open", "Closed", "Pending"]'
    assert status["ENTITY_ATTR_DESC"] is None
    amount = attributes[(attributes.ENTITY_TYPE_NAME == "order") & (attributes.ENTITY_ATTR_NAME == "amount")].iloc[0]
    assert amount["ENTITY_ATTR_DESC"] is None and amount["ENTITY_ATTR_DESC_LOCALE"] is None
    changed = relations[(relations.SUBJECT_ENTITY_TYPE_NAME == "order") & (relations.OBJECT_ENTITY_TYPE_NAME == "customer")]
    assert list(changed.CARDINALITY) == ["*1x"] and list(changed.SUBJECT_ENTITY_TYPE_COLUMNS) == [["customer_id"]]
    assert dw_log.calls == [(2, counts_line(2, 0, 2, 0, 1, 0))]


def test_additions_append_rows(grellin, tables, dw_log, workdir):
    i18n = workdir.parent / "frontend" / "public" / "i18n"
    i18n.mkdir(parents=True)
    (i18n / "es.json").write_text(json.dumps({"Region": "Región", "Zip Code": "Código postal"}), encoding="utf-8")
    before = [len(t) for t in tables]
    types, attributes, relations = merge(grellin, tables, {
        "entity_types": {"Region": {"description": "Sales regions", "main_attribute_names": ["name"]},
                         "Orders": {}},
        "entity_attributes": {"Region": {"zip_code": {"valid_values": ["ñ", 1]}, "plain": {}}},
        "relations": [
            {"subject_entity_type": "order", "relation_name": "placed_in", "object_entity_type": "Region",
             "subject_columns": ["region_id"]},
            {"subject_entity_type": "order", "relation_name": "placed_in", "object_entity_type": "Region",
             "cardinality": "*1"},
            {},
        ],
    }, locale="es")
    assert [len(types), len(attributes), len(relations)] == [before[0] + 2, before[1] + 2, before[2] + 2]
    assert all(list(t.index) == list(range(len(t))) for t in (types, attributes, relations))
    region, orders = types.iloc[-2], types.iloc[-1]
    assert (region["ENTITY_TYPE"], region["ENTITY_TYPE_DB_NAME"], region["ENTITY_TYPE_NAME_LOCALE"],
            region["ENTITY_TYPE_DESC_LOCALE"], region["ENTITY_TYPE_MAIN_ATTRIBUTE_NAMES"]) == (
        -1, "Region", "Región", "Sales regions", ["name"])
    # letter case matters: Orders is not orders
    assert (orders["ENTITY_TYPE"], orders["ENTITY_TYPE_NAME"], orders["ENTITY_TYPE_DESC"],
            orders["ENTITY_TYPE_MAIN_ATTRIBUTE_NAMES"]) == (-2, "Orders", "", [])
    zip_code, plain = attributes.iloc[-2], attributes.iloc[-1]
    assert zip_code["ENTITY_ATTR_VALID_VALUES"] == '["\\u00f1", 1]'
    assert zip_code["ENTITY_ATTR_NAME_LOCALE"] == "Código postal" and zip_code["ENTITY_TYPE_NAME_LOCALE"] == "Región"
    assert (plain["CARDINALITY"], plain["ENTITY_ATTR_IS_PK"], plain["ENTITY_ATTR_IS_FK"], plain["ENTITY_ATTR_VALID_VALUES"],
            plain["ATTR_TYPE_ENTITY_TYPE"], plain["ATTRIBUTE_TYPE_NAME"], plain["ATTR_TYPE_ENTITY_TYPE_NAME"]) == (
        "1", False, False, "", None, None, "Region")
    placed, blank = relations.iloc[-2], relations.iloc[-1]
    # added by the first entry, merged by the second
    assert (placed["SUBJECT_ENTITY_TYPE_COLUMNS"], placed["OBJECT_ENTITY_TYPE_COLUMNS"], placed["CARDINALITY"],
            placed["COMPOSITE"], placed["OBJECT_ENTITY_TYPE_NAME_LOCALE"]) == (["region_id"], [], "*1", "", "Región")
    assert (blank["SUBJECT_ENTITY_TYPE_NAME"], blank["ENTITY_RELATION"], blank["OBJECT_ENTITY_TYPE"],
            blank["CARDINALITY"]) == ("", "", "", "**")
    assert dw_log.calls[-1] == (2, counts_line(0, 2, 0, 2, 1, 2))


def test_only_the_first_matching_row_changes(grellin, dw_log):
    types = pd.DataFrame({"ENTITY_TYPE": pd.Series([0, 1]), "ENTITY_TYPE_NAME": pd.Series(["a", "a"], dtype=object),
                          "ENTITY_TYPE_DESC": pd.Series([None, None], dtype=object),
                          "ENTITY_TYPE_DESC_LOCALE": pd.Series([None, None], dtype=object)})
    empty = pd.DataFrame({c: pd.Series([], dtype=object) for c in ("ENTITY_TYPE_NAME", "ENTITY_ATTR_NAME")})
    result = grellin.merge_connector_schema_overrides(types, empty, empty, {"entity_types": {"a": {"description": "x"}}}, "s")
    assert list(result[0].ENTITY_TYPE_DESC) == ["x", None]


@pytest.mark.parametrize("document, entry", [
    ([{"entity_types": {}}], "the document"),
    ({"entity_types": ["customer"]}, "entity_types"),
    ({"entity_types": {"customer": ["description"]}}, "entity_types['customer']"),
    ({"entity_types": {"customer": "Buyers"}}, "entity_types['customer']"),
    ({"entity_attributes": {"order": None}}, "entity_attributes['order']"),
    ({"entity_attributes": {"order": {"status": ["Open"]}}}, "entity_attributes['order']['status']"),
    ({"relations": {"subject_entity_type": "order"}}, "relations"),
    ({"relations": [{}, "order"]}, "relations[1]"),
])
def test_misshapen_documents_stop_before_any_change(grellin, tables, dw_log, document, entry):
    snapshot = [t.copy(deep=True) for t in tables]
    with pytest.raises(TypeError, match=entry.replace("[", r"\[").replace("]", r"\]")):
        merge(grellin, tables, {"entity_types": {"customer": {"description": "changed"}}, **document}
              if isinstance(document, dict) else document)
    for table, before in zip(tables, snapshot):
        pd.testing.assert_frame_equal(table, before)
    assert dw_log.calls == []


def test_connector_build_merges_its_file_and_caches_nothing_on_a_bad_one(grellin, fixture_sqlite, make_connector,
                                                                          overrides_dir, dw_log):
    db = make_connector(database_alias="shop", **fixture_sqlite)
    (overrides_dir / "shop.json").write_text(json.dumps({
        "entity_attributes": {"order": {"status": {"valid_values": ["Open", "Closed", "Pending"]}}},
        "relations": [{"subject_entity_type": "order", "relation_name": "placed_by", "object_entity_type": "customer",
                       "subject_columns": ["customer_id"], "object_columns": ["id"], "cardinality": "*1",
                       "composite": ""}]}), encoding="utf-8")
    types, attributes, relations = grellin.grellin_data_model_from_db_cached(db, locale="en")
    status = attributes[(attributes.ENTITY_TYPE_NAME == "order") & (attributes.ENTITY_ATTR_NAME == "status")]
    assert list(status.ENTITY_ATTR_VALID_VALUES) == ['["Open", "Closed", "Pending"]']
    assert relations.iloc[-1]["ENTITY_RELATION"] == "placed_by"
    assert counts_line(0, 0, 1, 0, 0, 1) in [c[1] for c in dw_log.calls if isinstance(c[1], str)]

    (overrides_dir / "shop.json").write_text(json.dumps({"entity_types": {"order": ["not", "an", "object"]}}))
    grellin._db_schema_introspection_cache.clear()
    with pytest.raises(TypeError, match="entity_types"):
        grellin.grellin_data_model_from_db_cached(db, locale="en")
    assert grellin._db_schema_introspection_cache == {}
