"""The agent rung: stored-answer reuse, passes with retries, the stamps, the views, the recorded NL Answer
with its savings."""
from __future__ import annotations

import json
import types

import pytest

from fake_llm import chat_completion
from agent_method_support import QUAVEL, Recorder, aim_llm, completions, final, module, tools, write_settings

NO_ANSWER = "I could not answer your request with the information provided. Could you rephrase it or provide more context?"
NO_LLM_START = "This request needs an AI language model (LLM) to answer"
KEYS = ["answer_view_content", "steps_view_content", "final_step_result", "answer_confidence", "saved_input_tokens",
        "saved_output_tokens", "consumed_input_tokens", "consumed_output_tokens"]


@pytest.fixture
def agent(workdir, dw_log, llm_hosts, monkeypatch, host_engine):
    q = module(QUAVEL)
    monkeypatch.setattr(q, "dw_log", dw_log)

    def setup(*replies, key=True, **nlp):
        write_settings(workdir, nlp=nlp)
        aim_llm(monkeypatch, key)
        if replies:
            llm_hosts.route("POST", "/v1/chat/completions", *replies)
        return q
    return setup


def answers():
    from corvane_framework.db import get_engine
    from corvane_framework.orm import Session
    from kestrum.modules.nlp.models import NLAnswer

    with Session(get_engine()) as s:
        return list(s.query(NLAnswer).all())


def ask(q, sentence, **kwargs):
    return q.ask_to_answer_requests_via_agent(None, sentence, "who is customer 3", tools(), **kwargs)


def test_workflow_answer_recorded_with_measured_savings(agent, sentence, llm_hosts):
    q = agent(final("Customer 3 is Ada.", confidence=0.9, citations=["crm table"], follow_ups=["Her orders?"]),
              chat_completion("Submitted."), use_workflow_agent="true")
    out = ask(q, sentence)
    assert list(out) == KEYS
    view = out["answer_view_content"]
    assert view.startswith("<br>") and "Customer 3 is Ada." in view
    assert view.endswith("<br><h5>Answer Citations</h5><li>crm table</li><br><h5>Suggested Follow Ups</h5>"
                         "<li>Her orders?</li>")
    assert out["answer_confidence"] == 0.9 and out["saved_input_tokens"] == 0
    assert out["consumed_input_tokens"] > 0 and out["consumed_output_tokens"] > 0
    steps = out["steps_view_content"]
    assert steps.index("Answering Method") < steps.index("workflow_agent") < steps.index("Answer Success")
    assert "Agent Answer Retries" not in steps
    [record] = answers()
    assert (record.answering_method, record.answering_method_type, record.answer_confidence) == (
        "workflow_agent", "probabilistic", 0.9)
    assert record.consumed_input_tokens == out["consumed_input_tokens"] and record.saved_input_tokens == 0
    assert json.loads(record.nl_answer_content_json)["steps_view_content"] == steps


SCRIPTED = '<img src=x onerror="alert(1)">'


@pytest.mark.parametrize("field", ["answer", "citations", "follow_ups"])
def test_model_text_reaches_the_view_escaped(agent, sentence, field):
    texts = {"answer": "Customer 3 is Ada.", "citations": ["crm table"], "follow_ups": ["Her orders?"]}
    texts[field] = SCRIPTED if field == "answer" else [SCRIPTED, "Q&A <b>bold</b>"]
    q = agent(final(texts.pop("answer"), **texts), chat_completion("Submitted."), use_workflow_agent="true")
    view = ask(q, sentence)["answer_view_content"]
    assert "<img" not in view and "<b>" not in view
    assert "&lt;img src=x onerror=" in view
    if field != "answer":
        assert "<li>Q&amp;A &lt;b&gt;bold&lt;/b&gt;</li>" in view
    [record] = answers()
    assert json.loads(record.nl_answer_content_json)["answer_view_content"] == view


def test_no_api_key(agent, sentence, dw_log, llm_hosts):
    q = agent(key=False, use_workflow_agent="true")
    out = ask(q, sentence)
    assert out["answer_view_content"].startswith("<br>") and NO_LLM_START in out["answer_view_content"]
    texts = dw_log.texts()
    start = texts.index("An exception occurred while invoking the agent.") - 1
    assert texts[start:start + 6] == ["", "An exception occurred while invoking the agent.",
                                      "I could not answer the request with any of LangGraph or LangChain agents.",
                                      "request_to_agent: who is customer 3", "", "No LLM API key/provider configured."]
    assert answers() == [] and completions(llm_hosts) == [] and "answer_confidence" not in out


def test_both_off_one_retry_log(agent, sentence, dw_log, llm_hosts):
    q = agent()
    out = ask(q, sentence)
    assert completions(llm_hosts) == [] and NO_ANSWER in out["answer_view_content"]
    retries = [c for c in dw_log.calls if "agent self-reported no answer found" in " ".join(map(str, c[1:]))]
    assert retries == [(1, "  \U0001F501 agent self-reported no answer found -- retrying (retry 1 of 1).")]
    assert answers() == [] and list(out) == KEYS[:3]


def test_never_found_two_passes(agent, sentence, dw_log, llm_hosts):
    q = agent(final("not found", has_answer=False, confidence=0.0), chat_completion("Submitted."),
              final("still not", has_answer=False, confidence=0.0), chat_completion("Submitted."),
              use_workflow_agent="true")
    out = ask(q, sentence)
    assert "still not" in out["answer_view_content"]
    assert sum("self-reported no answer" in t for t in dw_log.texts()) == 1
    assert len(completions(llm_hosts)) == 4
    [record] = answers()
    assert "still not" in record.nl_answer_content_json and "Agent Answer Retries" in out["steps_view_content"]


def test_a_planner_that_raises_runs_the_fallback_with_the_same_arguments(agent, sentence, dw_log, monkeypatch):
    q = agent(use_agentic_planner_and_deterministic_executor="true")
    planner = Recorder({"answer": "x", "plan_confidence_score": "high"})
    monkeypatch.setattr(q, "answer_ask_using_agentic_planner_and_deterministic_executor", planner)
    out = ask(q, sentence, max_agent_execution_retries=0)
    assert len(planner.calls) == 2
    assert dw_log.contains("Exception in agentic planner + deterministic executor branch (falling back to workflow "
                           "agent):")
    assert dw_log.contains("An exception occurred while invoking the agent.")
    assert answers() == [] and "answer_confidence" not in out


def test_zero_tokens_four_keys_no_savings(agent, sentence):
    q = agent(final("Ada.", tokens=(0, 0)), chat_completion("Submitted.", prompt_tokens=0, completion_tokens=0),
              use_workflow_agent="true")
    out = ask(q, sentence)
    assert [out[k] for k in KEYS[4:]] == [0, 0, 0, 0]
    [record] = answers()
    assert record.consumed_input_tokens is None and record.saved_input_tokens is None


def test_llm_response_is_what_is_shown(agent, sentence):
    q = agent(final({"llm_response": "Only this.", "row_count": 4}), chat_completion("Submitted."),
              use_workflow_agent="true")
    out = ask(q, sentence)
    assert "Only this." in out["answer_view_content"] and "row_count" not in out["answer_view_content"]


def test_workflow_stamp_clears_planner_savings(agent, sentence, monkeypatch):
    q = agent(use_agentic_planner_and_deterministic_executor="true")
    planner_result = ({"route_decision": "deterministic", "agentic_planner_tokens": {"input_tokens": 50}}, "",
                      False, 0, [], [], "<h4>Answer References:</h4><hr>p", "", False,
                      {"input_tokens": 1, "output_tokens": 1}, "agentic_planner_deterministic_executor", False)
    workflow_result = ({"messages": []}, "Ada.", True, 0.7, [], [], "<h4>Answer References:</h4><hr>w", "", False,
                       {"input_tokens": 30, "output_tokens": 4}, "workflow_agent", True)
    runner = Recorder(planner_result, workflow_result)
    monkeypatch.setattr(q, "ask_to_answer_requests_via_langGraph_agent", runner)
    out = ask(q, sentence)
    assert len(runner.calls) == 2 and runner.calls[0] == runner.calls[1]
    assert runner.calls[0][0][2] == "who is customer 3"
    assert runner.calls[0][1] == {"llm_verbose": False, "agent_iterations_memory": None, "max_token_limit": None,
                                  "use_agentic_planner_and_deterministic_executor": True, "use_workflow_agent": False}
    assert (out["answer_confidence"], out["saved_input_tokens"], out["consumed_input_tokens"]) == (0.7, 0, 30)
    [record] = answers()
    assert (record.answering_method, record.saved_input_tokens, record.consumed_input_tokens) == (
        "workflow_agent", 0, 30)


def test_rql_replay(agent, sentence, monkeypatch, llm_hosts):
    q = agent(use_db_query_in_nlp_if_available_for_agents="true", use_workflow_agent="true")
    stored = types.SimpleNamespace(eid=9, nl_answer_content_json=json.dumps({"answer_view_content": "stored"}),
                                   answer_confidence=0.8, saved_input_tokens=1, saved_output_tokens=2,
                                   consumed_input_tokens=3, consumed_output_tokens=4)
    lookup = Recorder(None, stored)
    monkeypatch.setattr(q, "obtain_existing_db_query_for_sentence", lookup, raising=False)
    out = ask(q, sentence)
    assert [c[1]["db_query_dialect"] for c in lookup.calls] == ["ORM SQL", "RQL"]
    assert out == {"answer_view_content": "stored", "answer_confidence": 0.8, "saved_input_tokens": 1,
                   "saved_output_tokens": 2, "consumed_input_tokens": 3, "consumed_output_tokens": 4,
                   "steps_view_content": "", "final_step_result": ""}
    assert completions(llm_hosts) == [] and answers() == []


@pytest.mark.parametrize("value", ["ten", "4.5"])
def test_bad_memory_setting_raises(agent, sentence, workdir, value):
    q = agent()
    text = (workdir / "dw_config.ini").read_text().replace("agent_iterations_memory = None",
                                                           f"agent_iterations_memory = {value}")
    (workdir / "dw_config.ini").write_text(text)
    with pytest.raises(ValueError):
        ask(q, sentence)


def test_memory_factory(agent):
    q = agent()
    window = q.create_agent_conversational_memory(None, 4, 100)
    summary = q.create_agent_conversational_memory(None, None, 100)
    buffer = q.create_agent_conversational_memory(None, None, None)
    assert (type(window).__name__, window.k, window.memory_key, window.return_messages) == (
        "ConversationBufferWindowMemory", 4, "chat_history", True)
    assert (type(summary).__name__, summary.max_token_limit) == ("ConversationSummaryBufferMemory", 100)
    assert (type(buffer).__name__, buffer.return_messages) == ("ConversationBufferMemory", True)


def test_the_asking_user_is_stamped_on_a_replay_too(agent, sentence, monkeypatch):
    q = agent(use_db_query_in_nlp_if_available_for_agents="true")
    stored = types.SimpleNamespace(eid=9, nl_answer_content_json=json.dumps({"answer_view_content": "stored"}),
                                   answer_confidence=0.8, saved_input_tokens=0, saved_output_tokens=0,
                                   consumed_input_tokens=0, consumed_output_tokens=0)
    monkeypatch.setattr(q, "obtain_existing_db_query_for_sentence", Recorder(stored), raising=False)
    calvet = module("kestrum.modules.nlp.nlp_agentic_logic.calvet")
    token = calvet._current_request_user.set("alice")
    try:
        ask(q, sentence)
    finally:
        calvet._current_request_user.reset(token)
    from corvane_framework.db import get_engine
    from corvane_framework.orm import Session
    from kestrum.modules.nlp.models import NLSentence

    with Session(get_engine()) as s:
        assert s.get(NLSentence, sentence.eid).dw_user_who_asked == "alice"


def test_an_unreadable_stored_answer_runs_the_agents_unrecorded(agent, sentence, monkeypatch):
    q = agent(final("Fresh."), chat_completion("Submitted."), use_db_query_in_nlp_if_available_for_agents="true",
              use_workflow_agent="true")
    stored = types.SimpleNamespace(eid=9, nl_answer_content_json="{not json")
    monkeypatch.setattr(q, "obtain_existing_db_query_for_sentence", Recorder(stored), raising=False)
    out = ask(q, sentence)
    assert "Fresh." in out["answer_view_content"] and "answer_confidence" not in out and answers() == []
