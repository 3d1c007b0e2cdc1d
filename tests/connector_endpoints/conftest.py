"""Fixtures of the DB connector route tests: the host app on a SQLite database (one per test module),
a fresh working directory per test, the introspection cache emptied around each test, and the fake LLM
as the configured chat model."""
from __future__ import annotations

import importlib

import pytest

from connector_support import host_app, shop_database, write_settings

GRELLIN = "kestrum.modules.nlp.nlp_chat_logic.grellin"
SORVIK = "kestrum.modules.nlp.nlp_chat_logic.sorvik"


@pytest.fixture
def pelmar():
    return importlib.import_module("kestrum.modules.nlp.pelmar")


@pytest.fixture(autouse=True)
def fresh_introspection_cache():
    cache = importlib.import_module(GRELLIN)._db_schema_introspection_cache
    cache.clear()
    yield
    cache.clear()


@pytest.fixture(scope="module")
def app(tmp_path_factory):
    folder = tmp_path_factory.mktemp("connectors")
    with host_app(f"sqlite:///{folder / 'host.db'}") as client:
        client.shop = str(shop_database(folder / "shop.db"))
        yield client


@pytest.fixture
def client(app, workdir):
    """The app, run from a fresh working directory (its settings and enrichment files)."""
    import corvane_framework.db as host_db

    write_settings(workdir)
    previous = host_db._engine
    host_db.set_engine(app.engine)
    yield app
    host_db.set_engine(previous)


@pytest.fixture
def llm(workdir, llm_hosts, monkeypatch):
    """The configured chat LLM is the fake OpenAI-compatible server on 127.0.0.1."""
    sorvik = importlib.import_module(SORVIK)
    for name in ("chat_llm", "_chat_llm_got_api_key"):
        monkeypatch.delitem(sorvik.__dict__, name, raising=False)
    monkeypatch.setenv("OPENAI_API_KEY", "k")
    write_settings(workdir, llm=True)
    yield llm_hosts
    for name in ("chat_llm", "_chat_llm_got_api_key"):
        sorvik.__dict__.pop(name, None)
