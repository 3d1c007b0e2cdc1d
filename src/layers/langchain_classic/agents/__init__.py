"""The classic tool-calling agent and its executor (loaded when first asked for)."""
from __future__ import annotations

import importlib
from typing import Any

__all__ = ["AgentExecutor", "create_tool_calling_agent"]


def __getattr__(name: str) -> Any:
    if name in __all__:
        return getattr(importlib.import_module("langchain_classic.agents._executor"), name)
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
