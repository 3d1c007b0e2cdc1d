"""The plan files: reading the candidate-plans file (500 candidates), one candidate upsert into it and
saving the plan registry (200 plans), each beside the plain-Python form of the same work (the file read
as text, comment lines dropped, a string-aware re pass for the trailing commas and json.loads; the merge
written back with json.dumps per fragment; json.dumps(indent=4, ensure_ascii=False) of the registry), both
checking the old file before replacing it and both writing through file_locks.write_atomically. The bytes
each way leaves in the file, and the mappings read, are compared first; the ways are timed interleaved.
The files live in /dev/shm when it exists, so that the disk's sync does not stand in for the work.

Not a test. Run with `.venv/bin/python bench/bench_plan_files.py [runs]` (default 40)."""
from __future__ import annotations

import json
import os
import re
import sys
import tempfile

import kestrum.modules.nlp.nlp_agentic_logic.nodrin as nodrin
import runner
from kestrum.modules.nlp.platform import file_locks

REGISTRY = "deterministic_plan_registry.json"
POTENTIAL = "potential_deterministic_plans.txt"
TRAILING = re.compile(r'("(?:[^"\\]|\\.)*")|,(\s*[}\]])')
GOAL = runner.Goal(at_least=3.0)


def plan(i: int) -> dict:
    nodes = {}
    for j in range(3):
        node_id = f"step_{j + 1}_get__things__thing_id__parts_{i}"
        nodes[node_id] = {
            "id": node_id, "tool": f"get__things__thing_id__parts_{i}", "purpose": f"Execute the tool nº {i} ({j})",
            "transitions": {"default": "__end__" if j == 2 else f"step_{j + 2}_x", "paths": [
                {"condition": "len(result) > 0, }", "target": "__end__"}],
                "default_param_mappings": [{"from_param": "thing_id", "to_param": "thing_id", "from_step": node_id}]},
        }
    return {"description": f"Plan {i}: the parts of one thing, café, 🧭", "status": "Active",
            "start_node": next(iter(nodes)), "nodes": nodes,
            "full_agentic_tokens": {"input_tokens": 24000 + i, "output_tokens": 1500},
            "agentic_planner_tokens": {"input_tokens": 12000, "output_tokens": 1000}, "baseline_source": "measured",
            "score": i / 7}


# ------------------------------------------------------------------------------------ the plain forms


def plain_read(name: str) -> str | None:
    try:
        with open(name, encoding="utf-8") as f:
            return f.read()
    except (OSError, ValueError):
        return None


def plain_candidates(text: str | None) -> dict | None:
    if text is None:
        return None
    kept = [line for line in text.split("\n") if not line.strip().startswith("#")]
    body = TRAILING.sub(lambda m: m.group(1) or m.group(2), "{" + "\n".join(kept) + "}")
    try:
        value = json.loads(body)
    except ValueError:
        return None
    return value if isinstance(value, dict) else None


def plain_parse() -> dict:
    return plain_candidates(plain_read(os.path.join(os.getcwd(), POTENTIAL))) or {}


def plain_fragments(data: dict) -> str:
    return "\n".join(json.dumps({k: v}, indent=4).strip().lstrip("{").rstrip("}") + "," for k, v in data.items())


def plain_upsert(plan_key, plan_dict, token_key=None, input_tokens=0, output_tokens=0, baseline_source=None):
    with nodrin._POTENTIAL_LOCK:
        path = os.path.join(os.getcwd(), POTENTIAL)
        with file_locks.os_lock(path):
            text = plain_read(path)
            candidates = plain_candidates(text)
            broken = os.path.exists(path) and candidates is None
            candidates = candidates or {}
            entry = dict(candidates.get(plan_key) or {})
            for field in ("description", "start_node", "nodes"):
                value = plan_dict.get(field)
                if value is not None and value != "" and value != {}:
                    entry[field] = value
            if token_key:
                entry[token_key] = {"input_tokens": int(input_tokens) if input_tokens else 0,
                                    "output_tokens": int(output_tokens) if output_tokens else 0}
            if baseline_source:
                entry["baseline_source"] = baseline_source
            candidates[plan_key] = entry
            out = plain_fragments(candidates)
            assert not broken
            file_locks.write_atomically(path, out)


def plain_save_registry(data: dict) -> None:
    if not isinstance(data, dict):
        raise TypeError("the plan registry is a mapping")
    text = json.dumps(data, indent=4, ensure_ascii=False)
    path = os.path.join(os.getcwd(), REGISTRY)
    if os.path.exists(path):
        old = plain_read(path)
        try:
            assert old is not None and isinstance(json.loads(old), dict)
        except ValueError:
            raise AssertionError("broken")
    file_locks.write_atomically(path, text)


# -------------------------------------------------------------------------------------------- main


def main(runs: int) -> int:
    base = "/dev/shm" if os.path.isdir("/dev/shm") else None
    folder = tempfile.mkdtemp(prefix="bench-plan-files-", dir=base)
    os.chdir(folder)
    nodrin.dw_log = lambda *args, **kwargs: None
    registry = {f"Plan {i} é": plan(i) for i in range(200)}
    candidates = {f"get__things__thing_id__parts_{i}": plan(i) for i in range(500)}
    potential = os.path.join(folder, POTENTIAL)
    registry_file = os.path.join(folder, REGISTRY)

    def file_bytes(path):
        with open(path, "rb") as f:
            return f.read()

    # Bytes first: both writers leave the same file.
    nodrin.save_potential_plans(candidates)
    ours_fragments = file_bytes(potential)
    assert ours_fragments == plain_fragments(candidates).encode("ascii"), "candidate fragments differ"
    nodrin.save_registry(registry)
    ours_registry = file_bytes(registry_file)
    plain_save_registry(registry)
    assert ours_registry == file_bytes(registry_file), "registry bytes differ"
    assert nodrin.parse_potential_plans() == plain_parse() == candidates
    print(f"files: candidates {len(ours_fragments) / 1e3:.0f} kB, registry {len(ours_registry) / 1e3:.0f} kB "
          f"in {folder}", flush=True)

    ok = True
    ok &= runner.measure("parse_potential_plans (500 candidates)",
                         {"nodrin": nodrin.parse_potential_plans, "plain Python": plain_parse},
                         runs, unit="ms", goal=GOAL) is not None

    counter = {"n": 0}

    def upsert_with(fn):
        def run():
            counter["n"] += 1
            fn("get__things__thing_id__parts_7", {"description": "updated, }"}, token_key="full_agentic_tokens",
               input_tokens=counter["n"] % 3, output_tokens=2, baseline_source="promoted")
            return file_bytes(potential)
        return run

    def reset_candidates(label):
        counter["n"] = 0
        nodrin.save_potential_plans(candidates)

    ok &= runner.measure("upsert_candidate_plan (500 candidates)",
                         {"nodrin": upsert_with(nodrin.upsert_candidate_plan), "plain Python": upsert_with(plain_upsert)},
                         runs, unit="ms", goal=GOAL, setup=reset_candidates) is not None

    def save_with(fn):
        def run():
            fn(registry)
            return file_bytes(registry_file)
        return run

    ok &= runner.measure("save_registry (200 plans)",
                         {"nodrin": save_with(nodrin.save_registry), "plain Python": save_with(plain_save_registry)},
                         runs, unit="ms", goal=GOAL) is not None
    return 0 if ok else 1


if __name__ == "__main__":
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    runner.main(main, 40)
