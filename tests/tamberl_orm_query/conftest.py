"""Fixtures for the ORM query builder and model helper tests."""
from __future__ import annotations

import datetime as dt

import pytest

from orm_query_support import OsCustomer, OsOrder


@pytest.fixture
def tamberl():
    import kestrum.modules.nlp.platform.tamberl as module

    return module


@pytest.fixture
def log(dw_log):
    """The recording dw_log (it also replaces tamberl's own)."""
    return dw_log


@pytest.fixture
def shop(session):
    """Two customers with orders in the host database."""
    ann = OsCustomer(name="Ann", city="Oslo", status="gold")
    bob = OsCustomer(name="Bob", city="Rome", status="new")
    session.add_all([ann, bob])
    session.flush()
    session.add_all([
        OsOrder(customer_eid=ann.eid, amount=10.0, placed_on=dt.date(2024, 1, 5)),
        OsOrder(customer_eid=ann.eid, amount=30.0, placed_on=dt.date(2024, 2, 5)),
        OsOrder(customer_eid=bob.eid, amount=5.0, placed_on=dt.date(2024, 3, 5)),
    ])
    session.commit()
    return {"ann": ann.eid, "bob": bob.eid}


@pytest.fixture(scope="session")
def postgres_url(postgres_server):
    """The URL of the session's PostgreSQL test server."""
    from sqlalchemy.engine import URL

    return URL.create("postgresql+psycopg2", username=postgres_server.user, password=postgres_server.password,
                      host=postgres_server.host, port=postgres_server.port, database=postgres_server.database)
