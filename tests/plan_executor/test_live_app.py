"""Plans over the application's own routes: API tools built from registry entries call the host app served
by uvicorn on 127.0.0.1, with the service token and the real authentication."""
from __future__ import annotations

import importlib
import sys
from pathlib import Path

import pytest

from plan_support import node, write_registry, write_settings

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "api_tools"))
from tool_calls_support import served  # noqa: E402

ENTRY = "answer_ask_using_deterministic_planner_and_executor"
SECRET = "plan-executor-tests-signing-key-of-32-bytes"


@pytest.fixture
def app_base(workdir, monkeypatch):
    from corvane_framework import db as host_db
    from corvane_framework.app import create_app
    from corvane_framework.orm import Session
    from kestrum.modules.nlp.models import NLChat, NLSentence

    monkeypatch.setenv("AUTH_SECRET", SECRET)
    monkeypatch.delenv("KESTRUM_API_PREFIX", raising=False)
    monkeypatch.delenv("CORVANE_AUTH_DISABLED", raising=False)
    previous = host_db._engine
    app = create_app(f"sqlite:///{workdir / 'host.db'}", seed=False)
    with served(app) as base:
        with Session(host_db.get_engine()) as session:
            chat = NLChat(nl_chat_name="first chat")
            sentence = NLSentence(nl_sentence="how many", nl_sentence_language="en")
            sentence.nlchat_parents = [chat]
            session.add(sentence)
            session.commit()
            eids = {"chat": chat.eid, "sentence": sentence.eid}
        yield base, eids
    host_db.get_engine().dispose()
    host_db.set_engine(previous)


def api_tools():
    fennick = importlib.import_module("kestrum.modules.nlp.nlp_agentic_logic.fennick")
    links = fennick._build_langchain_tool("list_chat_sentences", {
        "http_method": "GET", "path": "/has_nl_sentence", "parameters": {"query": [{"name": "q", "type": "str", "required": False}]},
        "description": "The links of chats to sentences."})
    scope = fennick._build_langchain_tool("get_chat_scope", {
        "http_method": "GET", "path": "/nlchat/{nl_chat_eid}/scope",
        "parameters": {"path": [{"name": "nl_chat_eid", "type": "int", "required": True}]},
        "output_fields": ["modules"], "description": "One chat's scope."})
    return [links, scope]


def plan(from_param, default="scope"):
    mapping = [{"from_param": from_param, "to_param": "nl_chat_eid", "from_step": "links"}]
    return {"chat scope": {"description": "the scope of a chat", "start_node": "links",
                           "nodes": {"links": node("links", "list_chat_sentences", default=default,
                                                   default_param_mappings=mapping),
                                     "scope": node("scope", "get_chat_scope")}}}


def answer(hovand):
    return getattr(hovand, ENTRY)("chat scope", {"intent_text": "chat scope"}, [], api_tools())


def test_a_two_node_plan_answers_over_the_routes(hovand, workdir, app_base):
    base, eids = app_base
    write_settings(workdir, api_tools_self_base_url=base, enable_nlp_using_external_libraries="false")
    write_registry(workdir, plan("eid_from"))
    result = answer(hovand)
    assert result["has_answer"] is True, result
    assert result["plan_name"] == "chat scope" and result["execution_metadata"]["plan_length"] == 2
    logs = result["execution_metadata"]["logs"].splitlines()
    assert logs[1] == ("Tool get_chat_scope Output: "
                       f'{{"nl_chat_eid":{eids["chat"]},"modules":[],"db_connectors":[],"document_urls":[]}}')
    assert "nl_chat_eid" in str(result["answer"])
    calls = [m for m in result["messages"] if getattr(m, "tool_calls", None)]
    assert calls[1].tool_calls[0]["args"] == {"nl_chat_eid": eids["chat"]}


def test_a_failing_second_route_gives_the_unavailable_service(hovand, workdir, app_base):
    base, eids = app_base
    write_settings(workdir, api_tools_self_base_url=base, enable_nlp_using_external_libraries="false")
    # The link's own eid names no chat: the scope route answers 404.
    write_registry(workdir, plan("eid"))
    result = answer(hovand)
    message = ("The service 'Get Chat Scope' is currently unavailable. Please try again later or contact your "
               "administrator if the issue persists.")
    assert (result["has_answer"], result["output"], result["answer"]) == (False, message, message)
    assert [m.content for m in result["messages"]] == [message]
    assert result["execution_metadata"]["plan_length"] == 2
    assert "crashed: [TOOL_ERROR 404]" in result["execution_metadata"]["logs"]


def test_a_looping_plan_gives_the_looping_message(hovand, workdir, app_base):
    base, eids = app_base
    write_settings(workdir, api_tools_self_base_url=base, enable_nlp_using_external_libraries="false",
                   deterministic_plan_max_transitions="3")
    write_registry(workdir, plan("eid_from", default="links"))
    result = answer(hovand)
    assert result["has_answer"] is False
    assert result["output"] == ("This automated plan could not complete because its steps kept looping. Please "
                                "contact your administrator.")
    assert result["execution_metadata"]["plan_length"] == 3
