"""The plan record: defaults only for absent members, tools once each, and the steps along the default
chain from the start node, then every node it does not reach."""
from __future__ import annotations

import pytest

from plan_manager_support import node

ABC = {"A": node("t_a", "B"), "B": node("t_b", "__end__"), "C": node("t_c", "")}


def step_ids(pelmar, plan):
    return [s["id"] for s in pelmar._plan_to_record("k", plan)["steps"]]


@pytest.mark.parametrize("start, nodes, expected", [
    ("A", ABC, ["A", "B", "C"]),
    ("C", ABC, ["C", "A", "B"]),
    ("A", {"A": node("x", "B"), "B": node("y", "A"), "C": node("z")}, ["A", "B", "C"]),
    ("__end__", ABC, ["A", "B", "C"]),
    ("", ABC, ["A", "B", "C"]),
    ("missing", ABC, ["A", "B", "C"]),
    (None, ABC, ["A", "B", "C"]),
    ("A", {"C": node("z"), "A": node("x", "__end__", [{"condition": "x > 1", "target": "B"}]), "B": node("y")},
     ["A", "C", "B"]),
    ("A", {"A": {"tool": "x", "transitions": "B"}, "B": node("y")}, ["A", "B"]),
    ("A", {"A": [1], "B": None}, ["A", "B"]),
])
def test_steps_follow_the_default_chain_then_the_other_nodes(pelmar, start, nodes, expected):
    assert step_ids(pelmar, {"start_node": start, "nodes": nodes}) == expected


def test_a_full_record_and_its_members_in_order(pelmar):
    plan = {"description": "d", "status": "Inactive", "start_node": "A", "extra": 1,
            "nodes": {"A": {**node("t", "B"), "id": "shown"}, "B": node("t"), "C": node("")},
            "full_agentic_tokens": {"input_tokens": 5, "output_tokens": 6}, "baseline_source": "measured"}
    record = pelmar._plan_to_record("P", plan)
    assert list(record) == ["id", "name", "description", "status", "start_node", "tools", "steps", "nodes",
                            "full_agentic_tokens", "agentic_planner_tokens", "baseline_source"]
    assert record["id"] == record["name"] == "P"
    assert record["tools"] == ["t"]
    assert record["steps"] == [{"id": "shown", "tool": "t", "purpose": "Execute t"},
                               {"id": "B", "tool": "t", "purpose": "Execute t"},
                               {"id": "C", "tool": "", "purpose": "Execute "}]
    assert record["nodes"] is plan["nodes"]
    assert (record["full_agentic_tokens"], record["agentic_planner_tokens"], record["baseline_source"]) == (
        {"input_tokens": 5, "output_tokens": 6}, None, "measured")


@pytest.mark.parametrize("plan, members", [
    ({}, {"description": "", "status": "Active", "start_node": "", "tools": [], "steps": [], "nodes": {},
          "full_agentic_tokens": None, "agentic_planner_tokens": None, "baseline_source": "none"}),
    ({"start_node": "A"}, {"steps": [], "nodes": {}}),
    ({"description": None, "status": None, "baseline_source": None, "nodes": None},
     {"description": None, "status": None, "baseline_source": None, "nodes": None, "steps": [], "tools": []}),
    ({"nodes": ["A"]}, {"nodes": ["A"], "steps": [], "tools": []}),
    ({"nodes": {"A": {"purpose": "p"}}}, {"steps": [{"id": "A", "tool": "", "purpose": "p"}], "tools": []}),
])
def test_defaults_only_for_absent_members(pelmar, plan, members):
    record = pelmar._plan_to_record("k", plan)
    assert {k: record[k] for k in members} == members


def test_candidate_and_registered_records_of_one_plan_are_equal(pelmar, api):
    from plan_manager_support import plan, write_candidates, write_registry

    p = plan("same", nodes=ABC)
    write_registry(api.workdir, {"P": p})
    write_candidates(api.workdir, {"P": p})
    a = api.get("/api/deterministic-plans/P", headers=api.admin).json()
    b = api.get("/api/potential-plans/P", headers=api.admin).json()
    assert a == b and [s["id"] for s in a["steps"]] == ["A", "B", "C"]
