"""The baseline estimate over HTTP: step count times the per-step figure (measured plans' mean, else the
configured defaults), the block and source replaced, every other field kept, the answer's record, and
the registry file refused when it does not read."""
from __future__ import annotations

import json

import pytest

from plan_baselines_support import PLANS, RECORD_KEYS, REGISTRY, chain, plan, registry_of, write_registry, \
    write_settings


def estimate(api, key):
    return api.post(f"{PLANS}/{key}/estimate-baseline", headers=api.admin)


MEASURED = plan(nodes=chain("a", "b", "c"), full_agentic_tokens={"input_tokens": 900, "output_tokens": 91},
                baseline_source="measured")


@pytest.mark.parametrize("others, nodes, expected", [
    ({}, chain("a", "b", "c"), {"input_tokens": 24000, "output_tokens": 1500}),   # configured defaults x 3
    ({}, {}, {"input_tokens": 8000, "output_tokens": 500}),                       # no step counts as one
    ({}, None, {"input_tokens": 8000, "output_tokens": 500}),
    ({"m": MEASURED}, chain("a", "b"), {"input_tokens": 600, "output_tokens": 61}),  # 300, 30.33 per step
    ({"m": MEASURED, "e": plan(nodes=chain("a"), full_agentic_tokens={"input_tokens": 5, "output_tokens": 5},
                               baseline_source="estimated")},
     chain("a", "b", "c", "d"), {"input_tokens": 1200, "output_tokens": 121}),     # estimated plans do not count
])
def test_the_estimate(api, others, nodes, expected):
    target = plan("Target", status="Inactive", agentic_planner_tokens={"input_tokens": 3, "output_tokens": 4},
                  owner="ops")
    target["nodes"] = nodes
    write_registry(api.workdir, {**others, "T": target})
    response = estimate(api, "T")
    assert response.status_code == 200, response.text
    record = response.json()
    assert list(record) == RECORD_KEYS
    assert (record["id"], record["name"], record["full_agentic_tokens"], record["baseline_source"]) == (
        "T", "T", expected, "estimated")
    stored = registry_of(api.workdir)
    assert list(stored) == [*others, "T"]
    assert stored["T"] == {**target, "full_agentic_tokens": expected, "baseline_source": "estimated"}
    assert {k: stored[k] for k in others} == others


def test_the_configured_per_step_figures(api):
    write_settings(api.workdir, llm=False, nlp={"agentic_baseline_input_tokens_per_step": 100,
                                                "agentic_baseline_output_tokens_per_step": 7})
    write_registry(api.workdir, {"T": plan(nodes=chain("a", "b"))})
    assert estimate(api, "T").json()["full_agentic_tokens"] == {"input_tokens": 200, "output_tokens": 14}


def test_a_measured_baseline_is_replaced_by_the_estimate(api):
    write_registry(api.workdir, {"T": plan(nodes=chain("a"), full_agentic_tokens={"input_tokens": 1, "output_tokens": 2,
                                                                                   "extra": 3},
                                           baseline_source="measured")})
    record = estimate(api, "T").json()
    # The only measured plan is the target itself: its own figures make the per-step mean.
    assert record["full_agentic_tokens"] == {"input_tokens": 1, "output_tokens": 2}
    assert record["baseline_source"] == "estimated"
    assert registry_of(api.workdir)["T"]["full_agentic_tokens"] == {"input_tokens": 1, "output_tokens": 2}


def test_without_a_host_file_the_sample_is_saved_whole(api, pelmar, nodrin):
    with open(pelmar._sample_registry_path(), encoding="utf-8") as f:
        sample = json.load(f)
    key = next(iter(sample))
    assert not (api.workdir / REGISTRY).exists()
    response = estimate(api, key)
    assert response.status_code == 200, response.text
    steps = len(sample[key].get("nodes") or {})
    expected = dict(zip(("input_tokens", "output_tokens"), nodrin.estimate_full_agentic_tokens(steps, sample)))
    stored = registry_of(api.workdir)
    assert list(stored) == list(sample)
    assert stored[key]["full_agentic_tokens"] == expected and stored[key]["baseline_source"] == "estimated"
    assert all(stored[k] == {"status": "Active", **v} for k, v in sample.items() if k != key)


@pytest.mark.parametrize("registry", [{"other": plan()}, {"T": ["not", "a", "plan"]}, {}])
def test_an_unknown_plan_is_404_and_nothing_is_written(api, registry):
    path = write_registry(api.workdir, registry)
    before = path.read_bytes()
    response = estimate(api, "T")
    assert (response.status_code, response.json()) == (404, {"detail": "Plan not found"})
    assert path.read_bytes() == before


def test_an_unreadable_registry_is_never_saved_over(api):
    path = write_registry(api.workdir, '{"T": {"nodes": {}')
    response = estimate(api, "T")
    assert response.status_code == 409
    assert response.json() == {"detail": f"{REGISTRY} cannot be read or parsed; nothing was changed"}
    assert path.read_text(encoding="utf-8") == '{"T": {"nodes": {}'


@pytest.mark.parametrize("route", ["T/estimate-baseline", "T/measure-baseline", "ai-assist"])
def test_admins_only(api, route):
    body = {"sample_question": "q", "prompt": "p"}
    assert api.post(f"{PLANS}/{route}", json=body).status_code == 401
    assert api.post(f"{PLANS}/{route}", json=body, headers=api.reader).status_code == 403


KILLED_ESTIMATOR = """
import json, sys
import kestrum.modules.nlp.pelmar as pelmar
print("ready", flush=True)
n = 0
while True:
    pelmar.estimate_plan_baseline(f"plan {n % 40}")
    n += 1
"""


def test_a_killed_estimate_loop_leaves_a_whole_file(api, pelmar):
    import os
    import random
    import signal
    import subprocess
    import sys
    import time
    from pathlib import Path

    original = {f"plan {i}": plan("x" * 2000, nodes={str(j): {"tool": "t"} for j in range(50)}) for i in range(40)}
    write_registry(api.workdir, original)
    env = dict(os.environ, PYTHONPATH=str(Path(__file__).resolve().parents[2] / "src"))
    rng = random.Random(11)
    for _ in range(5):
        process = subprocess.Popen([sys.executable, "-c", KILLED_ESTIMATOR], cwd=api.workdir, env=env,
                                   stdout=subprocess.PIPE, text=True)
        assert process.stdout.readline().strip() == "ready"
        time.sleep(rng.uniform(0.05, 0.3))
        process.send_signal(signal.SIGKILL)
        process.wait()
        process.stdout.close()
        stored = registry_of(api.workdir)  # parses: never torn
        assert list(stored) == list(original)
        for key, value in stored.items():
            assert value in (original[key], {**original[key], "full_agentic_tokens": {
                "input_tokens": 400000, "output_tokens": 25000}, "baseline_source": "estimated"})
        for f in os.listdir(api.workdir):
            if f.endswith(".tmp"):
                os.remove(api.workdir / f)
