"""Fixtures of the API-tool administration route tests: the host app (one per test module) behind its
login middleware, the API-tools registry's two files and the plan file in the test's own folders, a
fixed route discovery, and the fake HTTP service on 127.0.0.1 as the allowed outside origin."""
from __future__ import annotations

from auth_support import bearer
import copy
import importlib
import json

import pytest

from api_tools_admin_support import DISCOVERED, SECRET, write_settings

FENNICK = "kestrum.modules.nlp.nlp_agentic_logic.fennick"


@pytest.fixture(scope="module")
def app(tmp_path_factory):
    from fastapi.testclient import TestClient

    import corvane_framework.db as host_db
    from corvane_framework import auth
    from corvane_framework.app import create_app

    folder = tmp_path_factory.mktemp("api_tools_admin")
    with pytest.MonkeyPatch.context() as mp:
        mp.setenv("AUTH_SECRET", SECRET)
        mp.delenv("CORVANE_AUTH_DISABLED", raising=False)
        previous = host_db._engine
        try:
            with TestClient(create_app(f"sqlite:///{folder / 'host.db'}", seed=False),
                            raise_server_exceptions=False) as client:
                client.admin = bearer("alice", ["Admin"])
                client.reader = bearer("bob", ["Reader"])
                client.engine = host_db.get_engine()
                yield client
        finally:
            host_db.set_engine(previous)


@pytest.fixture
def fennick():
    return importlib.import_module(FENNICK)


@pytest.fixture
def pelmar():
    return importlib.import_module("kestrum.modules.nlp.pelmar")


@pytest.fixture
def registry(fennick, workdir, tmp_path, monkeypatch):
    """The host registry file (written by the handlers) and a packaged copy of the test's own; route
    discovery finds the DISCOVERED routes; cache drops are counted."""
    host = workdir / "config" / "api_tools_registry.json"
    packaged = tmp_path / "package" / "config" / "api_tools_registry.json"
    monkeypatch.setattr(fennick, "_registry_paths", lambda: [str(host), str(packaged)])
    monkeypatch.setattr(fennick, "discover_api_tools_metadata",
                        lambda extra_module_prefixes=None: copy.deepcopy(DISCOVERED))
    drops = []
    original = fennick.invalidate_api_tools_cache
    monkeypatch.setattr(fennick, "invalidate_api_tools_cache", lambda: (drops.append(1), original())[1])
    write_settings(workdir)

    class Files:
        path = host
        cache_drops = drops

        @staticmethod
        def store(tools: dict, **members) -> None:
            host.parent.mkdir(parents=True, exist_ok=True)
            host.write_text(json.dumps({"schema_version": "1.0", "sources": {}, "tools": tools, **members}),
                            encoding="utf-8")

        @staticmethod
        def tools() -> dict:
            return json.loads(host.read_text(encoding="utf-8"))["tools"]

    return Files


@pytest.fixture
def client(app, registry):
    import corvane_framework.db as host_db

    previous = host_db._engine
    host_db.set_engine(app.engine)
    yield app
    host_db.set_engine(previous)


@pytest.fixture
def outside(fake_llm, workdir):
    """The fake service as an allowed outside origin (the application itself elsewhere)."""
    write_settings(workdir, api_tools_outbound_allow_list=fake_llm.url)
    return fake_llm
