"""End to end through the plan executor's entry with tool chaining on: API tools built from registry
entries call a small HTTP app served by uvicorn on 127.0.0.1, the installed sentence model scores them,
the plan walker runs the chain and the candidate lands in the working directory's candidate file."""
from __future__ import annotations

import importlib
import sys
from pathlib import Path

import pytest

from chain_support import HOVAND, ColourLog, attr, candidates_file, write_settings

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "api_tools"))
from tool_calls_support import served  # noqa: E402

ASK = "show the invoices of customer smith"


def customer_app(seen):
    from fastapi import FastAPI

    app = FastAPI()
    customers = [{"customer_eid": 7, "customer_name": "Smith", "city": "Leeds"},
                 {"customer_eid": 8, "customer_name": "Jones", "city": "York"}]

    @app.get("/customers")
    def find(q: str = ""):
        seen.append(("GET", "/customers", q))
        return [c for c in customers if q.lower() in c["customer_name"].lower()]

    @app.get("/invoices/by_customer/{customer_id}")
    def invoices(customer_id: int, city: str = ""):
        seen.append(("GET", f"/invoices/by_customer/{customer_id}", city))
        return [{"invoice_number": "INV-7", "amount": 12.5}] if customer_id == 7 else []

    @app.post("/customer_lookups")
    def lookup(body: dict):
        seen.append(("POST", "/customer_lookups", body))
        return {"customer_id": 99}

    return app


def entries(consumer_query=()):
    return {
        "find_customers": {"http_method": "GET", "path": "/customers", "description": "Find customers by name.",
                           "parameters": {"query": [{"name": "q", "type": "str", "required": False,
                                                     "free_text_search": True}]},
                           "output_fields": ["customer_eid", "city"]},
        "customer_invoices": {"http_method": "GET", "path": "/invoices/by_customer/{customer_id}",
                              "description": "Show the invoices of one customer.",
                              "parameters": {"path": [{"name": "customer_id", "type": "int", "required": True}],
                                             "query": list(consumer_query)},
                              "output_fields": ["invoice_number", "amount"]},
        "record_lookup": {"http_method": "POST", "path": "/customer_lookups", "description": "Record a lookup.",
                          "parameters": {"body": [{"name": "customer_name", "type": "str", "required": True}]},
                          "output_fields": ["customer_id"]},
    }


def api_tools(consumer_query=()):
    fennick = importlib.import_module("kestrum.modules.nlp.nlp_agentic_logic.fennick")
    return [fennick._build_langchain_tool(key, meta) for key, meta in entries(consumer_query).items()]


@pytest.fixture
def live(workdir, monkeypatch):
    seen = []
    monkeypatch.setenv("KESTRUM_API_PREFIX", "")  # the app's routes sit at its root
    with served(customer_app(seen)) as base:
        write_settings(workdir, api_tools_self_base_url=base, enable_nlp_using_external_libraries="true",
                       answer_asks_via_deterministic_plan_and_execution="true", answer_asks_via_merrit="true")
        (workdir / "deterministic_plan_registry.json").write_text("{}", encoding="utf-8")  # no registered plan
        yield seen


@pytest.fixture
def logs(monkeypatch):
    merrit = importlib.import_module("kestrum.modules.nlp.nlp_agentic_logic.merrit")
    recorder = ColourLog()
    monkeypatch.setattr(merrit, "dw_log", recorder)
    return recorder


def answer(tools, attributes):
    hovand = importlib.import_module(HOVAND)
    return hovand.answer_ask_using_deterministic_planner_and_executor(ASK, {"intent_text": ASK}, attributes, tools)


SMITH = [attr("name", "Smith", subject="customer")]


def test_the_two_step_chain_answers_over_the_routes(workdir, live, logs):
    tools = api_tools()
    result = answer(tools, SMITH)
    assert result is not None and result.get("answering_method") == "merrit", "\n".join(logs.texts())
    goal = tools[1].name
    assert result["plan_name"] == goal and result["has_answer"] is True
    assert result["execution_metadata"]["plan_length"] == 2 and result["input_parameters_match_score"] == 1.0
    assert "INV-7" in str(result["answer"])
    assert live == [("GET", "/customers", "Smith"), ("GET", "/invoices/by_customer/7", "")]
    plan = candidates_file(workdir)[goal]
    first = f"step_1_{tools[0].name}"
    assert plan["start_node"] == first and list(plan["nodes"]) == [first, f"step_2_{goal}"]
    assert plan["nodes"][first]["transitions"]["default_param_mappings"] == [
        {"from_param": "customer_eid", "to_param": "customer_id", "from_step": first}]
    # a second ask merges into the same candidate; the POST route never ran
    again = answer(api_tools(), SMITH)
    assert again["plan_name"] == goal and list(candidates_file(workdir)) == [goal]
    assert all(method == "GET" for method, *_ in live)


def test_a_clash_chain_is_declined_before_it_runs(workdir, live, logs):
    # the consumer also takes the city from the sentence, which the finder's output would replace
    tools = api_tools([{"name": "city", "type": "str", "required": True}])
    result = answer(tools, SMITH + [attr("city", "Leeds")])
    assert result.get("answering_method") != "merrit" and result["has_answer"] is False
    assert f"'{tools[1].name}' would read 'city'" in logs.texts()[-1]
    assert live == [] and candidates_file(workdir) == {}
