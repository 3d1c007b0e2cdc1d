"""Kestrum's layer for IBM watsonx: the chat model (/ml/v1/text/chat) and the completion model
(/ml/v1/text/generation), authenticated with IAM tokens exchanged for the API key."""
from __future__ import annotations

import hashlib
import threading
import time
from typing import Any

from langchain_core import _chat_completions as cc
from langchain_core.language_models import BaseChatModel, BaseLLM, _HTTPMixin

# IBM Cloud's token service and the API version sent with each call (read at each call).
WATSONX_IAM_URL = "https://iam.cloud.ibm.com/identity/token"
WATSONX_API_VERSION = "2024-05-01"
# A token is renewed this many seconds before it expires.
_TOKEN_MARGIN_SECONDS = 60

_tokens: dict[tuple[str, str], tuple[str, float]] = {}
_tokens_lock = threading.Lock()


class _Watsonx(_HTTPMixin):
    _provider_name = "IBM watsonx"

    def _setup(self, model_id, apikey, url, project_id, params, timeout, max_retries):
        if apikey is None:
            raise ValueError("watsonx needs an apikey")
        if not project_id:
            raise ValueError("watsonx needs a project_id")
        if not url:
            raise ValueError("watsonx needs a url")
        self.model_id = model_id
        self.apikey = apikey
        self.url = url
        self.project_id = project_id
        self.params = dict(params or {})
        self._init_http(timeout, max_retries)

    def __repr__(self) -> str:
        return f"{type(self).__name__}(model_id={self.model_id!r}, url={self.url!r})"

    def _token(self) -> str:
        """A bearer token for the key, from the process cache while it is valid (one exchange at a time)."""
        import langchain_ibm

        iam = langchain_ibm.WATSONX_IAM_URL
        key = (iam, hashlib.sha256(self.apikey.encode("utf-8")).hexdigest())
        with _tokens_lock:
            cached = _tokens.get(key)
            if cached and cached[1] > time.monotonic():
                return cached[0]
            data = self._request("POST", iam, data={"grant_type": "urn:ibm:params:oauth:grant-type:apikey",
                                                    "apikey": self.apikey},
                                 headers={"accept": "application/json"})
            token = data.get("access_token") if isinstance(data, dict) else None
            if not token:
                raise self._bad_answer("the token service gave no access_token")
            try:
                lifetime = float(data.get("expires_in") or 3600)
            except (TypeError, ValueError):
                lifetime = 3600.0
            _tokens[key] = (token, time.monotonic() + max(lifetime - _TOKEN_MARGIN_SECONDS, 0.0))
            return token

    def _post(self, path: str, body: dict) -> Any:
        import langchain_ibm

        return self._request("POST", self.url.rstrip("/") + path, json_body=body,
                             params={"version": langchain_ibm.WATSONX_API_VERSION},
                             headers={"authorization": f"Bearer {self._token()}", "accept": "application/json"})


class ChatWatsonx(_Watsonx, BaseChatModel):
    model_name_field = "model_id"

    def __init__(self, *, model_id: str | None = None, apikey: str | None = None, url: str | None = None,
                 project_id: str | None = None, params: dict | None = None, timeout: float | None = 120,
                 max_retries: int = 0):
        self._setup(model_id, apikey, url, project_id, params, timeout, max_retries)

    def _chat(self, messages, tools, tool_choice, structured):
        extra: dict[str, Any] = {"project_id": self.project_id}
        p = self.params
        if "max_new_tokens" in p:
            extra["max_tokens"] = p["max_new_tokens"]
        if p.get("decoding_method") == "greedy":
            extra["temperature"] = 0
        elif "temperature" in p:
            extra["temperature"] = p["temperature"]
            if "top_p" in p:
                extra["top_p"] = p["top_p"]
        if structured is not None:
            tools, tool_choice = [structured], structured.name
        body = cc.request_body(None, messages, None, tools, tool_choice, None, extra)
        body = {"model_id": self.model_id, **body}
        if tool_choice not in (None, "auto", "any", "none") and tools:
            body.pop("tool_choice", None)
            body["tool_choice"] = {"type": "function", "function": {"name": tool_choice}}
        elif tool_choice == "any" and tools:
            body.pop("tool_choice", None)
            body["tool_choice_option"] = "required"
        data = self._post("/ml/v1/text/chat", body)
        return cc.read_answer(data, self.model_id, self._bad_answer)


class WatsonxLLM(_Watsonx, BaseLLM):
    model_name_field = "model_id"

    def __init__(self, *, model_id: str | None = None, apikey: str | None = None, url: str | None = None,
                 project_id: str | None = None, params: dict | None = None, timeout: float | None = 120,
                 max_retries: int = 0):
        self._setup(model_id, apikey, url, project_id, params, timeout, max_retries)

    def _complete(self, prompt: str):
        data = self._post("/ml/v1/text/generation", {"model_id": self.model_id, "project_id": self.project_id,
                                                    "input": prompt, "parameters": self.params})
        try:
            result = data["results"][0]
            text = result["generated_text"]
        except (KeyError, IndexError, TypeError):
            raise self._bad_answer("the answer has no results[0].generated_text") from None
        counts = {k: result[k] for k in ("input_token_count", "generated_token_count") if isinstance(result.get(k), int)}
        return str(text), counts or None, {"token_usage": counts or None, "model_name": self.model_id}


__all__ = ["ChatWatsonx", "WatsonxLLM"]
