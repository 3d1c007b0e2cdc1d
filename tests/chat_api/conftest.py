"""Fixtures of the chat API tests: a host database with chats and sentences, a stand-in answering
pipeline in sys.modules, the API app with its login middleware, and a signed-in user."""
from __future__ import annotations

from auth_support import bearer
import sys
import types

import pytest

from chat_api_support import PIPELINE, SECRET, StandInPipeline


@pytest.fixture
def pipeline(monkeypatch):
    stand_in = StandInPipeline()
    monkeypatch.setitem(sys.modules, PIPELINE, stand_in.module)
    parent = sys.modules.get("kestrum.modules.nlp.nlp_chat_logic")
    if parent is not None:
        monkeypatch.setattr(parent, "quavel", stand_in.module, raising=False)
    return stand_in


@pytest.fixture
def models():
    import kestrum.modules.nlp.models as module

    return module


@pytest.fixture
def quillet():
    import kestrum.modules.nlp.views.quillet as module

    return module


@pytest.fixture
def pelmar():
    import kestrum.modules.nlp.pelmar as module

    return module


@pytest.fixture
def no_model_downloads(monkeypatch):
    """Every language needs a model named after it, and every model is installed."""
    import kestrum.modules.nlp.nlp_chat_logic.vinsk as vinsk
    import kestrum.modules.nlp.platform.elbram as elbram

    monkeypatch.setattr(vinsk, "spacy_model_name_for_locale", lambda locale, high: f"{locale}_model")
    monkeypatch.setattr(elbram, "is_spacy_model_available", lambda name: True)


@pytest.fixture
def chat_env(workdir, host_engine, dw_log, no_model_downloads, pipeline, monkeypatch):
    """Settings from a temporary working directory, a fresh host database, a recording log, the
    stand-in pipeline and an Admin as the current user."""
    import kestrum.modules.nlp.views.quillet as quillet
    from corvane_framework import auth

    monkeypatch.setattr(quillet, "dw_log", dw_log)
    token = auth.current_user_var.set({"username": "alice", "roles": ["Admin"]})
    yield types.SimpleNamespace(engine=host_engine, log=dw_log, pipeline=pipeline)
    auth.current_user_var.reset(token)


@pytest.fixture
def api(chat_env, monkeypatch):
    """The API router under /api behind the host's login middleware, and Bearer headers of an Admin
    ("alice") and of a reader ("bob")."""
    from fastapi import FastAPI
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
        yield client
