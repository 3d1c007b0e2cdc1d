"""Host databases on each backend for the engine's bookkeeping tests: a scratch database per test on
SQLite, the session's PostgreSQL or the session's MariaDB, holding the package's tables as an older
version created them (without the columns that later versions add by guarded ALTER TABLE).

Import the fixtures into a conftest.py: ``from host_backends import host_backend, older_host``.
"""
from __future__ import annotations

import os
import sqlite3
import types
import uuid

import pytest

# Columns of dw_nlanswer / dw_nlsentence that an older host database lacks.
CONFIDENCE_ANSWER_COLUMNS = ("dw_answer_confidence", "dw_answering_method_type", "dw_answering_method",
                             "dw_answer_retries")
DATASET_ANSWER_COLUMNS = ("dw_published_dataset_names", "dw_consumed_dataset_names")
SENTENCE_COLUMNS = ("dw_user_who_asked",)
PLAN_COLUMNS = ("dw_executed_plan_name",)


def _table_metadata(drop: dict[str, tuple[str, ...]]):
    """The package's tables as DDL every backend accepts (lengths on String columns), without the
    dropped columns."""
    import sqlalchemy as sa

    import kestrum.modules.nlp.models  # noqa: F401
    from corvane_framework.orm import SQLModel

    metadata = sa.MetaData()
    for table in SQLModel.metadata.sorted_tables:
        columns = []
        for column in table.columns:
            if column.name in drop.get(table.name, ()):
                continue
            copy = column._copy()
            if isinstance(copy.type, sa.String) and not isinstance(copy.type, sa.Text) and copy.type.length is None:
                copy.type = sa.String(255)
            columns.append(copy)
        sa.Table(table.name, metadata, *columns)
    return metadata


def _postgres_scratch(server, name):
    import sqlalchemy as sa
    from sqlalchemy.engine import URL

    def url(database):
        return URL.create("postgresql+psycopg2", username=server.user, password=server.password,
                          host=server.host, port=server.port, database=database)

    admin = sa.create_engine(url("postgres"), isolation_level="AUTOCOMMIT")
    with admin.connect() as conn:
        conn.execute(sa.text(f"CREATE DATABASE {name}"))

    def drop():
        with admin.connect() as conn:
            conn.execute(sa.text(f"DROP DATABASE IF EXISTS {name} WITH (FORCE)"))
        admin.dispose()

    return sa.create_engine(url(name)), drop


def _mariadb_scratch(server, name):
    import pymysql
    import sqlalchemy as sa
    from sqlalchemy.engine import URL

    def root():
        return pymysql.connect(unix_socket=os.path.join(server.socket_dir, "mysqld.sock"), user="root",
                               password="", autocommit=True)

    with root() as admin, admin.cursor() as cur:
        cur.execute(f"CREATE DATABASE {name} CHARACTER SET utf8mb4")
        for host in ("127.0.0.1", "localhost"):
            cur.execute(f"GRANT ALL PRIVILEGES ON {name}.* TO '{server.user}'@'{host}'")

    def drop():
        with root() as admin, admin.cursor() as cur:
            cur.execute(f"DROP DATABASE IF EXISTS {name}")

    engine = sa.create_engine(URL.create("mysql+pymysql", username=server.user, password=server.password,
                                         host=server.host, port=server.port, database=name))
    return engine, drop


def _hold_read(kind, engine, path):
    """Opens a transaction that has read dw_nlanswer and keeps it open; returns its release."""
    if kind == "sqlite":
        conn = sqlite3.connect(path, isolation_level=None)
        conn.execute("BEGIN")
        conn.execute("SELECT * FROM dw_nlanswer").fetchall()

        def release():
            conn.execute("ROLLBACK")
            conn.close()

        return release
    import sqlalchemy as sa

    conn = engine.connect()
    transaction = conn.begin()
    conn.execute(sa.text("SELECT * FROM dw_nlanswer")).fetchall()

    def release():
        transaction.rollback()
        conn.close()

    return release


@pytest.fixture(params=["sqlite", "postgres", "mariadb"])
def host_backend(request, tmp_path):
    """A factory of the host database on one backend: ``make(drop={table: columns})`` creates the
    tables (without the dropped columns) in a scratch database, sets it as the host's engine and
    returns a namespace (kind, engine, hold_read()). Everything is dropped after the test."""
    import corvane_framework.db as host_db

    kind = request.param
    made = []
    previous = host_db._engine

    def make(drop=None):
        name = f"kestrum_{uuid.uuid4().hex[:10]}"
        path = None
        if kind == "sqlite":
            import sqlalchemy as sa

            path = str(tmp_path / f"{name}.db")
            engine, dropper = sa.create_engine(f"sqlite:///{path}"), (lambda: None)
        elif kind == "postgres":
            engine, dropper = _postgres_scratch(request.getfixturevalue("postgres_server"), name)
        else:
            engine, dropper = _mariadb_scratch(request.getfixturevalue("mariadb_server"), name)
        _table_metadata(drop or {}).create_all(engine)
        made.append((engine, dropper))
        host_db.set_engine(engine)
        return types.SimpleNamespace(kind=kind, engine=engine, hold_read=lambda: _hold_read(kind, engine, path))

    yield make
    host_db.set_engine(previous)
    for engine, dropper in made:
        engine.dispose()
        dropper()


def column_names(engine, table: str) -> list[str]:
    import sqlalchemy as sa

    return [c["name"] for c in sa.inspect(engine).get_columns(table)]
