"""Helpers of the tool-chaining tests: the module, a recording log with colours, a table scorer, small API
tools and sentence attributes."""
from __future__ import annotations

import importlib
import json
from pathlib import Path

MERRIT = "kestrum.modules.nlp.nlp_agentic_logic.merrit"
HOVAND = "kestrum.modules.nlp.nlp_agentic_logic.hovand"
CANDIDATES = "potential_deterministic_plans.txt"
SEPARATOR = "_" * 84


def merrit_module():
    return importlib.import_module(MERRIT)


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


class TableScorer:
    """Stands in for the sentence scorer: the combined score of a candidate is looked up by its name text
    (query-specific tables under (query, name text)); unknown names score 0.0. Every call is recorded."""

    def __init__(self, table=None):
        self.table = dict(table or {})
        self.calls: list[tuple[str, list[tuple[str, str]]]] = []

    def __call__(self, query_text, candidates):
        self.calls.append((query_text, list(candidates)))
        out = []
        for name, _description in candidates:
            score = self.table.get((query_text, name), self.table.get(name, 0.0))
            out.append((score, 1.0, score))
        return out


def api_tool(name, func=None, params=(), output_fields=None, route_group="", generic=False, search_param="",
             method="GET", description=None, optional=()):
    """A structured tool carrying the API-tool attributes. `params` are required text parameters,
    `optional` ones with a default."""
    from langchain_core.tools import StructuredTool
    from pydantic import Field, create_model

    fields = {p: (str, Field(...)) for p in params}
    fields.update({p: (str, Field(default="")) for p in optional})
    schema = create_model(f"{name}_args", **fields)

    def run(**kwargs):
        if func is not None:
            return func(**kwargs)
        return json.dumps({"tool": name, "inputs": kwargs})

    t = StructuredTool.from_function(func=run, name=name, description=name if description is None else description,
                                     args_schema=schema)
    t.dw_tool_module = ""
    t.dw_tool_route_group = route_group
    t.dw_tool_is_generic_crud = generic
    t.dw_free_text_search_param = search_param
    if method is not None:
        t.dw_tool_http_method = method
    if output_fields:
        t.output_fields = list(output_fields)
    return t


def attr(name, value, subject=""):
    return {"schema_attribute_name": name, "schema_attribute_subject_name": subject, "schema_attribute_value": value}


def candidates_file(workdir: Path):
    """The candidate-plans file as nodrin reads it (an empty mapping when there is none)."""
    nodrin = importlib.import_module("kestrum.modules.nlp.nlp_agentic_logic.nodrin")
    return nodrin.parse_potential_plans() if (workdir / CANDIDATES).exists() else {}


def write_settings(workdir: Path, **values) -> None:
    lines = ["[nlp]"] + [f"{key} = {value}" for key, value in values.items()]
    (workdir / "dw_config.ini").write_text("\n".join(lines) + "\n", encoding="utf-8")
