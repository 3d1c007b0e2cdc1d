"""The connection test: the report on SQLite (in memory, a file opened read-only, a missing file never
created), on the test PostgreSQL (its version; a wrong password; a closed port), the dialect table, URL
composition failures, and no password in any log line or answer."""
from __future__ import annotations

import pytest

from connector_support import add_connector

MEMBERS_OK = ["status", "connector_id", "dialect", "server_type", "server_version", "duration_ms"]
MEMBERS_ERROR = ["status", "connector_id", "dialect", "server_type", "error_type", "error_message", "duration_ms"]


def run(client, key):
    answer = client.post(f"/api/dbconnector/{key}/test-connection", headers=client.admin)
    assert answer.status_code == 200, answer.text
    return answer.json()


def test_sqlite_in_memory_and_a_file(client, tmp_path, dw_log):
    memory = add_connector(client.engine, database_alias="mem", database_server_type="SQLite")
    report = run(client, memory)
    assert list(report) == MEMBERS_OK
    assert report["status"] == "success" and report["server_version"] is None
    assert (report["dialect"], report["server_type"], report["connector_id"]) == ("sqlite", "sqlite", memory)
    assert isinstance(report["duration_ms"], float)
    texts = dw_log.texts()
    assert f"API: POST /dbconnector/{memory}/test-connection" in texts
    assert "  DbConnector: alias=mem, type=SQLite, host=None, port=None, db=None" in texts
    assert "  Connection URL: sqlite://*****@localhost:None/" in texts
    assert any(t.startswith("test_db_connector_connection: result=success, elapsed=") and t.endswith("ms") for t in texts)

    on_file = add_connector(client.engine, database_alias="file", database_server_type="sqlite",
                            database_name=client.shop)
    assert run(client, on_file)["status"] == "success"


def test_a_sqlite_file_whose_name_needs_quoting(client, tmp_path):
    import shutil

    (tmp_path / "odd").mkdir()
    odd = tmp_path / "odd" / "we?ird #%20 name.db"
    shutil.copy(client.shop, odd)
    before = odd.read_bytes()
    key = add_connector(client.engine, database_alias="odd", database_server_type="sqlite", database_name=str(odd))
    assert run(client, key)["status"] == "success"
    assert odd.read_bytes() == before and sorted(p.name for p in odd.parent.iterdir()) == [odd.name]


def test_a_missing_sqlite_file_is_never_created(client, tmp_path):
    missing = tmp_path / "odd ?#% name.db"
    key = add_connector(client.engine, database_alias="missing", database_server_type="sqlite",
                        database_name=str(missing))
    report = run(client, key)
    assert list(report) == MEMBERS_ERROR
    assert report["status"] == "error" and report["error_type"] == "OperationalError"
    assert not missing.exists()


@pytest.mark.parametrize("server_type, dialect, shown", [
    ("", "postgresql", "postgres"), ("MySQL", "mysql+pymysql", "mysql"), ("MariaDB", "mysql+pymysql", "mariadb"),
    ("NoSuchDb", "nosuchdb", "nosuchdb"),
])
def test_dialects(client, server_type, dialect, shown):
    key = add_connector(client.engine, database_alias="d", database_server_type=server_type, host_name="127.0.0.1",
                        database_host_port=1, database_name="x", database_user_name="u", database_password="p")
    report = run(client, key)
    assert (report["dialect"], report["server_type"], report["status"]) == (dialect, shown, "error")
    if dialect == "nosuchdb":
        assert report["error_type"] == "NoSuchModuleError"


def test_a_closed_port_with_a_long_message(client, dw_log):
    key = add_connector(client.engine, database_alias="closed", database_server_type="Postgresql",
                        host_name="127.0.0.1", database_host_port=1, database_name="x" * 300,
                        database_user_name="u", database_password="hush-Q9@:/%")
    report = run(client, key)
    assert report["status"] == "error" and report["error_type"] == "OperationalError"
    assert report["duration_ms"] < 10_500
    [line] = [t for t in dw_log.texts() if t.startswith("test_db_connector_connection: DBAPIError \u2014 ")]
    assert len(line) <= len("test_db_connector_connection: DBAPIError \u2014 ") + 200
    assert "hush-Q9" not in repr(dw_log.calls) and "hush-Q9" not in str(report)


def test_a_port_that_is_not_a_number_cannot_compose_a_url(client, dw_log):
    from sqlalchemy import text

    key = add_connector(client.engine, database_alias="p", database_server_type="postgres", database_host_port=5432)
    with client.engine.begin() as db:  # SQLite keeps what it is given
        db.execute(text("UPDATE dw_dbconnector SET database_host_port = '54x' WHERE eid = :k"), {"k": key})
    answer = client.post(f"/api/dbconnector/{key}/test-connection", headers=client.admin)
    assert answer.status_code == 400
    assert answer.json()["detail"].startswith("Error building connection URL: ")
    assert any(t.startswith("test_db_connector_connection: URL build error \u2014 ") for t in dw_log.texts())


@pytest.mark.parametrize("server_name, version_start, dialect", [
    ("postgres_server", "PostgreSQL", "postgresql"), ("mariadb_server", "", "mysql+pymysql")])
def test_a_server_version_and_failures(client, request, dw_log, server_name, version_start, dialect):
    server = request.getfixturevalue(server_name)

    def make(**overrides):
        return add_connector(client.engine, database_alias="chinook_" + server.kind,
                             **server.connector_fields(**overrides))

    # The server's password holds "@ : / %", which stay themselves in the composed URL.
    assert set("@:/%") <= set(server.password)
    report = run(client, make())
    assert report["status"] == "success", report
    assert report["server_version"] and report["server_version"].startswith(version_start)
    assert report["dialect"] == dialect

    wrong = run(client, make(database_password="not-the-Pw"))
    assert wrong["status"] == "error" and wrong["error_type"] == "OperationalError"
    closed = run(client, make(host_name="127.0.0.1", database_host_port=1))
    assert closed["status"] == "error"
    logged = repr(dw_log.calls)
    for secret in (server.password, "not-the-Pw"):
        assert secret not in logged and secret not in str((report, wrong, closed))


def test_unknown_connector_is_logged(client, dw_log):
    answer = client.post("/api/dbconnector/987654/test-connection", headers=client.admin)
    assert (answer.status_code, answer.json()) == (404, {"detail": "DbConnector not found"})
    assert "test_db_connector_connection: DbConnector id=987654 not found" in dw_log.texts()
