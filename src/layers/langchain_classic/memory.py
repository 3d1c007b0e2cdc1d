"""Conversation memories of the classic agents: a plain buffer, a window of the last k exchanges and a
buffer that folds older messages into a summary once the estimated tokens pass a limit."""
from __future__ import annotations

from typing import Any

from langchain_core.messages import AIMessage, BaseMessage, HumanMessage, SystemMessage

__all__ = ["ConversationBufferMemory", "ConversationBufferWindowMemory", "ConversationSummaryBufferMemory"]


def _text(messages: list[BaseMessage], human: str = "Human", ai: str = "AI") -> str:
    lines = []
    for m in messages:
        role = human if isinstance(m, HumanMessage) else ai if isinstance(m, AIMessage) else "System"
        lines.append(f"{role}: {m.content}")
    return "\n".join(lines)


class ConversationBufferMemory:
    def __init__(self, memory_key: str = "history", return_messages: bool = False, input_key: str | None = None,
                 output_key: str | None = None, **kwargs: Any) -> None:
        self.memory_key, self.return_messages = memory_key, return_messages
        self.input_key, self.output_key = input_key, output_key
        self.messages: list[BaseMessage] = []

    @property
    def memory_variables(self) -> list[str]:
        return [self.memory_key]

    def _shown(self) -> list[BaseMessage]:
        return list(self.messages)

    def load_memory_variables(self, inputs: dict | None = None) -> dict:
        shown = self._shown()
        return {self.memory_key: shown if self.return_messages else _text(shown)}

    def save_context(self, inputs: dict, outputs: dict) -> None:
        given = inputs.get(self.input_key) if self.input_key else next(iter(inputs.values()), "")
        said = outputs.get(self.output_key) if self.output_key else next(iter(outputs.values()), "")
        self.messages += [HumanMessage(str(given)), AIMessage(str(said))]
        self._prune()

    def _prune(self) -> None:
        pass

    def clear(self) -> None:
        self.messages = []


class ConversationBufferWindowMemory(ConversationBufferMemory):
    def __init__(self, k: int = 5, **kwargs: Any) -> None:
        super().__init__(**kwargs)
        self.k = int(k)

    def _shown(self) -> list[BaseMessage]:
        return list(self.messages[-self.k * 2:]) if self.k > 0 else []


def _estimated_tokens(messages: list[BaseMessage]) -> int:
    return sum(max(1, len(str(m.content)) // 4) for m in messages)


class ConversationSummaryBufferMemory(ConversationBufferMemory):
    def __init__(self, llm: Any = None, max_token_limit: int = 2000, **kwargs: Any) -> None:
        super().__init__(**kwargs)
        self.llm, self.max_token_limit = llm, int(max_token_limit)
        self.moving_summary_buffer = ""

    def _shown(self) -> list[BaseMessage]:
        head = [SystemMessage(self.moving_summary_buffer)] if self.moving_summary_buffer else []
        return head + list(self.messages)

    def _prune(self) -> None:
        pruned: list[BaseMessage] = []
        while self.messages and _estimated_tokens(self.messages) > self.max_token_limit:
            pruned.append(self.messages.pop(0))
        if pruned:
            prompt = ("Progressively summarize the lines of conversation provided, adding onto the previous "
                      f"summary returning a new summary.\n\nCurrent summary:\n{self.moving_summary_buffer}\n\n"
                      f"New lines of conversation:\n{_text(pruned)}\n\nNew summary:")
            reply = self.llm.invoke(prompt) if self.llm is not None else None
            self.moving_summary_buffer = str(getattr(reply, "content", reply) or "")
