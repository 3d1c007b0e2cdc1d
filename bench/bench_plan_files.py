"""The plan files: reading the candidate-plans file (500 candidates), one candidate upsert into it and
saving the plan registry (200 plans), each beside the plain-Python form of the same work (the file read
as text, comment lines dropped, a string-aware re pass for the trailing commas and json.loads; the merge
written back with json.dumps per fragment; json.dumps(indent=4, ensure_ascii=False) of the registry), both
checking the old file before replacing it and both writing through file_locks.write_atomically. The bytes
each way leaves in the file, and the mappings read, are compared first; the ways are timed interleaved.
The files live in /dev/shm when it exists, so that the disk's sync does not stand in for the work.

The plan manager's handlers over a registry and a candidate file of 2,000 plans of 8 nodes each: a plan
created (the registry read, the name checked, the plan added, the registry written) and a candidate
deleted (the file read, the entry removed, the file written), each beside the plain-Python form of the
same handler (open + json.loads, the string-aware re pass, the record walk in Python, json.dumps and
the same atomic write), the written bytes and the answers compared first; the list and get handlers are
reported beside theirs, not held to a goal (json.loads is the floor both ways).

Not a test. Run with `.venv/bin/python bench/bench_plan_files.py [runs]` (default 40)."""
from __future__ import annotations

import json
import os
import re
import sys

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


# ------------------------------------------------------------------------ the plan manager, plain forms


def manager_plan(i: int) -> dict:
    nodes = {}
    for j in range(8):
        node_id = f"s{j}"
        nodes[node_id] = {"id": node_id, "tool": f"GET__things__thing_id__part_{j}", "purpose": f"Step {j} of plan {i}",
                          "args": {"thing_id": i, "label": "é"},
                          "transitions": {"default": f"s{j + 1}" if j < 7 else "__end__",
                                          "paths": [{"condition": "len(result) > 0", "target": "__end__"}]}}
    return {"description": f"Plan {i}: eight steps over things, café", "status": "Active" if i % 3 else "Inactive",
            "start_node": "s0", "nodes": nodes, "full_agentic_tokens": {"input_tokens": 2000 + i, "output_tokens": 90},
            "baseline_source": "measured"}


def plain_record(key, data):
    nodes = data.get("nodes", {})
    walk = nodes if isinstance(nodes, dict) else {}
    tools = []
    for n in walk.values():
        tool = n.get("tool") if isinstance(n, dict) else None
        if tool and tool not in tools:
            tools.append(tool)

    def step(k, n):
        n = n if isinstance(n, dict) else {}
        return {"id": n.get("id", k), "tool": n.get("tool", ""), "purpose": n.get("purpose", "")}

    steps, visited, current = [], set(), data.get("start_node")
    while isinstance(current, str) and current and current != "__end__" and current in walk and current not in visited:
        n = walk[current]
        steps.append(step(current, n))
        visited.add(current)
        t = n.get("transitions") if isinstance(n, dict) else None
        current = t.get("default") if isinstance(t, dict) else None
    steps += [step(k, n) for k, n in walk.items() if k not in visited]
    return {"id": key, "name": key, "description": data.get("description", ""), "status": data.get("status", "Active"),
            "start_node": data.get("start_node", ""), "tools": tools, "steps": steps, "nodes": nodes,
            "full_agentic_tokens": data.get("full_agentic_tokens"),
            "agentic_planner_tokens": data.get("agentic_planner_tokens"),
            "baseline_source": data.get("baseline_source", "none")}


def plain_load_registry_for_update() -> dict:
    path = os.path.join(os.getcwd(), REGISTRY)
    text = plain_read(path)
    try:
        data = json.loads(text)
    except (TypeError, ValueError):
        raise AssertionError("broken")
    assert isinstance(data, dict)
    for plan_data in data.values():
        if isinstance(plan_data, dict):
            plan_data.setdefault("status", "Active")
    return data


def plain_validate(nodes, validate):
    for node_id, n in nodes.items():
        for path in ((n.get("transitions") or {}).get("paths") or []) if isinstance(n, dict) else []:
            condition = path.get("condition") if isinstance(path, dict) else None
            if condition and str(condition).strip():
                validate(condition)


def plain_create(body, validate):
    name = (body.get("name") or "").strip()
    nodes = body.get("nodes") or {}
    plain_validate(nodes, validate)
    new = {"description": body.get("description", ""), "status": body.get("status", "Active"),
           "start_node": body.get("start_node", ""), "nodes": nodes}
    with nodrin._REGISTRY_LOCK:
        path = os.path.join(os.getcwd(), REGISTRY)
        with file_locks.os_lock(path):
            registry = plain_load_registry_for_update()
            assert name not in registry
            registry[name] = new
            file_locks.write_atomically(path, json.dumps(registry, indent=4, ensure_ascii=False))
    return plain_record(name, new)


def plain_delete_candidate(key):
    with nodrin._POTENTIAL_LOCK:
        path = os.path.join(os.getcwd(), POTENTIAL)
        with file_locks.os_lock(path):
            candidates = plain_candidates(plain_read(path))
            assert candidates is not None and key in candidates
            del candidates[key]
            file_locks.write_atomically(path, plain_fragments(candidates))
    return {"deleted": key}


def plain_list(name, search=None, start=0, end=25):
    with nodrin._REGISTRY_LOCK if name == REGISTRY else nodrin._POTENTIAL_LOCK:
        if name == REGISTRY:
            plans = plain_load_registry_for_update()
        else:
            plans = plain_parse()
    records = [plain_record(k, v) for k, v in plans.items() if isinstance(v, dict)]
    if search:
        s = search.lower()
        records = [r for r in records if s in r["name"].lower() or
                   s in (r["description"] if isinstance(r["description"], str) else "").lower()]
    return {"data": records[start:end], "total": len(records)}


def plain_get(key):
    with nodrin._REGISTRY_LOCK:
        plans = plain_load_registry_for_update()
    return plain_record(key, plans[key])


def manager(label_runs: int) -> bool:
    import kestrum.modules.nlp.pelmar as pelmar
    from zentar.modules.business_rules.expressions import validate_expression

    def handler(name):
        return pelmar._ENDPOINTS[name].implementation

    registry = {f"Plan {i} é": manager_plan(i) for i in range(2000)}
    candidates = {f"GET__things__{i}": manager_plan(i) for i in range(2000)}
    registry_text = json.dumps(registry, indent=4, ensure_ascii=False)
    candidates_text = plain_fragments(candidates)
    registry_file = os.path.join(os.getcwd(), REGISTRY)
    potential = os.path.join(os.getcwd(), POTENTIAL)

    def file_bytes(path):
        with open(path, "rb") as f:
            return f.read()

    def reset(label=None):
        file_locks.write_atomically(registry_file, registry_text)
        file_locks.write_atomically(potential, candidates_text)

    body = {"name": "  A new plan ", "description": "made by the builder, ✓", "start_node": "s0",
            "nodes": manager_plan(5)["nodes"]}
    create = handler("create_deterministic_plan")
    ok = True
    ok &= runner.measure("create_deterministic_plan (2,000 plans of 8 nodes)", {
        "pelmar": lambda: (create(body=body), file_bytes(registry_file)),
        "plain Python": lambda: (plain_create(body, validate_expression), file_bytes(registry_file))},
        label_runs, unit="ms", goal=GOAL, setup=reset) is not None
    delete = handler("delete_potential_plan")
    ok &= runner.measure("delete_potential_plan (2,000 candidates of 8 nodes)", {
        "pelmar": lambda: (delete(plan_key="GET__things__1000"), file_bytes(potential)),
        "plain Python": lambda: (plain_delete_candidate("GET__things__1000"), file_bytes(potential))},
        label_runs, unit="ms", goal=GOAL, setup=reset) is not None
    reset()
    listing = handler("list_deterministic_plans")
    runner.measure("list_deterministic_plans (2,000 plans, search 'plan 1')", {
        "pelmar": lambda: listing(search="PLAN 1", _start=0, _end=25),
        "plain Python": lambda: plain_list(REGISTRY, "PLAN 1")}, label_runs, unit="ms", goal=None)
    get = handler("get_deterministic_plan")
    runner.measure("get_deterministic_plan (2,000 plans)", {
        "pelmar": lambda: get(plan_key="Plan 1500 é"), "plain Python": lambda: plain_get("Plan 1500 é")},
        label_runs, unit="ms", goal=None)
    return ok


# -------------------------------------------------------------------------------------------- main


def main(runs: int) -> int:
    base = "/dev/shm" if os.path.isdir("/dev/shm") else None
    folder = runner.work_folder(prefix="bench-plan-files-", dir=base)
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
    ok &= manager(max(5, runs // 4))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    runner.main(main, 40)
