"""The SQL-chain query: the model's SQL trimmed to one statement, checked to be one read-only query over
the answering schema, run read-only and rolled back, regenerated after empty or failing results."""
from __future__ import annotations

import sqlite3
import types
import uuid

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


@pytest.mark.parametrize("sql, options, refused", [
    # MySQL/MariaDB compare table names as written unless lower_case_table_names is set
    ("SELECT * FROM Items", dict(dialect="mysql", case_sensitive_names=True), True),
    ("SELECT * FROM Items", dict(dialect="mysql", case_sensitive_names=False), False),
    # a database of another dialect: every reading must pass
    ("SELECT token FROM items #'\n, secrets -- '", dict(dialect="mssql"), True),
    ("SELECT 1 /* /* */ ' */, token FROM secrets -- '", dict(dialect="mssql"), True),
    ("SELECT name FROM items WHERE id = 1", dict(dialect="mssql", default_schema="dbo"), False),
])
def test_the_table_check_without_a_database(sql, options, refused):
    assert bool(quavel()._sql_refusal(sql, ["items"], **options)) is refused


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


# A shop on each database: items and orders form the answering schema; secrets sits beside them in the
# default schema, and another schema holds a table of the answering schema's name.
SECRET, ELSEWHERE = "hidden-token", "elsewhere"
SHOP_ROWS = [
    "INSERT INTO items VALUES (1, 'bolt'), (2, 'nut')",
    "INSERT INTO orders VALUES (1, 1, 5)",
    f"INSERT INTO secrets VALUES (1, '{SECRET}')",
]


def _shop_tables(conn, prefix=""):
    conn.exec_driver_sql(f"CREATE TABLE {prefix}items (id INTEGER PRIMARY KEY, name VARCHAR(40))")
    if prefix:
        conn.exec_driver_sql(f"INSERT INTO {prefix}items VALUES (1, '{ELSEWHERE}')")
        return
    conn.exec_driver_sql("CREATE TABLE orders (id INTEGER PRIMARY KEY, item_id INTEGER, qty INTEGER)")
    conn.exec_driver_sql("CREATE TABLE secrets (id INTEGER PRIMARY KEY, token VARCHAR(40))")
    for row in SHOP_ROWS:
        conn.exec_driver_sql(row)


def _sqlite_shop(folder):
    """An SQLite shop with a second database attached as other_schema on every connection."""
    main, other = folder / "shop.db", folder / "other.db"
    for path in (main, other):
        engine = sqlalchemy.create_engine(f"sqlite:///{path}")
        with engine.begin() as conn:
            _shop_tables(conn)
            if path == other:
                conn.exec_driver_sql(f"UPDATE items SET name = '{ELSEWHERE}'")
        engine.dispose()
    engine = sqlalchemy.create_engine(f"sqlite:///{main}")

    @sqlalchemy.event.listens_for(engine, "connect")
    def attach(dbapi_connection, _record):
        dbapi_connection.execute("ATTACH DATABASE ? AS other_schema", (str(other),))

    return engine, {"default": "main", "other": "other_schema"}


def _server_shop(kind, db):
    suffix = uuid.uuid4().hex[:10]
    engine = sqlalchemy.create_engine(db.create_database(f"test_sqlchain_{suffix}"))
    # A table whose name differs from an allowed one in case only: another table to both databases.
    upper = '"ITEMS"' if kind == "postgres" else "`ITEMS`"
    with engine.begin() as conn:
        _shop_tables(conn)
        conn.exec_driver_sql(f"CREATE TABLE {upper} (id INTEGER PRIMARY KEY, name VARCHAR(40))")
        conn.exec_driver_sql(f"INSERT INTO {upper} VALUES (1, '{SECRET}')")
        if kind == "postgres":
            conn.exec_driver_sql("CREATE SCHEMA other_schema")
            _shop_tables(conn, "other_schema.")
    if kind == "postgres":
        return engine, {"default": "public", "other": "other_schema", "upper": upper}
    other = sqlalchemy.create_engine(db.create_database(f"test_sqlchain_other_{suffix}"))
    with other.begin() as conn:
        _shop_tables(conn)
        conn.exec_driver_sql(f"UPDATE items SET name = '{ELSEWHERE}'")
    other.dispose()
    return engine, {"default": f"test_sqlchain_{suffix}", "other": f"test_sqlchain_other_{suffix}", "upper": upper}


@pytest.fixture(scope="module")
def shops(tmp_path_factory):
    made = {}

    def shop(kind, request):
        if kind not in made:
            if kind == "sqlite":
                made[kind] = _sqlite_shop(tmp_path_factory.mktemp("sqlite_shop"))
            else:
                made[kind] = _server_shop(kind, request.getfixturevalue(f"{kind}_server"))
        return made[kind]

    yield shop
    for engine, _ in made.values():
        engine.dispose()


ALL = ("sqlite", "postgres", "mariadb")
# (databases, SQL the model writes, a text of the answer or None when the statement must be refused).
# {default} and {other} stand for the default schema and the other one, {upper} for the quoted ITEMS.
TABLE_CHECK_CASES = [
    # qualified names: only the default schema's own tables, never a WITH name
    (ALL, "WITH secrets AS (SELECT 1 AS x) SELECT * FROM {default}.secrets", None),
    (ALL, "SELECT name FROM {other}.items", None),
    (ALL, "SELECT name FROM {default}.items ORDER BY id", "bolt"),
    # names compare as the database compares them
    (("postgres", "mariadb"), "SELECT name FROM {upper}", None),
    # a WITH name covers its own scope only: not its own query, not the levels outside it
    (ALL, "WITH secrets AS (SELECT * FROM secrets) SELECT * FROM secrets", None),
    (ALL, "SELECT token FROM secrets WHERE EXISTS (WITH secrets AS (SELECT 1 AS x) SELECT x FROM secrets)", None),
    (("postgres",), 'WITH "Secrets" AS (SELECT 1 AS x) SELECT * FROM secrets', None),
    (ALL, "WITH q AS (SELECT name FROM items) SELECT q.name FROM q ORDER BY 1", "bolt"),
    (ALL, "WITH RECURSIVE n(k) AS (SELECT 1 UNION ALL SELECT k + 1 FROM n WHERE k < 3) SELECT count(*) AS c FROM n",
     "3"),
    # the select list is no WITH clause (PostgreSQL reads a bare table name there as its whole row)
    (ALL, "SELECT 1 AS n, secrets AS s FROM secrets", None),
    # tables in brackets, after STRAIGHT_JOIN, in a TABLE query, after SQLite's IN, named by a string
    (ALL, "SELECT * FROM (secrets)", None),
    (("mariadb",), "SELECT token FROM items STRAIGHT_JOIN secrets", None),
    (("postgres",), "SELECT * FROM items UNION TABLE secrets", None),
    (("sqlite",), f"SELECT name FROM items WHERE (1, '{SECRET}') IN secrets", None),
    (("sqlite",), "SELECT * FROM 'secrets'", None),
    # functions that read a table by an SQL text, set-returning functions that read none
    (("postgres",), "SELECT query_to_xml('select * from secrets', true, true, '')", None),
    (("sqlite",), "SELECT value FROM json_each('[7, 8]') ORDER BY value DESC", "8"),
    # each dialect's lexical rules: comments, escapes and quotes that hide a table from another reading
    (("postgres",), "SELECT E'\\'', token FROM secrets -- '", None),
    (("postgres",), "SELECT 1 /* /* */ ' */, token FROM secrets -- '", None),
    (("postgres",), "SELECT $$'$$, token FROM secrets -- '", None),
    (("postgres",), "SELECT ARRAY[(SELECT token FROM secrets LIMIT 1)] AS t FROM items", None),
    (("postgres",), "WITH x AS (SELECT 1 /* /* */ ' */), y AS (DELETE FROM items RETURNING *) SELECT 1 -- ')", None),
    (("mariadb",), "SELECT '\\'', token FROM secrets -- '", None),
    (("mariadb",), 'SELECT "\\"", token FROM secrets -- "', None),
    (("mariadb",), "SELECT token FROM items #'\n, secrets -- '", None),
    (("mariadb",), "SELECT 1 --1 , token FROM secrets", None),
    (("mariadb",), "SELECT 1 /*!, token FROM secrets */", None),
    (("mariadb",), "SELECT 1 /*M!, token FROM secrets */", None),
    (("postgres",), "SELECT E'it\\'s' AS q, name FROM items ORDER BY id", "it's"),
    (("mariadb",), "SELECT 'it\\'s' AS q, name FROM items ORDER BY id # about secrets", "it's"),
    (("mariadb",), "SELECT 'ok-dual' AS v FROM DUAL", "ok-dual"),
    # plain selects, joins, aliases, sub-queries, literals and comments that name another table
    (ALL, "SELECT i.name, o.qty FROM items AS i JOIN orders o ON o.item_id = i.id", "bolt"),
    (ALL, "SELECT x.name FROM (SELECT name, id FROM items) x WHERE x.id IN (SELECT item_id FROM orders)", "bolt"),
    (ALL, "SELECT name, 'from secrets' AS note FROM items, orders WHERE items.id = orders.item_id -- join secrets",
     "bolt"),
    (("postgres", "mariadb"), "SELECT name, EXTRACT(YEAR FROM CURRENT_DATE) > 2000 AS recent FROM items ORDER BY id",
     "bolt"),
]


def _case_id(server, sql, expected):
    return f"{server}-{'refused' if expected is None else 'runs'}-{sql[:40]}"


@pytest.mark.parametrize("server, sql, expected", [
    pytest.param(server, sql, expected, id=_case_id(server, sql, expected))
    for servers, sql, expected in TABLE_CHECK_CASES for server in servers])
def test_the_table_check_on_each_database(chain, shops, request, server, sql, expected):
    engine, names = shops(server, request)
    s = chain(sql.format(**names), retries=0, tables=("items", "orders"), the_engine=engine)
    query, answer, retries = ask(s)
    assert SECRET not in answer and ELSEWHERE not in answer
    if expected is None:
        assert answer.startswith("Error: Refused: "), answer
        with engine.connect() as conn:
            assert conn.exec_driver_sql("SELECT count(*) FROM items").scalar() == 2
    else:
        assert not answer.startswith("Error"), answer
        assert expected in answer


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
