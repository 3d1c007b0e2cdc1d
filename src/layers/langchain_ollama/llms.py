"""Ollama's completion model (/api/generate)."""
from __future__ import annotations

from langchain_core.language_models import BaseLLM
from langchain_ollama import base_url_of, eval_usage


class OllamaLLM(BaseLLM):
    _provider_name = "Ollama"

    def __init__(self, *, model: str = "llama3", base_url: str | None = None, timeout: float | None = 120,
                 max_retries: int = 0):
        self.model = model
        self.base_url = base_url
        self._init_http(timeout, max_retries)

    def __repr__(self) -> str:
        return f"OllamaLLM(model={self.model!r}, base_url={self.base_url!r})"

    def _complete(self, prompt: str):
        data = self._request("POST", base_url_of(self.base_url) + "/api/generate",
                             json_body={"model": self.model, "prompt": prompt, "stream": False})
        if not isinstance(data, dict) or not isinstance(data.get("response"), str):
            raise self._bad_answer("the answer has no response text")
        _usage, counts = eval_usage(data)
        return data["response"], counts or None, {"token_usage": counts or None, "model_name": self.model}


__all__ = ["OllamaLLM"]
