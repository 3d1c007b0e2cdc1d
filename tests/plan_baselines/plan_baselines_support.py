"""Helpers of the plan baseline and plan builder tests: small plans and nodes, the plan registry file of
a working directory written and read, the fake LLM's chat-completions path."""
from __future__ import annotations

import json
from pathlib import Path

SECRET = "plan-baselines-tests-signing-key-long-enough-for-hs256"
REGISTRY = "deterministic_plan_registry.json"
CHAT_URL = "/v1/chat/completions"
PLANS = "/api/deterministic-plans"


def node(tool="", default="__end__", paths=(), **extra) -> dict:
    return {"tool": tool, "purpose": f"Execute {tool}", "transitions": {"default": default, "paths": list(paths)},
            **extra}


def chain(*tools) -> dict:
    """Nodes n1, n2, ... calling the tools in turn."""
    ids = [f"n{i}" for i in range(1, len(tools) + 1)]
    return {i: node(t, ids[k + 1] if k + 1 < len(ids) else "__end__") for k, (i, t) in enumerate(zip(ids, tools))}


def plan(description="", status="Active", start="n1", nodes=None, **extra) -> dict:
    return {"description": description, "status": status, "start_node": start,
            "nodes": nodes if nodes is not None else chain("get__a"), **extra}


def write_registry(workdir: Path, registry) -> Path:
    path = workdir / REGISTRY
    path.write_text(registry if isinstance(registry, str) else json.dumps(registry, indent=4, ensure_ascii=False),
                    encoding="utf-8")
    return path


def registry_of(workdir: Path) -> dict:
    return json.loads((workdir / REGISTRY).read_text(encoding="utf-8"))


def write_settings(workdir: Path, llm: bool = True, nlp: dict | None = None) -> None:
    lines = ["[LLM]", "llm_type = openai", "llm_model = gpt-test"] if llm else []
    lines += ["[nlp]", "enable_nlp_using_external_libraries = false"]
    lines += [f"{k} = {v}" for k, v in (nlp or {}).items()]
    (workdir / "dw_config.ini").write_text("\n".join(lines) + "\n", encoding="utf-8")


RECORD_KEYS = ["id", "name", "description", "status", "start_node", "tools", "steps", "nodes", "full_agentic_tokens",
               "agentic_planner_tokens", "baseline_source"]
