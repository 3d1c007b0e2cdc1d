"""The LangGraph agent runner: branch choice, the prompt, extraction and its failures, the planner's
combined confidence, the references block and the token usage."""
from __future__ import annotations

import datetime

import pytest

from fake_llm import chat_completion

from agent_method_support import (CALVET, QUAVEL, Entity, Recorder, aim_llm, call, completions, final, module,
                                  tools, write_settings)

NO_ANSWER = "I could not answer your request with the information provided. Could you rephrase it or provide more context?"
NO_LLM = ("This request needs an AI language model (LLM) to answer, but none is configured for this installation. "
          "Ask an administrator to set an LLM provider and API key (see the AI Management Console).")


@pytest.fixture
def runner(workdir, dw_log, llm_hosts, monkeypatch):
    q = module(QUAVEL)
    monkeypatch.setattr(q, "dw_log", dw_log)

    def setup(*replies, key=True, planner=None):
        write_settings(workdir)
        aim_llm(monkeypatch, key)
        if replies:
            llm_hosts.route("POST", "/v1/chat/completions", *replies)
        if planner is not None:
            monkeypatch.setattr(q, "answer_ask_using_agentic_planner_and_deterministic_executor", planner)
        return q
    return setup


def run(q, planner=False, workflow=False, entity=None, agent_tools=None):
    return q.ask_to_answer_requests_via_langGraph_agent(
        None, entity or Entity(), "who is customer 3", tools() if agent_tools is None else agent_tools,
        use_agentic_planner_and_deterministic_executor=planner, use_workflow_agent=workflow)


# The prompt, line by line: (line number, text).
PROMPT_LINES = [
    (1, ""), (3, " " * 12), (6, "            Do NOT output the final answer as plain text. "),
    (7, '            Do NOT output the final answer inside a "Final Answer:" prefix.'),
    (13, '                - "could not be created"'), (16, '                - "error"'),
    (21, '                - answer: "I tried to find/create X, but the system reported: [Insert Tool Error Message]"'),
    (22, " " * 8), (28, "            The tools available are: {tools_list}.  <-- Corrected Name"),
    (32, "            The current date today is: {today_str}.  <-- Corrected Name"),
    (33, '            Whenever you need "today\'s date", use this value.'), (34, ""),
    (35, "            {dataset_registry_summary}"),
    (40, '            EXCEPTION: If the missing parameter is a "date" and the user asked for "latest" or "most recent", '
         'DO NOT ask for clarification. Proceed immediately to the MISSING DATE INPUTS rule.'),
    (44, "            request as if it were a database name \u2014 they are not the same thing). Before calling any tool that"),
    (52, "            1. Start with today's date ({today_str}). Use the tool with this date. <-- Corrected Name"),
    (54, "            3. Repeat strictly for a maximum of 30 days back.            "),
    (57, "            Thought: The human wants to search, but did not provide a query. I must ask for the query. "),
    (63, " " * 12),
]


@pytest.mark.parametrize("number,text", PROMPT_LINES)
def test_prompt_lines(number, text):
    template = module(QUAVEL)._LANGGRAPH_AGENT_SYSTEM_PROMPT
    lines = template.split("\n")
    assert len(lines) == 63 and not template.endswith("\n")
    assert lines[number - 1] == text


def test_prompt_placeholders_only():
    import re
    template = module(QUAVEL)._LANGGRAPH_AGENT_SYSTEM_PROMPT
    assert re.findall(r"[{}][^{}]*[{}]", template) == ["{tools_list}", "{today_str}", "{dataset_registry_summary}",
                                                       "{today_str}"]


def test_general_agent_when_both_flags_off(runner, llm_hosts, dw_log):
    q = runner(call("lookup_customer", {"customer_id": 3}), final("Customer 3 is Ada.", confidence=0.9,
                                                                    citations=["crm"], follow_ups=["orders?"]),
               chat_completion("Submitted."))
    out = run(q)
    assert len(out) == 12
    (results, answer, success, confidence, citations, follow_ups, steps, final_step, error, usage, branch,
     raw) = out
    assert (answer, success, confidence, citations, follow_ups, error, branch, raw) == (
        "Customer 3 is Ada.", True, 0.9, ["crm"], ["orders?"], False, "general_agent", True)
    assert usage == {"input_tokens": 33, "output_tokens": 21}
    assert steps.startswith("<h4>Answer References:</h4><hr>") and "90%" in steps and "lookup customer" in steps
    sent = completions(llm_hosts)[0].json["messages"]
    system = sent[0]["content"]
    assert "The tools available are: ['lookup_customer', 'submit_final_answer'].  <-- Corrected Name" in system
    assert f"The current date today is: {datetime.date.today().isoformat()}." in system
    assert sent[1]["content"].startswith("who is customer 3")
    assert (1, "Answering the ask with langGraph:", "who is customer 3") in dw_log.calls
    assert dw_log.contains("_" * 85)


def test_no_llm_runs_nothing(runner, llm_hosts):
    planner = Recorder({})
    q = runner(key=False, planner=planner)
    results, answer, success, confidence, *_, steps, final_step, error, usage, branch, raw = run(q, planner=True)
    assert (results, answer, success, confidence, error, branch, raw) == (None, NO_LLM, False, 0, True, None, False)
    assert usage == {"input_tokens": 0, "output_tokens": 0} and planner.calls == [] and completions(llm_hosts) == []
    assert steps.startswith("<h4>Answer References:</h4><hr>") and steps.endswith("<hr>")
    assert "This answer was provided by the Workflow Graph agent:" in steps


def test_both_flags_run_the_planner_only(runner, llm_hosts):
    planner = Recorder({"answer": "from the plan", "plan_confidence_score": 0.6, "execution_confidence": 1.0})
    q = runner(planner=planner)
    first = run(q, planner=True, workflow=True)
    second = run(q, planner=True, workflow=True)
    assert completions(llm_hosts) == []
    (ask, llm, given), kwargs = planner.calls[0]
    assert ask.startswith("who is customer 3") and [t.name for t in given] == ["lookup_customer", "submit_final_answer"]
    assert kwargs["agent_config"] == {"configurable": {"thread_id": "chat-eid-5"}}
    assert "{tools_list}" not in kwargs["fallback_system_prompt"]
    assert planner.calls[1][1]["checkpointer"] is not kwargs["checkpointer"]
    # No "messages": the answer is the result's "answer", no error; the combined confidence still applies.
    assert (first[1], first[8], first[10], first[11]) == ("from the plan", False,
                                                          "agentic_planner_deterministic_executor", False)
    assert first[3] == pytest.approx(0.8)


def test_planner_returning_none_fails_the_attempt(runner):
    q = runner(planner=Recorder(None))
    out = run(q, planner=True)
    assert (out[0], out[1], out[3], out[8], out[10]) == (None, NO_ANSWER, 0, True,
                                                         "agentic_planner_deterministic_executor")


@pytest.mark.parametrize("answer,exec_conf,expected", [
    ("[TOOL_ERROR] lookup failed", 0.9, 0.45), ("[TOOL_ERROR] lookup failed", 0.05, 0.425),
    ({"rows": 1}, 0.9, 0.85), ("fine", 0.9, 0.85)])
def test_planner_execution_confidence_capped_for_failed_answers(runner, answer, exec_conf, expected):
    q = runner(planner=Recorder({"answer": answer, "plan_confidence_score": 0.8, "execution_confidence": exec_conf}))
    assert run(q, planner=True)[3] == pytest.approx(expected)


@pytest.mark.parametrize("plan_conf,shown,not_shown", [(0.25, "12%", "13%"), (0.75, "38%", "37%")])
def test_confidence_percentages_round_half_to_even(runner, plan_conf, shown, not_shown):
    q = runner(planner=Recorder({"answer": "x", "plan_confidence_score": plan_conf, "execution_confidence": 0}))
    out = run(q, planner=True)
    assert out[3] == pytest.approx(plan_conf / 2)
    assert f">{shown}<" in out[6] and f">{not_shown}<" not in out[6]


def test_planner_details_rows(runner):
    q = runner(planner=Recorder({"answer": "x", "responding_node": "deterministic_EXECUTOR node",
                                 "planner_reasoning": "two steps"}))
    steps = run(q, planner=True)[6]
    assert "Deterministic Executor Node" in steps and "two steps" in steps


def test_workflow_run_without_tool_calls(runner, llm_hosts, dw_log):
    q = runner(chat_completion("Just text."))
    out = run(q, workflow=True)
    assert out[10] == "workflow_agent" and out[8] is False
    assert not dw_log.contains("Could not record full")
    assert out[9] == {"input_tokens": 11, "output_tokens": 7}


def test_mapping_answer_rows(runner):
    q = runner(final({"llm_response": "shown", "answer_success": "overwritten", "row_count": 2}),
               chat_completion("Submitted."))
    details = run(q)[6].split("Step 1")[0]
    assert "Row Count" in details and "Llm Response" not in details and "shown" not in details
    assert details.index("Answer Success") < details.index("overwritten") < details.index("Answer Confidence")


def test_retries_row_reads_the_pipeline_counter(runner):
    q = runner(final("ok"), chat_completion("Submitted."))
    assert "Retries" in run(q)[6]
    assert module(CALVET).get_current_answer_retries() == 0


def test_general_agent_ended_by_a_direct_tool(runner, llm_hosts):
    import json as _json

    from langchain_core.tools import tool

    @tool
    def query_tool(database_asks: str) -> str:
        """Answers a database request."""
        return _json.dumps({"llm_response": "42 customers"})
    query_tool.return_direct = True
    q = runner(call("query_tool", {"database_asks": "how many customers"}))
    out = run(q, agent_tools=[query_tool, module(QUAVEL).submit_final_answer])
    assert len(completions(llm_hosts)) == 1
    assert out[10] == "general_agent" and out[8] is False and "42 customers" in str(out[1])
    assert out[9] == {"input_tokens": 11, "output_tokens": 7}


def test_whole_prompt_line_by_line():
    from agent_prompt_lines import GRAPH_PROMPT_LINES

    lines = module(QUAVEL)._LANGGRAPH_AGENT_SYSTEM_PROMPT.split("\n")
    assert len(lines) == len(GRAPH_PROMPT_LINES) == 63
    for number, (got, expected) in enumerate(zip(lines, GRAPH_PROMPT_LINES), start=1):
        assert (number, got) == (number, expected)
