"""Helpers of the plan manager tests: plans and nodes built small, the two plan files of a working
directory written and read as bytes."""
from __future__ import annotations

import json
from pathlib import Path

SECRET = "plan-manager-tests-signing-key-long-enough-for-hs256"
REGISTRY = "deterministic_plan_registry.json"
POTENTIAL = "potential_deterministic_plans.txt"


def node(tool="", default="__end__", paths=(), **extra) -> dict:
    return {"tool": tool, "purpose": f"Execute {tool}", "transitions": {"default": default, "paths": list(paths)},
            **extra}


def plan(description="", status="Active", start="A", nodes=None, **extra) -> dict:
    return {"description": description, "status": status, "start_node": start,
            "nodes": nodes if nodes is not None else {"A": node("get__a")}, **extra}


def write_registry(workdir: Path, registry) -> Path:
    path = workdir / REGISTRY
    path.write_text(registry if isinstance(registry, str) else json.dumps(registry, indent=4, ensure_ascii=False),
                    encoding="utf-8")
    return path


def write_candidates(workdir: Path, candidates) -> Path:
    path = workdir / POTENTIAL
    if isinstance(candidates, str):
        text = candidates
    else:
        text = "\n".join(json.dumps({k: v}, indent=4).strip()[1:-1] + "," for k, v in candidates.items())
    path.write_text(text, encoding="utf-8")
    return path


def registry_of(workdir: Path) -> dict:
    return json.loads((workdir / REGISTRY).read_text(encoding="utf-8"))


def candidates_of(workdir: Path) -> dict:
    """The candidate-plans file read the plain way (no comments or trailing commas in what we write)."""
    text = (workdir / POTENTIAL).read_text(encoding="utf-8")
    return json.loads("{" + text.rstrip(",") + "}") if text else {}
