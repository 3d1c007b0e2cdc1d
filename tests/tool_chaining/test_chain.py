"""Chain building (sentence values first, the free-text search parameter, providers depth first with the
cycle and depth guards and diamond reuse) and the assembly of a chain into a plan."""
from __future__ import annotations

import pytest

from chain_support import api_tool, attr

SETTINGS = (3, 0.0, 0.03)


def build(merrit, goal, pool, attributes, max_depth=3, used=True):
    chain, literal, renames = [], {}, {}
    used_inputs = {} if used else None
    ok = merrit._build_chain(goal, pool, frozenset(), attributes, 0, max_depth, 0.0, 0.03, chain, literal, renames,
                             used_inputs)
    return ok, [t.name for t in chain], literal, renames, used_inputs


def test_all_inputs_from_the_sentence(merrit, mlog, scorer):
    goal = api_tool("get__invoices", params=["customer_name"])
    ok, chain, literal, renames, used = build(merrit, goal, [goal], [attr("customer_name", "Smith")])
    assert (ok, chain, literal, renames, used) == (True, ["get__invoices"], {"customer_name": "Smith"}, {},
                                                   {"customer_name": "Smith"})


def test_no_inputs_and_no_sentence(merrit, mlog, scorer):
    goal = api_tool("get__status")
    assert build(merrit, goal, [goal], [])[:2] == (True, ["get__status"])


@pytest.mark.parametrize("field, renames", [("customer_eid", {"get__invoices": {"customer_id": "customer_eid"}}),
                                            ("customer_id", {})])
def test_one_provider_and_its_rename(merrit, mlog, scorer, field, renames):
    goal = api_tool("get__invoices", params=["customer_id"])
    finder = api_tool("get__customers", output_fields=[field])
    ok, chain, _, got, _ = build(merrit, goal, [goal, finder], [])
    assert (ok, chain, got) == (True, ["get__customers", "get__invoices"], renames)


def test_a_diamond_provider_runs_once(merrit, mlog, scorer):
    goal = api_tool("get__report", params=["customer_id", "customer_region"])
    finder = api_tool("get__customers", output_fields=["customer_id", "customer_region"])
    scorer.table.update({("customer id", "customer id"): 0.9, ("customer region", "customer region"): 0.9})
    ok, chain, _, renames, _ = build(merrit, goal, [goal, finder], [])
    assert (ok, chain, renames) == (True, ["get__customers", "get__report"], {})


def test_the_path_is_never_offered_as_a_provider(merrit, mlog, scorer):
    goal = api_tool("get__goal", params=["a_id"])
    a = api_tool("get__a", params=["b_id"], output_fields=["a_id"])
    b = api_tool("get__b", params=["token"], output_fields=["b_id"])
    # A's field would match B's input; A is on the path and is never offered
    a.output_fields = ["a_id", "token"]
    scorer.table.update({("a id", "a id"): 0.9, ("b id", "b id"): 0.9})
    ok, chain, *_ = build(merrit, goal, [goal, a, b], [])
    assert not ok and mlog.texts()[-1] == ("⚠️ Deterministic Tool-Chaining: no provider found for 'get__b' parameter "
                                           "'token' -- aborting chain build.")
    assert mlog.lines[-1][2] == "YELLOW"


def depth_chain(levels):
    """goal <- t1 <- t2 ... <- t{levels}: each needs the next one's single output field."""
    tools = [api_tool("get__goal", params=["k1"])]
    for i in range(1, levels + 1):
        params = [f"k{i + 1}"] if i < levels else []
        tools.append(api_tool(f"get__t{i}", params=params, output_fields=[f"k{i}"]))
    return tools


@pytest.mark.parametrize("levels, ok", [(3, True), (4, False)])
def test_depth_guard(merrit, mlog, scorer, levels, ok):
    tools = depth_chain(levels)
    scorer.table.update({(f"k{i}", f"k{i}"): 0.9 for i in range(1, levels + 1)})
    got, chain, *_ = build(merrit, tools[0], tools, [])
    assert got is ok
    if ok:
        assert chain == ["get__t3", "get__t2", "get__t1", "get__goal"]
    assert not any("depth" in t for t in mlog.texts())


def test_required_parameters_resolve_in_sorted_order(merrit, mlog, scorer):
    goal = api_tool("get__goal", params=["zeta", "alpha"])
    za = api_tool("get__z", output_fields=["zeta"])
    al = api_tool("get__a", output_fields=["alpha"])
    scorer.table.update({("zeta", "zeta"): 0.9, ("alpha", "alpha"): 0.9})
    assert build(merrit, goal, [goal, za, al], [])[1] == ["get__a", "get__z", "get__goal"]


SEARCH = dict(params=["customer_name"], search_param="q", optional=["q"])


@pytest.mark.parametrize("attributes, q", [
    ([attr("customer_name", "Smith"), attr("city", "Leeds")], "Leeds"),
    ([attr("customer_name", "Smith")], None),
    ([attr("customer_name", "Smith"), attr("city", "Leeds"), attr("town", "Leeds")], "Leeds Leeds"),
])
def test_the_leftover_goes_to_the_search_parameter(merrit, mlog, scorer, attributes, q):
    goal = api_tool("get__customers", **SEARCH)
    ok, _, literal, _, used = build(merrit, goal, [goal], attributes)
    assert ok and used.get("customer_name") == "Smith"
    if q is None:
        assert "q" not in literal and "q" not in used
    else:
        assert literal["q"] == q and used["q"] == q.split(" ")


def test_a_value_bound_to_no_parameter_is_kept_but_not_used(merrit, mlog, scorer):
    goal = api_tool("get__orders", params=["order_status"])
    ok, _, literal, _, used = build(merrit, goal, [goal],
                                    [attr("order_status", "open"), attr("colour", "blue", subject="car")])
    assert ok and literal == {"order_status": "open", "car colour": "blue"} and used == {"order_status": "open"}


def test_without_a_used_mapping(merrit, mlog, scorer):
    goal = api_tool("get__orders", params=["order_status"])
    assert build(merrit, goal, [goal], [attr("order_status", "open")], used=False)[:2] == (True, ["get__orders"])


def test_a_tool_already_in_the_chain_is_reused_at_any_depth(merrit, mlog, scorer):
    goal = api_tool("get__goal", params=["k1"])
    chain = [goal]
    assert merrit._build_chain(goal, [goal], frozenset(), [], 99, 3, 0.0, 0.03, chain, {}, {}) is True
    assert chain == [goal]


# ---- assembly ----

def tools(*names, description=""):
    return [api_tool(n, description=description) for n in names]


def test_three_steps_with_renames_on_the_consumers_edge(merrit):
    chain = tools("a", "b", "c", description="The goal.")
    plan = merrit._assemble_plan_dict(chain, {"c": {"x_id": "x_eid", "y_id": "y_eid"}, "a": {"p": "q"}, "zz": {"m": "n"}})
    assert list(plan) == ["description", "start_node", "nodes"]
    assert plan["description"] == "The goal." and plan["start_node"] == "step_1_a"
    assert list(plan["nodes"]) == ["step_1_a", "step_2_b", "step_3_c"]
    a, b, c = plan["nodes"].values()
    assert list(a) == ["id", "tool", "purpose", "transitions"]
    assert a == {"id": "step_1_a", "tool": "a", "purpose": "Execute a",
                 "transitions": {"default": "step_2_b", "paths": []}}
    assert b["transitions"] == {"default": "step_3_c", "paths": [], "default_param_mappings": [
        {"from_param": "x_eid", "to_param": "x_id", "from_step": "step_2_b"},
        {"from_param": "y_eid", "to_param": "y_id", "from_step": "step_2_b"}]}
    assert c["transitions"] == {"default": "__end__", "paths": []}


@pytest.mark.parametrize("description, expected", [("", "Auto-chained plan ending in solo"),
                                                   (None, "Auto-chained plan ending in solo"),
                                                   ("Own words.", "Own words.")])
def test_one_step_plan(merrit, description, expected):
    t = api_tool("solo")
    t.description = description
    plan = merrit._assemble_plan_dict([t], {"solo": {"a": "b"}})
    assert plan == {"description": expected, "start_node": "step_1_solo", "nodes": {"step_1_solo": {
        "id": "step_1_solo", "tool": "solo", "purpose": "Execute solo",
        "transitions": {"default": "__end__", "paths": []}}}}


def test_the_same_tool_twice_gets_two_nodes(merrit):
    t = api_tool("t")
    plan = merrit._assemble_plan_dict([t, t], {"t": {}})
    assert list(plan["nodes"]) == ["step_1_t", "step_2_t"]
    assert "default_param_mappings" not in plan["nodes"]["step_1_t"]["transitions"]
