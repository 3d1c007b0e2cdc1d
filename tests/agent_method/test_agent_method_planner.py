"""The planner module: a plan of listed tools runs through hovand's deterministic executor, anything else
through a tool-calling agent with the fallback prompt."""
from __future__ import annotations

import pytest

from fake_llm import chat_completion
from agent_method_support import PLANNER, SORVIK, aim_llm, completions, final, module, tools, write_settings


@pytest.fixture
def planner(workdir, dw_log, llm_hosts, monkeypatch):
    def setup(*replies):
        write_settings(workdir)
        aim_llm(monkeypatch)
        llm_hosts.route("POST", "/v1/chat/completions", *replies)
        return module(PLANNER), module(SORVIK).obtain_chat_llm()[0]
    return setup


def plan(steps, confidence=0.7, tokens=(40, 9)):
    return chat_completion(None, tool_calls=[("AgentPlan", {"steps": steps, "plan_confidence_score": confidence,
                                                             "reasoning": "look it up"})],
                           prompt_tokens=tokens[0], completion_tokens=tokens[1])


def test_deterministic_route(planner, llm_hosts):
    from langgraph.checkpoint.memory import MemorySaver

    mod, llm = planner(plan([{"action": "lookup_customer", "arguments": {"customer_id": 3}}]))
    out = mod.answer_ask_using_agentic_planner_and_deterministic_executor(
        "who is customer 3", llm, tools(), checkpointer=MemorySaver(), fallback_system_prompt="sys",
        agent_config={"configurable": {"thread_id": "chat-eid-1"}})
    assert len(completions(llm_hosts)) == 1
    assert out["route_decision"] == "deterministic" and out["plan_confidence_score"] == 0.7
    assert out["agentic_planner_tokens"] == {"input_tokens": 40, "output_tokens": 9} == out["_full_run_token_usage"]
    assert [s["action"] for s in out["execution_plan"]] == ["lookup_customer"]
    last_call = out["messages"][-2].tool_calls[0]
    assert last_call["name"] == "submit_final_answer" and "Ada" in str(last_call["args"]["answer"])
    assert last_call["args"]["has_answer"] is True
    sorvik = module(SORVIK)
    steps = sorvik.get_agent_intermediate_steps(out["messages"])
    got = sorvik.extract_results_from_langgraph_agent_messages(out["messages"], "")
    assert got[1] is True and "Ada" in str(got[0]) and steps


@pytest.mark.parametrize("steps", [[{"action": "not_a_tool"}], []])
def test_agentic_route(planner, llm_hosts, steps):
    mod, llm = planner(plan(steps), final("Ada."), chat_completion("Submitted."))
    out = mod.answer_ask_using_agentic_planner_and_deterministic_executor(
        "who is customer 3", llm, tools(), checkpointer=None, fallback_system_prompt="the fallback prompt",
        agent_config={"configurable": {"thread_id": "t"}})
    assert out["route_decision"] == "agentic"
    assert completions(llm_hosts)[1].json["messages"][0]["content"] == "the fallback prompt"
    assert out["_full_run_token_usage"] == {"input_tokens": 40 + 22, "output_tokens": 9 + 14}
    assert any(getattr(m, "tool_calls", None) for m in out["messages"])
