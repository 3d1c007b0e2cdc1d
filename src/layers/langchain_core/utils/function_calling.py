"""Tool descriptions: pydantic classes, JSON-schema mappings and tool objects as function specs."""
from __future__ import annotations

import inspect
from dataclasses import dataclass
from typing import Any


@dataclass(frozen=True)
class FunctionSpec:
    name: str
    description: str
    parameters: dict


def _schema_of(args_schema: Any) -> dict:
    if args_schema is None:
        return {"type": "object", "properties": {}}
    if isinstance(args_schema, dict):
        return dict(args_schema)
    if hasattr(args_schema, "model_json_schema"):
        return args_schema.model_json_schema()
    raise TypeError(f"Unsupported tool argument schema: {type(args_schema).__name__}")


def to_function_spec(tool: Any) -> FunctionSpec:
    """One tool as (name, description, JSON-schema parameters)."""
    if isinstance(tool, FunctionSpec):
        return tool
    if isinstance(tool, dict):
        if tool.get("type") == "function" and isinstance(tool.get("function"), dict):
            fn = tool["function"]
            return FunctionSpec(str(fn["name"]), str(fn.get("description") or ""),
                                dict(fn.get("parameters") or {"type": "object", "properties": {}}))
        if "name" in tool and ("parameters" in tool or "input_schema" in tool):
            params = tool.get("parameters", tool.get("input_schema"))
            return FunctionSpec(str(tool["name"]), str(tool.get("description") or ""), dict(params or {}))
        if "title" in tool:  # a bare JSON schema
            params = {k: v for k, v in tool.items() if k not in ("title", "description")}
            return FunctionSpec(str(tool["title"]), str(tool.get("description") or ""), params)
        raise ValueError("A tool mapping needs a function, a name with parameters, or a titled JSON schema")
    if inspect.isclass(tool) and hasattr(tool, "model_json_schema"):
        schema = tool.model_json_schema()
        description = schema.pop("description", None) or inspect.getdoc(tool) or ""
        schema.pop("title", None)
        return FunctionSpec(tool.__name__, description, schema)
    if hasattr(tool, "name") and hasattr(tool, "description"):
        schema = _schema_of(getattr(tool, "args_schema", None))
        schema.pop("title", None)
        return FunctionSpec(str(tool.name), str(tool.description or ""), schema)
    raise TypeError(f"Unsupported tool: {type(tool).__name__}")


def convert_to_openai_tool(tool: Any) -> dict:
    spec = to_function_spec(tool)
    return {"type": "function", "function": {"name": spec.name, "description": spec.description,
                                             "parameters": spec.parameters}}


__all__ = ["FunctionSpec", "to_function_spec", "convert_to_openai_tool"]
