"""Helpers of the plan executor tests: the module, a recording log with colours, small agent tools, plan
files and settings in the test's working directory."""
from __future__ import annotations

import importlib
import json
from pathlib import Path

HOVAND = "kestrum.modules.nlp.nlp_agentic_logic.hovand"
REGISTRY = "deterministic_plan_registry.json"
SEPARATOR = "_" * 84
IGNORED = ["self", "args", "kwargs", "config", "callbacks", "tags", "metadata", "run_manager"]


def hovand_module():
    return importlib.import_module(HOVAND)


class ColourLog:
    """Stands in for dw_log: every line as (relevance, text, colour)."""

    def __init__(self):
        self.lines: list[tuple[int, str, str | None]] = []

    def __call__(self, relevance, *values, **kwargs):
        self.lines.append((relevance, " ".join(str(v) for v in values), kwargs.get("text_color")))

    def texts(self) -> list[str]:
        return [line[1] for line in self.lines]

    def matching(self, fragment: str) -> list[tuple[int, str, str | None]]:
        return [line for line in self.lines if fragment in line[1]]


def write_settings(workdir: Path, **values) -> None:
    """The working directory's dw_config.ini with these [nlp] settings."""
    lines = ["[nlp]"] + [f"{key} = {value}" for key, value in values.items()]
    (workdir / "dw_config.ini").write_text("\n".join(lines) + "\n", encoding="utf-8")


def write_registry(folder: Path, plans) -> Path:
    path = folder / REGISTRY
    path.write_text(plans if isinstance(plans, str) else json.dumps(plans), encoding="utf-8")
    return path


def tool(name, func, output_fields=None, return_direct=False, args_schema=None):
    """A LangChain structured tool over `func` (its signature gives the arguments unless a schema does)."""
    from langchain_core.tools import StructuredTool

    kwargs = {"args_schema": args_schema} if args_schema is not None else {}
    t = StructuredTool.from_function(func=func, name=name, description=name, return_direct=return_direct, **kwargs)
    if output_fields is not None:
        t.output_fields = output_fields
    return t


def node(node_id, tool_name, default="__end__", paths=None, default_param_mappings=None):
    transitions = {"default": default}
    if paths is not None:
        transitions["paths"] = paths
    if default_param_mappings is not None:
        transitions["default_param_mappings"] = default_param_mappings
    return {"id": node_id, "tool": tool_name, "transitions": transitions}


def no_dependency(fields):
    raise AssertionError("the dependency check is not to be asked")


def run_step(hovand, step, tools, variables=None, captured=None, last=True, check=no_dependency, label="1/1"):
    variables = {} if variables is None else variables
    captured = {} if captured is None else captured
    return hovand._execute_deterministic_step(step, 0, last, label, tools, variables, captured, "2026-04-01",
                                              list(IGNORED), check)
