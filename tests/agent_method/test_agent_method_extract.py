"""Reading a LangChain tool-calling run's steps: the last submit_final_answer call, else the last output."""
from __future__ import annotations

import pytest

from agent_method_support import QUAVEL, module

q = module(QUAVEL)


def act(tool_input, tool="submit_final_answer"):
    return q.ToolAgentAction(tool, tool_input, "")


def plain(tool_input, tool="submit_final_answer"):
    from langchain_core.agents import AgentAction
    return AgentAction(tool, tool_input, "")


FULL = {"answer": "A", "has_answer": False, "confidence": 0.4, "citations": ["c"], "follow_ups": ["f"]}

CASES = [
    ("later call wins", [(act({**FULL, "answer": "first"}), "o"), (act(FULL), "o2")], "F",
     ("A", False, ["c"], 0.4, ["f"], "F")),
    ("plain action not matched", [(plain(FULL), "out")], "F", ("out", True, [], 1, [], "F")),
    ("single-quoted mapping text", [(act("{'answer': 'B', 'has_answer': True, 'confidence': 0.7}"), "o")], "F",
     ("B", True, [], 0.7, [], "F")),
    ("sentence text", [(act("just a sentence"), "o"), ("x", "{'k': 1}")], "F",
     ("just a sentence", True, [], 1, [], {"k": 1})),
    ("list literal", [(act("[1, 2]"), "o"), ("x", "{'k': 1}")], "F", ("No answer provided.", True, [], 1, [], "F")),
    ("next step not a literal", [(act(FULL), "o"), ["x", "not literal"]], "F",
     ("A", False, ["c"], 0.4, ["f"], "not literal")),
    ("next step a number", [(act(FULL), "o"), 42], "F", ("A", False, ["c"], 0.4, ["f"], "42")),
    ("next step a mapping", [(act(FULL), "o"), ("x", {"m": 2})], "F", ("A", False, ["c"], 0.4, ["f"], {"m": 2})),
    ("no call, empty output", [(plain("x", "other"), "")], "F", ("No answer provided.", False, [], 0, [], "F")),
    ("no call, output", [(plain("x", "other"), "rows")], "F", ("rows", True, [], 1, [], "F")),
]


@pytest.mark.parametrize("name,steps,final,expected", CASES, ids=[c[0] for c in CASES])
def test_cases(name, steps, final, expected):
    assert q.extract_results_from_langchain_agent_messages(steps, final) == expected


def test_missing_lists_are_new_lists():
    steps = [(act({"answer": "A", "has_answer": True, "confidence": 1}), "o")]
    first = q.extract_results_from_langchain_agent_messages(steps, "")
    second = q.extract_results_from_langchain_agent_messages(messages=steps, final_step_result="")
    assert first[2] == [] and first[2] is not second[2]


@pytest.mark.parametrize("args,kwargs", [((), {}), (([],), {}), (([], "", 3), {}), (([],), {"other": 1}),
                                         (([], ""), {"messages": []})])
def test_exactly_two_arguments(args, kwargs):
    with pytest.raises(TypeError, match=r"^extract_results_from_langchain_agent_messages\(\) takes exactly 2 "
                                        r"positional arguments"):
        q.extract_results_from_langchain_agent_messages(*args, **kwargs)


@pytest.mark.parametrize("steps,error", [([(act({"answer": "A"}), "o")], KeyError), ([], IndexError), (None, TypeError)])
def test_failures_propagate(steps, error):
    with pytest.raises(error):
        q.extract_results_from_langchain_agent_messages(steps, "")
