"""Extra steps spliced into a stored plan: at the end of its default chain or ahead of its start node,
with ids that never collide, on a copy that leaves the stored plan as it was."""
from __future__ import annotations

import copy

import pytest

from plan_baselines_support import chain, node


def steps(pelmar, *tools, purposes=None):
    records = pelmar._ai_assist_plan_records(list(tools))
    operation = {"action": "add_steps", "plan_name": "p",
                 "steps": [{"tool": t, "purpose": (purposes or {}).get(t)} for t in tools]}
    return records.model_validate({"assistant_message": "", "operations": [operation]}).operations[0].steps


def new(id_, tool, default="__end__"):
    return {"id": id_, "tool": tool, "purpose": f"Execute {tool}", "transitions": {"default": default, "paths": []}}


def relinked(n, target):
    return {**n, "transitions": {**n["transitions"], "default": target}}


AB = chain("a", "b")  # n1 -> n2 -> end
CYCLE = {"n1": node("a", "n2"), "n2": node("b", "n1")}
DANGLING = {"n1": node("a", "step_new_1_x")}
TAKEN = {"n1": node("a", "step_new_1_x"), "step_new_1_x": node("b", "step_new_1_x_2"),
         "step_new_1_x_2": node("c")}
NO_DEFAULT = {"n1": {"tool": "a"}}
PATHS = {"n1": node("a", "n2", paths=[{"condition": "x > 1", "target": "n2"}]), "n2": node("b", None)}

CASES = {
    "end": (AB, "n1", ["x", "y"], "end",
            {"n1": AB["n1"], "n2": relinked(AB["n2"], "step_new_1_x"),
             "step_new_1_x": new("step_new_1_x", "x", "step_new_2_y"), "step_new_2_y": new("step_new_2_y", "y")},
            "n1"),
    "start": (AB, "n1", ["x"], "start",
              {"step_new_1_x": new("step_new_1_x", "x", "n1"), **AB}, "step_new_1_x"),
    "anything else is the end": (AB, "n1", ["x"], "middle",
                                 {"n1": AB["n1"], "n2": relinked(AB["n2"], "step_new_1_x"),
                                  "step_new_1_x": new("step_new_1_x", "x")}, "n1"),
    "missing start": (AB, "zz", ["x", "x"], "end",
                      {"step_new_1_x": new("step_new_1_x", "x", "step_new_2_x"),
                       "step_new_2_x": new("step_new_2_x", "x")}, "step_new_1_x"),
    "null start": (AB, None, ["x"], "start", {"step_new_1_x": new("step_new_1_x", "x")}, "step_new_1_x"),
    "empty plan": ({}, "", ["x"], "end", {"step_new_1_x": new("step_new_1_x", "x")}, "step_new_1_x"),
    "ids taken: _2, _3": (TAKEN, "n1", ["x"], "end",
                          {**TAKEN, "step_new_1_x_2": relinked(TAKEN["step_new_1_x_2"], "step_new_1_x_3"),
                           "step_new_1_x_3": new("step_new_1_x_3", "x")}, "n1"),
    # The stored chain runs into an id no node has: the new step never takes it (no self-loop) and is
    # not linked into the chain.
    "dangling default": (DANGLING, "n1", ["x"], "end",
                         {**DANGLING, "step_new_1_x_2": new("step_new_1_x_2", "x")}, "n1"),
    # A chain that comes back ends at the node it comes back to.
    "cycle": (CYCLE, "n1", ["x"], "end",
              {"n1": relinked(CYCLE["n1"], "step_new_1_x"), "n2": CYCLE["n2"],
               "step_new_1_x": new("step_new_1_x", "x")}, "n1"),
    "a node without transitions": (NO_DEFAULT, "n1", ["x"], "end",
                                   {"n1": {"tool": "a", "transitions": {"default": "step_new_1_x"}},
                                    "step_new_1_x": new("step_new_1_x", "x")}, "n1"),
    "conditional paths are carried": (PATHS, "n1", ["x"], "end",
                                      {"n1": PATHS["n1"], "n2": relinked(PATHS["n2"], "step_new_1_x"),
                                       "step_new_1_x": new("step_new_1_x", "x")}, "n1"),
    "no steps": (AB, "n1", [], "end", AB, "n1"),
    "no steps, missing start": (AB, "zz", [], "end", {}, ""),
}


@pytest.mark.parametrize("nodes, start, tools, position, merged, merged_start", CASES.values(), ids=list(CASES))
def test_the_merge(pelmar, nodes, start, tools, position, merged, merged_start):
    existing = {"description": "d", "start_node": start, "nodes": nodes, "status": "Inactive",
                "full_agentic_tokens": {"input_tokens": 1, "output_tokens": 2}}
    before = copy.deepcopy(existing)
    result = pelmar._merge_steps_into_plan(existing, steps(pelmar, *tools), position)
    assert result["nodes"] == merged and list(result["nodes"]) == list(merged)
    assert result["start_node"] == merged_start
    assert list(result) == list(existing)
    assert {k: v for k, v in result.items() if k not in ("nodes", "start_node")} == {
        k: v for k, v in existing.items() if k not in ("nodes", "start_node")}
    assert existing == before


def test_purposes_and_missing_members(pelmar):
    result = pelmar._merge_steps_into_plan({}, steps(pelmar, "x", "y", purposes={"x": "Find the orders"}), "end")
    assert result == {"nodes": {"step_new_1_x": {**new("step_new_1_x", "x", "step_new_2_y"),
                                                 "purpose": "Find the orders"},
                                "step_new_2_y": new("step_new_2_y", "y")},
                      "start_node": "step_new_1_x"}
