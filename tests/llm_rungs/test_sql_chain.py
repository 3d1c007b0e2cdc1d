"""The SQL-chain query: the model's SQL trimmed to one statement, checked to be one read-only query over
the answering schema, run read-only and rolled back, regenerated after empty or failing results."""
from __future__ import annotations

import sqlite3
import types

import pandas as pd
import pytest
import sqlalchemy

from fake_llm import Reply, chat_completion
from rungs_support import aim_llm, quavel, write_settings


@pytest.mark.parametrize("text, first", [
    ("```SQL\nSELECT a FROM t;\n```\nThis query lists a.", "SELECT a FROM t;"),
    ("Here is the query:\nSELECT a FROM t; SELECT b FROM u;", "SELECT a FROM t;"),
    ("SELECT 1; SELECT 2;", "SELECT 1;"),
    ("To answer we select rows: select x from y", "select rows: select x from y;"),
    ("just words", "just words;"),
    ("", ""),
    (";", ";"),
    ("SELECT 'a;b' FROM t", "SELECT 'a;"),
    ("  with q as (select 1) select * from q  ", "with q as (select 1) select * from q;"),
])
def test_first_sql_statement(text, first):
    assert quavel()._first_sql_statement(text) == first


@pytest.mark.parametrize("sql, refused", [
    ("SELECT name FROM items;", ""),
    ("select i.name from items i join orders o on o.item_id = i.id", ""),
    ("WITH q AS (SELECT * FROM items) SELECT * FROM q", ""),
    ('SELECT * FROM "items", orders AS o', ""),
    ("SELECT * FROM main.items", ""),
    ("SELECT (SELECT count(*) FROM orders) FROM items", ""),
    ("SELECT 'from secrets' FROM items", ""),
    ("SELECT * FROM secrets", "the table secrets is not in the answering schema"),
    ("SELECT * FROM items, secrets s", "the table secrets is not in the answering schema"),
    ("SELECT * FROM items i JOIN secrets ON 1=1", "the table secrets is not in the answering schema"),
    ("UPDATE items SET price = 0", "only a SELECT or WITH query may be run"),
    ("SELECT 1; DELETE FROM items", "only one statement may be run"),
    ("WITH x AS (DELETE FROM items RETURNING *) SELECT * FROM x", "the query would change data"),
    ("", "the query is empty"),
])
def test_read_only_check(sql, refused):
    assert quavel()._sql_refusal(sql, ["items", "orders"]) == refused


def _make_shop(path):
    con = sqlite3.connect(path)
    con.executescript("""
        CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT, price REAL);
        CREATE TABLE secrets (id INTEGER PRIMARY KEY, token TEXT);
        INSERT INTO items VALUES (1, 'bolt', 1234.5), (2, 'nut', 0.25);
        INSERT INTO secrets VALUES (1, 'hidden');
    """)
    con.commit()
    con.close()


@pytest.fixture
def chain(tmp_path, workdir, dw_log, llm_hosts, monkeypatch):
    """The SQL chain over an SQLite shop whose answering schema is the items table."""
    q = quavel()
    path = tmp_path / "shop.db"
    _make_shop(path)
    engine = sqlalchemy.create_engine(f"sqlite:///{path}")
    state = types.SimpleNamespace(q=q, log=dw_log, engine=engine, server=llm_hosts, path=path)

    def setup(*sql_replies, retries=1, tables=("items",), the_engine=None):
        write_settings(workdir, nlp={"too_low_answering_confidence_retries": retries})
        aim_llm(monkeypatch, llm_hosts)
        connector = types.SimpleNamespace(eid=5, database_name="shop", database_alias="shop")
        monkeypatch.setattr(q, "dw_obtain_db_connector", lambda s, database_name: (connector, None), raising=False)
        monkeypatch.setattr(q, "dw_obtain_db", lambda c: the_engine or engine, raising=False)
        types_df = pd.DataFrame({"ENTITY_TYPE_NAME": list(tables)})
        monkeypatch.setattr(q, "grellin_data_model_for_answering", lambda c, locale=None: (types_df, None, None),
                            raising=False)
        monkeypatch.setattr(q, "dw_log", dw_log)
        llm_hosts.route("POST", "/v1/chat/completions", *[Reply(json=chat_completion(s)) for s in sql_replies])
        return state
    return setup


def ask(state, text="price of items"):
    return state.q.ask_to_answer_query_requests_via_llm_via_QuerySQLDataBaseTool(object(), text, "shop")


def questions(state):
    return [r.json["messages"][-1]["content"] for r in state.server.requests if r.path.endswith("/chat/completions")]


def test_no_rows_then_rows(chain):
    s = chain("SELECT name FROM items WHERE price > 5000;", "SELECT name, price FROM items WHERE price > 1000;")
    query, answer, retries = ask(s)
    assert retries == 1 and query == "SELECT name, price FROM items WHERE price > 1000;"
    assert "| Name   | Price    |" in answer and "1,234.50" in answer
    second = questions(s)[1]
    assert "SELECT name FROM items WHERE price > 5000;\nThis query executed successfully but returned 0 rows." in second
    assert s.log.contains("🔁 Query returned 0 rows (attempt 1/1)")


def test_no_rows_twice(chain):
    s = chain("SELECT name FROM items WHERE price > 5000;")
    assert ask(s) == ("SELECT name FROM items WHERE price > 5000;", "No results were found.", 1)


def test_errors_go_to_the_fallback(chain):
    s = chain("SELECT nope FROM items;")
    query, answer, retries = ask(s)
    assert retries == 1 and answer.startswith("Error: ") and "nope" in answer
    assert s.log.contains("Direct pandas execution failed after 1 retries, falling back to QuerySQLDataBaseTool:")
    third = chain("SELECT a1 FROM items;", "SELECT a2 FROM items;", "SELECT a3 FROM items;", retries=2)
    ask(third)
    last = questions(third)[-1]
    assert "SELECT a2 FROM items;" in last and "SELECT a1 FROM items;" not in last


def test_bound_zero_is_one_attempt(chain):
    s = chain("SELECT name FROM items WHERE price > 5000;", retries=0)
    assert ask(s) == ("SELECT name FROM items WHERE price > 5000;", "No results were found.", 0)
    s = chain("SELECT nope FROM items;", retries=0)
    assert ask(s)[2] == 0 and s.log.contains("failed after 0 retries")


@pytest.mark.parametrize("sql", ["UPDATE items SET price = 0;", "DELETE FROM items;", "SELECT token FROM secrets;",
                                 "WITH t AS (SELECT 1) UPDATE items SET price = 0"])
def test_writes_and_other_tables_never_run(chain, sql):
    s = chain(sql)
    query, answer, retries = ask(s)
    assert answer.startswith("Error: Refused: ") and "hidden" not in answer
    con = sqlite3.connect(s.path)
    assert con.execute("SELECT price FROM items ORDER BY id").fetchall() == [(1234.5,), (0.25,)]
    con.close()
    prompt = questions(s)[0]
    assert "secrets" not in prompt and "CREATE TABLE items" in prompt


def test_literal_semicolon_cuts_the_statement(chain):
    s = chain("SELECT 'a;b' FROM items")
    query, answer, _ = ask(s)
    assert query == "SELECT 'a;" and answer.startswith("Error:")


def test_the_connection_stays_writable_after(chain):
    s = chain("SELECT name FROM items;")
    ask(s)
    with s.engine.connect() as conn:
        conn.exec_driver_sql("INSERT INTO items VALUES (3, 'washer', 1.0)")
        conn.commit()


class _RecordingConnection(sqlite3.Connection):
    """Records the progress handlers set on it (None clears the one before)."""

    def set_progress_handler(self, handler, n):
        self.handlers.append(handler)
        super().set_progress_handler(handler, n)


@pytest.mark.parametrize("reply", ["SELECT name FROM items;", "SELECT nope FROM items;"])
def test_the_query_time_limit_leaves_the_pooled_connection(chain, reply):
    # A limit left on a pooled connection would interrupt a later, longer query once its deadline passed.
    s = chain(reply, retries=0)
    raw = []

    def connect():
        conn = sqlite3.connect(s.path, factory=_RecordingConnection, check_same_thread=False)
        conn.handlers = []
        raw.append(conn)
        return conn

    engine = sqlalchemy.create_engine("sqlite://", creator=connect, poolclass=sqlalchemy.pool.StaticPool)
    s = chain(reply, retries=0, the_engine=engine)
    ask(s)
    (conn,) = raw
    assert len(conn.handlers) == 2 and conn.handlers[0] is not None and conn.handlers[-1] is None
    with engine.connect() as c:
        c.exec_driver_sql("INSERT INTO items VALUES (4, 'dryer', 2.0)")
        c.commit()
    engine.dispose()


def test_long_answers_become_the_query(chain, monkeypatch):
    s = chain("SELECT name FROM items;")
    monkeypatch.setattr(s.q, "_humanize_dataframe_for_display",
                        lambda df: types.SimpleNamespace(to_markdown=lambda **k: "x" * 10001))
    assert ask(s)[1] == "SELECT name FROM items;"


def _chinook_counts(engine):
    names = {n.lower(): n for n in sqlalchemy.inspect(engine).get_table_names()}
    artist = engine.dialect.identifier_preparer.quote(names["artist"])
    return artist, names["artist"]


@pytest.mark.parametrize("server", ["sqlite", "postgres", "mariadb"])
def test_chinook_on_each_dialect(chain, request, server):
    if server == "sqlite":
        engine = sqlalchemy.create_engine(f"sqlite:///{request.getfixturevalue('chinook_sqlite_file')}")
    else:
        db = request.getfixturevalue(f"{server}_server")
        engine = sqlalchemy.create_engine(db.sqlalchemy_url("chinook"))
    artist, table = _chinook_counts(engine)
    s = chain(f"SELECT COUNT(*) AS artists FROM {artist};", f"DELETE FROM {artist};", tables=(table,), the_engine=engine)
    query, answer, retries = ask(s)
    assert "275" in answer and retries == 0
    s2 = chain(f"DELETE FROM {artist};", tables=(table,), the_engine=engine)
    assert ask(s2)[1].startswith("Error: Refused")
    with engine.connect() as conn:
        assert conn.exec_driver_sql(f"SELECT COUNT(*) FROM {artist}").scalar() == 275
    engine.dispose()


def test_a_scoped_chat_never_reaches_another_connector(workdir, dw_log, monkeypatch):
    q = quavel()
    write_settings(workdir)
    items = [types.SimpleNamespace(eid=1, database_name="a_db", database_alias="a"),
             types.SimpleNamespace(eid=2, database_name="b_db", database_alias="b"),
             types.SimpleNamespace(eid=None, database_name="host", database_alias="local_app_db")]
    monkeypatch.setattr(q, "dw_get_db_connectors_plus_app_own_db", lambda e, D=None: list(items), raising=False)
    monkeypatch.setattr(q, "obtain_chat_llm", lambda: (None, False, "openai"), raising=False)
    reached = []
    monkeypatch.setattr(q, "dw_obtain_db", lambda c: reached.append(c.database_name), raising=False)
    for name in ("b_db", "b", "B_DB", ""):
        q.ask_to_answer_query_requests_via_llm_via_QuerySQLDataBaseTool(object(), "x", name, db_connector_eids={1})
    q.ask_to_answer_query_requests_via_llm_via_QuerySQLDataBaseTool(object(), "x", "a_db", db_connector_eids={1})
    assert reached == ["host", "host", "host", "host", "a_db"]
