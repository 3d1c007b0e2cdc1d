"""The Deterministic Plan answering entry: registry, chat scope, switch, intent, match, literal binding, the
walk and the answer, in its answered and no-answer shapes."""
from __future__ import annotations

import json
import sys
import types

import pytest
from langchain_core.messages import AIMessage

from plan_support import SEPARATOR, node, tool, write_registry

ENTRY = "answer_ask_using_deterministic_planner_and_executor"
NO_ANSWER = ("I could not answer your request with the information provided. Could you rephrase it or provide more "
             "context?")
ANSWERED = ["messages", "output", "answer", "has_answer", "responding_node", "plan_name", "plan_match_confidence",
            "answering_method", "execution_confidence", "execution_metadata"]
NOT_ANSWERED = ["messages", "output", "answer", "has_answer", "responding_node", "execution_metadata"]


class Scope:
    def __init__(self, modules=None):
        self.modules = modules


@pytest.fixture
def plain(monkeypatch):
    from kestrum.modules.nlp.nlp_chat_logic import sorvik

    monkeypatch.setattr(sorvik, "dw_reformat_content_as_html", lambda content: f"<p>{content}</p>")


def ask(hovand, query, tools=(), attributes=None, asked=None):
    return getattr(hovand, ENTRY)(query, asked or {"intent_text": query}, attributes or [], list(tools))


def orders_plan():
    return {"get orders": {"description": "orders", "start_node": "n1",
                           "nodes": {"n1": node("n1", "find_customer", default="n2",
                                                default_param_mappings=[{"from_param": "customer_id",
                                                                         "to_param": "customer_id"}]),
                                     "n2": node("n2", "list_orders")}}}


def orders_tools(calls=None):
    calls = [] if calls is None else calls

    def find_customer(name=None):
        calls.append(("find", name))
        return json.dumps({"data": [{"customer_id": 7, "name": name}]})

    def list_orders(customer_id=None):
        calls.append(("list", customer_id))
        return json.dumps({"answer": f"customer {customer_id} has 3 orders"})

    return [tool("find_customer", find_customer), tool("list_orders", list_orders)]


def test_a_plan_answers(hovand, hlog, settings, workdir, plain):
    write_registry(workdir, orders_plan())
    calls = []
    result = ask(hovand, "get orders", orders_tools(calls),
                 attributes=[{"schema_attribute_subject_name": "customer", "schema_attribute_name": "name",
                              "schema_attribute_value": "Ada"}])
    assert list(result) == ANSWERED
    assert calls == [("find", "Ada"), ("list", 7)]
    assert result["output"] == result["answer"] == "<p>customer 7 has 3 orders</p>"
    assert (result["has_answer"], result["responding_node"], result["plan_name"]) == (
        True, "deterministic_planner", "get orders")
    assert result["plan_match_confidence"] == 1.0 and result["execution_confidence"] == 1.0
    assert result["answering_method"] == "deterministic_plan"
    assert result["execution_metadata"]["method"] == ENTRY and result["execution_metadata"]["plan_length"] == 2
    assert result["execution_metadata"]["logs"].startswith("Tool find_customer Output: ")
    *walked, last = result["messages"]
    assert len(walked) == 4 and isinstance(last, AIMessage) and last.content == "<p>customer 7 has 3 orders</p>"
    assert hlog.lines[-4:] == [(1, SEPARATOR, None), (1, "Performing plan get orders", "BLUE"),
                               (1, "With Inputs: {'name': 'Ada'}", "BLUE"), (1, SEPARATOR, None)] or \
        (1, "With Inputs: {'name': 'Ada'}", "BLUE") in hlog.lines


def test_switched_off(hovand, hlog, settings, workdir, monkeypatch):
    settings(answer_asks_via_deterministic_plan_and_execution="false")
    seen = []
    monkeypatch.setattr(hovand, "load_plan_registry", lambda file_name: seen.append(file_name) or {})
    monkeypatch.setattr(hovand, "resolve_chat_scope", lambda entity: seen.append(entity) or Scope())
    monkeypatch.setattr(hovand, "extract_intent_text", lambda *a: pytest.fail("no intent when switched off"))
    result = getattr(hovand, ENTRY)("q", {}, [], [], entity="the chat")
    assert seen == ["deterministic_plan_registry.json", "the chat"]
    assert list(result) == NOT_ANSWERED
    assert (result["has_answer"], result["output"], result["responding_node"]) == (False, NO_ANSWER, ENTRY)
    assert result["execution_metadata"] == {"method": ENTRY, "plan_length": 0,
                                            "logs": "answer_asks_via_deterministic_plan_and_execution is disabled."}
    assert [m.content for m in result["messages"]] == [NO_ANSWER]


def test_no_plan_matched(hovand, hlog, settings, workdir):
    write_registry(workdir, orders_plan())
    result = ask(hovand, "something else entirely")
    assert list(result) == NOT_ANSWERED and result["execution_metadata"]["logs"] == "No plan determined."
    assert hlog.lines[-3:] == [(1, SEPARATOR, None),
                               (1, 'No matching plan found for "something else entirely". Best Score: 0.00', "RED"),
                               (1, SEPARATOR, None)]


@pytest.mark.parametrize("merrit_result, expected", [(None, "no-answer"), ({"has_answer": True, "x": 1}, "merrit")])
def test_tool_chaining_when_no_plan_matched(hovand, settings, workdir, monkeypatch, merrit_result, expected):
    settings(answer_asks_via_merrit="true")
    seen = []
    stand_in = types.ModuleType("kestrum.modules.nlp.nlp_agentic_logic.merrit")
    stand_in.answer_ask_using_merrit = lambda *a, **k: seen.append((a, k)) or merrit_result
    monkeypatch.setitem(sys.modules, stand_in.__name__, stand_in)
    write_registry(workdir, {})
    result = getattr(hovand, ENTRY)("q", {"intent_text": "q"}, ["attrs"], ["tools"], entity=None)
    assert seen == [(("q", {"intent_text": "q"}, ["attrs"], ["tools"]), {"entity": None})]
    if expected == "merrit":
        assert result is merrit_result
    else:
        assert result["execution_metadata"]["logs"] == "No plan determined."


def test_scope_keeps_plans_whose_tools_are_given(hovand, settings, workdir, monkeypatch):
    plans = {"best": {"nodes": {"a": {"tool": "missing_tool"}}},
             "no tools": {"nodes": {"a": {"tool": ""}, "b": {}}},
             "given": {"nodes": {"a": {"tool": "t"}}},
             "no nodes": {}}
    monkeypatch.setattr(hovand, "load_plan_registry", lambda file_name: dict(plans))
    offered = []
    monkeypatch.setattr(hovand, "match_query_against_plan_names_and_descriptions",
                        lambda text, registry: offered.append(list(registry)) or (None, 0.0))
    tools = [tool("t", lambda: 1)]
    monkeypatch.setattr(hovand, "resolve_chat_scope", lambda entity: Scope({"sales"}))
    ask(hovand, "best", tools)
    monkeypatch.setattr(hovand, "resolve_chat_scope", lambda entity: Scope(None))
    ask(hovand, "best", tools)
    assert offered == [["no tools", "given", "no nodes"], ["best", "no tools", "given", "no nodes"]]


@pytest.mark.parametrize("score, confidence", [(85, 0.85), (0.72, 0.72), (1.0, 1.0)])
def test_match_confidence(hovand, settings, workdir, monkeypatch, plain, score, confidence):
    write_registry(workdir, orders_plan())
    monkeypatch.setattr(hovand, "match_query_against_plan_names_and_descriptions", lambda t, r: ("get orders", score))
    assert ask(hovand, "x", orders_tools())["plan_match_confidence"] == confidence


def test_parameter_names_offered_for_binding(hovand, settings, workdir, monkeypatch, plain):
    from langchain_core.tools import BaseTool

    class Plain(BaseTool):
        name = "find_customer"

        @property
        def args(self):
            return {}

        def _run(self, customer_name, region=None, config=None, run_manager=None, **kwargs):
            return json.dumps({"customer_id": 1})

    class Broken(BaseTool):
        name = "list_orders"

        @property
        def args(self):
            raise RuntimeError("unreadable")

        def _run(self, customer_id, tags=None):
            return "rows"

    write_registry(workdir, orders_plan())
    offered = []
    monkeypatch.setattr(hovand, "map_attributes_to_tool_parameters",
                        lambda values, names: offered.append(sorted(names)) or {"customer_name": "Ada"})
    result = ask(hovand, "get orders", [Plain(), Broken(), tool("unrelated", lambda other_param=None: 1)])
    assert offered == [["customer_id", "customer_name", "region"]]
    # A run-method parameter is filled from the run variables only by a mapping or a declared argument.
    assert result["execution_metadata"]["logs"].startswith("Skipped 'find_customer' due to missing parameters")


def test_a_plan_whose_tools_are_not_given_binds_nothing(hovand, settings, workdir, monkeypatch):
    write_registry(workdir, orders_plan())
    offered = []
    monkeypatch.setattr(hovand, "map_attributes_to_tool_parameters",
                        lambda values, names: offered.append(list(names)) or {})
    result = ask(hovand, "get orders", [])
    assert offered == [[]]
    assert result["has_answer"] is False  # neither tool is given: the last node halts the run


def fake_walk(result):
    return lambda nodes, start, variables, captured, tools, limit: result


@pytest.mark.parametrize("walk_result, output, plan_length, logs", [
    ({"executed_plan": [], "messages": [], "tool_outputs": "", "error_state": None}, NO_ANSWER, 0, ""),
    ({"executed_plan": [{"tool": "t"}], "messages": [AIMessage(content="x")], "tool_outputs": "Tool t Output: x",
      "error_state": None}, NO_ANSWER, 1, "Tool t Output: x"),
    ({"executed_plan": [{"tool": "t"}] * 25, "messages": [], "tool_outputs": "a\nb",
      "error_state": "kept looping"}, "kept looping", 25, "a\nb"),
    ({"executed_plan": [{"tool": "t"}], "messages": [], "error_state": "The service 'T' is currently unavailable."},
     "The service 'T' is currently unavailable.", 1, ""),
])
def test_runs_without_an_answer(hovand, settings, workdir, monkeypatch, walk_result, output, plan_length, logs):
    write_registry(workdir, orders_plan())
    monkeypatch.setattr(hovand, "walk_deterministic_plan_graph", fake_walk(walk_result))
    result = ask(hovand, "get orders", orders_tools())
    assert list(result) == NOT_ANSWERED
    assert (result["output"], result["answer"], result["has_answer"]) == (output, output, False)
    assert [m.content for m in result["messages"]] == [output]
    assert result["execution_metadata"] == {"method": ENTRY, "plan_length": plan_length, "logs": logs}


def test_the_walk_gets_one_mapping_twice_and_the_limit(hovand, settings, workdir, monkeypatch, plain):
    settings(deterministic_plan_max_transitions="7")
    write_registry(workdir, orders_plan())
    seen = []

    def walk(nodes, start, variables, captured, tools, limit):
        seen.append((start, variables is captured, limit, dict(variables)))
        return {"executed_plan": [], "messages": []}

    monkeypatch.setattr(hovand, "walk_deterministic_plan_graph", walk)
    monkeypatch.setattr(hovand, "map_attributes_to_tool_parameters", lambda values, names: {"name": "Ada"})
    ask(hovand, "get orders", orders_tools())
    assert seen == [("n1", True, 7, {"name": "Ada"})]


def test_switches_are_read_without_fallback(hovand, workdir, monkeypatch):
    import configparser

    monkeypatch.setattr(hovand, "load_plan_registry", lambda file_name: {})

    class Settings:
        def getboolean(self, section, key, **kwargs):
            assert "fallback" not in kwargs
            raise configparser.NoOptionError(key, section)

    monkeypatch.setattr(hovand, "dw_obtain_config", lambda: Settings())
    with pytest.raises(configparser.NoOptionError):
        ask(hovand, "q")
