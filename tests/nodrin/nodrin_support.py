"""What the nodrin tests share besides their fixtures: the module's name, the two plan files' names
and the registry written and read as the engine writes it."""
from __future__ import annotations

import json

NODRIN = "kestrum.modules.nlp.nlp_agentic_logic.nodrin"
REGISTRY = "deterministic_plan_registry.json"
POTENTIAL = "potential_deterministic_plans.txt"


def write_registry(folder, data) -> None:
    (folder / REGISTRY).write_text(json.dumps(data, indent=4, ensure_ascii=False), encoding="utf-8")


def registry_of(folder):
    return json.loads((folder / REGISTRY).read_text(encoding="utf-8"))
