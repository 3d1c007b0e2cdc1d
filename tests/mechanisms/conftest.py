"""Fixtures of the mechanism tests: a host database (SQLite, or the test PostgreSQL) holding the
mechanism records and the sample domain, the repository module with a recording log, and the
answering pipeline's stand-in."""
from __future__ import annotations

import sys
import uuid

import pytest

from mechanism_support import Log, Pipeline, QUAVEL


def _tables():
    import corvane_framework.models  # noqa: F401
    import corvane_framework.sample_data  # noqa: F401  (Customer, Order, ...)
    import kestrum.modules.exception_alert.models  # noqa: F401
    import kestrum.modules.mechanism.models  # noqa: F401
    import kestrum.modules.nlp.models  # noqa: F401
    from corvane_framework.orm import SQLModel

    return SQLModel.metadata


def _engine(kind, tmp_path, request):
    from corvane_framework import db as host_db

    if kind == "sqlite":
        return host_db.create_host_engine(f"sqlite:///{tmp_path / 'host.db'}")
    server = request.getfixturevalue("postgres_server")
    return host_db.create_host_engine(server.create_database(f"mech_{uuid.uuid4().hex[:10]}"))


@pytest.fixture
def db(tmp_path, request):
    """A host engine on SQLite with every table."""
    from corvane_framework import db as host_db

    engine = _engine(getattr(request, "param", "sqlite"), tmp_path, request)
    _tables().create_all(engine)
    previous = host_db._engine
    host_db.set_engine(engine)
    yield engine
    host_db.set_engine(previous)
    engine.dispose()


@pytest.fixture(params=["sqlite", "postgres"])
def any_db(tmp_path, request):
    """A host engine on SQLite, then on the test PostgreSQL."""
    from corvane_framework import db as host_db

    engine = _engine(request.param, tmp_path, request)
    _tables().create_all(engine)
    previous = host_db._engine
    host_db.set_engine(engine)
    yield engine
    host_db.set_engine(previous)
    engine.dispose()


@pytest.fixture(params=["sqlite", "postgres"])
def bare_db(tmp_path, request):
    """An empty database (SQLite, then the test PostgreSQL), not set as the host's."""
    engine = _engine(request.param, tmp_path, request)
    yield engine
    engine.dispose()


@pytest.fixture
def session(db):
    from corvane_framework.orm import Session

    with Session(db) as s:
        yield s


@pytest.fixture
def sablin():
    import importlib

    return importlib.import_module("kestrum.modules.mechanism.sablin")


@pytest.fixture
def log(sablin, monkeypatch):
    recorder = Log()
    monkeypatch.setattr(sablin, "dw_log", recorder)
    return recorder


@pytest.fixture
def pipeline(monkeypatch):
    """install(answers) puts a recording stand-in for the answering pipeline in quavel's place."""
    def install(answers):
        stand_in = Pipeline(answers)
        monkeypatch.setitem(sys.modules, QUAVEL, stand_in.module)
        return stand_in
    return install


@pytest.fixture
def commits(session, monkeypatch):
    """The calls of the test session's commit, counted as they happen."""
    counted = []
    real = session.commit

    def commit():
        counted.append(1)
        return real()

    monkeypatch.setattr(session, "commit", commit)
    return counted
