"""The deterministic plan executor's costs, each beside a plain-Python transcription of the same algorithm
(bench/plan_executor_reference.py) in the same run, results checked equal first:

- walks of a 25-node plan with two conditions per node over in-process tools returning JSON text, per step:
  with the host's log dropping relevance 1 (goal: at least 1.3x) and with a recording log that keeps every
  line (goal: not slower);
- 50 intent texts routed against 200 plans by the lexical path (the reference over fuzzywuzzy; goal: at
  least 1.5x);
- 12 attribute values bound to 40 parameter names (the reference over fuzzywuzzy and dateutil; goal: at
  least 1.3x);
- the same 50 intents routed by meaning against the 200 plans, over the same sentence model, both keeping
  every embedding once made (goal: at least 1.1x; scores checked equal within 1e-4).

Not a test. Run with `make bench` (or `.venv/bin/python bench/bench_plan_executor.py [runs]`, default 200)."""
from __future__ import annotations

import importlib
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import plan_executor_reference  # noqa: E402
import runner  # noqa: E402

HOVAND = "kestrum.modules.nlp.nlp_agentic_logic.hovand"
WORDS = ["customer", "order", "invoice", "product", "supplier", "shipment", "payment", "employee", "store", "region",
         "warehouse", "carrier", "contract", "ticket", "campaign", "lead", "account", "contact", "quote", "refund"]
VERBS = ["list", "show", "summarise", "count", "find", "compare", "rank", "chart", "total", "track"]


def plan_nodes(n=25):
    nodes = {}
    for i in range(n):
        following = f"n{i + 1}" if i + 1 < n else "__end__"
        nodes[f"n{i}"] = {
            "id": f"n{i}", "tool": f"tool_{i % 5}",
            "transitions": {
                "default": following,
                "default_param_mappings": [{"from_param": "id", "to_param": "value", "from_step": f"n{i}"}],
                "paths": [{"condition": "count > 1000", "target": "__end__"},
                          {"condition": f"step_{i} == {i} and status == 'open'", "target": following,
                           "param_mappings": [{"from_param": "id", "to_param": "value"}]}]}}
    return nodes


def plan_tools():
    from langchain_core.tools import StructuredTool

    def make(k):
        def run(value=None):
            step = 0 if value is None else int(value) + 1
            return json.dumps({f"step_{step}": step, "count": step, "status": "open",
                               "data": [{"id": step, "name": f"row {step}", "tool": k}]})
        return StructuredTool.from_function(func=run, name=f"tool_{k}", description=f"tool {k}")

    return [make(k) for k in range(5)]


def comparable(result):
    """A walk result without its random call ids."""
    messages = [(type(m).__name__, m.content, getattr(m, "name", None),
                 [(c["name"], c["args"]) for c in getattr(m, "tool_calls", [])]) for m in result["messages"]]
    return {**{k: v for k, v in result.items() if k != "messages"}, "messages": messages}


def walk_figures(hovand, ref, runs, recording):
    nodes, tools = plan_nodes(), plan_tools()

    def ours():
        variables = {}
        return comparable(hovand.walk_deterministic_plan_graph(nodes, "n0", variables, variables, tools, 25))

    def theirs():
        variables = {}
        return comparable(ref.walk(nodes, "n0", variables, variables, tools, 25))

    first = ours()
    assert len(first["executed_plan"]) == 25 and first["error_state"] is None, first["error_state"]
    label = "with a recording log" if recording else "with relevance 1 dropped"
    goal = runner.NOT_SLOWER if recording else runner.Goal(at_least=1.3)
    return runner.measure(f"25-node plan walk with conditions, {label}", {"hovand": ours, "plain Python": theirs},
                          runs, unit="us", per=25, per_unit="step", goal=goal)


def intents_and_plans():
    plans = {}
    for i in range(200):
        name = f"{VERBS[i % 10]}_{WORDS[i % 20]}_{WORDS[(i * 7 + 3) % 20]}_{i // 20}"
        plans[name] = {"description": f"{VERBS[i % 10]} the {WORDS[i % 20]} records", "nodes": {}}
    intents = [f"{VERBS[(i * 3) % 10]} {WORDS[(i * 11) % 20]} {WORDS[(i * 7 + 3) % 20]} {i % 10}" for i in range(50)]
    return intents, plans


def lexical_figures(hovand, ref, runs):
    intents, plans = intents_and_plans()
    ours = lambda: [hovand.match_query_against_plan_names_and_descriptions(t, plans) for t in intents]  # noqa: E731
    theirs = lambda: [ref.match_lexical(t, plans) for t in intents]  # noqa: E731
    return runner.measure("50 intents routed against 200 plans, lexical", {"hovand": ours, "plain Python": theirs},
                          runs, unit="ms", goal=runner.Goal(at_least=1.5))


def semantic_figures(hovand, runs):
    from kestrum.modules.nlp.nlp_chat_logic import oskarn

    model = oskarn._get_model()
    if model is None:
        print("semantic routing: the sentence model is not available; figure not measured")
        return True
    intents, plans = intents_and_plans()
    ref = plan_executor_reference.SemanticReference(model, oskarn._WORD_OVERLAP_STOPWORDS, hovand.dw_log,
                                                    hovand.dw_obtain_config)

    def close(a, b):
        return len(a) == len(b) and all(x[0] == y[0] and abs(float(x[1]) - float(y[1])) < 1e-4 for x, y in zip(a, b))

    with open("dw_config.ini", "w", encoding="utf-8") as f:
        f.write("[nlp]\nenable_nlp_using_external_libraries = true\n")
    try:
        ours = lambda: [hovand.match_query_against_plan_names_and_descriptions(t, plans) for t in intents]  # noqa: E731
        theirs = lambda: [ref.match(t, plans) for t in intents]  # noqa: E731
        matched = sum(1 for name, _ in ours() if name is not None)
        print(f"semantic routing: {matched} of {len(intents)} intents matched a plan")
        return runner.measure("50 intents routed against 200 plans, semantic (embeddings kept)",
                              {"hovand": ours, "plain Python": theirs}, runs, unit="ms", check=close,
                              goal=runner.Goal(at_least=1.1)) is not None
    finally:
        with open("dw_config.ini", "w", encoding="utf-8") as f:
            f.write("[nlp]\nenable_nlp_using_external_libraries = false\n")


def binding_case():
    params = []
    for w in WORDS:
        params += [f"{w}_name", f"{w}_id"]
    params = params[:36] + ["start_date", "end_date", "order_date", "item_hierarchy_description"]
    entries = [
        {"schema_attribute_subject_name": "customer", "schema_attribute_name": "name", "schema_attribute_value": "Ada"},
        {"schema_attribute_subject_name": "order", "schema_attribute_name": "order id", "schema_attribute_value": "17"},
        {"schema_attribute_subject_name": "policy", "schema_attribute_name": "end date",
         "schema_attribute_value": "2026-04-01"},
        {"schema_attribute_subject_name": "policy", "schema_attribute_name": "start date",
         "schema_attribute_value": "1 March 2026 it flu"},
        {"schema_attribute_subject_name": "pricing", "schema_attribute_name": "itemhierarchy description",
         "schema_attribute_value": "Headphones"},
        {"schema_attribute_subject_name": "store", "schema_attribute_name": "city", "schema_attribute_value": ["New", "York"]},
        {"schema_attribute_subject_name": "vendor", "schema_attribute_name": "rating", "schema_attribute_value": "5"},
        {"schema_attribute_subject_name": "pricing", "schema_attribute_name": "item item name",
         "schema_attribute_value": "Headphones"},
        {"schema_attribute_subject_name": "supplier", "schema_attribute_name": "supplier name",
         "schema_attribute_value": "Acme"},
        {"schema_attribute_subject_name": "ticket", "schema_attribute_name": "ticket id", "schema_attribute_value": "9"},
        {"schema_attribute_subject_name": "lead", "schema_attribute_name": "lead name",
         "schema_attribute_value": "a long free text of several words without any date at all in it"},
        {"schema_attribute_subject_name": "region", "schema_attribute_name": "region name", "schema_attribute_value": "North"},
    ]
    return entries, params


def binding_figures(hovand, ref, runs):
    entries, params = binding_case()
    ours = lambda: hovand.map_attributes_to_tool_parameters(entries, params)  # noqa: E731
    theirs = lambda: ref.bind(entries, params)  # noqa: E731
    return runner.measure("12 attribute values bound to 40 parameter names", {"hovand": ours, "plain Python": theirs},
                          runs, unit="us", goal=runner.Goal(at_least=1.3))


def main(runs: int) -> int:
    work = runner.work_folder(prefix="bench-plan-executor-")
    os.chdir(work)
    with open("dw_config.ini", "w", encoding="utf-8") as f:
        f.write("[nlp]\nenable_nlp_using_external_libraries = false\n")
    os.environ["CORVANE_NLP_LOG_LEVEL"] = "0"
    hovand = importlib.import_module(HOVAND)
    ref = plan_executor_reference.Reference(hovand.dw_log, hovand.dw_obtain_config, hovand.evaluate_expression,
                                            hovand.ExpressionError, hovand._, hovand.dw_extract_date_from_any_format)
    ok = walk_figures(hovand, ref, runs, recording=False) is not None
    lines = []
    recorder = lambda relevance, *values, **kwargs: lines.append((relevance, values, kwargs))  # noqa: E731
    with runner.switched(hovand, "dw_log", recorder):
        ref.dw_log = recorder
        ok = (walk_figures(hovand, ref, max(10, runs // 2), recording=True) is not None) and ok
        lines.clear()
    ref.dw_log = hovand.dw_log
    ok = (lexical_figures(hovand, ref, max(5, runs // 10)) is not None) and ok
    ok = (binding_figures(hovand, ref, runs) is not None) and ok
    ok = semantic_figures(hovand, max(5, runs // 10)) and ok
    return 0 if ok else 1


if __name__ == "__main__":
    runner.main(main, 200)
