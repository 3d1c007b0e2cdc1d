"""Fixtures of the console tests: the API router under /api behind the host's login middleware, in a
temporary working directory (so no save reaches the checkout or its parent), with Bearer headers of an
Admin and of a reader."""
from __future__ import annotations

from auth_support import bearer
import pytest

from console_support import SECRET


@pytest.fixture
def pelmar():
    import kestrum.modules.nlp.pelmar as module

    return module


@pytest.fixture
def api(workdir, host_engine, monkeypatch):
    """The app; the application schema that the handlers build (kept for the process by its locale) is
    kept for the test only, so that no later test meets a schema built before its models were loaded."""
    from fastapi import FastAPI

    import kestrum.modules.nlp.nlp_chat_logic.grellin as grellin

    monkeypatch.setattr(grellin, "_schema_cache", {})
    from fastapi.testclient import TestClient

    import kestrum.modules.nlp.pelmar as pelmar
    from corvane_framework import auth

    monkeypatch.setenv("AUTH_SECRET", SECRET)
    monkeypatch.delenv("CORVANE_AUTH_DISABLED", raising=False)
    app = FastAPI()
    app.add_middleware(auth.AuthMiddleware)
    app.include_router(pelmar.router, prefix="/api")
    with TestClient(app) as client:
        client.admin = bearer("alice", ["Admin"])
        client.reader = bearer("bob", ["Reader"])
        client.workdir = workdir
        client.engine = host_engine
        yield client
