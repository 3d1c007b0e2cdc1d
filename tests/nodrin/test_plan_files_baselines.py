"""Agentic baselines: the per-step estimate, the planner average, the tool-chain baseline stored once
on its candidate and the backfill of promoted plans."""
from __future__ import annotations

import pytest

from nodrin_support import POTENTIAL, write_registry


def plan(source=None, full=None, planner=None, nodes=0):
    record = {"nodes": {f"n{i}": {} for i in range(nodes)}}
    if full is not None:
        record["full_agentic_tokens"] = dict(zip(("input_tokens", "output_tokens"), full)) if full else {}
    if planner is not None:
        record["agentic_planner_tokens"] = dict(zip(("input_tokens", "output_tokens"), planner))
    if source is not None:
        record["baseline_source"] = source
    return record


ABC = {"A": plan("promoted", (30000, 1500), nodes=3), "B": plan("measured", (12000, 900), nodes=2),
       "C": plan("estimated", (12000, 1000), nodes=1)}


def test_per_step_estimate_and_estimates(nodrin, settings):
    assert nodrin._per_step_estimate(ABC) == (8000.0, 475.0)
    assert nodrin.estimate_full_agentic_tokens(4, ABC) == (32000, 1900)
    assert nodrin.estimate_full_agentic_tokens(3) == (24000, 1500)
    for steps in (0, None, -2):
        assert nodrin.estimate_full_agentic_tokens(steps) == (8000, 500)
    small = {"m": plan("measured", (5, 1), nodes=2)}
    assert nodrin._per_step_estimate(small) == (2.5, 0.5)
    assert nodrin.estimate_full_agentic_tokens(1, small) == (2, 0)
    assert nodrin.estimate_full_agentic_tokens(3, small) == (8, 2)
    result = nodrin.estimate_full_agentic_tokens("3", small)
    assert all(type(v) is int for v in result)


def test_kept_and_skipped_plans(nodrin, settings):
    registry = {"a": plan("measured", (8000, 400), nodes=1), "empty": plan("measured", {}, nodes=1),
                "no-nodes": plan("measured", (1, 1)), "list": [1], "Measured": plan("Measured", (1, 1), nodes=1)}
    assert nodrin._per_step_estimate(registry) == (4000.0, 200.0)


def test_settings_apply_only_without_measured_plans(nodrin, settings, monkeypatch):
    settings["agentic_baseline_input_tokens_per_step"] = "6000"
    assert nodrin._per_step_estimate(None) == (6000.0, 500.0)
    assert nodrin._per_step_estimate(ABC) == (8000.0, 475.0)
    settings["agentic_baseline_input_tokens_per_step"] = "x"
    assert nodrin._per_step_estimate({}) == (8000.0, 500.0)
    del settings["agentic_baseline_input_tokens_per_step"]
    settings["agentic_baseline_output_tokens_per_step"] = "7.5"
    assert nodrin._per_step_estimate({}) == (8000.0, 500.0)  # the first value read stays, the second falls back
    settings["agentic_baseline_planner_input_tokens"] = "100"
    assert nodrin._average_planner_tokens([]) == (100.0, 1000.0)

    def broken():
        raise RuntimeError("no settings")

    monkeypatch.setattr(nodrin, "dw_obtain_config", broken)
    assert nodrin._per_step_estimate(None) == (8000.0, 500.0)


def test_planner_estimates(nodrin, settings):
    assert nodrin.estimate_full_agentic_tokens_from_planner(plan(planner=(12000, 1000)), 3) == (36000, 2500)
    assert nodrin.estimate_full_agentic_tokens_from_planner(None, 3) == (24000, 1500)
    blocks = [plan(planner=(10000, 800)), plan(planner=(15001, 1201)), plan(planner=(0, 0)), "x"]
    assert nodrin._average_planner_tokens(blocks) == (12500.5, 1000.5)
    assert nodrin._average_planner_tokens([]) == (12000.0, 1000.0)


@pytest.mark.parametrize("block, expected", [
    (None, False), ({}, False), ({"input_tokens": 0, "output_tokens": 5}, True), ({"input_tokens": "7"}, True),
    ({"input_tokens": 0}, False),
])
def test_has_tokens(nodrin, block, expected):
    assert nodrin._has_tokens(block) is expected


def test_unknown_chain_has_no_baseline(nodrin, plan_dir, dw_log):
    assert nodrin.baseline_plan_for_tool_chain("nothing") is None
    assert sorted(p.name for p in plan_dir.iterdir()) == [] and dw_log.calls == []


def test_registered_plan_with_tokens_wins(nodrin, plan_dir, dw_log):
    write_registry(plan_dir, {"chain": plan("promoted", (100, 10), nodes=1)})
    nodrin.save_potential_plans({"chain": plan("measured", (5, 5), nodes=1)})
    got = nodrin.baseline_plan_for_tool_chain("chain")
    assert got == {**plan("promoted", (100, 10), nodes=1), "status": "Active"}
    assert dw_log.calls == []


@pytest.mark.parametrize("source, expected", [("measured", "measured"), (None, "estimated")])
def test_candidate_with_tokens_is_served(nodrin, plan_dir, dw_log, source, expected):
    nodrin.save_potential_plans({"chain": plan(source, (5, 6), nodes=1)})
    before = (plan_dir / POTENTIAL).read_bytes()
    assert nodrin.baseline_plan_for_tool_chain("chain") == {
        "full_agentic_tokens": {"input_tokens": 5, "output_tokens": 6}, "baseline_source": expected}
    assert (plan_dir / POTENTIAL).read_bytes() == before and dw_log.calls == []


def test_chain_estimate_is_stored_once(nodrin, plan_dir, settings, dw_log):
    nodrin.save_potential_plans({"chain": {"description": "d", "nodes": {"a": {}, "b": {}}}})
    first = nodrin.baseline_plan_for_tool_chain("chain")
    assert first == {"full_agentic_tokens": {"input_tokens": 28000, "output_tokens": 2000},
                     "baseline_source": "estimated"}
    stored = nodrin.parse_potential_plans()["chain"]
    assert stored == {"description": "d", "nodes": {"a": {}, "b": {}},
                      "full_agentic_tokens": {"input_tokens": 28000, "output_tokens": 2000},
                      "baseline_source": "estimated"}
    assert dw_log.lines[-1] == (1, "📊 Estimated fully-agentic baseline for the chain 'chain': 28000 in / 2000 out "
                                   "(planner 12000/1000 + 2 step(s)).", "GREEN")
    assert dw_log.texts()[0] == "💾 Candidate plan 'chain' recorded (full_agentic_tokens)."
    count = len(dw_log.calls)
    before = (plan_dir / POTENTIAL).read_bytes()
    assert nodrin.baseline_plan_for_tool_chain("chain") == first
    assert len(dw_log.calls) == count and (plan_dir / POTENTIAL).read_bytes() == before


def test_registered_chain_without_f_gets_a_new_candidate(nodrin, plan_dir, settings, dw_log):
    write_registry(plan_dir, {"chain": plan(nodes=1), "other": plan(planner=(10000, 800)),
                              "third": plan(planner=(15001, 1201))})
    got = nodrin.baseline_plan_for_tool_chain("chain")
    # planner mean 12500.5/1000.5 over both files, one step of 8000/500.
    assert got["full_agentic_tokens"] == {"input_tokens": 20500, "output_tokens": 1500}
    assert nodrin.parse_potential_plans() == {"chain": got}
    assert "(planner 12500/1000 + 1 step(s))." in dw_log.texts()[-1]


def test_candidate_without_nodes_logs_zero_steps(nodrin, plan_dir, settings, dw_log):
    nodrin.save_potential_plans({"chain": {"description": "d", "agentic_planner_tokens":
                                           {"input_tokens": 100, "output_tokens": 10}}})
    got = nodrin.baseline_plan_for_tool_chain("chain")
    assert got["full_agentic_tokens"] == {"input_tokens": 8100, "output_tokens": 510}
    assert dw_log.texts()[-1].endswith("(planner 100/10 + 0 step(s)).")


def test_backfill(nodrin, settings, dw_log):
    registry = {"p": plan(planner=(12000, 1000), nodes=3), "kept": plan("estimated", (1, 0), (5, 5), nodes=1),
                "zero": plan(None, (0, 0), (12000, 1000), nodes=1), "none": plan(nodes=2), "x": 5}
    assert nodrin.backfill_estimated_baselines(registry) is True
    assert registry["p"]["full_agentic_tokens"] == {"input_tokens": 36000, "output_tokens": 2500}
    assert registry["p"]["baseline_source"] == "estimated"
    assert registry["kept"] == plan("estimated", (1, 0), (5, 5), nodes=1)
    assert registry["zero"]["full_agentic_tokens"] == {"input_tokens": 20000, "output_tokens": 1500}
    assert "full_agentic_tokens" not in registry["none"]
    assert dw_log.lines[0] == (1, "📊 Estimated fully\u2011agentic baseline from planner cost: 36000 in / 2500 out.",
                               "GREEN")
    assert len(dw_log.calls) == 2
    assert nodrin.backfill_estimated_baselines(registry) is False
    assert nodrin.backfill_estimated_baselines(None) is False
