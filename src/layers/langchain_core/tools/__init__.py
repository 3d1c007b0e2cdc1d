"""LangChain's tool decorator and the tool objects it makes: a function becomes a tool with a name, a
description (the docstring), its parameters as `args`, and `invoke` / `run`. A function without an
inspectable signature (an extension function) gives its parameters through the signature line that
starts its docstring, "name(param: type, ...) -> type"."""
from __future__ import annotations

import inspect
import re
from typing import Any, Callable

__all__ = ["BaseTool", "StructuredTool", "Tool", "tool"]

_SIGNATURE_LINE = re.compile(r"^\s*(\w+)\((.*)\)\s*(->\s*[^\n]*)?$")
_NO_SCHEMA = object()
_NO_DEFAULT = object()


_JSON_TYPES = {"str": "string", "int": "integer", "float": "number", "bool": "boolean", "list": "array",
               "dict": "object"}


def _type_name(text: str | None) -> str | None:
    """The plain type of an annotation text, an optional one (Optional[str], str | None) as its type."""
    if not text:
        return None
    text = text.strip()
    if text.startswith("Optional[") and text.endswith("]"):
        text = text[len("Optional["):-1].strip()
    parts = [p.strip() for p in text.split("|") if p.strip() != "None"]
    return parts[0] if len(parts) == 1 else text


def _split_params(text: str) -> list[str]:
    """The parameters of a signature line, split at the commas outside brackets and quotes."""
    parts, depth, quote, start = [], 0, "", 0
    for i, ch in enumerate(text):
        if quote:
            if ch == quote:
                quote = ""
        elif ch in "'\"":
            quote = ch
        elif ch in "([{":
            depth += 1
        elif ch in ")]}":
            depth -= 1
        elif ch == "," and depth == 0:
            parts.append(text[start:i])
            start = i + 1
    parts.append(text[start:])
    return [p.strip() for p in parts if p.strip()]


def _signature_line_params(line: str) -> list[tuple[str, str | None, Any]] | None:
    """(name, type text or None, default or _NO_DEFAULT) of each parameter of a docstring signature line."""
    m = _SIGNATURE_LINE.match(line)
    if not m:
        return None
    out = []
    for part in _split_params(m.group(2)):
        if part in ("*", "/") or part.startswith("*"):
            continue
        head, eq, default_text = part.partition("=")
        name, colon, type_text = head.partition(":")
        default: Any = _NO_DEFAULT
        if eq:
            import ast
            try:
                default = ast.literal_eval(default_text.strip())
            except (ValueError, SyntaxError):
                default = default_text.strip()
        out.append((name.strip(), type_text.strip() or None if colon else None, default))
    return out


def _parameters(func: Callable) -> tuple[list[str], str, dict[str, dict]]:
    doc = inspect.getdoc(func) or ""
    try:
        params = [p for p in inspect.signature(func).parameters.values()
                  if p.kind not in (p.VAR_POSITIONAL, p.VAR_KEYWORD)]
        schema = {}
        for p in params:
            entry: dict[str, Any] = {"title": p.name.replace("_", " ").title()}
            ann = p.annotation
            ann_name = ann if isinstance(ann, str) else getattr(ann, "__name__", None)
            if ann_name in _JSON_TYPES:
                entry["type"] = _JSON_TYPES[ann_name]
            if p.default is not p.empty:
                entry["default"] = p.default
            schema[p.name] = entry
        return [p.name for p in params], doc.strip(), schema
    except (TypeError, ValueError):
        pass
    lines = doc.splitlines()
    if lines and (found := _signature_line_params(lines[0])) is not None:
        schema = {}
        for name, type_text, default in found:
            entry = {"title": name.replace("_", " ").title()}
            if _type_name(type_text) in _JSON_TYPES:
                entry["type"] = _JSON_TYPES[_type_name(type_text)]
            if default is not _NO_DEFAULT:
                entry["default"] = default
            schema[name] = entry
        return [name for name, _, _ in found], "\n".join(lines[1:]).strip(), schema
    raise ValueError(f"Cannot read the parameters of {func!r}: give it a signature")


def _description(func: Callable) -> str:
    """The docstring as a description: an extension function's signature line left out."""
    try:
        return _parameters(func)[1]
    except ValueError:
        return (inspect.getdoc(func) or "").strip()


class BaseTool:
    """A tool class: `name`, `description`, optionally `args_schema` (a pydantic model class the input is
    checked against) and `return_direct`; subclasses give `_run`. Other attributes of an instance stay
    its own."""
    name: str = ""
    description: str = ""
    args_schema: Any = None
    return_direct: bool = False

    def _run(self, *args: Any, **kwargs: Any) -> Any:  # pragma: no cover - subclasses
        raise NotImplementedError

    @property
    def args(self) -> dict[str, dict]:
        schema = type(self).__dict__.get("args_schema", None) if not isinstance(self, StructuredTool) else None
        if schema is None:
            schema = getattr(type(self), "args_schema", None) if not isinstance(self, StructuredTool) else None
        if schema is not None and hasattr(schema, "model_json_schema"):
            return dict(schema.model_json_schema().get("properties", {}))
        return {}

    def _to_args(self, tool_input: Any) -> tuple[tuple, dict]:
        schema = getattr(self, "args_schema", None)
        if schema is not None and hasattr(schema, "model_validate") and not isinstance(self, StructuredTool):
            if isinstance(tool_input, dict) and "args" in tool_input and "name" in tool_input \
                    and isinstance(tool_input.get("args"), dict):
                tool_input = tool_input["args"]
            fields = list(schema.model_fields)
            if not fields:
                return (), {}
            if not isinstance(tool_input, dict):
                if len(fields) != 1:
                    raise ValueError(f"Tool {self.name!r} expects its arguments by name")
                tool_input = {fields[0]: tool_input}
            validated = schema.model_validate(tool_input)
            return (), {k: getattr(validated, k) for k in fields if k in tool_input or
                        not schema.model_fields[k].is_required()}
        if isinstance(tool_input, dict):
            if "args" in tool_input and isinstance(tool_input.get("args"), dict) and "name" in tool_input:
                return (), dict(tool_input["args"])
            return (), dict(tool_input)
        return (tool_input,), {}

    def run(self, tool_input: Any, **_: Any) -> Any:
        args, kwargs = self._to_args(tool_input)
        return self._run(*args, **kwargs)

    def invoke(self, input: Any, config: Any = None, **kwargs: Any) -> Any:
        return self.run(input, **kwargs)

    def __call__(self, tool_input: Any, callbacks: Any = None) -> Any:
        return self.run(tool_input)

    def __repr__(self) -> str:
        return f"{type(self).__name__}(name={self.name!r})"


_TOOL_NAME = re.compile(r"[A-Za-z0-9_-]{1,64}")


class StructuredTool(BaseTool):
    """A function as a tool. With `args_schema` (a pydantic model class, or None for a tool without
    arguments) the arguments are the schema's fields and the function's signature is never read;
    without it, they come from the signature."""

    def __init__(self, func: Callable, name: str | None = None, description: str | None = None,
                 return_direct: bool = False, args_schema: Any = _NO_SCHEMA) -> None:
        self.func = func
        self.name = name or getattr(func, "__name__", "tool")
        if not isinstance(self.name, str) or not _TOOL_NAME.fullmatch(self.name):
            raise ValueError(f"Invalid tool name {self.name!r}: it must match [A-Za-z0-9_-]{{1,64}}")
        self.return_direct = return_direct
        if args_schema is _NO_SCHEMA:
            params, doc, self._param_schema = _parameters(func)
            self.args_schema = None
            self._params = params
            self._schema_given = False
        else:
            doc = _description(func) if description is None else ""
            self.args_schema = args_schema
            self._params = list(args_schema.model_fields) if args_schema is not None else []
            self._schema_given = True
        self.description = description if description is not None else doc

    @property
    def args(self) -> dict[str, dict]:
        if self._schema_given:
            if self.args_schema is None:
                return {}
            return dict(self.args_schema.model_json_schema().get("properties", {}))
        return {p: dict(self._param_schema.get(p) or {"title": p.replace("_", " ").title()}) for p in self._params}

    def _to_args(self, tool_input: Any) -> tuple[tuple, dict]:
        if self._schema_given:
            if isinstance(tool_input, dict) and "args" in tool_input and "name" in tool_input \
                    and isinstance(tool_input.get("args"), dict):
                tool_input = tool_input["args"]
            if self.args_schema is None:
                if isinstance(tool_input, dict):
                    return (), {}
                return (), {}
            if not isinstance(tool_input, dict):
                if len(self._params) != 1:
                    raise ValueError(f"Tool {self.name!r} expects its arguments by name")
                tool_input = {self._params[0]: tool_input}
            validated = self.args_schema.model_validate(tool_input)
            # Only the keys given: a default the caller did not send is not sent on.
            return (), {k: getattr(validated, k) for k in tool_input if k in self.args_schema.model_fields}
        if isinstance(tool_input, dict) and not (len(self._params) == 1 and self._params[0] not in tool_input):
            return super()._to_args(tool_input)
        return (tool_input,), {}

    def _run(self, *args: Any, config: Any = None, run_manager: Any = None, **kwargs: Any) -> Any:
        return self.func(*args, **kwargs)

    @classmethod
    def from_function(cls, func: Callable, name: str | None = None, description: str | None = None,
                      return_direct: bool = False, args_schema: Any = _NO_SCHEMA, **_: Any) -> "StructuredTool":
        return cls(func, name=name, description=description, return_direct=return_direct,
                   args_schema=args_schema)


class Tool(BaseTool):
    """LangChain's single-input tool: `func` takes one text. Its declared argument is the one text
    "tool_input" unless an `args_schema` is given; a mapping as input must hold exactly one value."""

    def __init__(self, name: str, func: Callable | None = None, description: str = "", *,
                 return_direct: bool = False, args_schema: Any = None, coroutine: Callable | None = None,
                 **_: Any) -> None:
        self.name = name
        self.func = func
        self.description = description
        self.return_direct = return_direct
        self.args_schema = args_schema
        self.coroutine = coroutine

    @property
    def args(self) -> dict[str, dict]:
        if self.args_schema is not None and hasattr(self.args_schema, "model_json_schema"):
            return dict(self.args_schema.model_json_schema().get("properties", {}))
        return {"tool_input": {"type": "string"}}

    def _to_args(self, tool_input: Any) -> tuple[tuple, dict]:
        args, kwargs = super()._to_args(tool_input)
        values = list(args) + list(kwargs.values())
        if len(values) != 1:
            raise ValueError(f"Too many arguments to single-input tool {self.name}. Args: {values}")
        return tuple(values), {}

    def _run(self, *args: Any, config: Any = None, run_manager: Any = None, **kwargs: Any) -> Any:
        if self.func is None:
            raise NotImplementedError("Tool does not support sync invocation.")
        return self.func(*args, **kwargs)

    @classmethod
    def from_function(cls, func: Callable | None, name: str, description: str, return_direct: bool = False,
                      args_schema: Any = None, coroutine: Callable | None = None, **kwargs: Any) -> "Tool":
        return cls(name=name, func=func, description=description, return_direct=return_direct,
                   args_schema=args_schema, coroutine=coroutine, **kwargs)


def tool(*args: Any, return_direct: bool = False, args_schema: Any = _NO_SCHEMA, **_: Any) -> Any:
    """@tool, @tool("name"), @tool(args_schema=Model) or tool(func): the function as a StructuredTool."""
    if args and callable(args[0]) and not isinstance(args[0], str):
        return StructuredTool(args[0], return_direct=return_direct, args_schema=args_schema)
    name = args[0] if args and isinstance(args[0], str) else None

    def wrap(func: Callable) -> StructuredTool:
        return StructuredTool(func, name=name, return_direct=return_direct, args_schema=args_schema)
    return wrap
