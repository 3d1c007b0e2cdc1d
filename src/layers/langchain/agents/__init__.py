"""The tool-calling agent: the model, with the tools bound, is asked in turns; each tool call it makes is
run and answered with a ToolMessage, until a reply asks for no tool or a tool returns directly."""
from __future__ import annotations

import json
from typing import Any, Sequence

from langchain_core.messages import AIMessage, BaseMessage, SystemMessage, ToolMessage, convert_to_messages
from langgraph import config as _config
from langgraph.errors import GraphRecursionError

__all__ = ["create_agent"]

_MAX_MODEL_TURNS = 25


def _tool_content(output: Any) -> Any:
    """A tool's output as message content: text as it is, content blocks as they are, else JSON or str."""
    if isinstance(output, str):
        return output
    if isinstance(output, list) and all(isinstance(b, (str, dict)) for b in output):
        return output
    try:
        return json.dumps(output, ensure_ascii=False)
    except (TypeError, ValueError):
        return str(output)


class ToolCallingAgent:
    """What `create_agent` returns: `invoke({"messages": [...]}, config)` gives {"messages": all of them}."""

    def __init__(self, model: Any, tools: Sequence[Any], system_prompt: str | None, checkpointer: Any) -> None:
        self.model = model
        self.tools = list(tools or [])
        self.system_prompt = system_prompt
        self.checkpointer = checkpointer
        self._by_name = {}
        for t in self.tools:
            self._by_name.setdefault(t.name, t)

    def _bound(self) -> Any:
        return self.model.bind_tools(self.tools) if self.tools else self.model

    def _run_tool(self, call: dict) -> tuple[ToolMessage, bool]:
        name = call.get("name")
        call_id = call.get("id") or ""
        chosen = self._by_name.get(name)
        if chosen is None:
            names = ", ".join(self._by_name)
            return ToolMessage(f"Error: {name} is not a valid tool, try one of [{names}].", tool_call_id=call_id,
                               name=name, status="error"), False
        try:
            output = chosen.invoke(call.get("args") or {})
        except Exception as exc:  # the model sees the failure and may try again
            return ToolMessage(f"Error: {exc!r}\n Please fix your mistakes.", tool_call_id=call_id, name=name,
                               status="error"), False
        return (ToolMessage(_tool_content(output), tool_call_id=call_id, name=name),
                bool(getattr(chosen, "return_direct", False)))

    def invoke(self, input: Any, config: Any = None, **kwargs: Any) -> dict:
        run_config = _config.run_config(config)
        given = input.get("messages", []) if isinstance(input, dict) else input
        messages: list[BaseMessage] = []
        if self.checkpointer is not None:
            saved = self.checkpointer.get(run_config)
            if saved:
                messages.extend((saved.get("channel_values") or {}).get("messages") or [])
        messages.extend(convert_to_messages(given))
        bound = self._bound()
        prompt = [SystemMessage(self.system_prompt)] if self.system_prompt else []
        turns = 0
        while True:
            if turns >= _MAX_MODEL_TURNS:
                raise GraphRecursionError(
                    f"The agent asked for tools in {_MAX_MODEL_TURNS} turns without reaching an answer.")
            turns += 1
            reply = bound.invoke(prompt + messages, run_config)
            if not isinstance(reply, BaseMessage):
                reply = AIMessage(str(reply))
            messages.append(reply)
            calls = list(getattr(reply, "tool_calls", None) or [])
            if not calls:
                break
            direct = False
            for call in calls:
                message, returns_direct = self._run_tool(call)
                messages.append(message)
                direct = direct or returns_direct
            if direct:
                break
        if self.checkpointer is not None:
            self.checkpointer.put(run_config, {"channel_values": {"messages": list(messages)}}, {}, {})
        return {"messages": messages}


def create_agent(model: Any, tools: Sequence[Any] | None = None, *, system_prompt: str | None = None,
                 checkpointer: Any = None, **kwargs: Any) -> ToolCallingAgent:
    """A tool-calling agent over the chat model and the tools."""
    return ToolCallingAgent(model, tools or [], system_prompt, checkpointer)
