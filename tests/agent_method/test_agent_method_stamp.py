"""How a planner answer is stamped: method, type, combined confidence, tokens and estimated savings."""
from __future__ import annotations

import pytest

from agent_method_support import QUAVEL, module, write_settings

METHOD, TYPE = "agentic_plan_deterministic_exec", "probabilistic"
USAGE = {"input_tokens": 5, "output_tokens": 2}


@pytest.fixture
def stamp(workdir):
    write_settings(workdir)
    return module(QUAVEL).stamp_confidence_for_agentic_planner_result


@pytest.mark.parametrize("results,success,answer,expected", [
    (None, True, "x", (None, None, None, None)),
    ({}, True, "plain answer", (METHOD, TYPE, 0.9, USAGE)),
    ({}, False, "plain answer", (None, None, None, None)),
    ({"route_decision": "deterministic"}, True, "[TOOL_ERROR] boom", (METHOD, TYPE, 0.55, USAGE)),
    ({"route_decision": "deterministic"}, False, "", (METHOD, TYPE, 0.55, USAGE)),
    ({"route_decision": "deterministic", "execution_confidence": 0.05}, True, None, (METHOD, TYPE, 0.525, USAGE)),
    ({"route_decision": "deterministic", "execution_confidence": 0.6}, True, {"rows": 1}, (METHOD, TYPE, 0.8, USAGE)),
    ({"plan_confidence_score": 0.4, "execution_confidence": 0.8}, True, "x", (METHOD, TYPE, 0.6, USAGE)),
])
def test_stamp(stamp, results, success, answer, expected):
    got = stamp(results, success, USAGE, answer)
    assert len(got) == 5
    assert got[:2] == expected[:2] and got[3] == expected[3]
    assert got[2] == (None if expected[2] is None else pytest.approx(expected[2]))
    if not (isinstance(results, dict) and results.get("route_decision") == "deterministic"):
        assert got[4] is None


def test_setting_gives_the_plan_confidence(workdir, stamp):
    write_settings(workdir, nlp={"default_agentic_plan_confidence_level": "0.6"})
    assert stamp({"plan_confidence_score": None}, True, None, "x")[2] == pytest.approx(0.8)


def test_deterministic_savings(stamp):
    results = {"route_decision": "deterministic", "agentic_planner_tokens": {"input_tokens": 100, "output_tokens": 10},
               "execution_plan": [{"action": "a"}, {"action": "b"}]}
    savings = stamp(results, True, USAGE, "ok")[4]
    assert list(savings) == ["baseline_input_tokens", "baseline_output_tokens", "saved_input_tokens",
                             "saved_output_tokens", "baseline_source"]
    assert savings["baseline_source"] == "estimated"
    assert savings["saved_input_tokens"] == savings["baseline_input_tokens"] - 100
    one_step = stamp({**results, "execution_plan": None}, True, USAGE, "ok")[4]
    assert one_step["baseline_input_tokens"] < savings["baseline_input_tokens"]


def test_failing_savings_leave_the_rest(stamp):
    results = {"route_decision": "deterministic", "agentic_planner_tokens": {"input_tokens": "many"}}
    assert stamp(results, True, USAGE, "ok") == (METHOD, TYPE, pytest.approx(1.0), USAGE, None)


def test_non_number_confidence_raises(stamp):
    with pytest.raises(TypeError):
        stamp({"route_decision": "deterministic", "execution_confidence": "high"}, True, USAGE, "")
