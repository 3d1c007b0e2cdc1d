"""Fixtures of the usage-reporting tests: the reporter with its process state put back after each test, a
fake usage endpoint, and a host database on SQLite (and the test PostgreSQL where a test asks for both)."""
from __future__ import annotations

import importlib
import logging

import pytest

from usage_support import ONBOARDING, PRANDEL, FakeUsageEndpoint, create_tables, scratch_engine


@pytest.fixture(autouse=True)
def no_report_address(monkeypatch):
    """No test reaches an address it did not start: the endpoint variable is unset unless a test sets it."""
    monkeypatch.delenv("KESTRUM_PRANDEL_URL", raising=False)
    monkeypatch.delenv("KESTRUM_APP_VERSION", raising=False)
    monkeypatch.setenv("no_proxy", "127.0.0.1,localhost")


@pytest.fixture
def prandel(monkeypatch):
    module = importlib.import_module(PRANDEL)
    assert module._thread is None and module._error_counter is None
    yield module
    module.stop(timeout=5)
    root = logging.getLogger()
    assert not [h for h in root.handlers if isinstance(h, module._ErrorTypeCounter)]


@pytest.fixture
def onboarding():
    return importlib.import_module(ONBOARDING)


@pytest.fixture
def counter(prandel, monkeypatch):
    """An error counter in the reporter's slot, as after a start, without a thread and not on the root
    logger (tests hand it records themselves)."""
    made = prandel._ErrorTypeCounter()
    monkeypatch.setattr(prandel, "_error_counter", made)
    return made


@pytest.fixture
def endpoint(monkeypatch):
    served = FakeUsageEndpoint()
    monkeypatch.setenv("KESTRUM_PRANDEL_URL", served.url)
    yield served
    served.close()


@pytest.fixture(params=["sqlite", "postgres"])
def any_engine(request, tmp_path):
    engine, drop = scratch_engine(request.param, tmp_path, request)
    create_tables(engine)
    yield engine
    engine.dispose()
    drop()


@pytest.fixture
def engine(tmp_path, request):
    made, drop = scratch_engine("sqlite", tmp_path, request)
    create_tables(made)
    yield made
    made.dispose()
    drop()


@pytest.fixture
def db(engine):
    from corvane_framework.orm import Session

    with Session(engine) as s:
        yield s
