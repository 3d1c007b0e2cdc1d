"""The agent toolset's costs, each beside a plain-Python form of the same algorithm in the same run,
results checked equal first:

- the provider tool cap with a request text over 20 curated and 300 API tools (5 output fields and 2-3
  required parameters each; a stand-in candidate scorer and tool chainer): the split, the relevance
  ordering, the provider share and the cut (goal: at least 5x);
- the answer services of one agent run of 12 messages (a question, five tool calls with their results of
  JSON, literal and text outputs, a final model text with a Markdown table and key-value lines): its
  steps, the step table, the final step result, the seven answer values and the answer HTML, beside the
  plain-Python form in bench/agent_answer_reference.py (the same libraries: json, ast, re, Markdown,
  pandas, dw_pretty_df).

Not a test. Run with `make bench` (or `.venv/bin/python bench/bench_agent_toolset.py [runs]`, default 300;
the cap takes a tenth of the runs)."""
from __future__ import annotations

import os
import re
import sys
import types

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import agent_answer_reference as reference  # noqa: E402
import runner  # noqa: E402

SORVIK = "kestrum.modules.nlp.nlp_chat_logic.sorvik"
ARVELL = "kestrum.modules.nlp.nlp_agentic_logic.arvell"
OSTRIN = "kestrum.modules.nlp.nlp_chat_logic.ostrin"
MERRIT = "kestrum.modules.nlp.nlp_agentic_logic.merrit"
_TABLE_ID = re.compile(r"T_[0-9a-f]{5}")  # the styled table's random id

ENTITIES = ["customer", "order", "invoice", "product", "supplier", "shipment", "payment", "employee", "store",
            "region", "warehouse", "carrier", "contract", "ticket", "campaign", "lead", "account", "contact",
            "quote", "refund", "coupon", "review", "category", "brand", "vendor", "asset", "project", "task",
            "team", "budget", "expense", "report", "device", "license", "subscription", "plan", "event",
            "venue", "booking", "room", "guest", "driver", "vehicle", "route", "stop", "parcel", "claim",
            "policy", "agent", "branch", "loan", "card", "transfer", "merchant", "terminal", "batch", "lot",
            "sample", "test", "result"]
ACTIONS = ["list", "get", "create", "update", "search"]


# ---- the tools ---------------------------------------------------------------------------------------

class CuratedTool:
    def __init__(self, name, description):
        self.name, self.description = name, description


class ApiTool(CuratedTool):
    def __init__(self, name, description, output_fields, required):
        super().__init__(name, description)
        self.dw_tool_module = "crm"
        self.output_fields = output_fields
        self.required = required


def build_tools():
    """20 curated tools and 300 API tools as a CRM's routes give them: every record has an id, a name and
    a creation time, so most required "..._id" inputs tie over every tool and find no provider; a few ask
    for another entity's status, which five tools supply."""
    curated = [CuratedTool(f"engine_tool_{i}", f"the engine's own tool number {i} for schema questions")
               for i in range(20)]
    api = []
    for i in range(300):
        entity, action = ENTITIES[i % 60], ACTIONS[i // 60]
        other = ENTITIES[(i * 7 + 3) % 60]
        fields = ["id", "name", "created_at", f"{entity}_status", f"{action}{entity}_total"]
        required = {f"{other}_id", f"{entity}code"}
        if i % 2:
            required.add(f"{action}_{entity}_ref")
        if i % 10 == 0:
            required.add(f"{ENTITIES[(i * 3 + 1) % 60]}_status")
        api.append(ApiTool(f"{action}_{entity}s-v{i % 3}", f"{action.title()} the {entity} records of the CRM "
                           f"with their {other} links", fields, required))
    return curated[:10] + api[:150] + curated[10:] + api[150:]


class StandInScorer:
    """The candidate scorer's stand-in: scores computed once per request (the share of request words in a
    candidate's texts), then given back by lookup, so that its own cost stays out of the figures."""

    def __init__(self, query_text, api_tools):
        words = set(query_text.lower().split())
        self.scores = {}
        for tool in api_tools:
            text = f"{tool.name.replace('_', ' ').replace('-', ' ')} {tool.description}".lower().split()
            semantic = sum(1 for w in text if w in words) / len(text)
            self.scores[tool.name.replace("_", " ").replace("-", " ")] = (semantic, 0.5, semantic * 0.5)

    def __call__(self, query_text, candidates):
        scores = self.scores
        return [scores[name] for name, _ in candidates]


def stand_in_required(tool):
    return set(tool.required)


# ---- the plain-Python form ---------------------------------------------------------------------------

def py_rank(api_tools, query_text):
    scorer = sys.modules[OSTRIN].score_candidates_by_semantic_and_word_overlap
    candidates = [(t.name.replace("_", " ").replace("-", " "), t.description or "") for t in api_tools]
    triples = scorer(str(query_text).lower(), candidates)
    order = sorted(range(len(api_tools)), key=lambda i: triples[i][2], reverse=True)
    return [api_tools[i] for i in order]


def py_words(name):
    return set(str(name).lower().split("_"))


def py_providers(ranked, budget):
    from kestrum.modules.nlp.platform.tamberl import dw_obtain_config

    required_names = sys.modules[MERRIT]._required_param_names
    share = dw_obtain_config().getfloat("nlp", "agent_tools_provider_share", fallback=0.25)
    quota = int(budget * max(0.0, min(1.0, share)))
    table = [(tool, py_words(field)) for tool in ranked for field in (getattr(tool, "output_fields", None) or [])]
    providers, consumers, resolved, position = [], list(ranked[:budget]), set(), 0
    while position < len(consumers) and len(providers) < quota:
        consumer = consumers[position]
        position += 1
        for name in sorted(required_names(consumer)):
            if name in resolved:
                continue
            resolved.add(name)
            param_words, best, best_tools = py_words(name), 0.0, []
            for tool, field_words in table:
                if tool is consumer:
                    continue
                overlap = len(param_words & field_words) / len(param_words | field_words)
                if overlap > best:
                    best, best_tools = overlap, [tool]
                elif overlap == best and overlap > 0 and all(t is not tool for t in best_tools):
                    best_tools.append(tool)
            new = [t for t in best_tools if all(p is not t for p in providers)]
            if not new or len(providers) + len(new) > quota:
                continue
            providers.extend(new)
            consumers.extend(new)
    return providers


def py_cap(agent_tools, llm_type=None, max_tools=None, query_text=None):
    limits = {"openai": 128, "azure_openai": 128}
    limit = max_tools if max_tools is not None else limits.get((llm_type or "").strip().lower(), 120)
    if len(agent_tools) <= limit:
        return agent_tools
    curated = [t for t in agent_tools if not hasattr(t, "dw_tool_module")]
    api = [t for t in agent_tools if hasattr(t, "dw_tool_module")]
    budget = max(0, limit - len(curated))
    if query_text and budget > 0 and len(api) > budget:
        ranked = py_rank(api, query_text)
        providers = py_providers(ranked, budget)
        relevant = [t for t in ranked if all(p is not t for p in providers)]
        return curated + relevant[:budget - len(providers)] + providers
    return curated + api[:budget]


# ---- the figures -------------------------------------------------------------------------------------

def same_tools(a, b):
    return len(a) == len(b) and all(x is y for x, y in zip(a, b))


def bench_cap(runs):
    import importlib

    tools = build_tools()
    query = "List the ORDER records of a customer with their invoice and shipment links"
    scorer = StandInScorer(query, [t for t in tools if hasattr(t, "dw_tool_module")])
    # The scorer's stand-in goes into the real module for the figure's time; the tool chainer is not
    # built yet, so its stand-in is a module of its own.
    ostrin = importlib.import_module(OSTRIN)
    real_scorer = ostrin.score_candidates_by_semantic_and_word_overlap
    merrit = types.ModuleType(MERRIT)
    merrit._required_param_names = stand_in_required
    had_merrit = sys.modules.get(MERRIT)
    ostrin.score_candidates_by_semantic_and_word_overlap = scorer
    sys.modules[MERRIT] = merrit
    try:
        arvell = importlib.import_module(ARVELL)
        ours = arvell.cap_agent_tools_for_llm_provider(tools, "openai", None, query)
        theirs = py_cap(tools, "openai", None, query)
        if len(ours) != 128 or not same_tools(ours, theirs):
            print("provider tool cap: the two forms disagree", file=sys.stderr)
            return 1
        chosen = py_providers(py_rank([t for t in tools if hasattr(t, "dw_tool_module")], query), 108)
        print(f"provider tool cap: 128 of {len(tools)} tools kept, {len(chosen)} of them providers")
        times = runner.measure(
            "provider tool cap over 20 curated and 300 API tools with a request text",
            {"ours": lambda: arvell.cap_agent_tools_for_llm_provider(tools, "openai", None, query),
             "plain Python": lambda: py_cap(tools, "openai", None, query)},
            runs, unit="ms", check=same_tools, goal=runner.Goal(at_least=5.0))
    finally:
        ostrin.score_candidates_by_semantic_and_word_overlap = real_scorer
        if had_merrit is None:
            sys.modules.pop(MERRIT, None)
        else:
            sys.modules[MERRIT] = had_merrit
    return 0 if times is not None else 1


# ---- the answer services of an agent run --------------------------------------------------------

def same_answers(a, b) -> bool:
    return _TABLE_ID.sub("T_id", repr(a)) == _TABLE_ID.sub("T_id", repr(b))


def twelve_messages():
    """One agent run: a question, five tool calls each answered, and the model's closing text."""
    from langchain_core.messages import AIMessage, HumanMessage, ToolMessage

    outputs = [
        '{"customers": 30, "note": "Active customers in Germany", "top": "Ann Meyer"}',
        "{'orders': [12, 17, 23], 'status': 'open', 'total': 1520.5}",
        "The order 23 was shipped on 2026-03-02 by UPS.",
        '{"entity_data": {"entity_id": "23", "name": "Order 23"}, "message": "Found the order"}',
        "[['Ann', 3], ['Bob', 2], ['Cid', 1]]",
    ]
    messages = [HumanMessage(content="Which German customers have open orders, and where is order 23?")]
    for n, output in enumerate(outputs):
        call = {"name": f"lookup_step_{n}_tool", "args": {"query": f"step {n}", "limit": 10}, "id": f"c{n}",
                "type": "tool_call"}
        messages.append(AIMessage(content="", tool_calls=[call]))
        messages.append(ToolMessage(content=output, tool_call_id=f"c{n}", name=call["name"]))
    messages.append(AIMessage(content=(
        "Three German customers have open orders.\n\n"
        "| Customer | Open orders |\n|---|---|\n| Ann | 3 |\n| Bob | 2 |\n| Cid | 1 |\n\n"
        "Order 23 was shipped by UPS on 2 March.\n"
        "has_answer: true\nconfidence: 0.85\nfollow_ups:\n- Which orders are late?\n- Show Ann's orders")))
    assert len(messages) == 12
    return messages


def answer_services(module, messages):
    steps = module.get_agent_intermediate_steps(messages)
    table = module.parse_agent_results_steps_as_html(steps)
    final = module.obtain_final_step_result_from_agent_results(steps)
    values = module.extract_results_from_langgraph_agent_messages(messages, final)
    collected = []
    html = module.dw_reformat_content_as_html(values[0], collected_tables=collected)
    return steps, table, final, values, html, [frame.to_dict("list") for frame in collected]


def answer_figures(runs: int) -> bool:
    import importlib

    sorvik = importlib.import_module(SORVIK)
    messages = twelve_messages()
    times = runner.measure("a 12-message run: steps, step table, extraction, answer HTML",
                           {"sorvik": lambda: answer_services(sorvik, messages),
                            "plain Python": lambda: answer_services(reference, messages)},
                           runs, unit="ms", check=same_answers,
                           what="step table, answer values or answer HTML")
    return times is not None


def main(runs: int) -> int:
    status = bench_cap(max(10, runs // 10))
    ok = answer_figures(runs)
    return status or (0 if ok else 1)


if __name__ == "__main__":
    runner.main(main, 300)
