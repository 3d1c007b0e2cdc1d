"""Entity-type synonyms from attribute values: declared values, the cached and capped DISTINCT query on
the host database (SQLite) and on connectors (PostgreSQL, MariaDB), and failures."""
import configparser
import json
import types

import pandas as pd
import pytest

from ostrin_helpers import synonyms_table

ATTR_COLUMNS = ["ENTITY_TYPE_NAME", "ENTITY_ATTR_NAME", "ENTITY_ATTR_VALID_VALUES", "ATTR_TYPE_ENTITY_TYPE_NAME",
                "ENTITY_ATTR_DB_NAME", "CONSTRAINT_VALUE"]


class Clock:
    def __init__(self):
        self.now = 1000.0

    def monotonic(self):
        return self.now


@pytest.fixture
def ostrin_state(ostrin, monkeypatch):
    """A fake clock in the module's `time`, an empty cache and settings of the test's own."""
    clock = Clock()
    monkeypatch.setattr(ostrin, "time", types.SimpleNamespace(monotonic=clock.monotonic))
    monkeypatch.setattr(ostrin, "_attribute_value_synonym_cache", {})
    settings = configparser.ConfigParser()
    settings.read_dict({"nlp": {}})
    monkeypatch.setattr(ostrin, "dw_obtain_config", lambda: settings)
    return types.SimpleNamespace(clock=clock, settings=settings)


def attributes_table(rows):
    return pd.DataFrame(rows, columns=ATTR_COLUMNS, index=[f"r{i}" for i in range(len(rows))])


def flag(term, attribute):
    return (term, attribute, "entity_type_from_attribute_values")


def test_nothing_to_do_returns_the_inputs(ostrin, ostrin_state):
    attrs = attributes_table([("Encounter", "type", '["A"]', "", "", "")])
    synonyms = synonyms_table([("Customer", "client", "entity_type")])
    for table in (synonyms, synonyms.iloc[:0], None):
        out = ostrin.augment_synonyms_with_attribute_value_synonyms(table, None, attrs, "en")
        assert out[0] is table and out[1] is attrs
    ostrin_state.settings.set("nlp", "enable_attribute_value_entity_synonyms", "false")
    flagged = synonyms_table([flag("Encounter", "type")])
    out = ostrin.augment_synonyms_with_attribute_value_synonyms(flagged, None, attrs, "en")
    assert out[0] is flagged and out[1] is attrs


def test_declared_values(ostrin, ostrin_state, dw_log, monkeypatch):
    queried = []
    monkeypatch.setattr(ostrin, "_obtain_attribute_valid_values_via_distinct",
                        lambda *a: queried.append(a[:2]) or None)
    ostrin_state.settings.set("nlp", "attribute_value_entity_synonyms_max_distinct_count", "1")
    attrs = attributes_table([
        ("Encounter", "type", '["Appointment", "Visit", "Zürich call"]', "", "", ""),
        ("Encounter", "code", '[3, 4.5]', "", "", ""),
        ("Encounter", "note", '"Visit"', "", "", ""),      # a JSON text is no list of values
        ("Encounter", "level", "not json", "", "", ""),
        ("Encounter", "other", float("nan"), "", "", ""),
    ])
    before = attrs.copy()
    synonyms = synonyms_table([("Customer", "client", "entity_type"), flag("en_counter", "type"),
                               flag("Encounter", "code"), flag("Encounter", "note"), flag("Encounter", "level"),
                               flag("Encounter", "other"), flag("Encounter", "missing")])
    synonyms_before = synonyms.copy()
    out_synonyms, out_attrs = ostrin.augment_synonyms_with_attribute_value_synonyms(synonyms, None, attrs, "en")
    # The cap applies to DISTINCT results only; the schema's own spelling is the term.
    injected = out_synonyms.iloc[len(synonyms):]
    assert injected[["term", "synonym", "keyword_type", "source_attribute"]].values.tolist() == [
        ["Encounter", "Appointment", "entity_type", "type"], ["Encounter", "Visit", "entity_type", "type"],
        ["Encounter", "Zürich call", "entity_type", "type"], ["Encounter", "3", "entity_type", "code"],
        ["Encounter", "4.5", "entity_type", "code"]]
    assert list(out_synonyms.index) == list(range(len(out_synonyms)))
    assert out_synonyms["source_attribute"].tolist()[:len(synonyms)] == [""] * len(synonyms)
    assert out_attrs.loc["r0", "CONSTRAINT_VALUE"] == '{"values": ["Appointment", "Visit", "Z\\u00fcrich call"]}'
    assert json.loads(out_attrs.loc["r1", "CONSTRAINT_VALUE"]) == {"values": [3, 4.5]}
    assert out_attrs.loc["r2", "CONSTRAINT_VALUE"] == ""
    assert queried == [("Encounter", "note"), ("Encounter", "level"), ("Encounter", "other")]
    assert dw_log.contains("augment_synonyms_with_attribute_value_synonyms: flagged attribute not found in schema: "
                           "Encounter missing")
    pd.testing.assert_frame_equal(attrs, before)
    pd.testing.assert_frame_equal(synonyms, synonyms_before)
    # The injected values are entity-type synonyms for every consumer.
    assert ostrin.determine_schema_name_by_synonym(" ", "visit", synonyms_df=out_synonyms) == "Encounter"


@pytest.fixture
def sample_host(host_engine):
    import corvane_framework.sample_data as sample
    from corvane_framework.orm import SQLModel

    SQLModel.metadata.create_all(host_engine)
    sample.seed(host_engine, customers=30, orders=10)
    return host_engine


def host_attributes():
    return attributes_table([("Customer", "segment", "", "customer", "segment", ""),
                             ("Customer", "nothing", "", "customer", "nothing", "")])


def test_host_distinct_cap_cache_and_clock(ostrin, ostrin_state, sample_host, dw_log, monkeypatch):
    runs = []
    real = ostrin.dw_execute_orm
    monkeypatch.setattr(ostrin, "dw_execute_orm", lambda *a, **k: runs.append(a[2]) or real(*a, **k))
    synonyms = synonyms_table([flag("customer", "segment")])
    ostrin_state.settings.set("nlp", "attribute_value_entity_synonyms_max_distinct_count", "3")
    out, attrs = ostrin.augment_synonyms_with_attribute_value_synonyms(synonyms, None, host_attributes(), "en")
    assert sorted(out["synonym"].tolist()[1:]) == ["business", "retail", "wholesale"] and len(runs) == 1
    assert sorted(json.loads(attrs.loc["r0", "CONSTRAINT_VALUE"])["values"]) == ["business", "retail", "wholesale"]
    # One over the cap: skipped, from the cache.
    ostrin_state.settings.set("nlp", "attribute_value_entity_synonyms_max_distinct_count", "2")
    ostrin_state.clock.now += 30
    out, attrs = ostrin.augment_synonyms_with_attribute_value_synonyms(synonyms, None, host_attributes(), "en")
    assert out is synonyms and len(runs) == 1
    assert dw_log.contains("augment_synonyms_with_attribute_value_synonyms: skipping Customer segment -- DISTINCT "
                           "returned 3 values, over the configured cap of 2")
    # The cap raised within the 60 seconds: registered without a query; the host connector shares the key.
    ostrin_state.settings.set("nlp", "attribute_value_entity_synonyms_max_distinct_count", "3")
    ostrin_state.clock.now += 29.9
    local = types.SimpleNamespace(eid=None, database_alias="local_app_db", database_server_type="Sqlite")
    out, _ = ostrin.augment_synonyms_with_attribute_value_synonyms(synonyms, None, host_attributes(), "en", local)
    assert len(out) == 4 and len(runs) == 1
    ostrin_state.clock.now += 0.1  # 60 seconds after the store
    ostrin.augment_synonyms_with_attribute_value_synonyms(synonyms, None, host_attributes(), "en")
    assert len(runs) == 2
    assert list(ostrin._attribute_value_synonym_cache) == [("local_app_db", "Customer", "segment")]


def test_failures_are_logged_and_cached(ostrin, ostrin_state, sample_host, dw_log, monkeypatch):
    def failing(*a, **k):
        failing.calls += 1
        raise RuntimeError("the database went away")
    failing.calls = 0
    monkeypatch.setattr(ostrin, "dw_execute_orm", failing)
    synonyms = synonyms_table([flag("Customer", "segment"), flag("Customer", "nothing")])
    for step in (0, 59.9):
        ostrin_state.clock.now += step
        out, attrs = ostrin.augment_synonyms_with_attribute_value_synonyms(synonyms, None, host_attributes(), "en")
        assert out is synonyms and failing.calls == 1
    assert sum("DISTINCT fallback failed for: Customer segment the database went away" in t
               for t in dw_log.texts()) == 1
    ostrin_state.clock.now += 0.1
    ostrin.augment_synonyms_with_attribute_value_synonyms(synonyms, None, host_attributes(), "en")
    assert failing.calls == 2
    # No model, or no such attribute: none, cached as well.
    assert ostrin._obtain_attribute_valid_values_via_distinct("Planet", "x", host_attributes(), None, None, 5) is None
    assert ("local_app_db", "Customer", "nothing") in ostrin._attribute_value_synonym_cache


def test_cap_passes_none_and_empty(ostrin):
    assert ostrin._apply_max_distinct_count_cap("E", "A", None, 0) is None
    assert ostrin._apply_max_distinct_count_cap("E", "A", [], 0) == []
    assert ostrin._apply_max_distinct_count_cap("E", "A", [1, 2], 2) == [1, 2]
    assert ostrin._apply_max_distinct_count_cap("E", "A", [1, 2, 3], 2) is None


ODD_TABLE = 'sale "odd" items'
ODD_COLUMN = "order"


@pytest.fixture(params=["postgres", "mariadb"])
def odd_connector(request):
    import sqlalchemy as sa
    from kestrum.modules.nlp.models import DbConnector

    server = request.getfixturevalue(f"{request.param}_server")
    # A database of its own: the odd table must not show up in the Chinook schema other tests read.
    database = "test_ostrin_values"
    if not getattr(server, "_ostrin_values", False):
        engine = sa.create_engine(server.create_database(database))
        md = sa.MetaData()
        table = sa.Table(ODD_TABLE, md, sa.Column("id", sa.Integer, primary_key=True),
                         sa.Column(ODD_COLUMN, sa.String(20)))
        md.create_all(engine)
        with engine.begin() as conn:
            conn.execute(table.insert(), [{"id": 1, ODD_COLUMN: "Gift"}, {"id": 2, ODD_COLUMN: "Refund"},
                                          {"id": 3, ODD_COLUMN: None}, {"id": 4, ODD_COLUMN: "Gift"}])
        engine.dispose()
        server._ostrin_values = True
    return DbConnector(database_alias=f"values_{request.param}", **server.connector_fields(database_name=database))


def test_connector_distinct_quotes_names(ostrin, ostrin_state, odd_connector, workdir):
    attrs = attributes_table([("Sale", "kind", "", ODD_TABLE, ODD_COLUMN, "")])
    synonyms = synonyms_table([flag("sale", "kind")])
    out, out_attrs = ostrin.augment_synonyms_with_attribute_value_synonyms(synonyms, None, attrs, "en", odd_connector)
    assert sorted(out["synonym"].tolist()[1:]) == ["Gift", "Refund"]
    assert sorted(json.loads(out_attrs.loc["r0", "CONSTRAINT_VALUE"])["values"]) == ["Gift", "Refund"]
    key = (odd_connector.database_alias, "Sale", "kind")
    assert key in ostrin._attribute_value_synonym_cache
