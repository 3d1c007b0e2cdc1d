"""The savings vocabulary and the plan files' names and defaults, as module attributes."""
from __future__ import annotations

import pytest

VOCABULARY = {
    "EXECUTION_MODE_FULL_DETERMINISTIC": "full_deterministic",
    "EXECUTION_MODE_AGENTIC_PLANNER_DETERMINISTIC": "agentic_planner_deterministic",
    "EXECUTION_MODE_MERRIT": "merrit",
    "EXECUTION_MODE_WORKFLOW_AGENT": "workflow_agent",
    "EXECUTION_MODE_DIRECT_LLM": "direct_llm",
    "EXECUTION_MODE_PANDASAI": "pandasai",
    "BASELINE_SOURCE_PROMOTED": "promoted",
    "BASELINE_SOURCE_MEASURED": "measured",
    "BASELINE_SOURCE_ESTIMATED": "estimated",
    "BASELINE_SOURCE_NONE": "none",
    "BASELINE_SOURCE_PLANNER": "planner",
    "FULL_AGENTIC_TOKENS_KEY": "full_agentic_tokens",
    "AGENTIC_PLANNER_TOKENS_KEY": "agentic_planner_tokens",
    "BASELINE_SOURCE_KEY": "baseline_source",
    "_REGISTRY_FILE_NAME": "deterministic_plan_registry.json",
    "_POTENTIAL_FILE_NAME": "potential_deterministic_plans.txt",
    "_DEFAULT_INPUT_TOKENS_PER_STEP": 8000,
    "_DEFAULT_OUTPUT_TOKENS_PER_STEP": 500,
    "_DEFAULT_PLANNER_INPUT_TOKENS": 12000,
    "_DEFAULT_PLANNER_OUTPUT_TOKENS": 1000,
}


@pytest.mark.parametrize("name, value", sorted(VOCABULARY.items()))
def test_constant_value_and_type(nodrin, name, value):
    assert getattr(nodrin, name) == value
    assert type(getattr(nodrin, name)) is type(value)


def test_modes_are_case_sensitive(nodrin):
    modes = {getattr(nodrin, n) for n in VOCABULARY if n.startswith("EXECUTION_MODE_")}
    assert len(modes) == 6
    assert "Merrit" not in modes and "FULL_DETERMINISTIC" not in modes
    assert nodrin.EXECUTION_MODE_MERRIT == "merrit"
