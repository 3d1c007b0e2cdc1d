"""Kestrum's layer for the Mistral AI chat model (the chat-completions protocol)."""
from __future__ import annotations

from typing import Any

from langchain_core import _chat_completions as cc
from langchain_core.language_models import BaseChatModel

MISTRAL_API_BASE = "https://api.mistral.ai/v1"


class ChatMistralAI(BaseChatModel):
    _provider_name = "Mistral AI"

    def __init__(self, *, model: str = "mistral-small-latest", api_key: str | None = None, temperature: Any = None,
                 timeout: float | None = 120, max_retries: int = 0):
        if api_key is None:
            raise ValueError("ChatMistralAI needs an api_key")
        self.model = model
        self.mistral_api_key = api_key
        self.temperature = None if temperature is None else float(temperature)
        self._init_http(timeout, max_retries)

    def __repr__(self) -> str:
        return f"ChatMistralAI(model={self.model!r})"

    def _chat(self, messages, tools, tool_choice, structured):
        body = cc.request_body(self.model, messages, self.temperature, tools, tool_choice, structured)
        data = self._request("POST", MISTRAL_API_BASE.rstrip("/") + "/chat/completions",
                             headers={"authorization": f"Bearer {self.mistral_api_key}"}, json_body=body)
        return cc.read_answer(data, self.model, self._bad_answer)


__all__ = ["ChatMistralAI"]
