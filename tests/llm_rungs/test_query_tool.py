"""The database query tool's work (name correction, native path, SQL chain, JSON result) and the
available-requests tool."""
from __future__ import annotations

import json
import types

import pytest

from rungs_support import Calls, connectors, quavel, write_settings

NO_DB = ("No valid database is currently available to answer this request (no DbConnector is configured and the "
         "host app's own database could not be resolved). Call get_all_database_names_tool to check again once a "
         "database connection has been configured, then retry with one of the names it returns.")


@pytest.fixture
def tool(workdir, dw_log, monkeypatch):
    q = quavel()
    state = types.SimpleNamespace(q=q, log=dw_log)

    def setup(native=True, chain=True, names=("shop", "hr"), native_result=("", ""), chain_result=("", "", 0)):
        write_settings(workdir, nlp={"answer_asks_via_dw_when_used_as_agent_tool": native, "answer_asks_via_llm": chain})
        items = connectors(*[(i, n, "local_app_db" if i == 0 else n) for i, n in enumerate(names)])
        monkeypatch.setattr(q, "dw_get_db_connectors_plus_app_own_db", lambda e, D=None: list(items), raising=False)
        monkeypatch.setattr(q, "dw_log", dw_log)
        state.native = Calls(native_result)
        state.chain = Calls(chain_result)
        monkeypatch.setattr(q, "ask_to_answer_query_requests_via_dw_nl", state.native)
        monkeypatch.setattr(q, "ask_to_answer_query_requests_via_llm_via_QuerySQLDataBaseTool", state.chain)
        return state
    return setup


def run(state, name="shop", asks="how many orders"):
    return state.q.run_ask_to_answer_query_requests_via_llm_tool_impl(object(), asks, name)


def test_native_answer_is_json_with_three_keys(tool):
    s = tool(native_result=("<hr>SELECT 1", "| a |"))
    out = run(s)
    assert out == json.dumps({"llm_response": "| a |", "database_name": "shop", "sql_query": "<hr>SELECT 1"})
    assert s.chain.calls == [] and not s.log.contains("🛠️")
    args, kwargs = s.native.calls[0]
    assert args[1:] == ("how many orders", "shop") and kwargs["response_size_limit"] is None


def test_invented_name_with_one_database_is_corrected_and_logged(tool):
    s = tool(names=("shop",), native_result=("q", "a"))
    assert json.loads(run(s, name="orders"))["database_name"] == "shop"
    assert (1, "🛠️  database_name 'orders' not recognized \u2014 only one valid database available ('shop'), "
               "using it automatically.") in s.log.calls


def test_no_database(tool):
    s = tool(names=())
    assert run(s) == NO_DB
    assert s.native.calls == [] and s.chain.calls == []


def test_native_failure_falls_back_to_the_chain_even_with_the_chain_off(tool):
    s = tool(chain=False, native_result=RuntimeError("boom"), chain_result=("SELECT 2", "| b |", 0))
    assert json.loads(run(s)) == {"llm_response": "| b |", "database_name": "shop", "sql_query": "SELECT 2"}
    assert s.log.contains("Error calling ask_to_answer_query_requests_via_dw_nl: boom")


@pytest.mark.parametrize("answer, retries, extra", [
    ("No results were found.", 2, {"sql_retries": 2, "has_answer": False}),
    ("Error: no such table: x", 0, {"has_answer": False}),
    ("| é |", 1, {"sql_retries": 1}),
])
def test_chain_answers(tool, answer, retries, extra):
    s = tool(native_result=("", ""), chain_result=("SELECT 3", answer, retries))
    out = run(s)
    assert json.loads(out) == {"llm_response": answer, "database_name": "shop", "sql_query": "SELECT 3", **extra}
    assert list(json.loads(out))[3:] == list(extra)
    if "é" in answer:
        assert "\\u00e9" in out


def test_switches_off_and_plain_answers(tool):
    s = tool(native=False, chain=False)
    assert run(s) == "" and s.native.calls == [] and s.chain.calls == []
    s = tool(native=False, chain=True, chain_result=("", "only text", 0))
    assert run(s) == "only text"
    s = tool(chain_result=RuntimeError("down"))
    assert run(s) == "" and s.log.contains("Error with QuerySQLDataBaseTool: down")


def test_missing_switch_raises(tool, monkeypatch):
    import configparser

    s = tool()
    parser = configparser.ConfigParser()
    parser.read_string("[nlp]\nanswer_asks_via_llm = true\n")
    monkeypatch.setattr(s.q, "dw_obtain_config", lambda: parser)
    with pytest.raises(configparser.NoOptionError):
        run(s)
    assert s.native.calls == [] and s.chain.calls == []


def test_scope_reaches_the_paths(tool):
    s = tool(names=("shop", "hr"), native_result=("q", "a"))
    scope = types.SimpleNamespace(modules=None, db_connector_eids={1}, document_urls=None)
    out = s.q.run_ask_to_answer_query_requests_via_llm_tool_impl(object(), "x", "shop", chat_scope=scope)
    # connector 0 is the host (kept), 1 is "hr": "shop" is the host database here
    assert json.loads(out)["database_name"] == "shop"
    assert s.native.calls[0][1]["db_connector_eids"] == {1}
    out = s.q.run_ask_to_answer_query_requests_via_llm_tool_impl(object(), "x", "nothing-like", db_connector_eids={1})
    assert json.loads(out)["database_name"] == "shop"


T = types.SimpleNamespace


@pytest.mark.parametrize("topic, expected", [
    ("Orders", "Available requests related to 'Orders': Lists orders. | Invoices and their orders"),
    ("", "Available requests related to '': Lists orders. | Invoices and their orders | Customers"),
    ("Trucks", "No specific requests found related to the topic: Trucks"),
])
def test_available_requests(topic, expected):
    tools = [T(name="list_orders", description="  Lists orders. "), T(name="invoices", description="Invoices and their orders"),
             T(name="people", description="Customers")]
    assert quavel().run_available_requests_tool_impl(tools, topic) == expected


def test_available_requests_needs_text_fields():
    with pytest.raises(TypeError):
        quavel().run_available_requests_tool_impl([T(name=None, description="x")], "x")
