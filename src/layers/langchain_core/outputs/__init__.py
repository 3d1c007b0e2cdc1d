"""Results of LLM runs, as handed to callback handlers when a run ends."""
from __future__ import annotations

from typing import Any


class Generation:
    def __init__(self, text: str = "", generation_info: dict | None = None):
        self.text = text
        self.generation_info = generation_info


class ChatGeneration(Generation):
    def __init__(self, message: Any, generation_info: dict | None = None):
        super().__init__(message.text() if hasattr(message, "text") else str(message), generation_info)
        self.message = message


class LLMResult:
    def __init__(self, generations: list[list[Generation]], llm_output: dict | None = None):
        self.generations = generations
        self.llm_output = llm_output


__all__ = ["Generation", "ChatGeneration", "LLMResult"]
