"""The AI-assisted plan builder through the fake LLM: the checks before any call, the exact system
message, the per-request records with their tool-name repair, the proposals of each action and the
errors that end a request. Nothing is ever written."""
from __future__ import annotations

import importlib
import json
import time

import pytest

from fake_llm import Reply, chat_completion
from plan_baselines_support import (CHAT_URL, PLANS, RECORD_KEYS, REGISTRY, chain, node, plan, write_registry,
                                    write_settings)

TOOL = "_AIAssistResponse"
URL = PLANS + "/ai-assist"

SYSTEM = '''
    You are assisting an admin user of the Deterministic Plan Manager/Builder.
    Produce ordered tool-call plans (deterministic execution plans) from their request.

    AVAILABLE TOOLS:
    {tools_text}

    EXISTING PLAN NAMES: {plan_names}
    {current_plan_block}
    GUIDELINES:
    1. Use ONLY tool names from AVAILABLE TOOLS.
    2. Choose `action` carefully:
       - "create": `plan_name` is NOT in EXISTING PLAN NAMES -- a brand new plan.
       - "add_steps": the user wants to ADD one or more steps to an existing plan
         WITHOUT changing its other steps (e.g. "add a step that...", "also do X
         after/before that"). Set `steps` to ONLY the new step(s) -- do NOT repeat
         the plan's existing steps, they are kept automatically. Set
         `insert_position` to "end" (default, after the last existing step) or
         "start" (before the first existing step).
       - "replace_all_steps": the user explicitly wants to replace/rewrite the
         entire step sequence of an existing plan. Set `steps` to the FULL desired
         step list (existing steps you want kept must be included explicitly).
    3. Steps run in the given order, one tool per step.
    4. Write a short `assistant_message` explaining what you did, for the admin to read.
    '''

TOOLS_CSV = "name,description\nsearch_emails,Searches the mailbox\nget_orders,Lists the orders\n"
API_TOOL = "GET__customers"
TOOLS_TEXT = ("- search_emails: Searches the mailbox\n- get_orders: Lists the orders\n"
              f"- {API_TOOL}: Lists customers")

TOKENS = {"full_agentic_tokens": {"input_tokens": 100, "output_tokens": 10},
          "agentic_planner_tokens": {"input_tokens": 7, "output_tokens": 1}, "baseline_source": "measured"}
STORED = {
    "Orders": plan("Lists orders", status="Inactive", nodes=chain("get_orders", "search_emails"), **TOKENS),
    "Résumé": plan("", nodes={"n1": node("get_orders", purpose="Prendre les commandes")}),
}


@pytest.fixture
def tools(api, monkeypatch):
    """Two user-defined tools and one enabled API tool; route discovery finds nothing more (the merge
    with the stored API-tools registry is the real one)."""
    fennick = importlib.import_module("kestrum.modules.nlp.nlp_agentic_logic.fennick")
    monkeypatch.setattr(fennick, "discover_api_tools_metadata", lambda extra_module_prefixes=None: {})
    path = api.workdir / "config" / "nl_tools" / "nl_tools.csv"
    path.parent.mkdir(parents=True)
    path.write_text(TOOLS_CSV, encoding="utf-8")
    registry = {"schema_version": "1.0", "sources": {}, "tools": {
        API_TOOL: {"http_method": "GET", "path": "/customers", "description": "Lists customers", "enabled": True,
                   "allowed_roles": ["*"]}}}
    (api.workdir / "config" / "api_tools_registry.json").write_text(json.dumps(registry), encoding="utf-8")
    return api


@pytest.fixture
def assist(tools, llm):
    """Scripts the model's operations and posts a request; gives the response."""
    path = write_registry(tools.workdir, STORED)
    tools.before = path.read_bytes()

    def call(operations=None, prompt="  Add a mail search  ", plan_key=None, message="Done.", reply=None):
        llm.route("POST", CHAT_URL, reply or chat_completion(None, tool_calls=[
            (TOOL, {"assistant_message": message, "operations": operations or []})]))
        body = {"prompt": prompt} if plan_key is None else {"prompt": prompt, "plan_key": plan_key}
        response = tools.post(URL, json=body, headers=tools.admin)
        assert (tools.workdir / REGISTRY).read_bytes() == tools.before  # never written
        return response

    call.llm = llm
    return call


def op(action, name, *tools, **extra):
    return {"action": action, "plan_name": name, "steps": [{"tool": t} for t in tools], **extra}


def proposals(response):
    assert response.status_code == 200, response.text
    body = response.json()
    assert list(body) == ["assistant_message", "proposed"]
    for record in body["proposed"]:
        assert list(record) == RECORD_KEYS + ["is_new_plan"]
    return body["proposed"]


def test_the_system_message_and_the_human_message(assist):
    proposals(assist())
    request = assist.llm.last(CHAT_URL).json
    system = SYSTEM.replace("{tools_text}", TOOLS_TEXT).replace("{plan_names}", "Orders, Résumé")
    assert request["messages"] == [{"role": "system", "content": system.replace("{current_plan_block}", "")},
                                   {"role": "user", "content": "Add a mail search"}]
    assert request["messages"][0]["content"].endswith("\n    ")
    assert request["response_format"]["json_schema"]["name"] == TOOL

    proposals(assist(plan_key=" Résumé "))
    steps = '[{"id": "n1", "tool": "get_orders", "purpose": "Prendre les commandes"}]'
    block = "\nCURRENT PLAN STEPS (editing 'R\u00e9sum\u00e9'): " + steps + "\n"
    assert assist.llm.last(CHAT_URL).json["messages"][0]["content"] == system.replace("{current_plan_block}", block)


def test_with_an_empty_registry_the_names_are_none_yet(tools, llm):
    write_registry(tools.workdir, {})
    llm.route("POST", CHAT_URL, chat_completion(None, tool_calls=[(TOOL, {"assistant_message": "m",
                                                                          "operations": []})]))
    assert tools.post(URL, json={"prompt": "p"}, headers=tools.admin).json() == {"assistant_message": "m",
                                                                                "proposed": []}
    assert "EXISTING PLAN NAMES: (none yet)\n    \n    GUIDELINES:" in llm.last(CHAT_URL).json["messages"][0]["content"]


def test_a_new_plan(assist):
    proposed = proposals(assist([op("create", "  Mail digest ", "search_emails", "get_orders",
                                    description=None, status=None)], message="Made it."))
    assert proposed == [{
        "id": "Mail digest", "name": "Mail digest", "description": "Generated by AI assist: Add a mail search",
        "status": "Active", "start_node": "step_1_search_emails", "tools": ["search_emails", "get_orders"],
        "steps": [{"id": "step_1_search_emails", "tool": "search_emails", "purpose": "Execute search_emails"},
                  {"id": "step_2_get_orders", "tool": "get_orders", "purpose": "Execute get_orders"}],
        "nodes": {"step_1_search_emails": {"id": "step_1_search_emails", "tool": "search_emails",
                                           "purpose": "Execute search_emails",
                                           "transitions": {"default": "step_2_get_orders", "paths": []}},
                  "step_2_get_orders": {"id": "step_2_get_orders", "tool": "get_orders",
                                        "purpose": "Execute get_orders",
                                        "transitions": {"default": "__end__", "paths": []}}},
        "full_agentic_tokens": None, "agentic_planner_tokens": None, "baseline_source": "none",
        "is_new_plan": True}]


@pytest.mark.parametrize("action", ["create", "replace_all_steps"])
def test_a_rewritten_plan_keeps_its_description_and_baselines(assist, action):
    proposed = proposals(assist([op(action, "Orders", API_TOOL, description="")]))[0]
    assert (proposed["is_new_plan"], proposed["description"], proposed["status"]) == (False, "Lists orders", "Active")
    assert [proposed[k] for k in TOKENS] == list(TOKENS.values())
    assert list(proposed["nodes"]) == [f"step_1_{API_TOOL}"]


@pytest.mark.parametrize("extra, status, position", [
    ({}, "Inactive", "end"),                                  # a default status keeps the stored one
    ({"status": None, "insert_position": None}, "Inactive", "end"),
    ({"status": "Active", "insert_position": "start"}, "Active", "start"),
    ({"status": "", "insert_position": "end"}, "Inactive", "end"),
])
def test_added_steps(assist, extra, status, position):
    proposed = proposals(assist([op("add_steps", "Orders", "search_emails", **extra)]))[0]
    assert (proposed["is_new_plan"], proposed["status"], proposed["description"]) == (False, status, "Lists orders")
    ids = [s["id"] for s in proposed["steps"]]
    assert ids == (["step_new_1_search_emails", "n1", "n2"] if position == "start" else
                   ["n1", "n2", "step_new_1_search_emails"])
    assert proposed["start_node"] == ids[0]
    assert [proposed[k] for k in TOKENS] == list(TOKENS.values())


def test_a_description_given_replaces_the_stored_one(assist):
    proposed = proposals(assist([op("add_steps", "Orders", "search_emails", description="Orders and mail")]))[0]
    assert proposed["description"] == "Orders and mail"


def test_two_operations_on_one_plan_are_independent_and_skipped_ones_leave_nothing(assist):
    proposed = proposals(assist([
        op("add_steps", "Orders", "search_emails"),
        op("create", "   ", "no_such_tool"),       # no name: skipped before its tools are looked at
        op("create", "Empty"),                     # no steps
        op("add_steps", "Orders"),
        op("replace_all_steps", "Orders"),
        op("add_steps", "Orders", "get_orders", insert_position="start"),
    ]))
    assert [[s["id"] for s in p["steps"]] for p in proposed] == [
        ["n1", "n2", "step_new_1_search_emails"], ["step_new_1_get_orders", "n1", "n2"]]


@pytest.mark.parametrize("given, expected", [
    ("get_orders", "get_orders"),
    ("get_ordrs", "get_orders"),
    ("serch_emails", "search_emails"),
])
def test_a_misspelt_tool_is_repaired(assist, given, expected):
    proposed = proposals(assist([op("create", "New", given)]))[0]
    assert proposed["tools"] == [expected]


@pytest.mark.parametrize("operations, status, detail", [
    ([op("create", "New", "get_orders", "launch_rockets")], 400,
     "Unknown tool 'launch_rockets' returned by the AI assistant"),
    ([op("add_steps", "Nowhere", "get_orders")], 404, "Cannot add steps to 'Nowhere': plan not found"),
    ([op("create", "New", "get_orders"), op("add_steps", " Nowhere ")], 404,
     "Cannot add steps to 'Nowhere': plan not found"),
    ([op("add_steps", "Nowhere", "launch_rockets")], 400,
     "Unknown tool 'launch_rockets' returned by the AI assistant"),
])
def test_errors_end_the_request(assist, operations, status, detail):
    response = assist(operations)
    assert (response.status_code, response.json()) == (status, {"detail": detail})


def test_an_invalid_condition_carried_into_the_proposal(tools, llm):
    stored = {"Cond": plan(nodes={"n1": node("get_orders", paths=[{"condition": "x >", "target": "n1"}])})}
    write_registry(tools.workdir, stored)
    llm.route("POST", CHAT_URL, chat_completion(None, tool_calls=[(TOOL, {
        "assistant_message": "m", "operations": [op("add_steps", "Cond", "get_orders")]})]))
    response = tools.post(URL, json={"prompt": "p"}, headers=tools.admin)
    assert response.status_code == 400
    assert response.json()["detail"].startswith("Invalid condition on step 'n1' \u2192 'n1': ")


@pytest.mark.parametrize("reply", [
    Reply(500, json={"error": {"message": "provider down"}}),
    chat_completion(None, tool_calls=[(TOOL, {"assistant_message": "m"})]),
    chat_completion(None, tool_calls=[(TOOL, {"assistant_message": "m", "operations": [
        {"action": "delete", "plan_name": "Orders", "steps": []}]})]),
    chat_completion(None, tool_calls=[(TOOL, {"assistant_message": "m", "operations": [
        op("add_steps", "Orders", "get_orders", insert_position="middle")]})]),
    chat_completion("not json at all"),
])
def test_answers_that_fail_or_do_not_fit(assist, reply):
    response = assist(reply=reply)
    assert response.status_code == 502 and response.json()["detail"].startswith("AI assist failed: ")


def test_a_stalled_provider_is_answered_within_the_time_limit(assist, tools):
    write_settings(tools.workdir, nlp={"kelvane_llm_timeout_seconds": "0.5"})
    late = Reply(json=chat_completion(None, tool_calls=[(TOOL, {"assistant_message": "late", "operations": []})]),
                 delay=3.0)
    started = time.monotonic()
    response = assist(reply=late)
    assert time.monotonic() - started < 2
    assert response.status_code == 502
    assert response.json()["detail"].startswith("AI assist failed: LLM call did not respond within 0.5s")


@pytest.mark.parametrize("body, status, detail", [
    ({}, 400, "prompt is required"),
    ({"prompt": None}, 400, "prompt is required"),
    ({"prompt": "  \n "}, 400, "prompt is required"),
    ({"prompt": "p"}, 503, "No LLM is configured"),
    ({"prompt": "p", "plan_key": "Nowhere"}, 503, "No LLM is configured"),
])
def test_checks_without_a_model(no_llm, api, body, status, detail):
    response = api.post(URL, json=body, headers=api.admin)
    assert (response.status_code, response.json()) == (status, {"detail": detail})


def test_an_unknown_plan_key_is_404_before_the_call(tools, llm):
    write_registry(tools.workdir, STORED)
    response = tools.post(URL, json={"prompt": "p", "plan_key": "orders"}, headers=tools.admin)
    assert (response.status_code, response.json()) == (404, {"detail": "Plan not found"})
    assert [r for r in llm.requests if r.path == CHAT_URL] == []


def test_records_are_per_request(pelmar, monkeypatch):
    a = pelmar._ai_assist_plan_records(["alpha_tool"])
    b = pelmar._ai_assist_plan_records(["omega_tool"])
    answer = {"assistant_message": "m", "operations": [op("create", "p", "alpha_tol"), op("create", "q", "omega_tol")]}
    first, second = (records.model_validate(answer) for records in (a, b))
    assert [o.steps[0].tool for o in first.operations] == ["alpha_tool", "omega_tol"]
    assert [o.steps[0].tool for o in second.operations] == ["alpha_tol", "omega_tool"]
    assert a.__name__ == TOOL and list(a.model_fields) == ["assistant_message", "operations"]
    operation = first.operations[0]
    assert type(operation).__name__ == "_AIAssistOperation" and type(operation.steps[0]).__name__ == "_AIAssistStep"
    assert list(type(operation).model_fields) == ["action", "plan_name", "description", "status", "steps",
                                                  "insert_position"]
    assert (operation.description, operation.status, operation.insert_position, operation.steps[0].purpose) == (
        None, "Active", "end", None)

    seen = []
    monkeypatch.setattr(pelmar, "best_text_match", lambda value, names, threshold: seen.append(
        (value, list(names), threshold)) or (False, None, 0), raising=False)
    pelmar._ai_assist_plan_records(["x_tool", "y_tool"]).model_validate(
        {"assistant_message": "m", "operations": [op("create", "p", "x_tool", "zzz")]})
    assert seen == [("zzz", ["x_tool", "y_tool"], 65)]


def test_the_registry_lock_is_free_during_the_call(assist, pelmar):
    def reply(request):
        assert pelmar._REGISTRY_LOCK.acquire(timeout=5), "the registry lock is held over the LLM call"
        pelmar._REGISTRY_LOCK.release()
        return Reply(json=chat_completion(None, tool_calls=[(TOOL, {"assistant_message": "m", "operations": [
            op("create", "New", "get_orders")]})]))

    assert [p["name"] for p in proposals(assist(reply=reply))] == ["New"]
