"""A read whose caller gives its connection back (`_dw_execute_sql_giving_back`) closes it, or keeps a
connection of an external SQLite file for the next read of that file: the next read sees every change
made to the file meanwhile (rows written by another connection, the file replaced); no connection is kept
after a read that changes anything or is no query (a pragma), nor one of the host database; at most
eight are kept."""
from __future__ import annotations

import os
import sqlite3

import pytest


def make_db(path, names):
    con = sqlite3.connect(path)
    con.execute("CREATE TABLE item (name TEXT)")
    con.executemany("INSERT INTO item VALUES (?)", [(n,) for n in names])
    con.commit()
    con.close()


def connector(path):
    from kestrum.modules.nlp.models import DbConnector

    return DbConnector(database_alias=f"kept_{os.path.basename(path)}", database_server_type="SQLite",
                       database_name=str(path))


def read(tamberl, conn, sql="SELECT name FROM item ORDER BY name", give_back=True):
    execute = tamberl._dw_execute_sql_giving_back if give_back else tamberl.dw_execute_sql
    record, df, cursor, connection, ok = execute(None, None, sql, DbConnector_entity=conn)
    assert ok is True
    if give_back:
        assert cursor is None and connection is None
    else:
        connection.close()
    return [tuple(r) for r in record.rset], df.values.tolist()


@pytest.fixture
def tamberl_clean(tamberl):
    tamberl._close_kept_sqlite_connections()
    yield tamberl
    tamberl._close_kept_sqlite_connections()


def test_a_kept_connection_reads_every_change_of_its_file(tamberl_clean, host_engine, tmp_path):
    tamberl = tamberl_clean
    path = tmp_path / "one.db"
    make_db(path, ["a"])
    conn = connector(path)
    first = read(tamberl, conn)
    assert first == read(tamberl, conn, give_back=False) == ([("a",)], [["a"]])
    assert tamberl._kept_sqlite_connection_count() == 1
    assert read(tamberl, conn) == first and tamberl._kept_sqlite_connection_count() == 1

    other = sqlite3.connect(path)
    other.execute("INSERT INTO item VALUES ('b')")
    other.commit()
    other.close()
    assert read(tamberl, conn)[0] == [("a",), ("b",)]

    replacement = tmp_path / "new.db"
    make_db(replacement, ["z"])
    os.replace(replacement, path)
    assert read(tamberl, conn)[0] == [("z",)]


@pytest.mark.parametrize("case", ["mutating", "pragma", "host database", "switched off", "missing file"])
def test_connections_kept_only_after_plain_reads_of_sqlite_files(tamberl_clean, host_engine, tmp_path,
                                                                 monkeypatch, case):
    tamberl = tamberl_clean
    path = tmp_path / "one.db"
    make_db(path, ["a"])
    if case == "mutating":
        tamberl._dw_execute_sql_giving_back(None, None, "INSERT INTO item VALUES ('b')",
                                            DbConnector_entity=connector(path))
        assert sqlite3.connect(path).execute("SELECT count(*) FROM item").fetchone() == (2,)
    elif case == "pragma":
        tamberl._dw_execute_sql_giving_back(None, None, "PRAGMA case_sensitive_like = true",
                                            DbConnector_entity=connector(path))
    elif case == "host database":
        tamberl._dw_execute_sql_giving_back(None, None, "SELECT 1")
    elif case == "switched off":
        monkeypatch.setattr(tamberl, "_keep_sqlite_connections", False)
        read(tamberl, connector(path))
    else:
        tamberl._dw_execute_sql_giving_back(None, None, "SELECT 1",
                                            DbConnector_entity=connector(tmp_path / "missing.db"))
    assert tamberl._kept_sqlite_connection_count() == 0


def test_at_most_eight_connections_are_kept(tamberl_clean, host_engine, tmp_path):
    for i in range(12):
        path = tmp_path / f"db{i}.db"
        make_db(path, [str(i)])
        assert read(tamberl_clean, connector(path))[0] == [(str(i),)]
        assert 1 <= tamberl_clean._kept_sqlite_connection_count() <= 8


@pytest.mark.parametrize("way", ["direct", "through the proxy"])
def test_host_reads_take_a_pooled_connection_and_give_it_back(tamberl_clean, host_engine, monkeypatch, way):
    """A host read, write or failure of a caller that gives the connection back: the same results and the
    same pool counts whether the pool's connection is taken directly or through the engine's proxy, a
    write committed, a failure rolled back, and no connection left out of the pool."""
    import sqlalchemy as sa

    if way == "through the proxy":
        raw_connection = sa.engine.Engine.raw_connection
        monkeypatch.setattr(sa.engine.Engine, "raw_connection", lambda self: raw_connection(self))
    tamberl = tamberl_clean
    with host_engine.begin() as conn:
        conn.exec_driver_sql("CREATE TABLE note (body TEXT)")
    execute = tamberl._dw_execute_sql_giving_back
    outcomes = []
    for sql in ["INSERT INTO note VALUES ('kept')", "SELECT body FROM note", "SELECT missing FROM note",
                "SELECT count(*) FROM note"]:
        record, df, cursor, connection, ok = execute(None, None, sql)
        assert cursor is None and connection is None
        outcomes.append((ok, [tuple(r) for r in record.rset]))
        assert host_engine.pool.checkedout() == 0
    assert outcomes == [(True, []), (True, [("kept",)]), (False, []), (True, [(1,)])]
    with host_engine.connect() as conn:
        assert conn.exec_driver_sql("SELECT body FROM note").fetchall() == [("kept",)]
    assert tamberl._kept_sqlite_connection_count() == 0
