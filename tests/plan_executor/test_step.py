"""One plan step: the tool found by name, invoked once, its result as two messages and folded into the run
variables; failures classed as critical or not."""
from __future__ import annotations

import json

import pytest
from pydantic import BaseModel
from langchain_core.messages import AIMessage, ToolMessage

from plan_support import SEPARATOR, run_step, tool

MARKER = "[TOOL_ERROR"


def test_the_first_tool_of_the_name_is_invoked(hovand, hlog):
    calls = []
    tools = [tool("get_orders", lambda: calls.append("first") or "one"),
             tool("get_orders", lambda: calls.append("second") or "two")]
    out = run_step(hovand, {"action": "get_orders"}, tools)
    assert calls == ["first"]
    assert list(out) == ["messages", "result_line", "halt", "error_state", "direct_answer", "failed"]
    assert out["result_line"] == "Tool get_orders Output: one"
    call, result = out["messages"]
    assert isinstance(call, AIMessage) and call.content == ""
    [entry] = call.tool_calls
    assert entry["name"] == "get_orders" and entry["args"] == {}
    assert entry["id"].startswith("call_") and len(entry["id"]) == 13 and int(entry["id"][5:], 16) >= 0
    assert isinstance(result, ToolMessage)
    assert (result.content, result.tool_call_id, result.name) == ("one", entry["id"], "get_orders")


@pytest.mark.parametrize("last, halt, error, line, colour", [
    (True, True, "Error: Tool nope not found.", "❌ Error: Tool nope not found.", "RED"),
    (False, False, None, "⚠️  Error: Tool nope not found. (Skipping intermediate step)", "YELLOW"),
])
def test_a_missing_tool(hovand, hlog, last, halt, error, line, colour):
    out = run_step(hovand, {"action": "nope"}, [], last=last)
    assert out == {"messages": [], "result_line": "Error: Tool nope not found.", "halt": halt, "error_state": error,
                   "direct_answer": None, "failed": False}
    assert hlog.lines == [(1, line, colour)]


class OrderArgs(BaseModel):
    customer_id: int
    start_date: str
    limit: int = 5


def test_missing_parameters_skip_the_call(hovand, hlog):
    def get_orders(**kwargs):
        raise AssertionError("not to be called")

    message = "Skipped 'get_orders' due to missing parameters: ['customer_id', 'start_date']"
    out = run_step(hovand, {"action": "get_orders"}, [tool("get_orders", get_orders, args_schema=OrderArgs)])
    assert out["halt"] is True and out["error_state"] == message and out["messages"] == []
    assert hlog.lines == [(1, SEPARATOR, None), (1, f"❌ FINAL STEP FAILED: {message}", "RED"), (1, SEPARATOR, None)]
    hlog.lines.clear()
    out = run_step(hovand, {"action": "get_orders"}, [tool("get_orders", get_orders, args_schema=OrderArgs)],
                   last=False)
    assert (out["halt"], out["error_state"], out["result_line"]) == (False, None, message)
    assert hlog.lines == [(1, f"⚠️  {message}", "YELLOW")]


@pytest.mark.parametrize("result, added", [
    ('[{"id": 5}, {"id": 6}]', {"id": 5}),
    ("[1, 2]", {}),
    ("not json at all", {}),
    ('  {"a": 1}  ', {"a": 1}),
    ({"id": 9, "data": [{"id": 1, "qty": 4}], "items": [{"qty": 7, "price": 3}]},
     {"id": 9, "data": [{"id": 1, "qty": 4}], "items": [{"qty": 7, "price": 3}], "qty": 4, "price": 3}),
    ({7: "seven"}, {"7": "seven"}),
    ([{"x": 1}], {"x": 1}),
    (("a",), {}),
    (42, {}),
    ({"results": [], "records": [{"r": 1}]}, {"results": [], "records": [{"r": 1}], "r": 1}),
])
def test_results_are_folded_into_the_variables(hovand, hlog, result, added):
    variables = {"kept": 1, "id": 0}
    out = run_step(hovand, {"action": "t"}, [tool("t", lambda: result)], variables=variables)
    assert out["failed"] is False and out["halt"] is False
    expected = {"kept": 1, "id": 0, **added}
    assert variables == expected
    assert hlog.lines[-1] == (1, "Updated State Variables: " + json.dumps(expected, default=str), "BLUE")


def test_entity_data_goes_to_both_mappings(hovand):
    variables, captured = {}, {}
    run_step(hovand, {"action": "t"}, [tool("t", lambda: {"entity_data": {"customer_id": 3}})],
             variables=variables, captured=captured)
    assert captured == {"customer_id": 3}
    assert variables == {"customer_id": 3, "entity_data": {"customer_id": 3}}


@pytest.mark.parametrize("last, return_direct, direct", [(True, True, "42"), (False, True, None), (True, False, None)])
def test_direct_answer_only_on_the_last_step(hovand, last, return_direct, direct):
    out = run_step(hovand, {"action": "t"}, [tool("t", lambda: 42, return_direct=return_direct)], last=last)
    assert out["direct_answer"] == direct


@pytest.mark.parametrize("text, failed", [
    ("  \n[TOOL_ERROR 500] boom", True),
    ("[TOOL_ERROR] no", True),
    ("fine [TOOL_ERROR] later", False),
])
def test_the_failure_marker_after_blanks(hovand, text, failed):
    out = run_step(hovand, {"action": "t"}, [tool("t", lambda: text, output_fields=[])], last=False,
                   check=lambda fields: True)
    assert out["failed"] is failed
    if failed:
        assert out["result_line"] == f"Tool 't' crashed: {text}"
        assert len(out["messages"]) == 1  # the call, no result message


def crash():
    raise ValueError("down")


def test_a_non_critical_failure(hovand, hlog):
    out = run_step(hovand, {"action": "get_orders"}, [tool("get_orders", crash)], last=False)
    assert out == {"messages": out["messages"], "result_line": "Tool 'get_orders' crashed: down", "halt": False,
                   "error_state": None, "direct_answer": None, "failed": True}
    assert hlog.lines[-4:] == [
        (1, "⚠️  Non-critical step 'get_orders' failed but its output is not a hard dependency for subsequent steps "
            "— skipping and continuing.", "ORANGE"),
        (1, "   Original error: down", "ORANGE"), (1, SEPARATOR, None),
        (1, "  📊 Step confidence: 0.00 (failed — non-critical, skipped)", "ORANGE")]


def test_a_critical_failure_names_the_service(hovand, hlog):
    asked = []
    out = run_step(hovand, {"action": "get_orders"}, [tool("get_orders", crash, output_fields=["order_id"])],
                   last=False, check=lambda fields: asked.append(fields) or True, label="2 (node n)")
    user = ("The service 'Get Orders' is currently unavailable. Please try again later or contact your administrator "
            "if the issue persists.")
    assert asked == [{"order_id"}]
    assert (out["halt"], out["failed"], out["error_state"]) == (True, True, user)
    assert hlog.lines[-6:] == [
        (1, SEPARATOR, None), (1, "❌ CRITICAL FAILURE (step 2 (node n), tool='get_orders'): down", "RED"),
        (1, "   Dependency analysis: outputs {'order_id'} required by later step(s)", "RED"),
        (1, f"   User-facing message: {user}", "RED"), (1, SEPARATOR, None),
        (1, "  📊 Step confidence: 0.00 (failed — critical)", "RED")]


def test_a_failing_last_step_is_critical_without_asking(hovand, hlog):
    out = run_step(hovand, {"action": "get_orders"}, [tool("get_orders", crash, output_fields=["x"])], last=True)
    assert out["halt"] is True
    assert not hlog.matching("Dependency analysis")


def test_no_output_fields_means_no_dependency_question(hovand):
    out = run_step(hovand, {"action": "t"}, [tool("t", crash)], last=False)
    assert out["halt"] is False and out["failed"] is True


def test_a_translated_user_message(hovand, monkeypatch):
    monkeypatch.setattr(hovand, "_", lambda text: "«" + text + "»")
    out = run_step(hovand, {"action": "a_b"}, [tool("a_b", crash)], last=True)
    assert out["error_state"].startswith("«The service 'A B' is currently")


def test_a_step_without_action_is_an_error(hovand):
    with pytest.raises(KeyError):
        run_step(hovand, {"tool": "t"}, [tool("t", lambda: 1)])
