"""Connection URLs, engines and connections, against the session's real database servers."""
from __future__ import annotations

import pytest
from sqlalchemy import inspect, text
from sqlalchemy.engine import make_url

PASSWORD = "p@ss:w/rd%é"


def connector(**fields):
    from kestrum.modules.nlp.models import DbConnector

    return DbConnector(**fields)


def test_default_ports_table(tamberl):
    assert list(tamberl._DEFAULT_PORTS.items()) == [
        ("postgresql", 5432), ("postgres", 5432), ("mysql", 3306), ("mariadb", 3306), ("mssql", 1433),
        ("oracle", 1521), ("snowflake", 443), ("clickhouse", 8123), ("db2", 50000), ("informix", 9088),
    ]


@pytest.mark.parametrize(
    "stype, dialect",
    [(" Postgres ", "postgresql"), ("POSTGRESQL", "postgresql"), ("MySQL", "mysql"), ("Mariadb", "mariadb"),
     ("Sqlite", "sqlite"), ("BigQuery", "bigquery"), ("postgresql+asyncpg", "postgresql+asyncpg"),
     ("Cockroachdb", "cockroachdb"), ("", "")],
)
def test_normalise_driver(tamberl, stype, dialect):
    assert tamberl._normalise_driver(stype) == dialect


# server type, host, port, user, password, database -> drivername, username, password, host, port, database
URL_CASES = [
    (("Postgres", "db.example", None, "ana", PASSWORD, "sales"),
     ("postgresql+psycopg2", "ana", PASSWORD, "db.example", 5432, "sales")),
    (("postgresql+asyncpg", "db.example", "6543", "ana", "pw", "sales"),
     ("postgresql+asyncpg", "ana", "pw", "db.example", 6543, "sales")),
    (("Mysql", "db.example", 0, "ana", "pw", "shop"),
     ("mysql+pymysql", "ana", "pw", "db.example", 3306, "shop")),
    (("MariaDB", None, 3307, "ana", "pw", "shop"),
     ("mariadb+pymysql", "ana", "pw", "localhost", 3307, "shop")),
    (("Mssql", "sql.example", None, "ana", None, "erp"),
     ("mssql", "ana", None, "sql.example", 1433, "erp")),
    (("Oracle", "ora", None, None, "ignored", "orcl"),
     ("oracle", None, None, "ora", 1521, "orcl")),
    (("Snowflake", "acct", None, "ana", "pw", "wh"),
     ("snowflake", "ana", "pw", "acct", 443, "wh")),
    (("clickhouse", "ch", None, "ana", "pw", "events"),
     ("clickhouse", "ana", "pw", "ch", 8123, "events")),
    (("Db2", "mainframe", None, "ana", "pw", "ledger"),
     ("db2", "ana", "pw", "mainframe", 50000, "ledger")),
    (("Informix", "ifx", None, "ana", "pw", "stores"),
     ("informix", "ana", "pw", "ifx", 9088, "stores")),
    (("Cockroachdb", "crdb", None, "ana", "pw", "bank"),
     ("cockroachdb", "ana", "pw", "crdb", None, "bank")),
    (("Sqlite", "ignored", 99, "ana", "pw", "/var/data/app.db"),
     ("sqlite", None, None, None, None, "/var/data/app.db")),
    (("Sqlite", None, None, None, None, None),
     ("sqlite", None, None, None, None, "")),
    (("Duckdb", None, None, None, None, "w.duckdb"),
     ("duckdb", None, None, None, None, "w.duckdb")),
    (("Bigquery", "my-project", 1, "ana", "pw", "dataset"),
     ("bigquery", None, None, "my-project", None, "dataset")),
    (("Bigquery", "localhost", None, None, None, "dataset"),
     ("bigquery", None, None, None, None, "dataset")),
]


@pytest.mark.parametrize("fields, parsed", URL_CASES)
def test_external_url_round_trips_through_sqlalchemy(tamberl, fields, parsed):
    stype, host, port, user, password, database = fields
    url_text = tamberl._external_sqlalchemy_url(connector(
        database_server_type=stype, host_name=host, database_host_port=port, database_user_name=user,
        database_password=password, database_name=database))
    url = make_url(url_text)
    assert (url.drivername, url.username, url.password, url.host, url.port, url.database) == parsed


def test_external_url_forms(tamberl):
    url = tamberl._external_sqlalchemy_url
    assert url(connector(database_server_type="Sqlite", database_name="/abs/x.db")) == "sqlite:////abs/x.db"
    assert url(connector(database_server_type="Sqlite")) == "sqlite:///"
    assert url(connector(database_server_type="Bigquery")) == "bigquery:///"
    assert url(connector(database_server_type="Postgres", database_password="pw", database_name="d")) == \
        "postgresql+psycopg2://localhost:5432/d"  # a password without a user gives no credentials
    assert url(connector(database_server_type="Postgres", database_user_name="u", database_name="d")) == \
        "postgresql+psycopg2://u@localhost:5432/d"
    # The password is stored sealed and revealed only into the URL used to connect.
    sealed = connector(database_server_type="Postgres", database_user_name="u", database_password="a:b@c")
    assert sealed.database_password != "a:b@c"
    assert url(sealed) == "postgresql+psycopg2://u:a%3Ab%40c@localhost:5432/"


# -- connections ----------------------------------------------------------------------------------


def test_host_sentinels_use_the_host_engine(tamberl, host_engine):
    for sentinel in (None, tamberl._app_db_connector()):
        assert tamberl.dw_obtain_db(sentinel) is host_engine
        raw = tamberl.dw_connect_to_db(sentinel)
        try:
            assert raw.cursor().execute("SELECT count(*) FROM dw_dbconnector").fetchall() == [(0,)]
        finally:
            raw.close()
        with tamberl.dw_connect_to_db_via_sqlalchemy(sentinel) as conn:
            assert conn.engine is host_engine


def test_sqlite_connectors_open_their_file(tamberl, chinook_sqlite_file):
    conn = tamberl.dw_connect_to_db(connector(database_server_type="SQLite", database_name=str(chinook_sqlite_file)))
    try:
        assert conn.execute("SELECT count(*) FROM Genre").fetchone() == (25,)
    finally:
        conn.close()
    memory = tamberl.dw_connect_to_db(connector(database_server_type="sqlite"))
    assert memory.execute("PRAGMA database_list").fetchone()[2] == ""  # in-memory
    memory.close()
    engine = tamberl.dw_obtain_db(connector(database_server_type="Sqlite", database_name=str(chinook_sqlite_file)))
    assert "Track" in inspect(engine).get_table_names()
    engine.dispose()


@pytest.mark.parametrize("port_as_text", [False, True])
def test_postgres_connector_native_and_sqlalchemy_routes(tamberl, postgres_server, port_as_text):
    fields = postgres_server.connector_fields(database_alias="pg")
    if port_as_text:
        fields["database_host_port"] = str(fields["database_host_port"])
    conn = tamberl.dw_connect_to_db(connector(**fields))
    try:
        assert type(conn).__module__.startswith("psycopg2")
        cur = conn.cursor()
        cur.execute("SELECT count(*) FROM genre")
        assert cur.fetchone() == (25,)
    finally:
        conn.close()
    engine = tamberl.dw_obtain_db(connector(**fields))
    try:
        assert {"album", "artist", "track"} <= set(inspect(engine).get_table_names())
        with tamberl.dw_connect_to_db_via_sqlalchemy(connector(**fields)) as sa_conn:
            assert sa_conn.execute(text("SELECT current_user")).scalar() == postgres_server.user
    finally:
        engine.dispose()


@pytest.mark.parametrize("server_type", ["Mariadb", "MySQL"])
def test_mariadb_connector_native_and_reflection(tamberl, mariadb_server, server_type):
    fields = mariadb_server.connector_fields(database_server_type=server_type)
    conn = tamberl.dw_connect_to_db(connector(**fields))
    try:
        assert type(conn).__module__.startswith("pymysql")
        cur = conn.cursor()
        cur.execute("SELECT count(*) FROM Genre")
        assert cur.fetchone() == (25,)
    finally:
        conn.close()
    # The URL names PyMySQL, so reflecting the connector's tables works.
    engine = tamberl.dw_obtain_db(connector(**fields))
    try:
        assert {"Album", "Artist", "Track"} <= set(inspect(engine).get_table_names())
        assert [c["name"] for c in inspect(engine).get_columns("Genre")] == ["GenreId", "Name"]
    finally:
        engine.dispose()


@pytest.mark.parametrize(
    "fields, fragment",
    [
        (dict(database_server_type="Postgres", host_name="127.0.0.1"), "port 5432"),
        (dict(database_server_type="Postgres", database_host_port="not-a-port"), "not-a-port"),
        (dict(database_server_type="", database_name="x"), ""),
        (dict(database_server_type="nosuchdialect", database_name="x"), "nosuchdialect"),
        (dict(database_server_type="Mssql", database_host_port="x1", database_name="x"), ""),
    ],
)
def test_failed_external_connection_is_logged_and_raised(tamberl, dw_log, fields, fragment):
    secret = "Very$ecret-pw"
    bad = connector(database_alias="ext", database_user_name="bob", database_password=secret, **fields)
    with pytest.raises(Exception) as raised:
        tamberl.dw_connect_to_db(bad, log_level=3)
    assert fragment in str(raised.value)
    assert len(dw_log.calls) == 1
    relevance, message, error = dw_log.calls[0]
    assert (relevance, message) == (3, "dw_connect_to_db: failed to connect to external DB 'ext':")
    assert error is raised.value
    assert secret not in " ".join(dw_log.texts()) and secret not in repr(error)


def test_obtain_db_raises_without_logging(tamberl, dw_log):
    with pytest.raises(Exception):
        tamberl.dw_obtain_db(connector(database_server_type=""))
    assert dw_log.calls == []


def test_full_dialect_names_take_the_sqlalchemy_route(tamberl, postgres_server, dw_log):
    # A stored dialect+driver name is never handed to psycopg2 directly, even for PostgreSQL.
    fields = postgres_server.connector_fields(database_alias="pg_full", database_server_type="postgresql+psycopg2")
    conn = tamberl.dw_connect_to_db(connector(**fields))
    try:
        assert not type(conn).__module__.startswith("psycopg2")  # a connection of an SQLAlchemy pool
        cur = conn.cursor()
        cur.execute("SELECT count(*) FROM genre")
        assert cur.fetchone() == (25,)
    finally:
        conn.close()
    # postgresql+asyncpg: its driver is not installed, so only the SQLAlchemy route can fail here;
    # psycopg2 would have reached the same server.
    fields["database_server_type"] = "postgresql+asyncpg"
    with pytest.raises(Exception):
        tamberl.dw_connect_to_db(connector(**fields), log_level=4)
    assert [c[:2] for c in dw_log.calls] == [(4, "dw_connect_to_db: failed to connect to external DB 'pg_full':")]
