"""Candidate plans from the tool calls of a fully agentic run."""
from __future__ import annotations

import pytest
from langchain_core.messages import AIMessage, HumanMessage, ToolMessage

from test_plan_files_mappings import Tool

DEFAULT_DESCRIPTION = "Generated from a fully\u2011agentic run ending in "


def call(name, **args):
    return {"name": name, "args": args, "id": f"call_{name}", "type": "tool_call"}


class CallObject:
    def __init__(self, name):
        self.name = name


@pytest.mark.parametrize("messages", [None, [], [HumanMessage("hi"), AIMessage("no tools"), ToolMessage("x", "id")]])
def test_no_tool_calls(nodrin, dw_log, messages):
    assert nodrin.build_candidate_from_tool_calls(messages, []) is None
    assert dw_log.calls == []


def test_calls_a_b_a_form_a_linear_plan(nodrin, dw_log):
    tools = [Tool("A", args={"customer_id": {}}, description="Goal tool A"),
             Tool("B", args={"customer_id": {}, "page": {}})]
    messages = [HumanMessage("ask"), AIMessage("", tool_calls=[call("A", x=1)]), ToolMessage("r", "call_A"),
                AIMessage("", tool_calls=[call("B"), {"name": ""}, {"args": {}}]), ToolMessage("r", "call_B"),
                AIMessage("", tool_calls=[CallObject("A")])]
    key, plan = nodrin.build_candidate_from_tool_calls(messages, tools)
    assert key == "A"
    assert list(plan) == ["description", "start_node", "nodes"]
    assert plan["description"] == "Goal tool A" and plan["start_node"] == "step_1_A"
    assert list(plan["nodes"]) == ["step_1_A", "step_2_B", "step_3_A"]
    first = plan["nodes"]["step_1_A"]
    assert list(first) == ["id", "tool", "purpose", "transitions"]
    assert first == {"id": "step_1_A", "tool": "A", "purpose": "Execute A", "transitions": {
        "default": "step_2_B", "paths": [],
        "default_param_mappings": [{"from_param": "customer_id", "to_param": "customer_id", "from_step": "step_1_A"}]}}
    assert list(first["transitions"]) == ["default", "paths", "default_param_mappings"]
    assert plan["nodes"]["step_2_B"]["transitions"]["default"] == "step_3_A"
    assert plan["nodes"]["step_3_A"]["transitions"] == {"default": "__end__", "paths": []}
    assert dw_log.calls == []


@pytest.mark.parametrize("tools", [None, [Tool("G", description="")], [Tool("other", description="x")]])
def test_default_description(nodrin, tools):
    key, plan = nodrin.build_candidate_from_tool_calls([AIMessage("", tool_calls=[call("G")])], tools)
    assert key == "G" and plan["description"] == DEFAULT_DESCRIPTION + "G"


def test_failing_mapping_inference_is_dropped(nodrin, monkeypatch, dw_log):
    def failing(*args, **kwargs):
        raise RuntimeError("no")

    monkeypatch.setattr(nodrin, "compute_param_mappings", failing)
    _, plan = nodrin.build_candidate_from_tool_calls([AIMessage("", tool_calls=[call("A"), call("B")])], [])
    assert plan["nodes"]["step_1_A"]["transitions"] == {"default": "step_2_B", "paths": []}
    assert dw_log.calls == []


def test_unreadable_history_logs_and_gives_none(nodrin, dw_log):
    class Odd:
        tool_calls = 5

    assert nodrin.build_candidate_from_tool_calls([Odd()], []) is None
    assert len(dw_log.lines) == 1
    relevance, text, colour = dw_log.lines[0]
    assert relevance == 1 and colour == "YELLOW"
    assert text.startswith("⚠️ Could not read tool calls for candidate: ") and "not iterable" in text
