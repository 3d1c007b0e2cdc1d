"""Fixtures of the RQL conversion tests: the module, the host database on SQLite and on the test
PostgreSQL (set as the host's engine while a test runs; the refusal table also on the test MariaDB),
and the text core over plain tables."""
from __future__ import annotations

import pytest

from rql_support import PLAIN_TABLES, prepare_host


@pytest.fixture(scope="session")
def brastel():
    import kestrum.modules.nlp.views.brastel as module

    return module


@pytest.fixture
def core(brastel):
    return brastel._TextCore(PLAIN_TABLES)


def _as_host(engine):
    import corvane_framework.db as host_db

    previous = host_db._engine
    host_db.set_engine(engine)
    return previous


@pytest.fixture
def sqlite_host(tmp_path):
    from sqlalchemy import create_engine

    import corvane_framework.db as host_db

    engine = create_engine(f"sqlite:///{tmp_path / 'host.db'}")
    prepare_host(engine)
    previous = _as_host(engine)
    yield engine
    host_db.set_engine(previous)
    engine.dispose()


@pytest.fixture(scope="session")
def postgres_url(postgres_server):
    return postgres_server.create_database("rql_legacy")


def _server_host(url):
    """The fixture's host database at `url`, set as the host's engine until the test ends."""
    from sqlalchemy import create_engine

    import corvane_framework.db as host_db

    engine = create_engine(url)
    prepare_host(engine)
    previous = _as_host(engine)
    yield engine
    host_db.set_engine(previous)
    engine.dispose()


@pytest.fixture
def postgres_host(postgres_url):
    yield from _server_host(postgres_url)


@pytest.fixture(scope="session")
def mariadb_url(mariadb_server):
    return mariadb_server.create_database("test_rql_legacy")


@pytest.fixture
def mariadb_host(mariadb_url):
    yield from _server_host(mariadb_url)


@pytest.fixture(params=["sqlite", "postgresql", "mariadb"])
def any_host(request):
    """The host database on each of the three backends."""
    return request.getfixturevalue(f"{request.param.replace('postgresql', 'postgres')}_host")


@pytest.fixture
def any_session(any_host):
    from corvane_framework.orm import Session

    with Session(any_host) as s:
        yield s


@pytest.fixture(params=["sqlite", "postgresql"])
def host(request):
    """The host database on each backend, filled with the fixture."""
    return request.getfixturevalue("sqlite_host" if request.param == "sqlite" else "postgres_host")


@pytest.fixture
def session(host):
    from corvane_framework.orm import Session

    with Session(host) as s:
        yield s
