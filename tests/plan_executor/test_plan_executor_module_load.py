"""The executor module as it loads: its names in order, its state record, the flat executor's signature,
the condition evaluator with and without the business-rules package, and a load that reads nothing."""
from __future__ import annotations

import configparser
import inspect
import json
import operator
import subprocess
import sys
import typing
from pathlib import Path

from plan_support import HOVAND

FUNCTIONS = ["extract_intent_text", "_normalize_param_text", "_is_complete_date", "_complete_date_text",
             "_match_tool_parameter", "map_attributes_to_tool_parameters", "load_plan_registry",
             "_execute_deterministic_step", "deterministic_executor", "_evaluate_condition",
             "_select_next_transition", "_walk_deterministic_plan_graph", "walk_deterministic_plan_graph",
             "extract_final_answer_from_deterministic_executor", "match_query_against_plan_names_and_descriptions",
             "answer_ask_using_deterministic_planner_and_executor"]
NEIGHBOURS = ["dw_obtain_config", "dw_log", "NLP_NO_ANSWER_FALLBACK", "dw_is_date", "dw_extract_date_from_any_format",
              "_", "best_text_match", "score_candidates_by_semantic_and_word_overlap",
              "select_best_candidate_by_combined_score", "dw_similarity_matches", "resolve_chat_scope", "nodrin",
              "calvet", "evaluate_expression", "ExpressionError", "BaseMessage", "AIMessage", "ToolMessage",
              "AgentState"]


def test_names_are_bound_in_order(hovand):
    names = list(vars(hovand))
    positions = [names.index(n) for n in NEIGHBOURS + FUNCTIONS]
    assert positions == sorted(positions)
    assert hovand.walk_deterministic_plan_graph is hovand._walk_deterministic_plan_graph
    from kestrum.modules.nlp.nlp_chat_logic import ostrin

    assert hovand.best_text_match is ostrin.best_text_match
    from langchain_core.messages import AIMessage

    assert hovand.AIMessage is AIMessage


def test_agent_state_record(hovand):
    from langchain_core.messages import BaseMessage

    state = hovand.AgentState
    assert typing.is_typeddict(state)
    hints = typing.get_type_hints(state, include_extras=True)
    assert list(hints) == ["messages", "execution_plan", "variables_dictionary", "current_step_index", "error_state",
                           "is_complete", "tool_outputs", "plan_confidence_score", "route_decision", "entity_data",
                           "responding_node", "direct_answer", "execution_confidence", "step_confidences",
                           "step_resolution_methods"]
    messages = hints["messages"]
    assert typing.get_origin(messages) is typing.Annotated
    assert messages.__metadata__ == (operator.add,)
    assert typing.get_args(messages)[0] == list[BaseMessage]
    assert hints["current_step_index"] is int and hints["is_complete"] is bool
    assert hints["error_state"] == typing.Optional[str]
    assert hints["step_confidences"] == typing.Optional[list[float]]


def test_flat_executor_signature(hovand):
    signature = inspect.signature(hovand.deterministic_executor)
    assert list(signature.parameters) == ["state", "agent_tools"]
    assert signature.parameters["state"].annotation is hovand.AgentState
    assert signature.parameters["agent_tools"].annotation is list
    assert hovand.deterministic_executor.__name__ == "deterministic_executor"


def test_condition_evaluator_is_the_business_rules_one(hovand):
    from zentar.modules.business_rules import expressions

    assert hovand.evaluate_expression is expressions.evaluate_expression
    assert hovand.ExpressionError is expressions.ExpressionError


def _run(code: str, cwd: Path) -> dict:
    out = subprocess.run([sys.executable, "-c", code], cwd=cwd, capture_output=True, text=True, timeout=300)
    assert out.returncode == 0, out.stderr[-3000:]
    return json.loads(out.stdout.strip().splitlines()[-1])


def test_without_the_business_rules_package(tmp_path):
    code = f"""
import importlib.abc, json, sys
class Refuse(importlib.abc.MetaPathFinder):
    def find_spec(self, name, path=None, target=None):
        if name == "zentar" or name.startswith("zentar."):
            raise ModuleNotFoundError("No module named " + repr(name), name=name)
sys.meta_path.insert(0, Refuse())
import {HOVAND} as h
try:
    h.evaluate_expression("a > 1", lambda n: 2)
    refused = None
except RuntimeError as e:
    refused = str(e)
lines = []
h.dw_log = lambda relevance, *v, **k: lines.append((" ".join(map(str, v)), k.get("text_color")))
met = h._evaluate_condition("a > 1", {{"a": 2}})
print(json.dumps({{"refused": refused, "base": [b.__name__ for b in h.ExpressionError.__mro__[1:]],
                  "module": h.ExpressionError.__module__, "met": met, "lines": lines}}))
"""
    seen = _run(code, tmp_path)
    message = ("Deterministic plan conditional transitions require the zentar extension package (business rules "
               "expression evaluator) to be installed.")
    assert seen["refused"] == message
    assert seen["base"] == ["Exception", "BaseException", "object"]
    assert seen["module"] == HOVAND
    assert seen["met"] is False
    assert seen["lines"] == [[f"⚠️ Deterministic plan condition 'a > 1' failed to evaluate: {message}", "ORANGE"]]


def test_import_reads_no_setting_and_writes_no_file(tmp_path):
    code = f"""
import importlib, json, os
for name in ("kestrum.modules.nlp.platform.orrin", "kestrum.modules.nlp.nlp_chat_logic.ostrin",
             "kestrum.modules.nlp.nlp_chat_logic.oskarn", "kestrum.modules.nlp.nlp_chat_logic.wendle",
             "kestrum.modules.nlp.nlp_agentic_logic.nodrin", "kestrum.modules.nlp.nlp_agentic_logic.calvet",
             "zentar.modules.business_rules.expressions", "langchain_core.messages"):
    importlib.import_module(name)
from kestrum.modules.nlp.platform import tamberl
def refuse(*a, **k):
    raise AssertionError("a setting was read")
tamberl.dw_obtain_config = refuse
import builtins
opened = []
real_open = builtins.open
def watch(file, *a, **k):
    opened.append(str(file))
    return real_open(file, *a, **k)
builtins.open = watch
import {HOVAND} as h
builtins.open = real_open
print(json.dumps({{"opened": opened, "files": sorted(os.listdir("."))}}))
"""
    seen = _run(code, tmp_path)
    assert seen == {"opened": [], "files": []}


def test_the_packaged_settings_hold_the_switches_read_without_fallback():
    import kestrum.modules.nlp as nlp

    parser = configparser.ConfigParser()
    parser.read(Path(nlp.__file__).parent / "dw_config.ini", encoding="utf-8")
    for key in ("answer_asks_via_deterministic_plan_and_execution", "answer_asks_via_merrit",
                "enable_nlp_using_external_libraries"):
        parser.getboolean("nlp", key)
    assert parser.getint("nlp", "deterministic_plan_max_transitions") == 25
