"""Output parsers: StrOutputParser gives a model turn's text."""
from __future__ import annotations

from typing import Any

from langchain_core.runnables import Runnable

__all__ = ["StrOutputParser"]


class StrOutputParser(Runnable):
    def invoke(self, input: Any, config: Any = None, **kwargs: Any) -> str:
        if isinstance(input, str):
            return input
        text = getattr(input, "text", None)
        if callable(text):
            return text()
        return str(getattr(input, "content", input))
