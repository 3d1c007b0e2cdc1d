"""Kestrum's layer for the OpenAI chat models: the chat-completions protocol over httpx."""
from __future__ import annotations

from typing import Any
from urllib.parse import quote

from langchain_core import _chat_completions as cc
from langchain_core.language_models import BaseChatModel

# The public API base, read at each call (tests aim it at a local fake).
OPENAI_API_BASE = "https://api.openai.com/v1"


def _temperature(value: Any) -> float | None:
    return None if value is None else float(value)


class ChatOpenAI(BaseChatModel):
    """POST {base}/chat/completions with a Bearer key; `base_url` serves OpenAI-compatible services."""

    _provider_name = "OpenAI"

    def __init__(self, *, model: str = "gpt-4o-mini", api_key: str | None = None, temperature: Any = None,
                 base_url: str | None = None, timeout: float | None = 120, max_retries: int = 0):
        if api_key is None:
            raise ValueError("ChatOpenAI needs an api_key")
        self.model = model
        self.model_name = model
        self.openai_api_key = api_key
        self.temperature = _temperature(temperature)
        self.base_url = base_url
        self._init_http(timeout, max_retries)

    def __repr__(self) -> str:
        return f"ChatOpenAI(model={self.model!r}, base_url={self.base_url!r})"

    def _endpoint(self) -> str:
        return (self.base_url or OPENAI_API_BASE).rstrip("/") + "/chat/completions"

    def _headers(self) -> dict:
        return {"authorization": f"Bearer {self.openai_api_key}"}

    def _chat(self, messages, tools, tool_choice, structured):
        body = cc.request_body(self._body_model(), messages, self.temperature, tools, tool_choice, structured)
        data = self._request("POST", self._endpoint(), headers=self._headers(), json_body=body,
                             params=self._params())
        return cc.read_answer(data, self._model_label, self._bad_answer)

    def _body_model(self) -> str | None:
        return self.model

    def _params(self) -> dict | None:
        return None


class AzureChatOpenAI(ChatOpenAI):
    """POST {endpoint}/openai/deployments/{deployment}/chat/completions?api-version=V with an api-key header."""

    _provider_name = "Azure OpenAI"
    model_name_field = "azure_deployment"

    def __init__(self, *, azure_endpoint: str | None = None, api_version: str | None = None,
                 azure_deployment: str | None = None, api_key: str | None = None, temperature: Any = None,
                 timeout: float | None = 120, max_retries: int = 0):
        if not azure_endpoint:
            raise ValueError("AzureChatOpenAI needs an azure_endpoint")
        if api_key is None:
            raise ValueError("AzureChatOpenAI needs an api_key")
        if not azure_deployment:
            raise ValueError("AzureChatOpenAI needs an azure_deployment")
        self.azure_endpoint = azure_endpoint
        self.api_version = api_version
        self.azure_deployment = azure_deployment
        self.model = azure_deployment
        self.model_name = azure_deployment
        self.openai_api_key = api_key
        self.temperature = _temperature(temperature)
        self.base_url = None
        self._init_http(timeout, max_retries)

    def __repr__(self) -> str:
        return f"AzureChatOpenAI(azure_endpoint={self.azure_endpoint!r}, azure_deployment={self.azure_deployment!r})"

    def _endpoint(self) -> str:
        return (self.azure_endpoint.rstrip("/") + "/openai/deployments/"
                + quote(self.azure_deployment, safe="") + "/chat/completions")

    def _headers(self) -> dict:
        return {"api-key": self.openai_api_key}

    def _params(self) -> dict | None:
        return {"api-version": self.api_version} if self.api_version else None

    def _body_model(self) -> str | None:
        return None


__all__ = ["ChatOpenAI", "AzureChatOpenAI"]
