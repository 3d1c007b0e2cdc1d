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


@pytest.fixture
def overrides_dir(workdir):
    folder = workdir / "config" / "db_connectors" / "schema_overrides"
    folder.mkdir(parents=True)
    return folder


@pytest.fixture
def background(grellin, monkeypatch):
    """Holds the refreshes the answering cache starts; run() runs them in this thread."""
    class Background(list):
        def run(self):
            while self:
                self.pop(0)()

    started = Background()
    monkeypatch.setattr(grellin, "_run_in_background", started.append)
    return started


@pytest.mark.parametrize("setting, ttl", [("300", 300), (None, 60), ("soon", 60)])
def test_answering_schema_of_the_host_database(grellin, clock, builds, background, host_engine, make_connector, workdir,
                                               dw_log, setting, ttl):
    if setting is not None:
        (workdir / "dw_config.ini").write_text(f"[nlp]\napp_db_schema_cache_seconds = {setting}\n")
    local = make_connector(database_alias="local_app_db")
    first = grellin.grellin_data_model_for_answering(local)
    assert "dw_nlchat" in set(first[0].ENTITY_TYPE_DB_NAME)
    clock.now = 100.0 + ttl - 0.5
    assert grellin.grellin_data_model_for_answering(local) is first
    clock.now = 100.0 + ttl  # expired: the stale tables answer while one refresh is started
    assert grellin.grellin_data_model_for_answering(local) is first
    assert grellin.grellin_data_model_for_answering(local) is first
    assert len(background) == 1 and len(builds) == 1
    clock.now += 1
    background.run()
    refreshed = grellin.grellin_data_model_for_answering(local)
    assert refreshed is not first and len(builds) == 2
    assert grellin._answering_schema_cache[("local_app_db", "en")][0] == 100.0 + ttl + 1 + ttl


def test_a_connector_is_cached_per_locale_and_dropped_when_it_changes(grellin, clock, builds, background, shop,
                                                                      overrides_dir):
    db = shop()
    first = grellin.grellin_data_model_for_answering(db, locale="es")
    assert grellin.grellin_data_model_for_answering(db, locale="es") is first
    assert grellin.grellin_data_model_for_answering(db, locale="en") is not first
    assert builds == ["es", "en"]
    # the record of the connector now names another database: built again in the answer
    moved = shop(database_name=db.database_name + "-copy")
    assert grellin.grellin_data_model_for_answering(moved, locale="es") is not first and len(builds) == 3
    again = grellin.grellin_data_model_for_answering(moved, locale="es")
    # an enrichment file written for it (a new modification time) is read at once
    (overrides_dir / "shop.json").write_text('{"entity_types": {"order": {"description": "Orders placed"}}}')
    enriched = grellin.grellin_data_model_for_answering(moved, locale="es")
    assert enriched is not again and len(builds) == 4 and background == []
    assert "Orders placed" in set(enriched[0].ENTITY_TYPE_DESC)


def test_a_refresh_for_a_changed_connector_or_failing_keeps_what_answers(grellin, clock, builds, background, shop,
                                                                         monkeypatch, dw_log):
    db = shop()
    first = grellin.grellin_data_model_for_answering(db)
    clock.now = 1000.0
    assert grellin.grellin_data_model_for_answering(db) is first and len(background) == 1
    changed = grellin.grellin_data_model_for_answering(shop(database_user_name="other"))  # drops and rebuilds
    background.run()  # the refresh started for the old record stores nothing
    assert grellin._answering_schema_cache[("shop", "en")][2] is changed

    def failing(connector, locale=None):
        raise RuntimeError("server gone")

    clock.now = 5000.0
    monkeypatch.setattr(grellin, "grellin_data_model_from_db", failing)
    assert grellin.grellin_data_model_for_answering(shop(database_user_name="other")) is changed
    background.run()
    assert grellin.grellin_data_model_for_answering(shop(database_user_name="other")) is changed  # still stale
    assert dw_log.contains("background refresh of a connector schema failed")
    assert len(background) == 1  # the next expired lookup tries again


def test_the_refresh_runs_in_a_thread_under_the_lock(grellin, clock, shop, monkeypatch, workdir):
    import threading
    db = shop()
    first = grellin.grellin_data_model_for_answering(db)
    real = grellin.grellin_data_model_from_db
    seen = []

    def build(connector, locale=None):
        seen.append((threading.current_thread().name, grellin._answering_schema_lock.locked()))
        return real(connector, locale=locale)

    monkeypatch.setattr(grellin, "grellin_data_model_from_db", build)
    threads = []
    monkeypatch.setattr(grellin, "_run_in_background", lambda work, start=grellin._run_in_background:
                        threads.append(start(work)))
    clock.now = 1000.0
    grellin._answering_schema_lock.acquire()  # a refresh in progress elsewhere: answers do not wait
    try:
        assert grellin.grellin_data_model_for_answering(db) is first
        assert grellin.grellin_data_model_for_answering(db) is first
    finally:
        grellin._answering_schema_lock.release()
    threads[0].join(10)
    assert len(threads) == 1 and seen == [("grellin-schema-refresh", True)]
    assert grellin.grellin_data_model_for_answering(db) is not first
    assert grellin._answering_schema_refreshing == set()


def test_no_time_to_live_builds_at_each_call(grellin, clock, builds, shop, workdir):
    (workdir / "dw_config.ini").write_text("[nlp]\napp_db_schema_cache_seconds = 0\n")
    db = shop()
    assert grellin.grellin_data_model_for_answering(db) is not grellin.grellin_data_model_for_answering(db)
    assert len(builds) == 2 and grellin._answering_schema_cache == {}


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
