"""The type-ahead look-ups over every answerable schema: the sample application's models, Chinook on
PostgreSQL (snake case) and MariaDB as connectors, and a connector on a closed port."""
from __future__ import annotations

import socket

import pytest

PG, MARIA, OFFLINE = "chinook_pg", "chinook_maria", "offline"


def closed_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.fixture
def app_schema(monkeypatch):
    """The sample application's models, with the application schema built afresh for the test."""
    import corvane_framework.sample_data  # noqa: F401  (registers the sample models)
    import kestrum.modules.nlp.nlp_chat_logic.grellin as grellin

    monkeypatch.setattr(grellin, "_schema_cache", {})
    return grellin


def add_connectors(engine, *rows):
    from corvane_framework.orm import Session
    from kestrum.modules.nlp.models import DbConnector

    with Session(engine) as session:
        for fields in rows:
            session.add(DbConnector(**fields))
        session.commit()


@pytest.fixture
def servers(api, app_schema, postgres_server, mariadb_server):
    add_connectors(
        api.engine,
        postgres_server.connector_fields(database_alias=PG, database_priority=2.0),
        mariadb_server.connector_fields(database_alias=MARIA, database_priority=1.0),
        dict(database_alias=OFFLINE, database_server_type="Postgres", host_name="127.0.0.1",
             database_host_port=closed_port(), database_user_name="nobody", database_password="hunter2-secret",
             database_name="chinook", database_priority=3.0),
        dict(database_alias="local_app_db", database_server_type="Sqlite", database_name="host",
             database_priority=0.5),
    )
    return postgres_server, mariadb_server


def lookup(api, path):
    response = api.get(path, headers=api.admin)
    assert response.status_code == 200, response.text
    return response.json()


def by_source(items):
    out = {}
    for item in items:
        out.setdefault(item["source"], []).append(item)
    return out


def test_connectors_are_listed_without_credentials(api):
    add_connectors(api.engine,
                   dict(database_alias="b", database_name="db_b", database_server_type="Postgres", host_name="h",
                        database_host_port=5432, database_user_name="user_b", database_password="pw-b",
                        database_priority=2.0),
                   dict(database_alias="local_app_db", database_priority=1.0, database_password="pw-local"))
    response = api.get("/api/ai-config/dbconnectors", headers=api.admin)
    connectors = response.json()["connectors"]
    assert [c["database_alias"] for c in connectors] == ["local_app_db", "b"]
    assert list(connectors[1]) == ["eid", "database_alias", "database_name", "database_server_type", "host_name",
                                   "database_host_port", "database_priority"]
    assert connectors[1]["database_host_port"] == 5432 and connectors[1]["database_priority"] == 2.0
    assert "pw-" not in response.text and "user_b" not in response.text


def test_no_connectors(api, app_schema):
    assert lookup(api, "/api/ai-config/dbconnectors") == {"connectors": []}
    names = lookup(api, "/api/ai-config/schema-names?kind=entity_type")
    assert names["errors"] == [] and {n["source"] for n in names["names"]} == {"App database"}
    assert {"source": "App database", "entity_type": "OrderLine", "field": ""} in names["names"]
    assert all(n["field"] == "" for n in names["names"])
    fields = lookup(api, "/api/ai-config/entity-type-fields?term=order_line")
    assert fields["errors"] == [] and fields["fields"]
    assert {(f["source"], f["entity_type"]) for f in fields["fields"]} == {("App database", "OrderLine")}


@pytest.mark.parametrize("term", ["invoice_line", "InvoiceLine", " INVOICELINE ", "invoiceline"])
def test_a_term_finds_the_table_on_both_servers(api, servers, term):
    result = lookup(api, f"/api/ai-config/entity-type-fields?term={term}")
    sources = by_source(result["fields"])
    assert set(sources) == {PG, MARIA}
    assert {f["entity_type"] for f in sources[PG]} == {"invoice_line"}
    assert {f["entity_type"] for f in sources[MARIA]} == {"InvoiceLine"}
    assert {f["field"] for f in sources[PG]} >= {"invoice_line_id", "invoice_id", "track_id", "unit_price"}
    assert {f["field"] for f in sources[MARIA]} >= {"InvoiceLineId", "InvoiceId", "TrackId", "UnitPrice"}
    for items in sources.values():
        pairs = [(f["entity_type"], f["field"]) for f in items]
        assert len(pairs) == len(set(pairs))
    # The source in priority order (MariaDB, then PostgreSQL); the closed port is one error item.
    assert [s for s in dict.fromkeys(f["source"] for f in result["fields"])] == [MARIA, PG]
    assert [e["source"] for e in result["errors"]] == [OFFLINE]


def test_the_same_name_in_every_source_and_what_finds_nothing(api, servers):
    result = lookup(api, "/api/ai-config/entity-type-fields?term=CUSTOMER")
    assert {(f["source"], f["entity_type"]) for f in result["fields"]} == {
        ("App database", "Customer"), (MARIA, "Customer"), (PG, "customer")}
    for term in ["invoice line", "%20%20", "local_app_db"]:
        assert lookup(api, f"/api/ai-config/entity-type-fields?term={term}")["fields"] == []


def test_schema_names_of_every_source(api, servers):
    types = lookup(api, "/api/ai-config/schema-names?kind=entity_type")
    sources = by_source(types["names"])
    assert list(sources) == ["App database", MARIA, PG]
    assert {n["entity_type"] for n in sources[PG]} >= {"invoice_line", "media_type", "playlist_track"}
    assert {n["entity_type"] for n in sources[MARIA]} >= {"InvoiceLine", "MediaType", "PlaylistTrack"}
    assert all(n["field"] == "" for n in types["names"])
    attributes = lookup(api, "/api/ai-config/schema-names?kind=attribute")
    pg = {(n["entity_type"], n["field"]) for n in by_source(attributes["names"])[PG]}
    assert ("track", "unit_price") in pg and ("invoice_line", "unit_price") in pg
    assert len(by_source(attributes["names"])[PG]) == len(pg)
    for result in (types, attributes):
        assert len(result["errors"]) == 1
        error = result["errors"][0]
        assert error["source"] == OFFLINE and error["error"] and "hunter2-secret" not in error["error"]


@pytest.mark.parametrize("query", ["kind=ENTITY_TYPE", "kind=attributes", "kind=", "", "term="])
def test_parameters_are_checked_by_the_framework(api, query):
    path = "/api/ai-config/entity-type-fields" if query.startswith("term") else "/api/ai-config/schema-names"
    assert api.get(f"{path}?{query}", headers=api.admin).status_code == 422


def test_failing_sources_become_error_items_with_the_password_masked(api, app_schema, monkeypatch):
    import pandas as pd

    add_connectors(api.engine,
                   dict(database_alias="", database_name="", database_password="p@ss:/%w", database_priority=1.0),
                   dict(database_alias="shop", database_name="shopdb", database_priority=2.0),
                   dict(database_name="named only", database_priority=3.0, database_password="other"))
    from corvane_framework.orm import Session, select
    from kestrum.modules.nlp.models import DbConnector

    with Session(api.engine) as session:
        first = session.exec(select(DbConnector).where(DbConnector.database_priority == 1.0)).one()
        anonymous = first.eid
    calls = []

    def cached(connector):
        calls.append(connector.database_alias or connector.database_name)
        if connector.database_alias == "shop":
            types = pd.DataFrame({"ENTITY_TYPE_NAME": ["order_line", "OrderLine"]})
            attributes = pd.DataFrame({"ENTITY_TYPE_NAME": ["order_line", "order_line", "OrderLine"],
                                       "ENTITY_ATTR_NAME": ["qty", "qty", "qty"]})
            return types, attributes, pd.DataFrame()
        if connector.database_name == "named only":
            raise ValueError("")
        raise RuntimeError("could not connect to postgresql://u:p@ss:/%w@h/db "
                           "(postgresql://u:p%40ss%3A%2F%25w@h/db)")

    monkeypatch.setattr(app_schema, "grellin_data_model_from_db_cached", cached)
    result = lookup(api, "/api/ai-config/entity-type-fields?term=Order_Line")
    assert result["errors"] == [
        {"source": f"DbConnector {anonymous}", "error": "could not connect to postgresql://u:***@h/db "
                                                         "(postgresql://u:***@h/db)"},
        {"source": "named only", "error": "ValueError"},
    ]
    assert [(f["source"], f["entity_type"], f["field"]) for f in result["fields"] if f["source"] == "shop"] == [
        ("shop", "order_line", "qty"), ("shop", "OrderLine", "qty")]
    assert result["fields"][0]["source"] == "App database"


def test_the_sources_load_one_at_a_time(api, app_schema, monkeypatch, pelmar):
    import pandas as pd

    add_connectors(api.engine, dict(database_alias="a", database_priority=1.0),
                   dict(database_alias="b", database_priority=2.0))
    loaded = []

    def cached(connector):
        loaded.append(connector.database_alias)
        return pd.DataFrame({"ENTITY_TYPE_NAME": []}), pd.DataFrame(), pd.DataFrame()

    def host_fails(self, entity, redis_db):
        raise RuntimeError("no host schema")

    monkeypatch.setattr(app_schema, "grellin_data_model_from_db_cached", cached)
    monkeypatch.setattr(app_schema, "grellin_data_model_in_memory_db", host_fails)
    from corvane_framework.orm import Session

    with Session(api.engine) as session:
        sources = pelmar._answerable_schemas(session)
        assert iter(sources) is sources
        first = next(sources)
        assert (first[0], first[3], first[1].empty) == ("App database", "no host schema", True)
        assert loaded == []
        assert next(sources)[0] == "a" and loaded == ["a"]
        assert [s[0] for s in sources] == ["b"] and loaded == ["a", "b"]
    errors = lookup(api, "/api/ai-config/schema-names?kind=attribute")["errors"]
    assert errors == [{"source": "App database", "error": "no host schema"}]


@pytest.mark.parametrize("path", ["/api/ai-config/dbconnectors", "/api/ai-config/entity-type-fields?term=x",
                                  "/api/ai-config/schema-names?kind=attribute"])
def test_admins_only(api, path):
    assert api.get(path).status_code == 401
    assert api.get(path, headers=api.reader).status_code == 403
