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


def _parameters(func: Callable) -> tuple[list[str], str]:
    doc = inspect.getdoc(func) or ""
    try:
        names = [p.name for p in inspect.signature(func).parameters.values()
                 if p.kind not in (p.VAR_POSITIONAL, p.VAR_KEYWORD)]
        return names, doc.strip()
    except (TypeError, ValueError):
        pass
    lines = doc.splitlines()
    if lines and (m := _SIGNATURE_LINE.match(lines[0])):
        names = []
        for part in m.group(2).split(","):
            part = part.strip()
            if part and part not in ("*", "/") and not part.startswith("*"):
                names.append(part.split(":")[0].split("=")[0].strip())
        return names, "\n".join(lines[1:]).strip()
    raise ValueError(f"Cannot read the parameters of {func!r}: give it a signature")


class BaseTool:
    name: str = ""
    description: str = ""

    def _run(self, *args: Any, **kwargs: Any) -> Any:  # pragma: no cover - subclasses
        raise NotImplementedError

    @property
    def args(self) -> dict[str, dict]:
        return {}

    def _to_args(self, tool_input: Any) -> tuple[tuple, dict]:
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


class StructuredTool(BaseTool):
    def __init__(self, func: Callable, name: str | None = None, description: str | None = None,
                 return_direct: bool = False) -> None:
        params, doc = _parameters(func)
        self.func = func
        self.name = name or getattr(func, "__name__", "tool")
        self.description = description if description is not None else doc
        self.return_direct = return_direct
        self._params = params

    @property
    def args(self) -> dict[str, dict]:
        return {p: {"title": p.replace("_", " ").title()} for p in self._params}

    def _to_args(self, tool_input: Any) -> tuple[tuple, dict]:
        if isinstance(tool_input, dict) and not (len(self._params) == 1 and self._params[0] not in tool_input):
            return super()._to_args(tool_input)
        return (tool_input,), {}

    def _run(self, *args: Any, **kwargs: Any) -> Any:
        return self.func(*args, **kwargs)

    @classmethod
    def from_function(cls, func: Callable, name: str | None = None, description: str | None = None,
                      return_direct: bool = False, **_: Any) -> "StructuredTool":
        return cls(func, name=name, description=description, return_direct=return_direct)


Tool = StructuredTool


def tool(*args: Any, return_direct: bool = False, **_: Any) -> Any:
    """@tool, @tool("name") or tool(func): the function as a StructuredTool."""
    if args and callable(args[0]) and not isinstance(args[0], str):
        return StructuredTool(args[0], return_direct=return_direct)
    name = args[0] if args and isinstance(args[0], str) else None

    def wrap(func: Callable) -> StructuredTool:
        return StructuredTool(func, name=name, return_direct=return_direct)
    return wrap
