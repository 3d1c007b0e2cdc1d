"""One sentence answered through the pipeline's agent rung: the planner routes to hovand's deterministic
executor, whose database query tool re-enters the native pipeline (agents off inside) on the sample host
database."""
from __future__ import annotations

import json

import pytest

from agent_method_support import QUAVEL, aim_llm, completions, module, write_settings
from fake_llm import chat_completion

NLP = {"use_agentic_planner_and_deterministic_executor": "true", "use_langGraph_agent": "true",
       "answer_asks_via_llm": "false", "answer_asks_via_pandasai": "false", "jaspel_enabled": "false",
       "direct_llm_use_documents": "false", "answer_asks_via_dw_when_used_as_agent_tool": "true",
       "answer_asks_via_pandasai_when_used_as_agent_tool": "false",
       "answer_asks_about_results_with_LLM_engine": "false", "use_db_query_in_nlp_if_available_for_pandas_ai": "false"}


@pytest.fixture
def sample(host_engine, workdir, dw_log, llm_hosts, monkeypatch):
    import corvane_framework.models  # noqa: F401  (registers the sample domain's tables)
    from corvane_framework import sample_data
    from corvane_framework.orm import SQLModel

    SQLModel.metadata.create_all(host_engine)
    sample_data.seed(host_engine, customers=60, orders=200)
    write_settings(workdir, nlp=NLP)
    aim_llm(monkeypatch)
    monkeypatch.setattr(module(QUAVEL), "dw_log", dw_log)
    return host_engine


def test_sentence_through_the_planner_and_the_native_query_tool(sample, llm_hosts, dw_log):
    from corvane_framework.orm import Session
    from kestrum.modules.nlp.models import NLSentence

    step = {"action": "ask_to_answer_query_requests_via_llm_tool",
            "arguments": {"database_asks": "show the number of customers per country", "database_name": "local_app_db"}}
    llm_hosts.route("POST", "/v1/chat/completions", chat_completion(
        None, tool_calls=[("AgentPlan", {"steps": [step], "plan_confidence_score": 0.9, "reasoning": "one query"})],
        prompt_tokens=40, completion_tokens=9))
    q = module(QUAVEL)
    session = Session(sample, expire_on_commit=False)
    sentence = NLSentence(nl_sentence="how are our customers spread over the countries", nl_sentence_language="en")
    session.add(sentence)
    session.commit()
    seen_inside = []
    original = q.parse_and_execute_actions_for_all_sentences

    def watching(*args, **kwargs):
        seen_inside.append(q._inside_agentic_tool_call_var.get())
        return original(*args, **kwargs)

    q.parse_and_execute_actions_for_all_sentences = watching
    try:
        result = original(None, sentence, answer_asks_via_dw=False)
    finally:
        q.parse_and_execute_actions_for_all_sentences = original
    session.refresh(sentence)
    methods = {a.answering_method: a for a in sentence.nl_answers}
    session.close()
    sent = completions(llm_hosts)
    planned = [r for r in sent if r.json["messages"][0]["content"].startswith("You plan how to answer")]
    assert len(planned) == 1 and seen_inside == [True]
    assert "agentic_plan_deterministic_exec" in methods
    agent_answer = methods["agentic_plan_deterministic_exec"]
    content = json.loads(agent_answer.nl_answer_content_json)
    assert "Answering Method" in content["steps_view_content"]
    assert agent_answer.saved_input_tokens is not None and agent_answer.consumed_input_tokens == 40
    assert not any("agent" in (m or "") and m != "agentic_plan_deterministic_exec" for m in methods)
    assert result[0] and "Customer(Count)" in content["answer_view_content"]
