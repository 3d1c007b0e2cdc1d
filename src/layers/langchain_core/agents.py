"""Agent actions and finishes: what a classic agent decides at each step."""
from __future__ import annotations

from typing import Any

__all__ = ["AgentAction", "AgentFinish"]


class AgentAction:
    """A request to run `tool` with `tool_input`; `log` is the agent's own text for the step."""

    def __init__(self, tool: str, tool_input: Any, log: str = "") -> None:
        self.tool = tool
        self.tool_input = tool_input
        self.log = log

    def __eq__(self, other: object) -> bool:
        return type(self) is type(other) and vars(self) == vars(other)

    def __repr__(self) -> str:
        return f"{type(self).__name__}(tool={self.tool!r}, tool_input={self.tool_input!r}, log={self.log!r})"


class AgentFinish:
    """The agent's final answer: `return_values` (with "output") and its text."""

    def __init__(self, return_values: dict, log: str = "") -> None:
        self.return_values = return_values
        self.log = log

    def __repr__(self) -> str:
        return f"AgentFinish(return_values={self.return_values!r}, log={self.log!r})"
