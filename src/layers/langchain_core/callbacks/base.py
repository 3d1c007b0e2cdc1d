"""The callback handler interface."""
from __future__ import annotations

from typing import Any


class BaseCallbackHandler:
    """Receives events of LLM runs; override the ones of interest."""

    raise_error = False

    def on_llm_start(self, serialized: dict, prompts: list[str], **kwargs: Any) -> None:
        """Called when an LLM run starts."""

    def on_llm_end(self, response: Any, **kwargs: Any) -> None:
        """Called when an LLM run ends, with its LLMResult."""

    def on_llm_error(self, error: BaseException, **kwargs: Any) -> None:
        """Called when an LLM run fails."""
