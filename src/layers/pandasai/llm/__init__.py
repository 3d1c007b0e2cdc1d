"""The PandasAI LLM interface: a `type` name and `call(instruction, context)` giving the answer text."""
from __future__ import annotations

from typing import Any


class LLM:
    """Base of PandasAI's LLM clients."""

    @property
    def type(self) -> str:
        raise NotImplementedError

    def call(self, instruction: Any, context: Any = None) -> str:
        raise NotImplementedError

    @staticmethod
    def prompt_text(instruction: Any) -> str:
        """The text of a prompt object (PandasAI prompts render with `to_string()`)."""
        if isinstance(instruction, str):
            return instruction
        if hasattr(instruction, "to_string"):
            return str(instruction.to_string())
        return str(instruction)


__all__ = ["LLM"]
