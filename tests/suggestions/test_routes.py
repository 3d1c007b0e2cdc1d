"""The suggestion routes of the chat API with the real kelvane and the fake LLM."""
from auth_support import bearer
import importlib
import json
import sys
import types

import pytest

from fake_llm import chat_completion
from suggestions_support import CHAT_URL, synonyms, write_settings
from test_methods import HOVAND

SECRET = "suggestion-route-tests-signing-key-long-enough"


@pytest.fixture
def api(sample_host, llm, monkeypatch, chinook_sqlite_file):
    from fastapi import FastAPI
    from fastapi.testclient import TestClient

    import kestrum.modules.nlp.pelmar as pelmar
    from corvane_framework import auth
    from corvane_framework.orm import Session
    from kestrum.modules.nlp.models import DbConnector, NLChat, NLSentence

    grellin = importlib.import_module("kestrum.modules.nlp.nlp_chat_logic.grellin")
    fennick = importlib.import_module("kestrum.modules.nlp.nlp_agentic_logic.fennick")
    monkeypatch.setattr(grellin, "initialize_synonyms", lambda locale, redis_db: synonyms([]))
    monkeypatch.setattr(fennick, "_load_registry", lambda: {})
    plans = types.ModuleType(HOVAND)
    plans.load_plan_registry = lambda filename: {}
    plans.match_query_against_plan_names_and_descriptions = lambda *a, **k: (None, 0)
    monkeypatch.setitem(sys.modules, HOVAND, plans)
    write_settings(sample_host_workdir(), {"kelvane_include_unstructured_documents": "false"})
    with Session(sample_host) as s:
        chat = NLChat(nl_chat_name="c")
        sentence = NLSentence(nl_sentence="list the customers", nl_sentence_language="en")
        sentence.nlchat_parents = [chat]
        connector = DbConnector(database_alias="chinook_routes", database_server_type="Sqlite",
                                database_name=str(chinook_sqlite_file))
        s.add_all([sentence, connector])
        s.commit()
        from corvane_framework import sample_data
        from corvane_framework.orm import select

        customer = s.exec(select(sample_data.Customer)).first()
        ids = types.SimpleNamespace(chat=chat.eid, connector=connector.eid, customer=customer.eid)
    monkeypatch.setenv("AUTH_SECRET", SECRET)
    monkeypatch.delenv("CORVANE_AUTH_DISABLED", raising=False)
    app = FastAPI()
    app.add_middleware(auth.AuthMiddleware)
    app.include_router(pelmar.router, prefix="/api")
    with TestClient(app) as client:
        client.admin = bearer("alice", ["Admin"])
        client.reader = bearer("bob", ["Reader"])
        client.ids = ids
        client.llm = llm
        yield client


def sample_host_workdir():
    import os
    from pathlib import Path

    return Path(os.getcwd())


def routes(ids):
    return [f"/api/nlchat/{ids.chat}/kelvane", "/api/kelvane/model/Customer", f"/api/kelvane/object/Customer/{ids.customer}",
            f"/api/kelvane/dbconnector/{ids.connector}/data?tables=Album"]


def test_routes_answer_users_and_refuse_anonymous_callers(api):
    api.llm.route("POST", CHAT_URL, chat_completion(json.dumps([{"category": "follow_up", "text": "Count them."}])))
    for url in routes(api.ids):
        assert api.get(url).status_code == 401
        for headers in (api.reader, api.admin):
            response = api.get(url, headers=headers)
            assert response.status_code == 200, (url, response.text)
            body = response.json()
            assert body["llm_available"] is True and list(body) == ["llm_available", "suggestions"]
            assert body["suggestions"] and all(set(i) == {"category", "text"} for i in body["suggestions"]), url
    chat = api.get(routes(api.ids)[0], headers=api.admin).json()
    assert chat["suggestions"] == [{"category": "follow_up", "text": "Count them."}]
    connector = api.get(routes(api.ids)[3], headers=api.admin).json()["suggestions"]
    assert connector[0]["text"] == "Count them." and any("Album" in i["text"] for i in connector[1:])


def test_without_llm_the_chat_panel_is_empty_and_the_model_pages_go_on(api, monkeypatch):
    monkeypatch.delenv("OPENAI_API_KEY")
    body = api.get(routes(api.ids)[0], headers=api.admin).json()
    assert body == {"llm_available": False, "suggestions": []}
    body = api.get(routes(api.ids)[1], headers=api.admin).json()
    assert body["llm_available"] is False
    assert {i["category"] for i in body["suggestions"]} == {"native_syntax"}
    assert api.llm.requests == []
