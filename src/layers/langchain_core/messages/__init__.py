"""Chat messages: the turns sent to and received from chat models."""
from __future__ import annotations

from typing import Any


class BaseMessage:
    type = "base"

    def __init__(self, content: Any = "", **kwargs: Any):
        self.content = content
        self.additional_kwargs = dict(kwargs.pop("additional_kwargs", None) or {})
        self.response_metadata = dict(kwargs.pop("response_metadata", None) or {})
        self.id = kwargs.pop("id", None)
        self.name = kwargs.pop("name", None)
        for key, value in kwargs.items():
            setattr(self, key, value)

    def _fields(self) -> dict:
        return {k: v for k, v in vars(self).items() if not k.startswith("_")}

    def __eq__(self, other: object) -> bool:
        return type(self) is type(other) and self._fields() == other._fields()  # type: ignore[union-attr]

    def __repr__(self) -> str:
        shown = ", ".join(f"{k}={v!r}" for k, v in self._fields().items() if v not in (None, {}, []))
        return f"{type(self).__name__}({shown})"

    def text(self) -> str:
        if isinstance(self.content, str):
            return self.content
        parts = []
        for block in self.content or []:
            if isinstance(block, str):
                parts.append(block)
            elif isinstance(block, dict) and block.get("type") == "text":
                parts.append(str(block.get("text", "")))
        return "".join(parts)


class HumanMessage(BaseMessage):
    type = "human"


class SystemMessage(BaseMessage):
    type = "system"


class AIMessage(BaseMessage):
    """A model turn: its text, the tool calls it asked for and the usage it reported."""

    type = "ai"

    def __init__(self, content: Any = "", **kwargs: Any):
        tool_calls = kwargs.pop("tool_calls", None)
        invalid = kwargs.pop("invalid_tool_calls", None)
        usage = kwargs.pop("usage_metadata", None)
        super().__init__(content, **kwargs)
        self.tool_calls = list(tool_calls or [])
        self.invalid_tool_calls = list(invalid or [])
        self.usage_metadata = usage


class ToolMessage(BaseMessage):
    type = "tool"

    def __init__(self, content: Any = "", tool_call_id: str = "", **kwargs: Any):
        super().__init__(content, **kwargs)
        self.tool_call_id = tool_call_id


_ROLES = {
    "human": HumanMessage, "user": HumanMessage,
    "ai": AIMessage, "assistant": AIMessage,
    "system": SystemMessage,
    "tool": ToolMessage,
}


def convert_to_messages(value: Any) -> list[BaseMessage]:
    """A prompt as messages: a text (one human turn), messages, (role, text) pairs or role mappings."""
    if isinstance(value, str):
        return [HumanMessage(value)]
    if isinstance(value, BaseMessage):
        return [value]
    if hasattr(value, "to_messages"):
        return list(value.to_messages())
    messages: list[BaseMessage] = []
    for item in value:
        if isinstance(item, BaseMessage):
            messages.append(item)
        elif isinstance(item, str):
            messages.append(HumanMessage(item))
        elif isinstance(item, (tuple, list)) and len(item) == 2:
            messages.append(_from_role(item[0], item[1]))
        elif isinstance(item, dict) and "role" in item:
            extra = {k: v for k, v in item.items() if k not in ("role", "content")}
            messages.append(_from_role(item["role"], item.get("content", ""), **extra))
        else:
            raise TypeError(f"Unsupported message type: {type(item).__name__}")
    return messages


def _from_role(role: Any, content: Any, **extra: Any) -> BaseMessage:
    cls = _ROLES.get(str(role).lower())
    if cls is None:
        raise ValueError(f"Unknown message role: {role!r}")
    return cls(content, **extra)


__all__ = ["BaseMessage", "HumanMessage", "SystemMessage", "AIMessage", "ToolMessage", "convert_to_messages"]
