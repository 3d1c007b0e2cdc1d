"""The schema caches: connector schemas for a time to live, the host database for answering, and the
host-model schema per locale with its label-embedding warm-up."""
from __future__ import annotations

import sys
import types as pytypes

import pytest



class Clock:
    def __init__(self, now=100.0):
        self.now = now

    def __call__(self):
        return self.now


@pytest.fixture
def clock(grellin, monkeypatch):
    clock = Clock()
    monkeypatch.setattr(grellin, "_monotonic", clock)
    return clock


@pytest.fixture
def builds(grellin, monkeypatch):
    """Counts the connector builds (the real builder runs) and the locale each was given."""
    calls = []
    real = grellin.grellin_data_model_from_db

    def counting(connector, locale=None):
        calls.append(locale)
        return real(connector, locale=locale)

    monkeypatch.setattr(grellin, "grellin_data_model_from_db", counting)
    return calls


@pytest.fixture
def shop(fixture_sqlite, make_connector, workdir, dw_log):
    def make(**fields):
        return make_connector(**{"database_alias": "shop", **fixture_sqlite, **fields})
    return make


def test_time_to_live(grellin, clock, builds, shop):
    db = shop()
    first = grellin.grellin_data_model_from_db_cached(db, ttl_seconds=60)
    clock.now = 159.999
    assert grellin.grellin_data_model_from_db_cached(db, ttl_seconds=60) is first
    clock.now = 160.0  # exactly at expiry: rebuilt
    second = grellin.grellin_data_model_from_db_cached(db, ttl_seconds=60)
    assert second is not first and len(builds) == 2
    assert grellin._db_schema_introspection_cache[("shop", "en")] == (220.0, second)
    clock.now = 300.0
    for ttl in (0, -5):
        grellin.grellin_data_model_from_db_cached(db, ttl_seconds=ttl)
        grellin.grellin_data_model_from_db_cached(db, ttl_seconds=ttl)
    assert len(builds) == 6


def test_keys(grellin, clock, builds, shop):
    grellin.grellin_data_model_from_db_cached(shop(), locale=None)
    grellin.grellin_data_model_from_db_cached(shop(), locale="en")
    assert builds == [None]  # None and "en" share the entry, built with the caller's locale unchanged
    grellin.grellin_data_model_from_db_cached(shop(), locale="es")
    grellin.grellin_data_model_from_db_cached(shop(eid=7))
    grellin.grellin_data_model_from_db_cached(shop(eid=8))
    assert builds == [None, "es", None, None]
    assert set(grellin._db_schema_introspection_cache) == {("shop", "en"), ("shop", "es"), (7, "en"), (8, "en")}


@pytest.mark.parametrize("fields, key", [
    ({"eid": 5, "database_alias": "a"}, 5),
    ({"eid": 0, "database_alias": "a", "database_name": "n"}, "a"),
    ({"eid": None, "database_alias": "", "database_name": "n"}, "n"),
    ({"database_alias": None, "database_name": ""}, "unknown"),
])
def test_connector_key(grellin, make_connector, fields, key):
    assert grellin._db_connector_cache_key(make_connector(**fields)) == key
    assert grellin._db_connector_cache_key(pytypes.SimpleNamespace()) == "unknown"


def test_a_failed_build_stores_nothing(grellin, clock, shop, monkeypatch):
    db = shop()
    first = grellin.grellin_data_model_from_db_cached(db)
    clock.now = 1000.0

    def failing(connector, locale=None):
        raise RuntimeError("server gone")

    real = grellin.grellin_data_model_from_db
    monkeypatch.setattr(grellin, "grellin_data_model_from_db", failing)
    with pytest.raises(RuntimeError, match="server gone"):
        grellin.grellin_data_model_from_db_cached(db)
    assert grellin._db_schema_introspection_cache[("shop", "en")] == (160.0, first)  # still expired, not served
    monkeypatch.setattr(grellin, "grellin_data_model_from_db", real)
    assert grellin.grellin_data_model_from_db_cached(db) is not first


@pytest.mark.parametrize("setting, ttl", [("300", 300), (None, 60), ("soon", 60)])
def test_answering_schema_of_the_host_database(grellin, clock, builds, host_engine, make_connector, workdir, dw_log,
                                               setting, ttl):
    if setting is not None:
        (workdir / "dw_config.ini").write_text(f"[nlp]\napp_db_schema_cache_seconds = {setting}\n")
    local = make_connector(database_alias="local_app_db")
    first = grellin.grellin_data_model_for_answering(local)
    assert "dw_nlchat" in set(first[0].ENTITY_TYPE_DB_NAME)
    clock.now = 100.0 + ttl - 0.5
    assert grellin.grellin_data_model_for_answering(local) is first
    clock.now = 100.0 + ttl
    assert grellin.grellin_data_model_for_answering(local) is not first
    assert len(builds) == 2


@pytest.fixture
def sentence():
    return pytypes.SimpleNamespace(nl_sentence_language="")


def test_host_schema_per_locale(grellin, warm_up, dw_log, sentence):
    import corvane_framework.sample_data  # noqa: F401  (the sample host models)

    triple = grellin.grellin_data_model_in_memory_db(None, sentence, None)
    assert set(grellin._schema_cache) == {"en"}
    assert "Customer" in set(triple[0].ENTITY_TYPE_NAME)
    assert [(c[1]) for c in dw_log.calls if c[0] == 1] == ["Creating the schema DataFrames in cache for the first time.",
                                                          "Created the schema DataFrames in cache for the first time."]
    assert len(warm_up.calls) == 1 and warm_up.calls[0][0] is triple[0] and warm_up.calls[0][1] is triple[1]
    dw_log.calls.clear()
    again = grellin.grellin_data_model_in_memory_db(object(), pytypes.SimpleNamespace(nl_sentence_language="en"), object())
    assert all(a is b for a, b in zip(again, triple))
    assert dw_log.calls == [(1, "Retrieving the existing schema DataFrames in cache."),
                            (1, "Retrieved the existing schema DataFrames in cache.")]
    assert len(warm_up.calls) == 1
    spanish = grellin.grellin_data_model_in_memory_db(None, pytypes.SimpleNamespace(nl_sentence_language="es"), None)
    assert spanish[0] is not triple[0] and len(warm_up.calls) == 2


def test_warm_up_must_exist(grellin, monkeypatch, dw_log, sentence):
    monkeypatch.setitem(sys.modules, "kestrum.modules.nlp.nlp_chat_logic.rostane", None)
    with pytest.raises(ImportError):
        grellin.grellin_data_model_in_memory_db(None, sentence, None)
    assert "en" in grellin._schema_cache  # the tables are stored before the warm-up


def test_a_failed_host_build_stores_nothing(grellin, warm_up, monkeypatch, dw_log, sentence):
    def failing(self, entity):
        raise LookupError("broken model")

    monkeypatch.setattr(grellin, "grellin_data_model_from_apps_models", failing)
    with pytest.raises(LookupError):
        grellin.grellin_data_model_in_memory_db(None, sentence, None)
    assert grellin._schema_cache == {} and warm_up.calls == []
    assert [c[1] for c in dw_log.calls] == ["Creating the schema DataFrames in cache for the first time."]
