"""Chat prompt templates: (role, template) pairs, message objects (never templated) and placeholders for a
list of messages; `partial` fixes variables ahead; `invoke(values)` gives the messages."""
from __future__ import annotations

import string
from typing import Any

from langchain_core.messages import AIMessage, BaseMessage, HumanMessage, SystemMessage, ToolMessage
from langchain_core.runnables import Runnable

__all__ = ["ChatPromptTemplate", "MessagesPlaceholder", "ChatPromptValue", "PromptTemplate"]

_ROLES = {"system": SystemMessage, "human": HumanMessage, "user": HumanMessage, "ai": AIMessage,
          "assistant": AIMessage}


def _variables(template: str) -> list[str]:
    names = []
    for _, field, _, _ in string.Formatter().parse(template):
        if field is not None and field != "" and field not in names:
            names.append(field)
    return names


class MessagesPlaceholder:
    def __init__(self, variable_name: str, optional: bool = False) -> None:
        self.variable_name = variable_name
        self.optional = optional

    def format(self, values: dict) -> list[BaseMessage]:
        if self.variable_name not in values:
            if self.optional:
                return []
            raise KeyError(f"Missing prompt variable {self.variable_name!r}")
        value = values[self.variable_name]
        if not isinstance(value, list):
            raise ValueError(f"Variable {self.variable_name} should be a list of base messages, got {value!r}")
        out = []
        for item in value:
            if isinstance(item, BaseMessage):
                out.append(item)
            elif isinstance(item, tuple) and len(item) == 2 and item[0] in _ROLES:
                out.append(_ROLES[item[0]](str(item[1])))
            else:
                raise ValueError(f"Variable {self.variable_name} holds {item!r}, not a message")
        return out


class ChatPromptValue:
    def __init__(self, messages: list[BaseMessage]) -> None:
        self.messages = messages

    def to_messages(self) -> list[BaseMessage]:
        return list(self.messages)

    def to_string(self) -> str:
        return "\n".join(f"{m.type.capitalize()}: {m.content}" for m in self.messages)

    def __iter__(self):
        return iter(self.messages)


class ChatPromptTemplate(Runnable):
    def __init__(self, messages: list, partial_variables: dict | None = None) -> None:
        self.messages: list[Any] = []
        for item in messages:
            if isinstance(item, (BaseMessage, MessagesPlaceholder)):
                self.messages.append(item)
            elif isinstance(item, tuple) and len(item) == 2:
                role, template = item
                if role == "placeholder":
                    name = str(template).strip()
                    if name.startswith("{") and name.endswith("}"):
                        name = name[1:-1]
                    self.messages.append(MessagesPlaceholder(name, optional=True))
                elif role in _ROLES:
                    self.messages.append((role, str(template)))
                else:
                    raise ValueError(f"Unexpected message role {role!r}")
            else:
                raise ValueError(f"Unexpected prompt message {item!r}")
        self.partial_variables = dict(partial_variables or {})

    @classmethod
    def from_messages(cls, messages: list) -> "ChatPromptTemplate":
        return cls(messages)

    @property
    def input_variables(self) -> list[str]:
        names: list[str] = []
        for item in self.messages:
            found = _variables(item[1]) if isinstance(item, tuple) else (
                [item.variable_name] if isinstance(item, MessagesPlaceholder) and not item.optional else [])
            for n in found:
                if n not in names and n not in self.partial_variables:
                    names.append(n)
        return names

    def partial(self, **values: Any) -> "ChatPromptTemplate":
        return ChatPromptTemplate(self.messages, {**self.partial_variables, **values})

    def format_messages(self, **values: Any) -> list[BaseMessage]:
        values = {**self.partial_variables, **values}
        out: list[BaseMessage] = []
        for item in self.messages:
            if isinstance(item, BaseMessage):
                out.append(item)
            elif isinstance(item, MessagesPlaceholder):
                out.extend(item.format(values))
            else:
                role, template = item
                missing = [n for n in _variables(template) if n not in values]
                if missing:
                    raise KeyError(f"Missing prompt variables {missing}")
                out.append(_ROLES[role](template.format(**values)))
        return out

    def invoke(self, input: Any = None, config: Any = None, **kwargs: Any) -> ChatPromptValue:
        if input is None:
            input = {}
        if not isinstance(input, dict):
            names = self.input_variables
            if len(names) != 1:
                raise TypeError("The prompt expects a mapping of its variables")
            input = {names[0]: input}
        return ChatPromptValue(self.format_messages(**input))


class PromptTemplate(Runnable):
    def __init__(self, template: str, input_variables: list[str] | None = None) -> None:
        self.template = template
        self.input_variables = input_variables or _variables(template)

    @classmethod
    def from_template(cls, template: str) -> "PromptTemplate":
        return cls(template)

    def format(self, **values: Any) -> str:
        return self.template.format(**values)

    def invoke(self, input: Any = None, config: Any = None, **kwargs: Any) -> str:
        return self.format(**(input or {}))
