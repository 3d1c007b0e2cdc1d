"""The connector routes through the host app: access by role, the tables listing (search, label order,
paging) and model definitions from the cached introspection, the enrichment file's location, the LLM
status, and the scaffold and save actions with their confirmation protocol."""
from __future__ import annotations

import json

import pytest

from connector_support import add_connector, backups, overrides_file, store_overrides, write_settings

ROUTES = [
    ("get", "/tables", None, False), ("get", "/models", None, False), ("get", "/schema-overrides/llm-status", None, False),
    ("get", "/schema-overrides", None, False), ("post", "/schema-overrides/scaffold", {}, True),
    ("post", "/schema-overrides/ai-assist", {"prompt": ""}, True), ("put", "/schema-overrides", {}, True),
    ("post", "/test-connection", None, True),
]


def call(client, method, url, body=None, headers=None):
    kwargs = {"headers": headers} if headers else {}
    if body is not None:
        kwargs["json"] = body
    return getattr(client, method)(url, **kwargs)


@pytest.fixture
def shop(client):
    return add_connector(client.engine, database_alias="shop", database_server_type="Sqlite", database_name=client.shop)


@pytest.mark.parametrize("method, suffix, body, admin_only", ROUTES)
def test_access_by_role(client, shop, method, suffix, body, admin_only):
    url = f"/api/dbconnector/{shop}{suffix}"
    assert call(client, method, url, body).status_code == 401
    reader = call(client, method, url, body, client.reader).status_code
    assert (reader == 403) == admin_only
    assert call(client, method, url, body, client.admin).status_code != 403


def tables(client, connector, **query):
    answer = client.get(f"/api/dbconnector/{connector}/tables", params=query, headers=client.reader)
    assert answer.status_code == 200, answer.text
    return answer.json()


def test_tables_sorted_by_label_searched_and_paged(client, shop):
    everything = tables(client, shop)
    # By label without regard to case: "Customer", "Customer order", "Zebra".
    assert everything == {"total": 3, "tables": [
        {"name": "customer", "label": "Customer"}, {"name": "customer_order", "label": "Customer order"},
        {"name": "Zebra", "label": "Zebra"}]}
    # A text in capitals with blanks matches like its trimmed lower-case form; a label's blank matches too.
    assert tables(client, shop, q="  CUSTOMER ORDER ")["tables"] == [{"name": "customer_order", "label": "Customer order"}]
    assert tables(client, shop, q="   ")["total"] == 3
    assert tables(client, shop, q="er", page=2, page_size=1) == {
        "total": 2, "tables": [{"name": "customer_order", "label": "Customer order"}]}
    assert tables(client, shop, q="er", page=3, page_size=1) == {"total": 2, "tables": []}


@pytest.mark.parametrize("query", [{"page": 0}, {"page_size": 0}, {"page_size": 201}, {"page": "x"}])
def test_tables_paging_bounds(client, shop, query):
    assert client.get(f"/api/dbconnector/{shop}/tables", params=query, headers=client.reader).status_code == 422


def test_many_tables_page_by_page(client, tmp_path):
    import sqlite3

    path = tmp_path / "many.db"
    with sqlite3.connect(path) as db:
        for i in range(45):
            db.execute(f"CREATE TABLE t_{i:02d} (id INTEGER PRIMARY KEY)")
    many = add_connector(client.engine, database_alias="many", database_server_type="Sqlite", database_name=str(path))
    last = tables(client, many, page=3, page_size=20)
    assert last["total"] == 45 and [t["name"] for t in last["tables"]] == [f"t_{i}" for i in range(40, 45)]
    assert tables(client, many, page=4, page_size=20) == {"total": 45, "tables": []}


def test_models_and_one_reflection_within_the_cache_time(client, shop, monkeypatch):
    import kestrum.modules.nlp.nlp_chat_logic.grellin as grellin

    calls = []
    real = grellin.grellin_data_model_from_db
    monkeypatch.setattr(grellin, "grellin_data_model_from_db", lambda *a, **k: calls.append(1) or real(*a, **k))
    models = client.get(f"/api/dbconnector/{shop}/models", headers=client.reader).json()["models"]
    tables(client, shop)
    # In the order of the entity-types table (reflection lists the tables sorted).
    assert [m["name"] for m in models] == ["Zebra", "customer", "customer_order"]
    order = models[2]
    assert [f["key"] for f in order["fields"]] == ["id", "status", "amount", "placed_at", "customer_id"]
    assert [f["type"] for f in order["fields"]] == ["number", "string", "number", "datetime", "number"]
    assert order["relations"][0]["resource"] == "customer" and order["relations"][0]["targetKey"] == "customer_id"
    # Introspection lists the key both ways: the referred table gets a forward and a reverse entry.
    assert [r["relationName"].endswith("_reverse") for r in models[1]["relations"]] == [False, True]
    assert len(calls) == 1


def test_a_database_without_tables(client, tmp_path):
    import sqlite3

    sqlite3.connect(tmp_path / "empty.db").close()
    empty = add_connector(client.engine, database_alias="empty", database_server_type="Sqlite",
                          database_name=str(tmp_path / "empty.db"))
    assert tables(client, empty) == {"total": 0, "tables": []}
    assert client.get(f"/api/dbconnector/{empty}/models", headers=client.reader).json() == {"models": []}


@pytest.mark.parametrize("method, suffix, body", [
    ("get", "/tables", None), ("get", "/models", None), ("get", "/schema-overrides", None),
    ("post", "/schema-overrides/scaffold", {}), ("put", "/schema-overrides", {"overrides": "bad"}),
    ("post", "/test-connection", None),
])
def test_unknown_connector(client, method, suffix, body):
    for key in (987654, 2 ** 70):
        answer = call(client, method, f"/api/dbconnector/{key}{suffix}", body, client.admin)
        assert (answer.status_code, answer.json()) == (404, {"detail": "DbConnector not found"})


def test_an_unreachable_database_answers_502_without_its_password(client, workdir, dw_log):
    down = add_connector(client.engine, database_alias="down", database_server_type="Postgresql",
                         host_name="127.0.0.1", database_host_port=1, database_name="x",
                         database_user_name="u", database_password="pw-Zq7@x")
    for suffix, handler in (("/tables", "list_dbconnector_tables"), ("/models", "list_dbconnector_models")):
        answer = client.get(f"/api/dbconnector/{down}{suffix}", headers=client.reader)
        assert (answer.status_code, answer.json()) == (502, {"detail": "Could not read the connector's database schema"})
        lines = [t for t in dw_log.texts() if t.startswith(f"{handler}: could not introspect connector {down}: ")]
        assert len(lines) == 1
    answer = client.post(f"/api/dbconnector/{down}/schema-overrides/scaffold", json={}, headers=client.admin)
    assert answer.status_code == 502
    assert not any("pw-Zq7" in t for t in dw_log.texts())
    assert not overrides_file(workdir, "down").exists()


def test_file_info(client, workdir):
    named = add_connector(client.engine, database_alias="", database_name="by_name", database_server_type="Sqlite")
    nameless = add_connector(client.engine, database_server_type="Sqlite")
    info = lambda key: client.get(f"/api/dbconnector/{key}/schema-overrides", headers=client.reader).json()
    path = overrides_file(workdir, "by_name")
    assert info(named) == {"exists": False, "path": str(path)}
    assert info(nameless) == {"exists": False, "path": None}
    path.mkdir(parents=True)
    assert info(named) == {"exists": False, "path": str(path)}
    path.rmdir()
    store_overrides(workdir, "by_name", {})
    assert info(named) == {"exists": True, "path": str(path)}
    write_settings(workdir, {"connector_schema_overrides_dir": ""})
    assert info(named) == {"exists": False, "path": None}


def test_llm_status_for_any_connector(client):
    for key in ("1", "987654", "not-a-number"):
        answer = client.get(f"/api/dbconnector/{key}/schema-overrides/llm-status", headers=client.reader)
        assert (answer.status_code, answer.json()) == (200, {"llm_available": False})


def test_scaffold_confirmation_protocol(client, shop, workdir, monkeypatch):
    import kestrum.modules.nlp.nlp_chat_logic.grellin as grellin

    url = f"/api/dbconnector/{shop}/schema-overrides/scaffold"
    path = overrides_file(workdir, "shop")
    first = client.post(url, json={}, headers=client.admin).json()
    assert first == {"created": True, "exists": False, "backed_up": False, "path": str(path), "backup_path": None}
    document = json.loads(path.read_text(encoding="utf-8"))
    assert list(document["entity_types"]) == ["Zebra", "customer", "customer_order"]
    assert {r["cardinality"] for r in document["relations"]} == {"*1", "1*"}
    before = path.read_bytes()

    calls = []
    real = grellin.grellin_data_model_from_db
    monkeypatch.setattr(grellin, "grellin_data_model_from_db", lambda *a, **k: calls.append(1) or real(*a, **k))
    for body, confirmed in (({}, False), ({"confirm": 0}, False), ({"confirm": ""}, False), ({"confirm": []}, False),
                            ({"confirm": "false"}, True), ({"confirm": True}, True)):
        answer = client.post(url, json=body, headers=client.admin).json()
        assert answer["created"] is confirmed and answer["exists"] is True and answer["backed_up"] is confirmed
    # The live introspection runs on every call, confirmed or not.
    assert len(calls) == 6
    assert [b.read_bytes() for b in backups(path)][0] == before and len(backups(path)) == 2


def test_save(client, shop, workdir):
    url = f"/api/dbconnector/{shop}/schema-overrides"
    path = overrides_file(workdir, "shop")
    for overrides in (None, [], "x", 3):
        body = {} if overrides is None else {"overrides": overrides}
        answer = client.put(url, json=body, headers=client.admin)
        assert (answer.status_code, answer.json()) == (400, {"detail": "overrides is required and must be an object"})
    assert client.put(url, json={"overrides": {}}, headers=client.admin).json()["created"] is True
    assert path.read_text() == "{}\n"
    bad = client.put(url, json={"overrides": {"relations": [{}]}, "confirm": True}, headers=client.admin)
    assert (bad.status_code, bad.json()) == (400, {"detail": "relations[0].subject_entity_type is required"})
    assert path.read_text() == "{}\n" and backups(path) == []
    doc = {"entity_types": {"customer": {"description": "Buyers — ñ"}}}
    saved = client.put(url, json={"overrides": doc, "confirm": 1}, headers=client.admin).json()
    assert saved["backed_up"] and json.loads(path.read_text(encoding="utf-8")) == doc
    assert "Buyers — ñ" in path.read_text(encoding="utf-8")
    # Not a JSON object: refused before the handler runs.
    assert client.put(url, json=[1], headers=client.admin).status_code == 422


def test_a_connector_without_alias_or_name(client):
    nameless = add_connector(client.engine, database_server_type="Sqlite")
    expected = (400, {"detail": "This connector has no alias/name to key the overrides file by"})
    for method, suffix, body in (("post", "/scaffold", {}), ("put", "", {"overrides": {}}),
                                 ("post", "/ai-assist", {"prompt": "x"})):
        answer = call(client, method, f"/api/dbconnector/{nameless}/schema-overrides{suffix}", body, client.admin)
        assert (answer.status_code, answer.json()) == expected


def test_an_alias_that_cannot_name_a_file(client, workdir):
    slashed = add_connector(client.engine, database_alias="../escape", database_server_type="Sqlite",
                            database_name=client.shop)
    answer = client.put(f"/api/dbconnector/{slashed}/schema-overrides", json={"overrides": {}}, headers=client.admin)
    assert (answer.status_code, answer.json()) == (
        400, {"detail": "This connector's alias cannot name a schema overrides file"})
    assert not (workdir / "config" / "db_connectors" / "escape.json").exists()
