"""The flat step-list executor of the agentic planner: every step from the current index on, through the
same step execution, and the state update it returns."""
from __future__ import annotations

import pytest

from plan_support import tool

KEYS = ["tool_outputs", "error_state", "current_step_index", "is_complete", "entity_data", "direct_answer", "messages",
        "execution_confidence", "step_confidences", "step_resolution_methods", "variables_dictionary"]


def recording(hovand, monkeypatch, halting=(), failing=()):
    seen = []

    def step(step, i, last, label, tools, variables, captured, today, ignored, check):
        seen.append((step["action"], i, last, label, check))
        return {"messages": [step["action"]], "result_line": "ran " + step["action"], "halt": step["action"] in halting,
                "error_state": "stop " + step["action"] if step["action"] in halting else None,
                "direct_answer": None, "failed": step["action"] in failing}

    monkeypatch.setattr(hovand, "_execute_deterministic_step", step)
    return seen


@pytest.mark.parametrize("state", [{}, {"execution_plan": []}, {"execution_plan": None},
                                   {"execution_plan": None, "current_step_index": None}])
def test_nothing_to_run(hovand, state):
    update = hovand.deterministic_executor(state, [])
    assert list(update) == KEYS
    assert (update["current_step_index"], update["is_complete"], update["tool_outputs"], update["error_state"],
            update["execution_confidence"]) == (0, True, "", None, 1.0)


@pytest.mark.parametrize("state", [{"execution_plan": "a step"}, {"execution_plan": [], "current_step_index": "1"}])
def test_wrong_kinds_are_type_errors(hovand, state):
    with pytest.raises(TypeError):
        hovand.deterministic_executor(state, [])


def test_from_the_current_index(hovand, monkeypatch):
    seen = recording(hovand, monkeypatch)
    plan = [{"action": "a"}, {"action": "b"}, {"action": "c"}]
    update = hovand.deterministic_executor({"execution_plan": plan, "current_step_index": 2}, [])
    assert [s[:4] for s in seen] == [("c", 2, True, "3/3")]
    assert update["tool_outputs"] == "ran c" and update["messages"] == ["c"]
    seen.clear()
    hovand.deterministic_executor({"execution_plan": plan, "current_step_index": None}, [])
    assert [s[:4] for s in seen] == [("a", 0, False, "1/3"), ("b", 1, False, "2/3"), ("c", 2, True, "3/3")]


def test_a_halt_stops_the_run_but_completes_the_state(hovand, monkeypatch):
    seen = recording(hovand, monkeypatch, halting={"b"})
    plan = [{"action": a} for a in "abcd"]
    update = hovand.deterministic_executor({"execution_plan": plan}, [])
    assert [s[0] for s in seen] == ["a", "b"]
    assert (update["current_step_index"], update["is_complete"], update["error_state"]) == (4, True, "stop b")
    assert update["tool_outputs"] == "ran a\nran b"


def test_crashed_steps_are_counted(hovand, monkeypatch):
    recording(hovand, monkeypatch, failing={"a", "c"})
    update = hovand.deterministic_executor({"execution_plan": [{"action": a} for a in "abc"]}, [])
    assert (update["step_confidences"], update["step_resolution_methods"], update["execution_confidence"]) == (
        [0.0, 0.0], ["failed", "failed"], 0.0)


def test_the_dependency_check_looks_at_later_lists_only(hovand, monkeypatch):
    seen = recording(hovand, monkeypatch)
    plan = [{"action": "a"}, {"action": "b", "param_mappings": {"from_param": "x"}},
            {"action": "c", "param_mappings": [{"from_param": "y"}, "junk"]}]
    hovand.deterministic_executor({"execution_plan": plan}, [])
    check_a, check_b, check_c = (s[4] for s in seen)
    assert check_a({"y"}) is True and check_a({"x"}) is False
    assert check_b({"y"}) is True and check_c({"y"}) is False


def test_the_state_mappings_are_used_in_place(hovand):
    variables, entity = {"customer_id": 3}, {}
    tools = [tool("t", lambda customer_id=None: {"entity_data": {"order": customer_id}})]
    plan = [{"action": "t", "param_mappings": [{"from_param": "customer_id", "to_param": "customer_id"}]}]
    update = hovand.deterministic_executor(
        {"execution_plan": plan, "variables_dictionary": variables, "entity_data": entity}, tools)
    assert update["variables_dictionary"] is variables and update["entity_data"] is entity
    assert entity == {"order": 3}
    other = [tool("t", lambda: {"entity_data": {"order": 1}})]
    fresh = hovand.deterministic_executor({"execution_plan": [{"action": "t"}], "variables_dictionary": None,
                                           "entity_data": "not a mapping"}, other)
    assert fresh["variables_dictionary"] == {"order": 1, "entity_data": {"order": 1}}
    assert fresh["entity_data"] == {"order": 1}


def test_keyword_call(hovand):
    assert hovand.deterministic_executor(state={}, agent_tools=[])["is_complete"] is True


def test_a_negative_index_reads_from_the_end_as_a_list_does(hovand, monkeypatch):
    seen = recording(hovand, monkeypatch)
    plan = [{"action": "a"}, {"action": "b", "param_mappings": [{"from_param": "x"}]}]
    update = hovand.deterministic_executor({"execution_plan": plan, "current_step_index": -1}, [])
    assert [s[:4] for s in seen] == [("b", -1, False, "0/2"), ("a", 0, False, "1/2"), ("b", 1, True, "2/2")]
    assert seen[0][4]({"x"}) is True  # the steps after index -1: all of them
    assert update["current_step_index"] == 2
