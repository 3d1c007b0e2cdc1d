"""Each rung reached through the pipeline's ladder of answering methods, as the ladder calls it."""
from __future__ import annotations

import json

import pandas as pd
import pytest

from fake_llm import chat_completion
from rungs_support import aim_llm, quavel, structured, write_settings

BASE = {"answer_asks_via_dw": "false", "jaspel_enabled": "false", "use_db_query_in_nlp_if_available": "false",
        "use_db_query_in_nlp_if_available_for_pandas_ai": "false", "direct_llm_use_documents": "false",
        "answer_asks_via_pandasai": "false", "use_agentic_planner_and_deterministic_executor": "false",
        "use_workflow_agent": "false", "answer_asks_via_llm": "true",
        "answer_asks_about_results_with_LLM_engine": "false", "answer_asks_via_pandasai_when_used_as_agent_tool": "false"}


def ladder(q, entity, text, lake):
    import kestrum.modules.nlp.platform.dremont as dremont

    views = dremont.dw_initialize_views_content()
    return q.parse_and_execute_actions_for_a_sentence_via_dw_or_llm(
        None, entity, text, "", [], "ORM SQL", None, None, None, None, None, None, "en", [],
        LLM_VuvedEdizIrid=lake, DF_DataLake=[], dw_render_views_content=views)


def faces(views):
    out = []
    for row in views:
        for card in row if isinstance(row, list) else [row]:
            out.append(card["element_to_render_as_view"] if isinstance(card, dict) else card)
    return [f for f in out if f]


@pytest.fixture
def env(workdir, dw_log, llm_hosts, monkeypatch, host_engine):
    q = quavel()
    monkeypatch.setattr(q, "dw_log", dw_log)

    def setup(*replies, **nlp):
        write_settings(workdir, nlp={**BASE, **nlp})
        aim_llm(monkeypatch, llm_hosts)
        llm_hosts.route("POST", "/v1/chat/completions", *replies)
        return q
    return setup


def test_direct_rung(env, sentence):
    q = env(structured("A ledger records transactions."))
    result = ladder(q, sentence, "what is a ledger", [])
    assert any("A ledger records transactions." in f for f in faces(result[9]))


def test_pandasai_rung(env, sentence):
    from kestrum.modules.nlp.nlp_chat_logic.jaspel import NamedDatasetRegistry

    registry = NamedDatasetRegistry()
    registry.set_pending_name("sales")
    registry.append(pd.DataFrame({"city": ["Oslo", "Rome"], "amount": [3.0, 4.0]}), source_method="native_svo_sro")
    q = env(chat_completion(json.dumps({"frame": "sales", "aggregates": {"t": ["amount", "sum"]}, "result": "number"})),
            answer_asks_via_pandasai="true")
    result = ladder(q, sentence, "total amount", registry)
    assert any("7" in f for f in faces(result[9]))


def test_agent_rung_gets_the_tool_list(env, sentence, monkeypatch):
    q = env(use_workflow_agent="true")
    seen = []

    def agent(self, entity, text, tools, show_answers=False):
        seen.append([t.name for t in tools])
        return {"answer_view_content": "agent answer"}
    monkeypatch.setattr(q, "ask_to_answer_requests_via_agent", agent, raising=False)
    result = ladder(q, sentence, "list the invoices", [])
    assert "agent answer" in faces(result[9])
    assert seen and seen[0][0] == "parse_and_answer_NL_asks_for_an_ask_via_llm_tool" and seen[0][-1] == "submit_final_answer"
