"""Fixtures of the plan manager tests: pelmar's router under /api behind the host's login middleware,
run from a fresh working directory, with Bearer headers of an Admin and of a reader; the recording log."""
from __future__ import annotations

from auth_support import bearer
import pytest

from plan_manager_support import SECRET


@pytest.fixture
def pelmar():
    import kestrum.modules.nlp.pelmar as module

    return module


@pytest.fixture
def nodrin():
    import kestrum.modules.nlp.nlp_agentic_logic.nodrin as module

    return module


@pytest.fixture
def api(workdir, host_engine, monkeypatch):  # the login middleware checks the users in the host database
    from fastapi import FastAPI
    from fastapi.testclient import TestClient

    import kestrum.modules.nlp.pelmar as pelmar
    from corvane_framework import auth

    monkeypatch.setenv("AUTH_SECRET", SECRET)
    monkeypatch.delenv("CORVANE_AUTH_DISABLED", raising=False)
    app = FastAPI()
    app.add_middleware(auth.AuthMiddleware)
    app.include_router(pelmar.router, prefix="/api")
    with TestClient(app, raise_server_exceptions=False) as client:
        client.admin = bearer("alice", ["Admin"])
        client.reader = bearer("bob", ["Reader"])
        client.workdir = workdir
        yield client
