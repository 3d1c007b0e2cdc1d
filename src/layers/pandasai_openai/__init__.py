"""Kestrum's layer for PandasAI's OpenAI client (the chat-completions protocol)."""
from __future__ import annotations

from typing import Any

from langchain_core import _chat_completions as cc
from langchain_core.language_models import _HTTPMixin, _handlers, _report
from langchain_core.outputs import ChatGeneration, LLMResult
from langchain_core.messages import HumanMessage, SystemMessage
from pandasai.llm import LLM

OPENAI_API_BASE = "https://api.openai.com/v1"


class OpenAI(LLM, _HTTPMixin):
    _provider_name = "OpenAI"

    def __init__(self, *, model: str = "gpt-4o-mini", api_token: str | None = None, temperature: Any = None,
                 timeout: float | None = 120, max_retries: int = 0):
        if api_token is None:
            raise ValueError("The PandasAI OpenAI client needs an api_token")
        self.model = model
        self.api_token = api_token
        self.temperature = None if temperature is None else float(temperature)
        self._init_http(timeout, max_retries)

    def __repr__(self) -> str:
        return f"OpenAI(model={self.model!r})"

    @property
    def type(self) -> str:
        return "openai"

    def call(self, instruction: Any, context: Any = None) -> str:
        messages = []
        memory = getattr(context, "memory", None)
        system = getattr(memory, "agent_description", None) if memory is not None else None
        if system:
            messages.append(SystemMessage(str(system)))
        messages.append(HumanMessage(self.prompt_text(instruction)))
        body = cc.request_body(self.model, messages, self.temperature, None, None, None)
        data = self._request("POST", OPENAI_API_BASE.rstrip("/") + "/chat/completions",
                             headers={"authorization": f"Bearer {self.api_token}"}, json_body=body)
        message = cc.read_answer(data, self.model, self._bad_answer)
        # The usage goes to the configured callback handlers, as a LangChain model reports it.
        message.response_metadata.setdefault("model_name", self.model)
        _report(_handlers(None), LLMResult([[ChatGeneration(message)]],
                                           {"token_usage": message.response_metadata.get("token_usage"),
                                            "model_name": self.model}))
        return message.text()


__all__ = ["OpenAI"]
