"""The tool-calling agent's reading of a model reply: one ToolAgentAction per tool call, else a finish."""
from __future__ import annotations

from typing import Any

from langchain_core.agents import AgentAction, AgentFinish

__all__ = ["ToolAgentAction", "parse_ai_message_to_tool_action"]


class ToolAgentAction(AgentAction):
    """An action made from a model's tool call: also the reply that asked for it and the call's id."""

    def __init__(self, tool: str, tool_input: Any, log: str = "", message_log: list | None = None,
                 tool_call_id: str | None = None) -> None:
        super().__init__(tool, tool_input, log)
        self.message_log = list(message_log or [])
        self.tool_call_id = tool_call_id


def parse_ai_message_to_tool_action(message: Any) -> list[ToolAgentAction] | AgentFinish:
    calls = list(getattr(message, "tool_calls", None) or [])
    content = getattr(message, "content", "")
    if not calls:
        return AgentFinish({"output": content}, log=str(content))
    actions = []
    for call in calls:
        args = call.get("args") or {}
        text = f"\nInvoking: `{call.get('name')}` with `{args}`\n{content}\n"
        actions.append(ToolAgentAction(call.get("name"), args, text, [message], call.get("id")))
    return actions
