"""The answering entry over small tools and the real plan walker: the confidence gate, the candidate save,
the walk and its result, the decline of chains whose steps would read each other's values, and the test
for a last step that returned nothing."""
from __future__ import annotations

import json

import pytest
from langchain_core.messages import AIMessage, HumanMessage, ToolMessage

from chain_support import SEPARATOR, api_tool, attr, candidates_file

NO_RESULTS = "No results found for this request."


def finder(output_fields=("customer_eid",), params=("surname",), rows=None):
    rows = [{"customer_eid": 7, "surname": "Smith"}] if rows is None else rows
    return api_tool("get__customers", func=lambda **kw: json.dumps(rows), params=list(params),
                    output_fields=list(output_fields), description="Customers by name.")


def invoices(result=None, params=("customer_id",)):
    def run(**kw):
        return json.dumps({"invoices": [{"number": "A-1", "customer": kw.get("customer_id")}]}) if result is None else result
    return api_tool("get__invoices", func=run, params=list(params), output_fields=["number"],
                    description="Invoices of a customer.")


def ask(merrit, tools, attributes, text="show the invoices of customer smith"):
    return merrit.answer_ask_using_merrit(text, {"intent_text": text}, attributes, tools)


@pytest.fixture
def two_step(scorer):
    scorer.table.update({"get  invoices": 0.8, "get  customers": 0.2, ("customer id", "customer eid"): 0.9})
    return [finder(), invoices(), api_tool("submit_final_answer")]


def test_a_two_step_chain_answers_and_is_saved(merrit, mlog, settings, workdir, two_step):
    del two_step[2].dw_tool_module  # a tool that is no API tool stays out of the pool
    result = ask(merrit, two_step, [attr("surname", "Smith")])
    assert list(result) == ["messages", "output", "answer", "has_answer", "responding_node", "answering_method",
                            "plan_name", "plan_match_confidence", "execution_confidence",
                            "input_parameters_match_score", "execution_metadata"]
    assert (result["has_answer"], result["responding_node"], result["answering_method"], result["plan_name"]) == (
        True, "merrit", "merrit", "get__invoices")
    assert result["plan_match_confidence"] == pytest.approx(0.8)
    assert result["input_parameters_match_score"] == 1.0 and result["execution_confidence"] == 1.0
    assert result["output"] is result["answer"] and "A-1" in str(result["answer"])
    meta = result["execution_metadata"]
    assert meta["method"] == "answer_ask_using_merrit" and meta["plan_length"] == 2
    assert "Tool get__invoices Output: " in meta["logs"] and "7" in meta["logs"].splitlines()[-1]
    last = result["messages"][-1]
    assert isinstance(last, AIMessage) and last.content == str(result["answer"])
    assert [m.name for m in result["messages"] if isinstance(m, ToolMessage)] == ["get__customers", "get__invoices"]
    saved = candidates_file(workdir)["get__invoices"]
    assert saved["start_node"] == "step_1_get__customers"
    assert saved["nodes"]["step_1_get__customers"]["transitions"]["default_param_mappings"] == [
        {"from_param": "customer_eid", "to_param": "customer_id", "from_step": "step_1_get__customers"}]
    texts = mlog.texts()
    at = texts.index("🔗 Deterministic Tool-Chaining: built plan 'get__invoices' (2 step(s), goal-tool score 0.80).")
    assert texts[at - 1] == SEPARATOR
    assert texts[at + 1] == "With Inputs: {' surname': 'Smith', 'surname': 'Smith'}"
    assert texts[at + 2] == ("Input parameters match: 1 of 1 provided sentence value(s) used as tool inputs = 100% "
                             "(used: {'surname': 'Smith'})")
    assert texts[at + 3] == SEPARATOR


def test_a_second_ask_merges_into_the_same_candidate(merrit, mlog, settings, workdir, two_step):
    ask(merrit, two_step, [attr("surname", "Smith")])
    ask(merrit, two_step, [attr("surname", "Jones")])
    assert list(candidates_file(workdir)) == ["get__invoices"]


def test_the_best_possible_confidence_gate(merrit, mlog, settings, workdir, scorer):
    scorer.table.update({"get  invoices": 0.4})
    goal = invoices(params=["customer_name"])
    assert ask(merrit, [goal], [attr("customer_name", "Smith"), attr("city", "Leeds")]) is None
    assert mlog.texts()[-3] == ("Input parameters match: 1 of 2 provided sentence value(s) used as tool inputs = 50% "
                                "(used: {'customer_name': 'Smith'})")
    assert mlog.texts()[-1] == ("⚠️ Deterministic Tool-Chaining: chain 'get__invoices' declined -- its best possible "
                                "confidence 0.35 (goal tool 0.40, input parameters match 50%) is below the 0.55 "
                                "threshold.")
    assert mlog.lines[-1][2] == "YELLOW" and not (workdir / "potential_deterministic_plans.txt").exists()
    # the equal threshold goes on
    calvet = merrit.calvet
    settings(too_low_answering_confidence=repr(calvet.compute_combined_confidence(0.4, 1.0, 0.5)))
    assert ask(merrit, [goal], [attr("customer_name", "Smith"), attr("city", "Leeds")])["has_answer"] is True


def test_a_walk_error_leaves_the_candidate_saved(merrit, mlog, settings, workdir, two_step):
    settings(deterministic_plan_max_transitions="1")
    assert ask(merrit, two_step, [attr("surname", "Smith")]) is None
    assert mlog.texts()[-1] == ("⚠️ Deterministic Tool-Chaining: chain 'get__invoices' built but failed at execution -- "
                                "This automated plan could not complete because its steps kept looping. Please "
                                "contact your administrator.")
    assert "get__invoices" in candidates_file(workdir)


def test_an_empty_last_output_is_no_results(merrit, mlog, settings, scorer):
    scorer.table.update({"get  invoices": 0.8})
    result = ask(merrit, [invoices(result="[]", params=())], [])
    assert (result["has_answer"], result["answer"], result["messages"][-1].content) == (True, NO_RESULTS, NO_RESULTS)


@pytest.mark.parametrize("setting", ["merrit_goal_confidence_threshold", "merrit_max_depth",
                                     "merrit_provider_margin_threshold"])
def test_a_setting_that_does_not_convert_raises(merrit, mlog, settings, scorer, setting):
    settings(**{setting: "plenty"})
    with pytest.raises(ValueError):
        ask(merrit, [invoices(params=())], [])
    assert scorer.calls == []


def test_no_api_tool_scores_nothing(merrit, mlog, settings, workdir, scorer):
    plain = api_tool("submit_final_answer")
    del plain.dw_tool_module
    assert ask(merrit, [plain], [attr("a", "b")]) is None
    assert scorer.calls == [] and not (workdir / "potential_deterministic_plans.txt").exists()


def test_an_unsuppliable_input_declines_before_the_plan(merrit, mlog, settings, workdir, scorer):
    scorer.table.update({"get  invoices": 0.8})
    assert ask(merrit, [invoices()], []) is None
    assert not mlog.matching("built plan") and not (workdir / "potential_deterministic_plans.txt").exists()


def test_replaced_neighbours_are_what_runs(merrit, mlog, settings, scorer, monkeypatch):
    scorer.table.update({"get  invoices": 0.8})
    seen, walked = [], []
    monkeypatch.setattr(merrit, "walk_deterministic_plan_graph", lambda *a: seen.append(a) or {"messages": walked})
    monkeypatch.setattr(merrit, "extract_intent_text", lambda q, a: "the replaced intent")
    result = ask(merrit, [invoices(params=())], [], text="ignored")
    assert scorer.calls[0][0] == "the replaced intent"
    nodes, start, variables, captured, tools, limit = seen[0]
    assert start == "step_1_get__invoices" and variables is captured and limit == 25
    assert result["execution_confidence"] == 1.0 and result["execution_metadata"] == {
        "method": "answer_ask_using_merrit", "plan_length": 0, "logs": ""}
    assert [m.content for m in result["messages"]] == ["No plan was executed."] and walked == []


# ---- chains whose steps would read a wrong value from the walk's one variable map ----

def test_a_provider_output_named_like_a_sentence_value(merrit, mlog, settings, workdir, scorer):
    scorer.table.update({"get  invoices": 0.8, ("customer id", "customer eid"): 0.9})
    goal = invoices(params=["customer_id", "region"])
    tools = [finder(output_fields=["customer_eid", "region"], params=()), goal]
    assert ask(merrit, tools, [attr("region", "north")]) is None
    assert mlog.texts()[-1] == ("⚠️ Deterministic Tool-Chaining: chain 'get__invoices' declined -- 'get__invoices' would "
                                "read 'region' after another step's value replaced it in the walk's variables.")
    assert not mlog.matching("built plan") and not (workdir / "potential_deterministic_plans.txt").exists()


def test_a_field_declared_again_between_provider_and_consumer(merrit, mlog, settings, workdir, scorer):
    scorer.table.update({"get  invoices": 0.8, ("customer id", "customer eid"): 0.9, ("order id", "order id"): 0.9})
    goal = invoices(params=["customer_id", "order_id"])
    orders = api_tool("get__orders", output_fields=["order_id", "customer_eid"])
    tools = [finder(), orders, goal]
    assert ask(merrit, tools, [attr("surname", "Smith")]) is None
    assert "'get__invoices' would read 'customer_eid'" in mlog.texts()[-1]
    assert not (workdir / "potential_deterministic_plans.txt").exists()


def test_two_tools_binding_different_values_under_one_key(merrit, mlog, settings, workdir, scorer, monkeypatch):
    scorer.table.update({"get  invoices": 0.8, ("customer id", "customer eid"): 0.9})
    tools = [finder(params=["name"]), invoices(params=["customer_id", "name"])]
    table = {("name",): {"name": "Smith"}, ("customer_id", "name"): {"name": "Jones"}}
    monkeypatch.setattr(merrit, "map_attributes_to_tool_parameters", lambda attrs, params: dict(table[tuple(params)]))
    assert ask(merrit, tools, [attr("name", "Smith"), attr("name", "Jones")]) is None
    assert "'get__invoices' would read 'name'" in mlog.texts()[-1]


def test_a_clean_chain_sharing_one_value_goes_on(merrit, mlog, settings, scorer):
    scorer.table.update({"get  invoices": 0.8, ("customer id", "customer eid"): 0.9})
    tools = [finder(params=["customer_name"]), invoices(params=["customer_id", "customer_name"])]
    assert ask(merrit, tools, [attr("customer_name", "Smith")])["has_answer"] is True


# ---- the last step's output ----

def response(content, name="t"):
    return {"messages": [HumanMessage(content="x"), ToolMessage(content=content, name=name, tool_call_id="1")]}


@pytest.mark.parametrize("content, empty", [
    ("[]", True), ("{}", True), ("NuLL", True), ("   ", True), ("\"\"", True), ("null", True),
    ([], True), ({}, True), (["x"], False),
    ("0", False), ("false", False), ("not json", False), ("[1]", False), ("\"x\"", False), ("{\"a\": 1}", False),
])
def test_last_step_output_is_empty(merrit, content, empty):
    assert merrit._last_step_output_is_empty(response(content), [{"tool": "s"}, {"tool": "t"}]) is empty


@pytest.mark.parametrize("resp, plan", [
    (response("[]"), []), (response("[]"), None), (response("[]", name="other"), [{"tool": "t"}]), ({}, [{"tool": "t"}]),
])
def test_last_step_output_not_found_is_not_empty(merrit, resp, plan):
    assert merrit._last_step_output_is_empty(resp, plan) is False


def test_candidate_pool(merrit):
    a, b, c = api_tool("a"), api_tool("b"), api_tool("c")
    del b.dw_tool_module
    c.dw_tool_module = None
    tools = [a, b, c]
    pool = merrit._candidate_pool(tools)
    assert pool == [a, c] and pool is not tools
