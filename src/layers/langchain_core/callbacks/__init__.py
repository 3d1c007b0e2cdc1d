"""Callbacks: the handler interface and the usage-metadata collector of chat-model calls."""
from __future__ import annotations

import threading
from contextlib import contextmanager
from contextvars import ContextVar
from typing import Any, Iterator

from langchain_core.callbacks.base import BaseCallbackHandler
from langchain_core.tracers.context import register_configure_hook


def add_usage(left: dict | None, right: dict | None) -> dict:
    """The sum of two usage-metadata mappings (missing counts are 0)."""
    keys = ("input_tokens", "output_tokens", "total_tokens")
    left, right = left or {}, right or {}
    return {k: int(left.get(k) or 0) + int(right.get(k) or 0) for k in keys}


class UsageMetadataCallbackHandler(BaseCallbackHandler):
    """Adds up the usage metadata of chat-model turns, per model name."""

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self.usage_metadata: dict[str, dict] = {}

    def __repr__(self) -> str:
        return str(self.usage_metadata)

    def on_llm_end(self, response: Any, **kwargs: Any) -> None:
        try:
            message = response.generations[0][0].message
        except (AttributeError, IndexError, TypeError):
            return
        usage = getattr(message, "usage_metadata", None)
        model = (getattr(message, "response_metadata", None) or {}).get("model_name")
        if usage and model:
            with self._lock:
                self.usage_metadata[model] = add_usage(self.usage_metadata.get(model), usage)


_usage_callback_var: ContextVar[UsageMetadataCallbackHandler | None] = ContextVar(
    "usage_metadata_callback", default=None)
register_configure_hook(_usage_callback_var, True)


@contextmanager
def get_usage_metadata_callback(name: str = "usage_metadata_callback") -> Iterator[UsageMetadataCallbackHandler]:
    """Collects the usage metadata of every chat-model call made in the block (this context only)."""
    handler = UsageMetadataCallbackHandler()
    token = _usage_callback_var.set(handler)
    try:
        yield handler
    finally:
        _usage_callback_var.reset(token)


__all__ = ["BaseCallbackHandler", "UsageMetadataCallbackHandler", "get_usage_metadata_callback", "add_usage"]
