"""dw_execute_sql on the host SQLite database, the Chinook SQLite connector, PostgreSQL and MariaDB."""
from __future__ import annotations

import re
import sqlite3
import sys
import types
import uuid

import pandas as pd
import pytest
from sqlalchemy import text

PARAMETERS = [
    "self", "entity", "sql_query_command", "sql_command_parameters", "dw_action", "dw_log_message",
    "sql_column_names", "pretty_df_column_names", "get_sql_column_names_from_rset", "max_retries",
    "retries_sleep_seconds", "log_level", "log_sql_command", "log_rset", "log_rset_df", "log_column_separator",
    "use_db_query_if_available", "results_row_limit", "readable_df_values_with_entity_names", "execute_command",
    "execute_mutable_command", "DbConnector_entity", "timeout_ms",
]


@pytest.fixture
def returned(request):
    """Closes the connections that dw_execute_sql hands back."""
    connections = []
    yield connections
    close_all(connections)


@pytest.fixture
def run(tamberl, returned):
    def execute(command, parameters=None, **kwargs):
        result = tamberl.dw_execute_sql(None, None, command, parameters, **kwargs)
        assert isinstance(result, tuple) and len(result) == 5
        if result[3] is not None:
            returned.append(result[3])
        return result

    return execute


def assert_record(record, df, rows, count, command):
    assert type(record).__name__ == "DW_Rset"
    assert record.rset_df is df
    assert list(record.rset) == list(rows)
    assert record.rowcount == count
    assert record.query_command == command


# -- backends -------------------------------------------------------------------------------------

# (table, name column, id column, placeholder style) of the Genre table per backend.
CHINOOK_SQL = {
    "sqlite": "SELECT GenreId, Name FROM Genre WHERE Name = :name OR GenreId < :below ORDER BY GenreId",
    "postgres": "SELECT genre_id, name FROM genre WHERE name = %(name)s OR genre_id < %(below)s ORDER BY genre_id",
    "mariadb": "SELECT GenreId, Name FROM Genre WHERE Name = %(name)s OR GenreId < %(below)s ORDER BY GenreId",
}


@pytest.fixture
def host_items(host_engine):
    with host_engine.begin() as conn:
        conn.execute(text("CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT, price REAL)"))
        conn.execute(text("INSERT INTO items (id, name, price) VALUES (:i, :n, :p)"),
                     [{"i": i, "n": f"item {i}", "p": float(i)} for i in range(1, 101)])
    return host_engine


@pytest.fixture
def stored_connector(tamberl, add_connectors):
    """Registers a connector in the host database and resolves it by its alias, as callers do."""

    def register(alias, **fields):
        add_connectors(dict(database_alias=alias, **fields))
        connector, _ = tamberl.dw_obtain_db_connector(None, alias)
        assert connector.database_alias == alias
        return connector

    return register


@pytest.fixture
def chinook_lite(stored_connector, chinook_sqlite_file):
    return stored_connector("chinook_lite", database_server_type="Sqlite", database_name=str(chinook_sqlite_file))


@pytest.fixture
def chinook_pg(stored_connector, postgres_server):
    return stored_connector("chinook_pg", **postgres_server.connector_fields())


@pytest.fixture
def chinook_maria(stored_connector, mariadb_server):
    return stored_connector("chinook_maria", **mariadb_server.connector_fields())


def test_select_with_bound_parameters_on_the_host_database(run, host_items, dw_log):
    command = "SELECT id, name FROM items WHERE price > :low AND name <> :odd ORDER BY id"
    record, df, cursor, connection, ok = run(command, {"low": 97, "odd": "x'; DROP TABLE items; --"})
    assert ok is True and cursor is not None and connection is not None
    assert list(df.columns) == ["id", "name"]
    assert df.values.tolist() == [[98, "item 98"], [99, "item 99"], [100, "item 100"]]
    assert_record(record, df, [(98, "item 98"), (99, "item 99"), (100, "item 100")], 3, command)
    assert dw_log.calls == []


@pytest.mark.parametrize("backend", ["sqlite", "postgres", "mariadb"])
def test_select_with_bound_parameters_on_chinook_connectors(request, run, backend, dw_log):
    connector = request.getfixturevalue({"sqlite": "chinook_lite", "postgres": "chinook_pg",
                                         "mariadb": "chinook_maria"}[backend])
    command = CHINOOK_SQL[backend]
    record, df, cursor, connection, ok = run(command, {"name": "Jazz", "below": 3}, DbConnector_entity=connector)
    assert ok is True, dw_log.texts()
    assert [c.lower() for c in df.columns] in (["genreid", "name"], ["genre_id", "name"])
    assert df.values.tolist() == [[1, "Rock"], [2, "Jazz"]]
    assert_record(record, df, [(1, "Rock"), (2, "Jazz")], 2, command)
    # Outside text is only ever a bound value.
    record, df, *_, ok = run(command, {"name": "Rock' OR '1'='1", "below": 0}, DbConnector_entity=connector)
    assert ok is True and record.rowcount == 0 and df.empty


@pytest.mark.parametrize("backend, expected_count", [("sqlite", 5), ("postgres", 3503), ("mariadb", 3503)])
def test_row_limit_fetches_a_slice_and_keeps_a_reported_count(request, run, backend, expected_count):
    connector = request.getfixturevalue({"sqlite": "chinook_lite", "postgres": "chinook_pg",
                                         "mariadb": "chinook_maria"}[backend])
    table = "track" if backend == "postgres" else "Track"
    record, df, *_, ok = run(f"SELECT * FROM {table}", results_row_limit=5, DbConnector_entity=connector)
    assert ok is True
    assert len(df) == 5 and len(list(record.rset)) == 5
    assert record.rowcount == expected_count  # SQLite reports no count: the fetched rows are counted


@pytest.mark.parametrize("entity", [None, "", 0, "host"])
def test_frames_of_the_host_database_are_marked(tamberl, run, host_items, entity):
    if entity == "host":
        entity = tamberl._app_db_connector()
    record, df, *_, ok = run("SELECT id FROM items WHERE id = 1", DbConnector_entity=entity)
    assert ok is True and df.values.tolist() == [[1]]
    assert df.attrs["dw_host_database"] is True


def test_frames_of_an_external_connector_are_not_marked(run, chinook_lite):
    record, df, *_, ok = run("SELECT GenreId FROM Genre WHERE GenreId = 1", DbConnector_entity=chinook_lite)
    assert ok is True and df.attrs["dw_host_database"] is False


# -- mutating commands ----------------------------------------------------------------------------


def close_all(connections):
    while connections:
        try:
            connections.pop().close()
        except Exception:
            pass


@pytest.fixture(params=["sqlite", "postgres"])
def scratch(request, tamberl, host_engine, returned):
    """A table to write to, with a connector (None: the host database) and a way to count rows from
    a separate connection. The connections handed back are closed before the table is dropped."""
    name = f"scratch_{uuid.uuid4().hex[:8]}"
    if request.param == "sqlite":
        with host_engine.begin() as conn:
            conn.execute(text(f"CREATE TABLE {name} (id INTEGER PRIMARY KEY, label TEXT)"))

        def count():
            with host_engine.connect() as conn:
                return conn.execute(text(f"SELECT count(*) FROM {name}")).scalar()

        yield types.SimpleNamespace(kind="sqlite", table=name, connector=None, count=count, style=":label")
        close_all(returned)
        return
    server = request.getfixturevalue("postgres_server")
    from kestrum.modules.nlp.models import DbConnector

    connector = DbConnector(database_alias="pg_scratch", **server.connector_fields())
    import psycopg2

    def connect():
        return psycopg2.connect(host=server.host, port=server.port, user=server.user,
                                password=server.password, dbname=server.database)

    with connect() as conn, conn.cursor() as cur:
        cur.execute(f"CREATE TABLE {name} (id SERIAL PRIMARY KEY, label TEXT)")

    def count():
        conn = connect()
        try:
            with conn.cursor() as cur:
                cur.execute(f"SELECT count(*) FROM {name}")
                return cur.fetchone()[0]
        finally:
            conn.close()

    yield types.SimpleNamespace(kind="postgres", table=name, connector=connector, count=count,
                                style="%(label)s", connect=connect)
    close_all(returned)
    conn = connect()
    with conn, conn.cursor() as cur:
        cur.execute(f"DROP TABLE {name}")
    conn.close()


def test_insert_runs_and_is_committed(run, scratch, dw_log):
    command = f"INSERT INTO {scratch.table} (label) VALUES ({scratch.style})"
    record, df, cursor, connection, ok = run(command, {"label": "a"}, DbConnector_entity=scratch.connector)
    assert ok is True, dw_log.texts()
    # psycopg2 refuses to fetch after an insert: no rows, not a failure.
    assert record.rowcount == 1 and list(record.rset) == [] and df.empty
    assert scratch.count() == 1


@pytest.mark.parametrize("withhold", [{"execute_mutable_command": False}, {"execute_command": False},
                                      {"execute_command": 0, "execute_mutable_command": None}])
def test_withheld_mutating_command_is_not_executed(run, scratch, dw_log, withhold):
    command = f"INSERT INTO {scratch.table} (label) VALUES ({scratch.style})"
    record, df, cursor, connection, ok = run(command, {"label": "a"}, DbConnector_entity=scratch.connector,
                                             **withhold)
    assert ok is False and cursor is not None and connection is not None
    assert df.empty and list(df.columns) == []
    assert_record(record, df, [], 0, command)
    # Not even pending on the returned connection.
    check = connection.cursor()
    check.execute(f"SELECT count(*) FROM {scratch.table}")
    assert check.fetchall() == [(0,)]
    assert scratch.count() == 0
    assert dw_log.calls == []


def test_select_with_execute_command_false_runs_without_fetching(run, scratch):
    run(f"INSERT INTO {scratch.table} (label) VALUES ({scratch.style})", {"label": "a"},
        DbConnector_entity=scratch.connector)
    command = f"SELECT label FROM {scratch.table}"
    record, df, cursor, connection, ok = run(command, execute_command=False, DbConnector_entity=scratch.connector)
    assert ok is False and df.empty and list(record.rset) == []
    # The count the cursor reported: psycopg2 knows it, sqlite3 reports -1 (kept as 0).
    assert record.rowcount == (1 if scratch.kind == "postgres" else 0)
    assert cursor.fetchall() == [("a",)]  # the command did run


def test_commands_without_a_description_take_column_names_from_the_text(run, scratch):
    run(f"INSERT INTO {scratch.table} (label) VALUES ({scratch.style})", {"label": "a"},
        DbConnector_entity=scratch.connector)
    record, df, *_, ok = run(f"UPDATE {scratch.table} SET label = 'b'", DbConnector_entity=scratch.connector)
    assert ok is True and record.rowcount == 1 and df.empty and list(df.columns) == []
    record, df, *_, ok = run(f"INSERT INTO {scratch.table} (label) SELECT label AS copied FROM {scratch.table}",
                             DbConnector_entity=scratch.connector)
    assert ok is True and record.rowcount == 1 and scratch.count() == 2
    assert list(df.columns) == ["copied"] and df.empty


# -- failures -------------------------------------------------------------------------------------


def assert_failure(result, dw_log, *, rows, frame_empty, cursor, connection, count):
    record, df, cur, conn, ok = result
    assert ok is False
    if rows is not None:
        assert list(record.rset) == list(rows)
    assert record.rset_df is df and df.empty is frame_empty
    assert (cur is not None, conn is not None) == (cursor, connection)
    assert record.rowcount == count
    relevance, message, error = dw_log.calls[-1]
    assert (relevance, message) == (1, "dw_execute_sql error:") and isinstance(error, Exception)


def unreachable(kind, tmp_path):
    from kestrum.modules.nlp.models import DbConnector

    if kind == "sqlite":
        return DbConnector(database_alias="gone", database_server_type="Sqlite",
                           database_name=str(tmp_path / "no" / "such" / "dir.db"))
    return DbConnector(database_alias="gone", database_server_type="Postgres", host_name="127.0.0.1",
                       database_host_port=1, database_user_name="u", database_password="secret-pw",
                       database_name="d")


def test_failure_connecting(run, scratch, dw_log, tmp_path):
    result = run("SELECT 1", DbConnector_entity=unreachable(scratch.kind, tmp_path), log_level=3)
    assert_failure(result, dw_log, rows=[], frame_empty=True, cursor=False, connection=False, count=0)
    assert [c[:2] for c in dw_log.calls] == [(3, "dw_connect_to_db: failed to connect to external DB 'gone':"),
                                             (1, "dw_execute_sql error:")]
    assert "secret-pw" not in " ".join(dw_log.texts())


def real_connection(tamberl, scratch):
    return tamberl.dw_connect_to_db(scratch.connector)


def test_failure_opening_the_cursor(run, tamberl, scratch, dw_log, monkeypatch):
    closed = real_connection(tamberl, scratch)
    closed.close()
    monkeypatch.setattr(tamberl, "dw_connect_to_db", lambda connector, log_level=2: closed)
    result = run("SELECT 1", DbConnector_entity=scratch.connector)
    assert_failure(result, dw_log, rows=[], frame_empty=True, cursor=False, connection=True, count=0)
    assert result[3] is closed


def test_failure_executing_rolls_back(run, scratch, dw_log):
    result = run(f"SELEC label FROM {scratch.table}", DbConnector_entity=scratch.connector)
    assert_failure(result, dw_log, rows=[], frame_empty=True, cursor=True, connection=True, count=0)
    assert len(dw_log.calls) == 1
    connection = result[3]
    if scratch.kind == "postgres":
        import psycopg2.extensions as ext

        assert connection.get_transaction_status() == ext.TRANSACTION_STATUS_IDLE
    cur = connection.cursor()  # the connection is usable again
    cur.execute("SELECT 1")
    assert cur.fetchall() == [(1,)]


def test_failure_in_the_mutability_check_runs_nothing(run, tamberl, scratch, dw_log, monkeypatch):
    def broken(command):
        raise ValueError("cannot parse")

    monkeypatch.setattr(tamberl, "executable_command_is_mutable", broken)
    command = f"INSERT INTO {scratch.table} (label) VALUES ('a')"
    result = run(command, DbConnector_entity=scratch.connector)
    assert_failure(result, dw_log, rows=[], frame_empty=True, cursor=True, connection=True, count=0)
    assert str(dw_log.calls[-1][2]) == "cannot parse"
    assert scratch.count() == 0


class RowsAsScalar:
    """A cursor whose rows come back as a bare number (here: the number of rows), which no
    DataFrame can be built from."""

    def __init__(self, cursor):
        self._cursor = cursor

    def fetchall(self):
        return len(self._cursor.fetchall())

    def __getattr__(self, name):
        return getattr(self._cursor, name)


class CursorsAsScalars:
    def __init__(self, connection):
        self._connection = connection

    def cursor(self):
        return RowsAsScalar(self._connection.cursor())

    def __getattr__(self, name):
        return getattr(self._connection, name)


def test_failure_building_the_fallback_frame(run, tamberl, scratch, dw_log, monkeypatch):
    run(f"INSERT INTO {scratch.table} (label) VALUES ('a')", DbConnector_entity=scratch.connector)
    wrapped = CursorsAsScalars(real_connection(tamberl, scratch))
    monkeypatch.setattr(tamberl, "dw_connect_to_db", lambda connector, log_level=2: wrapped)
    result = run(f"SELECT label FROM {scratch.table}", DbConnector_entity=scratch.connector)
    expected_count = 1 if scratch.kind == "postgres" else 0  # sqlite3 reports -1 before counting
    assert_failure(result, dw_log, rows=None, frame_empty=True, cursor=True, connection=True,
                   count=expected_count)
    assert result[0].rset == 1  # the fetched rows are kept
    wrapped._connection.close()


def deferred_fk_connection(tamberl, scratch, tmp_path):
    """A real connection on which committing an insert fails (a deferred foreign key)."""
    table = f"{scratch.table}_fk"
    ddl = (f"CREATE TABLE {table} (id INTEGER PRIMARY KEY, parent INTEGER "
           f"REFERENCES {table}(id) DEFERRABLE INITIALLY DEFERRED)")
    if scratch.kind == "sqlite":
        conn = sqlite3.connect(tmp_path / "fk.db")
        conn.execute("PRAGMA foreign_keys = ON")
        conn.execute(ddl)
        conn.commit()
        return conn, table, lambda: conn.execute(f"SELECT count(*) FROM {table}").fetchone()[0]
    conn = scratch.connect()
    with conn.cursor() as cur:
        cur.execute(ddl)
    conn.commit()

    def count():
        with conn.cursor() as cur:
            cur.execute(f"SELECT count(*) FROM {table}")
            return cur.fetchone()[0]

    return conn, table, count


def test_failure_committing_rolls_back(run, tamberl, scratch, dw_log, monkeypatch, tmp_path):
    conn, table, count = deferred_fk_connection(tamberl, scratch, tmp_path)
    monkeypatch.setattr(tamberl, "dw_connect_to_db", lambda connector, log_level=2: conn)
    result = run(f"INSERT INTO {table} (id, parent) VALUES (1, 999)", DbConnector_entity=scratch.connector)
    assert_failure(result, dw_log, rows=[], frame_empty=True, cursor=True, connection=True, count=1)
    assert count() == 0
    if scratch.kind == "postgres":
        with conn.cursor() as cur:
            cur.execute(f"DROP TABLE {table}")
        conn.commit()


def test_failing_fetch_of_a_result_is_a_failure(run, host_engine, dw_log):
    # The second row overflows while it is fetched; the first came back with the execute.
    command = "SELECT abs(x) AS v FROM (SELECT 1 AS x UNION ALL SELECT -9223372036854775808)"
    result = run(command)
    assert_failure(result, dw_log, rows=[], frame_empty=True, cursor=True, connection=True, count=0)
    assert "overflow" in str(dw_log.calls[-1][2])


# -- interface ------------------------------------------------------------------------------------


def test_signature_keeps_every_parameter_in_order(tamberl):
    first_line = tamberl.dw_execute_sql.__doc__.splitlines()[0]
    assert re.findall(r"(\w+): ", first_line) == PARAMETERS
    defaults = dict(re.findall(r"(\w+): \w+ = ([^,)]+)", first_line))
    assert defaults == {
        "sql_command_parameters": "None", "dw_action": "''", "dw_log_message": "''", "sql_column_names": "None",
        "pretty_df_column_names": "False", "get_sql_column_names_from_rset": "True", "max_retries": "None",
        "retries_sleep_seconds": "None", "log_level": "2", "log_sql_command": "False", "log_rset": "False",
        "log_rset_df": "False", "log_column_separator": "'|'", "use_db_query_if_available": "True",
        "results_row_limit": "None", "readable_df_values_with_entity_names": "True", "execute_command": "True",
        "execute_mutable_command": "True", "DbConnector_entity": "None", "timeout_ms": "None",
    }


def test_unconsulted_parameters_change_nothing(tamberl, run, host_items, returned):
    command = "SELECT id, name FROM items WHERE id <= 2"
    plain = run(command)
    positional = tamberl.dw_execute_sql(
        object(), object(), command, None, "action", "message", ["x", "y"], True, False, 9, 9, 2, True, True, True,
        ";", False, None, False, True, True, None, 10)
    returned.append(positional[3])
    assert positional[4] is plain[4] is True
    pd.testing.assert_frame_equal(positional[1], plain[1])
    assert list(positional[0].rset) == list(plain[0].rset)


def test_other_entry_points(tamberl):
    rows, df, found = tamberl.dw_execute_query_from_db_query(None, None, "answer", ["a"])
    assert rows is None and found is False and isinstance(df, pd.DataFrame) and df.empty
    for args, kwargs in [((), {}), ((1, "x"), {"a": 2})]:
        with pytest.raises(NotImplementedError, match=r"^RQL execution is disabled in the Corvane NLP port "
                                                      r"\(SQL-only branch\)\.$"):
            tamberl.dw_execute_rql(*args, **kwargs)
    assert tamberl.orm_execution_supported() is True


@pytest.fixture
def fake_langchain(monkeypatch):
    """Minimal stand-ins for the LangChain modules (never installed here)."""
    made = {}

    class SQLDatabase:
        def __init__(self, engine):
            self.engine = engine

    class OpenAI:
        def __init__(self, **kwargs):
            self.kwargs = kwargs

    class SQLDatabaseChain:
        @classmethod
        def from_llm(cls, llm, db, verbose=True):
            made.update(llm=llm, db=db, verbose=verbose)
            return "chain"

    def install(with_chain: bool):
        for name, attrs in [("langchain_community", {}), ("langchain_community.utilities", {"SQLDatabase": SQLDatabase}),
                            ("langchain_openai", {"OpenAI": OpenAI})]:
            module = types.ModuleType(name)
            module.__dict__.update(attrs)
            monkeypatch.setitem(sys.modules, name, module)
        if with_chain:
            for name, attrs in [("langchain_experimental", {}), ("langchain_experimental.sql",
                                                                 {"SQLDatabaseChain": SQLDatabaseChain})]:
                module = types.ModuleType(name)
                module.__dict__.update(attrs)
                monkeypatch.setitem(sys.modules, name, module)
        else:
            monkeypatch.setitem(sys.modules, "langchain_experimental", None)
        return made

    return install


def test_llm_chain_over_the_host_database(tamberl, host_engine, fake_langchain):
    made = fake_langchain(True)
    assert tamberl.dw_connect_llm_to_db(object(), log_level=5) == ("chain", "")
    assert made["db"].engine is host_engine and made["llm"].kwargs == {"temperature": 0}
    assert made["verbose"] is False


def test_llm_chain_without_the_experimental_package(tamberl, host_engine, fake_langchain):
    fake_langchain(False)
    assert tamberl.dw_connect_llm_to_db(None) == (None, "")


def test_llm_chain_without_langchain_raises(tamberl, monkeypatch):
    monkeypatch.setitem(sys.modules, "langchain_community", None)
    with pytest.raises(ImportError):
        tamberl.dw_connect_llm_to_db(None)


@pytest.mark.parametrize("given, reads", [({}, 2), ({"max_retries": 3}, 1), ({"retries_sleep_seconds": 0}, 1),
                                          ({"max_retries": 3, "retries_sleep_seconds": 0}, 0)])
def test_a_replaced_settings_reader_is_asked_for_the_retry_settings_not_given(tamberl, run, host_items,
                                                                             monkeypatch, given, reads):
    """tamberl's own settings reader has no effect of its own, so the retry settings (which the single
    attempt does not use) are not read through it; a reader put in its place is still asked for each
    setting the caller leaves out, and the result is the same either way."""
    import configparser

    command = "SELECT id, name FROM items WHERE id <= 2"
    own = run(command, **given)
    asked = []
    config = configparser.ConfigParser()

    def reader():
        asked.append(1)
        return config

    monkeypatch.setattr(tamberl, "dw_obtain_config", reader)
    replaced = run(command, **given)
    assert len(asked) == reads
    assert own[4] is replaced[4] is True and list(own[0].rset) == list(replaced[0].rset)
    pd.testing.assert_frame_equal(own[1], replaced[1])
