"""The DB connector registry: the host connector, lookups by name and eid, the candidate order."""
from __future__ import annotations

from types import SimpleNamespace

import pytest
from sqlalchemy import text
from sqlalchemy.engine import make_url

from host_backends import host_backend  # noqa: F401  (fixture)


def aliases(connectors):
    return [c.database_alias for c in connectors]


@pytest.fixture
def fake_host_url(monkeypatch):
    """Points the host at an engine-like object with a given URL (no database is opened)."""
    import corvane_framework.db as host_db

    def use(url):
        monkeypatch.setattr(host_db, "_engine", SimpleNamespace(url=url))

    return use


@pytest.mark.parametrize(
    "url, server_type, host, port, database",
    [
        ("postgresql+psycopg2://admin:hostpw@db.internal:6543/app", "Postgres", "db.internal", 6543, "app"),
        ("mysql+pymysql://admin:hostpw@db.internal/app", "Mysql", "db.internal", 0, "app"),
        ("mariadb+mariadbconnector://admin:hostpw@db.internal/app", "Mariadb", "db.internal", 0, "app"),
        ("sqlite:///./corvane.db", "Sqlite", "localhost", 0, "./corvane.db"),
        ("sqlite://", "Sqlite", "localhost", 0, ""),
        ("mssql+pyodbc://admin:hostpw@db.internal/app", "Mssql", "db.internal", 0, "app"),
        ("cockroachdb+psycopg2://admin:hostpw@db.internal:26257/app", "Cockroachdb", "db.internal", 26257, "app"),
        ("duckdb:///x.duck", "Duckdb", "localhost", 0, "x.duck"),
    ],
)
def test_host_connector_fields_from_engine_url(tamberl, fake_host_url, url, server_type, host, port, database):
    fake_host_url(make_url(url))
    connector = tamberl._app_db_connector()
    assert (connector.database_alias, connector.database_server_type, connector.host_name,
            connector.database_host_port, connector.database_name) == ("local_app_db", server_type, host, port, database)
    assert (connector.eid, connector.database_analytical_db_id) == (0, 0)
    # The host database is reached through the host's engine: its credentials stay there.
    assert connector.database_user_name == "" and not connector.database_password
    assert "hostpw" not in repr(vars(connector))


def test_host_connector_with_empty_driver_name_is_sqlite(tamberl, fake_host_url):
    fake_host_url(SimpleNamespace(drivername="", database=None, host=None, port=None, username=None, password=None))
    connector = tamberl._app_db_connector()
    assert connector.database_server_type == "Sqlite"
    assert (connector.database_name, connector.host_name, connector.database_host_port) == ("", "localhost", 0)
    assert tamberl._app_db_connector() is not connector  # built anew at each call


def test_host_connector_fields_follow_the_engine_url(tamberl, fake_host_url):
    """The fields made of the host engine's URL are made again for another URL, and a connector changed
    by its caller changes no later one."""
    fake_host_url(make_url("postgresql+psycopg2://admin:hostpw@db.internal:6543/app"))
    first = tamberl._app_db_connector()
    first.database_name, first.database_priority = "changed", 3.0
    again = tamberl._app_db_connector()
    assert (again.database_name, again.host_name, again.database_host_port) == ("app", "db.internal", 6543)
    fake_host_url(make_url("sqlite:///./other.db"))
    other = tamberl._app_db_connector()
    assert (other.database_server_type, other.database_name, other.host_name, other.database_host_port) == (
        "Sqlite", "./other.db", "localhost", 0)


def test_is_local_connector(tamberl, host_engine):
    from kestrum.modules.nlp.models import DbConnector

    assert tamberl._is_local_connector(None)
    assert tamberl._is_local_connector(tamberl._app_db_connector())
    assert not tamberl._is_local_connector(DbConnector(database_alias="LOCAL_APP_DB"))
    assert not tamberl._is_local_connector(DbConnector(database_alias="sales"))
    assert not tamberl._is_local_connector(object())


def test_registry_lists_stored_rows_by_priority_detached(tamberl, add_connectors):
    add_connectors(dict(database_alias="a", database_priority=10),
                   dict(database_alias="b", database_priority=0),
                   dict(database_alias="c", database_priority=-3))
    rows = tamberl.dw_get_db_connectors(None)
    assert aliases(rows) == ["c", "b", "a"]
    assert all(r.eid for r in rows)  # loaded fields stay readable once the session is closed


def test_registry_without_table_logs_and_gives_empty_lists(tamberl, host_engine, dw_log):
    with host_engine.begin() as conn:
        conn.execute(text("DROP TABLE dw_dbconnector"))
    assert tamberl.dw_get_db_connectors(None) == []
    assert dw_log.calls[0][:2] == (2, "dw_get_db_connectors: could not load DbConnector rows:")
    assert isinstance(dw_log.calls[0][2], Exception)
    # The candidates still hold the host database.
    assert aliases(tamberl.dw_get_db_connectors_plus_app_own_db(None)) == ["local_app_db"]


# -- candidate order ----------------------------------------------------------------------------


@pytest.fixture
def abc(add_connectors):
    return add_connectors(dict(database_alias="A", database_priority=10),
                          dict(database_alias="B", database_priority=0),
                          dict(database_alias="C", database_priority=None))


# B (0) and C (None) both sort as 0.0 and keep their registry order, in which the host database
# (SQLite) puts NULL first; the host database follows the stored connectors of equal priority.
@pytest.mark.parametrize(
    "settings, expected, host_priority",
    [
        ({"dw_database_priority": "5"}, ["C", "B", "local_app_db", "A"], 5.0),
        ({"dw_database_priority": "-1.5"}, ["local_app_db", "C", "B", "A"], -1.5),
        ({"dw_database_priority": "11"}, ["C", "B", "A", "local_app_db"], 11.0),
        ({"dw_database_priority": "not a number"}, ["C", "B", "local_app_db", "A"], 0.0),
        ({}, ["C", "B", "local_app_db", "A"], 0.0),
        (None, ["C", "B", "local_app_db", "A"], 0.0),
    ],
)
def test_candidates_place_host_database_by_its_setting(tamberl, abc, nlp_settings, settings, expected, host_priority):
    nlp_settings(settings)
    candidates = tamberl.dw_get_db_connectors_plus_app_own_db(None)
    assert aliases(candidates) == expected
    host = candidates[expected.index("local_app_db")]
    assert host.database_priority == host_priority


def test_candidates_put_explicit_connectors_first_once(tamberl, abc, nlp_settings):
    from kestrum.modules.nlp.models import DbConnector

    nlp_settings({"dw_database_priority": "5"})
    a, b, c = abc
    assert aliases(tamberl.dw_get_db_connectors_plus_app_own_db(None, [a])) == ["A", "C", "B", "local_app_db"]
    assert aliases(tamberl.dw_get_db_connectors_plus_app_own_db(None, (c, None, a))) == ["C", "A", "B", "local_app_db"]

    explicit_host = tamberl._app_db_connector()
    result = tamberl.dw_get_db_connectors_plus_app_own_db(None, [explicit_host, b])
    assert aliases(result) == ["local_app_db", "B", "C", "A"]
    assert result[0] is explicit_host

    unsaved = [DbConnector(database_alias="x", eid=0), DbConnector(database_alias="y")]
    assert aliases(tamberl.dw_get_db_connectors_plus_app_own_db(None, unsaved))[:2] == ["x", "y"]


def test_registry_changes_are_seen_by_the_next_call(tamberl, host_engine, add_connectors):
    """An empty registry is told by one plain query; a connector added, edited or deleted by any
    connection is in the very next list."""
    assert tamberl.dw_get_db_connectors(None) == []
    (added,) = add_connectors(dict(database_alias="first", database_priority=-1))
    steps = [(None, ["first"]),
             ("UPDATE dw_dbconnector SET database_alias = 'renamed' WHERE eid = :eid", ["renamed"]),
             ("DELETE FROM dw_dbconnector WHERE eid = :eid", [])]
    for statement, expected in steps:
        if statement:
            with host_engine.begin() as conn:
                conn.execute(text(statement), {"eid": added.eid})
        assert aliases(tamberl.dw_get_db_connectors(None)) == expected
        assert aliases(tamberl.dw_get_db_connectors_plus_app_own_db(None)) == expected + ["local_app_db"]


def test_an_answer_reads_the_stored_connectors_once(tamberl, host_engine, add_connectors, monkeypatch):
    """Inside one answer's scope the rows read first are given again (a new list each time) with no read
    of the table; the next answer, a call outside an answer and another host engine read it afresh."""
    import sqlalchemy as sa

    import corvane_framework.db as host_db
    reads = []

    def counted(conn, cursor, statement, *_):
        if "dw_dbconnector" in statement:
            reads.append(statement)

    sa.event.listen(host_engine, "before_cursor_execute", counted)
    add_connectors(dict(database_alias="a", database_priority=2), dict(database_alias="b", database_priority=1))

    def in_answer(*steps):
        token = tamberl._begin_settings_answer()
        try:
            return [step() for step in steps]
        finally:
            tamberl._dw_config_answer_var.reset(token)

    def listed():
        reads.clear()
        return aliases(tamberl.dw_get_db_connectors(None)), len(reads)

    first, again, candidates = in_answer(lambda: tamberl.dw_get_db_connectors(None), listed,
                                         lambda: aliases(tamberl.dw_get_db_connectors_plus_app_own_db(None)))
    assert aliases(first) == ["b", "a"] and again == (["b", "a"], 0) and candidates == ["local_app_db", "b", "a"]
    first.clear()  # the caller's list is its own
    outside = listed()[1]  # the statements of one read
    assert outside and in_answer(listed, listed) == [(["b", "a"], outside), (["b", "a"], 0)]
    with host_engine.begin() as conn:
        conn.execute(sa.text("UPDATE dw_dbconnector SET database_alias = 'renamed' WHERE database_alias = 'a'"))
    assert in_answer(listed)[0][0] == ["b", "renamed"]
    assert [listed()[1] for _ in range(2)] == [outside, outside]  # outside an answer: every call reads

    def with_other_engine():
        monkeypatch.setattr(host_db, "_engine", sa.create_engine("sqlite://"))
        return aliases(tamberl.dw_get_db_connectors(None))

    assert in_answer(listed, with_other_engine)[1] == []
    sa.event.remove(host_engine, "before_cursor_execute", counted)


def test_connectors_read_last_are_given_again_only_while_unchanged(tamberl, host_engine, add_connectors, session):
    """From answer to answer the connectors read last are given again (a new list) while the table reads
    the same rows and each of them is still detached with the attributes it was given with; a change of
    the table, of a connector given out or a session taking one reads them afresh."""
    (a, _) = add_connectors(dict(database_alias="a", database_priority=2), dict(database_alias="b", database_priority=1))
    first = tamberl.dw_get_db_connectors(None)
    again = tamberl.dw_get_db_connectors(None)
    assert aliases(again) == ["b", "a"] and again is not first and all(x is y for x, y in zip(again, first))

    def sql(statement):
        def run(_rows):
            with host_engine.begin() as conn:
                conn.execute(text(statement), {"eid": a.eid})
        return run

    def edit(rows):
        rows[0].database_alias = "edited"

    def attach(rows):
        session.add(rows[0])

    steps = [(sql("UPDATE dw_dbconnector SET database_alias = 'renamed' WHERE eid = :eid"), ["b", "renamed"]),
             (edit, ["b", "renamed"]),
             (attach, ["b", "renamed"]),
             (sql("UPDATE dw_dbconnector SET database_priority = 0 WHERE eid = :eid"), ["renamed", "b"]),
             (sql("DELETE FROM dw_dbconnector WHERE eid = :eid"), ["b"])]
    for change, expected in steps:
        given = tamberl.dw_get_db_connectors(None)
        change(given)
        fresh = tamberl.dw_get_db_connectors(None)
        assert aliases(fresh) == expected
        assert not any(x is y for x, y in zip(fresh, given))
        assert all(x is y for x, y in zip(tamberl.dw_get_db_connectors(None), fresh))
    session.expunge_all()


def test_emptiness_check_on_the_pooled_dbapi_connection_equals_the_one_through_a_connection(tamberl, host_backend):
    """The registry's emptiness is read on a pooled DBAPI connection while nothing observes the engine;
    with a listener of the engine's statements it goes through a Connection (and is seen there). Both
    give the same lists on every backend, through an empty, a filled and an emptied registry."""
    import sqlalchemy as sa

    from corvane_framework.orm import Session
    from kestrum.modules.nlp.models import DbConnector

    db = host_backend()
    seen = []

    def listener(conn, cursor, statement, *args):
        seen.append(statement)

    def both():
        plain = aliases(tamberl.dw_get_db_connectors(None))
        assert seen == []
        kept = tamberl._no_connectors_read
        assert kept[0] is DbConnector.__table__ and kept[2] is db.engine.dialect and kept[3] is not None
        sa.event.listen(db.engine, "before_cursor_execute", listener)
        try:
            through = aliases(tamberl.dw_get_db_connectors(None))
        finally:
            sa.event.remove(db.engine, "before_cursor_execute", listener)
        assert any("dw_dbconnector" in s for s in seen)
        seen.clear()
        assert plain == through
        return plain

    assert both() == []
    with Session(db.engine) as session:
        session.add(DbConnector(database_alias="first", database_priority=1))
        session.add(DbConnector(database_alias="second", database_priority=-1))
        session.commit()
    assert both() == ["second", "first"]
    with db.engine.begin() as conn:
        conn.execute(text("DELETE FROM dw_dbconnector"))
    assert both() == []


def test_candidates_with_empty_registry_are_the_host_database(tamberl, host_engine, nlp_settings):
    nlp_settings({"dw_database_priority": "2.5"})
    assert tamberl.dw_get_db_connectors(None) == []
    (host,) = tamberl.dw_get_db_connectors_plus_app_own_db(None)
    assert (host.database_alias, host.database_priority) == ("local_app_db", 2.5)


# -- lookup by name -----------------------------------------------------------------------------


@pytest.fixture
def named(add_connectors):
    rows = add_connectors(
        dict(database_alias="presales", database_name="crm"),
        dict(database_alias="Sales", database_name="sales_db"),
        dict(database_alias="sales_eu", database_name="eu"),
        dict(database_alias="northXwind", database_name="nw1"),
        dict(database_alias="north_wind", database_name="nw2"),
        dict(database_alias="100%", database_name="full"),
    )
    return {row.database_alias: row for row in rows}


@pytest.mark.parametrize(
    "name, expected",
    [
        ("sales", "Sales"),  # exact alias beats the older containment match "presales"
        (" SALES_DB ", "Sales"),  # exact name, trimmed, any case
        ("ales", "presales"),  # containment only: lowest eid
        ("EU", "sales_eu"),  # exact name
        ("h_w", "north_wind"),  # "_" is a literal underscore, not any one character
        ("%", "100%"),  # "%" is a literal percent sign, not everything
        ("100%", "100%"),
    ],
)
def test_obtain_connector_by_name(tamberl, named, dw_log, name, expected):
    connector, second = tamberl.dw_obtain_db_connector(None, name)
    assert second is None
    assert connector.database_alias == expected
    assert connector.eid == named[expected].eid
    assert dw_log.calls == []


@pytest.mark.parametrize("name", ["", None, "local_app_db", " LOCAL_APP_DB "])
def test_obtain_connector_host_names_give_host_without_query(tamberl, named, dw_log, name):
    connector, second = tamberl.dw_obtain_db_connector(None, name)
    assert (connector.database_alias, connector.eid, second) == ("local_app_db", 0, None)
    assert dw_log.calls == []


@pytest.mark.parametrize("name", ["   ", "nothing like it", "a%b", "x_y"])
def test_obtain_connector_unknown_or_blank_name_falls_back_with_log(tamberl, named, dw_log, name):
    connector, _ = tamberl.dw_obtain_db_connector(None, name, log_level=3)
    assert connector.database_alias == "local_app_db"
    assert len(dw_log.calls) == 1 and dw_log.calls[0][0] == 3
    assert repr(name.strip()) in dw_log.texts()[0]


def test_obtain_connector_lookup_failure_logs_at_log_level(tamberl, host_engine, dw_log):
    with host_engine.begin() as conn:
        conn.execute(text("DROP TABLE dw_dbconnector"))
    connector, second = tamberl.dw_obtain_db_connector(None, "sales", log_level=4)
    assert (connector.database_alias, second) == ("local_app_db", None)
    assert dw_log.calls[0][:2] == (4, "dw_obtain_db_connector lookup failed:")
    assert isinstance(dw_log.calls[0][2], Exception)


# -- lookup by eid ------------------------------------------------------------------------------


def test_obtain_connector_by_eid(tamberl, named, dw_log):
    row, second = tamberl.dw_obtain_db_connector_by_eid(named["sales_eu"].eid)
    assert (row.database_alias, second) == ("sales_eu", None)
    assert tamberl.dw_obtain_db_connector_by_eid(987654) == (None, None)
    assert tamberl.dw_obtain_db_connector_by_eid(0) == (None, None)
    assert tamberl.dw_obtain_db_connector_by_eid(None) == (None, None)
    assert dw_log.calls == []


def test_obtain_connector_by_eid_failure_logs(tamberl, host_engine, dw_log):
    with host_engine.begin() as conn:
        conn.execute(text("DROP TABLE dw_dbconnector"))
    assert tamberl.dw_obtain_db_connector_by_eid(5) == (None, None)
    assert dw_log.calls[0][:2] == (2, "dw_obtain_db_connector_by_eid lookup failed:")
    # Falsy eids never reach the database.
    dw_log.calls.clear()
    assert tamberl.dw_obtain_db_connector_by_eid(0) == (None, None)
    assert dw_log.calls == []


def test_candidates_read_host_priority_from_the_settings_file(tamberl, abc, workdir):
    (workdir / "dw_config.ini").write_text("[nlp]\ndw_database_priority = 10.5\n", encoding="utf-8")
    candidates = tamberl.dw_get_db_connectors_plus_app_own_db(None)
    assert aliases(candidates) == ["C", "B", "A", "local_app_db"]
    assert candidates[-1].database_priority == 10.5


def test_candidates_besides_the_host_are_the_full_list_without_its_host(tamberl, abc, nlp_settings):
    """The list for callers that pass over the host database: the candidates in the same order, without
    the host connector the full list builds; a given connector with the host's alias stays."""
    nlp_settings({"dw_database_priority": "5"})
    a, b, _c = abc
    for given in (None, [], [a], [b, None, a]):
        full = tamberl.dw_get_db_connectors_plus_app_own_db(None, given)
        assert aliases(tamberl._db_connectors_besides_host(None, given)) == [
            alias for alias in aliases(full) if alias != "local_app_db"]
    explicit_host = tamberl._app_db_connector()
    besides = tamberl._db_connectors_besides_host(None, [explicit_host, b])
    assert aliases(besides) == ["local_app_db", "B", "C", "A"] and besides[0] is explicit_host


def test_registry_read_takes_one_pooled_connection_unless_the_pool_is_watched(tamberl, host_engine, add_connectors,
                                                                           monkeypatch):
    """The emptiness check and the read of the rows run back to back on one pooled connection, with the
    same rows; while something listens to the pool's checkouts, each read takes its own connection."""
    import sqlalchemy as sa

    add_connectors(dict(database_alias="a", database_priority=2), dict(database_alias="b", database_priority=1))
    tamberl.dw_get_db_connectors(None)  # read through a session once: later reads give those rows again
    taken = []
    own = type(host_engine).raw_connection

    def counted_raw_connection():
        taken.append("raw")
        return own(host_engine)

    monkeypatch.setattr(host_engine, "raw_connection", counted_raw_connection, raising=False)
    assert aliases(tamberl.dw_get_db_connectors(None)) == ["b", "a"] and taken == ["raw"]

    def checkout(*_):
        taken.append("checkout")

    taken.clear()
    sa.event.listen(host_engine.pool, "checkout", checkout)
    try:
        assert aliases(tamberl.dw_get_db_connectors(None)) == ["b", "a"]
    finally:
        sa.event.remove(host_engine.pool, "checkout", checkout)
    assert taken == ["raw", "checkout", "raw", "checkout"]


def test_registry_read_takes_a_select_set_on_the_module(tamberl, host_engine, add_connectors, monkeypatch):
    """The module has no `select` of its own (the host framework's is taken); one set on it is the one used."""
    from corvane_framework.orm import select

    add_connectors(dict(database_alias="a"))
    assert "select" not in vars(tamberl) and aliases(tamberl.dw_get_db_connectors(None)) == ["a"]
    made = []

    def own_select(*entities):
        made.append(entities)
        return select(*entities)

    monkeypatch.setattr(tamberl, "select", own_select, raising=False)
    assert aliases(tamberl.dw_get_db_connectors(None)) == ["a"] and made


def _record_state(record):
    import sqlalchemy as sa

    state = sa.inspect(record)
    values = {k: v for k, v in record.__dict__.items() if k != "_sa_instance_state"}
    made_at = values.pop("creation_date", None)
    return (list(record.__dict__), values, type(made_at), dict(state.committed_state), state.modified,
            state.expired, set(state.expired_attributes), state.key, state._last_known_values, state.transient)


@pytest.mark.parametrize("kept", [True, False], ids=["kept fields", "fields checked anew"])
def test_host_connector_is_the_classs_record(tamberl, fake_host_url, monkeypatch, kept):
    """The host connector written directly is the record its class's constructor makes of the same values,
    and is made by the class itself while a set listener other than the model's validators listens."""
    import sqlalchemy as sa
    from kestrum.modules.nlp import models

    fake_host_url(make_url("postgresql+psycopg2://admin:hostpw@db.internal:6543/app"))
    monkeypatch.setattr(tamberl, "_kept_record_fields", kept)
    sa.orm.configure_mappers()
    tamberl._app_db_connector()  # what a record of the class leaves kept
    fields = dict(database_alias="local_app_db", database_name="app", database_server_type="Postgres",
                  host_name="db.internal", database_password="", database_host_port=6543, database_user_name="",
                  database_analytical_db_id=0, eid=0)
    made = tamberl._app_db_connector()
    assert _record_state(made) == _record_state(models.DbConnector(**fields))
    assert type(made) is models.DbConnector and made.creation_date is not None

    seen = []
    listener = lambda target, value, old, initiator: seen.append(value)  # noqa: E731
    sa.event.listen(models.DbConnector.host_name, "set", listener)
    try:
        tamberl._app_db_connector()
        assert seen == ["db.internal"]
    finally:
        sa.event.remove(models.DbConnector.host_name, "set", listener)
