"""Fixtures of the plan baseline and plan builder tests: pelmar's router under /api behind the host's
login middleware, run from a fresh working directory, with Bearer headers of an Admin and of a reader;
the fake OpenAI-compatible server as the configured chat model."""
from __future__ import annotations

from auth_support import bearer
import importlib

import pytest

from plan_baselines_support import SECRET, write_settings

SORVIK = "kestrum.modules.nlp.nlp_chat_logic.sorvik"


@pytest.fixture
def pelmar():
    return importlib.import_module("kestrum.modules.nlp.pelmar")


@pytest.fixture
def api(workdir, host_engine, monkeypatch):  # the login middleware checks the users in the host database
    from fastapi import FastAPI
    from fastapi.testclient import TestClient

    from corvane_framework import auth

    pelmar = importlib.import_module("kestrum.modules.nlp.pelmar")
    monkeypatch.setenv("AUTH_SECRET", SECRET)
    monkeypatch.delenv("CORVANE_AUTH_DISABLED", raising=False)
    monkeypatch.delenv("OPENAI_API_KEY", raising=False)
    write_settings(workdir, llm=False)
    app = FastAPI()
    app.add_middleware(auth.AuthMiddleware)
    app.include_router(pelmar.router, prefix="/api")
    with TestClient(app, raise_server_exceptions=False) as client:
        client.admin = bearer("alice", ["Admin"])
        client.reader = bearer("bob", ["Reader"])
        client.workdir = workdir
        yield client


def _forget_chat_model():
    sorvik = importlib.import_module(SORVIK)
    for name in ("chat_llm", "_chat_llm_got_api_key"):
        sorvik.__dict__.pop(name, None)


@pytest.fixture
def llm(api, workdir, llm_hosts, monkeypatch):
    """The configured chat LLM is the fake OpenAI-compatible server on 127.0.0.1."""
    _forget_chat_model()
    monkeypatch.setenv("OPENAI_API_KEY", "k")
    write_settings(workdir, llm=True)
    yield llm_hosts
    _forget_chat_model()


@pytest.fixture
def no_llm(api):
    """No API key: no chat model is available."""
    _forget_chat_model()
    yield
    _forget_chat_model()


@pytest.fixture
def nodrin():
    return importlib.import_module("kestrum.modules.nlp.nlp_agentic_logic.nodrin")
