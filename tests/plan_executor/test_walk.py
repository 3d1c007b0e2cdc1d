"""The plan graph walk: one tool call per reached node, the first conditional path that holds (else the
default), the mappings of the taken edge only, the circuit breaker, and the walk result."""
from __future__ import annotations

import json

import pytest

from plan_support import IGNORED, node, tool

LOOPING = ("This automated plan could not complete because its steps kept looping. Please contact your "
           "administrator.")


def counter_tools(*names, results=None):
    calls = []

    def make(name):
        def run(**kwargs):
            calls.append((name, kwargs))
            return (results or {}).get(name, json.dumps({name + "_out": len(calls)}))
        return tool(name, run)

    return [make(n) for n in names], calls


def walk(hovand, nodes, start, tools, variables=None, max_transitions=25):
    variables = {} if variables is None else variables
    return hovand.walk_deterministic_plan_graph(nodes, start, variables, variables, tools, max_transitions)


@pytest.mark.parametrize("start", [None, "", "__end__", "nowhere"])
def test_no_start_runs_nothing(hovand, hlog, start):
    tools, calls = counter_tools("a")
    result = walk(hovand, {"a": node("a", "a")}, start, tools)
    assert list(result) == ["tool_outputs", "error_state", "entity_data", "direct_answer", "messages",
                            "execution_confidence", "step_confidences", "step_resolution_methods",
                            "variables_dictionary", "executed_plan"]
    assert (result["tool_outputs"], result["error_state"], result["execution_confidence"], result["executed_plan"]) == (
        "", None, 1.0, [])
    assert calls == []


def test_two_nodes_along_the_default_with_its_mappings(hovand, hlog):
    tools, calls = counter_tools("find", "list", results={"find": '{"customer_id": 7}', "list": "rows"})
    nodes = {"n1": node("n1", "find", default="n2",
                        default_param_mappings=[{"from_param": "customer_id", "to_param": "cid"}]),
             "n2": node("n2", "list")}
    variables = {"name": "Ada"}
    result = walk(hovand, nodes, "n1", tools, variables)
    assert calls == [("find", {}), ("list", {"cid": 7})]
    assert result["executed_plan"] == [
        {"action": "find", "tool": "find", "arguments": {}, "step_id": "n1"},
        {"action": "list", "tool": "list", "arguments": {}, "step_id": "n2",
         "param_mappings": [{"from_param": "customer_id", "to_param": "cid"}]}]
    assert result["tool_outputs"] == 'Tool find Output: {"customer_id": 7}\nTool list Output: rows'
    assert result["variables_dictionary"] is variables and result["entity_data"] is variables
    assert variables == {"name": "Ada", "customer_id": 7}
    assert len(result["messages"]) == 4


@pytest.mark.parametrize("max_transitions, steps", [(25, 25), (3, 3), (0, 0)])
def test_a_loop_stops_at_the_limit(hovand, hlog, max_transitions, steps):
    tools, calls = counter_tools("a", "b")
    nodes = {"a": node("a", "a", default="b"), "b": node("b", "b", default="a")}
    result = walk(hovand, nodes, "a", tools, max_transitions=max_transitions)
    assert len(calls) == steps == len(result["executed_plan"])
    assert result["error_state"] == LOOPING
    assert hlog.matching("Deterministic plan aborted after") == [
        (1, f"❌ Deterministic plan aborted after {max_transitions} node transitions without reaching an end node — "
            "check for a non-terminating condition.", "RED")]


def test_reaching_the_end_after_the_last_allowed_node_is_no_loop(hovand):
    nodes = {f"n{i}": node(f"n{i}", "a", default=f"n{i + 1}" if i < 24 else "__end__") for i in range(25)}
    tools, calls = counter_tools("a")
    result = walk(hovand, nodes, "n0", tools)
    assert len(calls) == 25 and result["error_state"] is None


def test_the_first_true_path_with_its_own_mappings(hovand, hlog):
    tools, calls = counter_tools("check", "big", "small", "other", results={"check": '{"total": 500}'})
    paths = ["not a path",
             {"condition": "", "target": "other"},
             {"condition": "total > 100", "target": "big", "param_mappings": [{"from_param": "total", "to_param": "t"}]},
             {"condition": "total > 10", "target": "small"}]
    nodes = {"c": node("c", "check", default="other", paths=paths,
                       default_param_mappings=[{"from_param": "total", "to_param": "d"}]),
             "big": node("big", "big"), "small": node("small", "small"), "other": node("other", "other")}
    result = walk(hovand, nodes, "c", tools)
    assert [c[0] for c in calls] == ["check", "big"]
    assert calls[1] == ("big", {"t": 500})
    assert result["executed_plan"][1]["param_mappings"] == [{"from_param": "total", "to_param": "t"}]
    assert (1, "  🔀 Condition matched: 'total > 100' → step big", "CYAN") in hlog.lines


def test_a_variable_no_step_set_is_none_in_conditions(hovand, hlog):
    tools, calls = counter_tools("a", "b", "c")
    nodes = {"a": node("a", "a", default="c", paths=[{"condition": "unset_value is None", "target": "b"}]),
             "b": node("b", "b"), "c": node("c", "c")}
    walk(hovand, nodes, "a", tools)
    assert [c[0] for c in calls] == ["a", "b"]


@pytest.mark.parametrize("condition, fragment", [
    ("total >", "' is invalid: "),
    ("total / 0", "' is invalid: "),  # the evaluator reports its own failures as invalid expressions
])
def test_a_bad_condition_is_logged_and_not_met(hovand, hlog, condition, fragment):
    tools, calls = counter_tools("a", "b", "c", results={"a": '{"total": 1}'})
    nodes = {"a": node("a", "a", default="c", paths=[{"condition": condition, "target": "b"}]),
             "b": node("b", "b"), "c": node("c", "c")}
    walk(hovand, nodes, "a", tools)
    assert [c[0] for c in calls] == ["a", "c"]
    [(relevance, text, colour)] = hlog.matching("Deterministic plan condition")
    assert text.startswith(f"⚠️ Deterministic plan condition '{condition}{fragment}") and colour == "ORANGE"


def test_other_evaluator_errors_fail_to_evaluate(hovand, hlog, monkeypatch):
    def evaluate(condition, resolver):
        raise KeyError("k")

    monkeypatch.setattr(hovand, "evaluate_expression", evaluate)
    assert hovand._evaluate_condition("x", {}) is False
    assert hlog.lines == [(1, "⚠️ Deterministic plan condition 'x' failed to evaluate: 'k'", "ORANGE")]
    assert hovand._evaluate_condition("   ", {}) is False and len(hlog.lines) == 1


def test_a_matching_path_without_target_ends_the_walk(hovand):
    tools, calls = counter_tools("a", "b")
    nodes = {"a": node("a", "a", default="b", paths=[{"condition": "True"}]), "b": node("b", "b")}
    result = walk(hovand, nodes, "a", tools)
    assert [c[0] for c in calls] == ["a"] and result["error_state"] is None


def crash(**kwargs):
    raise RuntimeError("down")


@pytest.mark.parametrize("paths, default, halts", [
    (None, "__end__", True),        # structurally terminal: any failure halts
    ([], "", True),
    ([{"condition": "False", "target": "b"}], "__end__", False),  # paths make it not terminal
])
def test_structurally_terminal_nodes(hovand, paths, default, halts):
    tools = [tool("a", crash), tool("b", lambda: "b")]
    nodes = {"a": node("a", "a", default=default, paths=paths), "b": node("b", "b")}
    result = walk(hovand, nodes, "a", tools)
    assert (result["error_state"] is not None) is halts


def test_the_dependency_check_reads_every_outgoing_edge(hovand):
    failing = tool("a", crash, output_fields=["order_id"])
    paths = [{"condition": "False", "target": "b", "param_mappings": [{"from_param": "order_id", "to_param": "x"}]}]
    nodes = {"a": node("a", "a", default="b", paths=paths), "b": node("b", "b")}
    result = walk(hovand, nodes, "a", [failing, tool("b", lambda: "b")])
    assert result["error_state"].startswith("The service 'A' is currently unavailable")
    assert len(result["executed_plan"]) == 1


def test_a_non_halting_crash_is_counted_and_routed(hovand):
    tools = [tool("a", crash), tool("b", lambda: "b")]
    nodes = {"a": node("a", "a", default="b"), "b": node("b", "b")}
    result = walk(hovand, nodes, "a", tools)
    assert (result["step_confidences"], result["step_resolution_methods"], result["execution_confidence"]) == (
        [0.0], ["failed"], 0.0)
    assert result["error_state"] is None and len(result["executed_plan"]) == 2


def test_a_reached_node_without_tool_is_a_key_error(hovand):
    with pytest.raises(KeyError):
        walk(hovand, {"a": {"id": "a"}}, "a", [])
    tools, _ = counter_tools("a")
    # An unreached broken node does no harm.
    assert len(walk(hovand, {"a": node("a", "a"), "b": {}}, "a", tools)["executed_plan"]) == 1


def test_replaced_names_are_used(hovand, monkeypatch):
    seen = []

    def step(step, i, last, label, tools, variables, captured, today, ignored, check):
        seen.append((step["step_id"], i, last, label, today, list(ignored)))
        return {"messages": [], "result_line": None, "halt": False, "error_state": None, "direct_answer": "d" + str(i),
                "failed": False}

    monkeypatch.setattr(hovand, "_execute_deterministic_step", step)
    monkeypatch.setattr(hovand, "_select_next_transition", lambda node_def, variables: ("b", [{"m": 1}])
                        if node_def["id"] == "a" else (None, []))
    import datetime

    class Day(datetime.date):
        @classmethod
        def today(cls):
            return datetime.date(2026, 4, 1)

    monkeypatch.setattr(hovand, "date", Day)
    result = walk(hovand, {"a": node("a", "x"), "b": node("b", "y", default="a")}, "a", [])
    assert seen == [("a", 0, True, "1 (node a)", "2026-04-01", IGNORED), ("b", 1, False, "2 (node b)", "2026-04-01", IGNORED)]
    assert result["direct_answer"] == "d1" and result["tool_outputs"] == ""
    assert result["executed_plan"][1]["param_mappings"] == [{"m": 1}]
