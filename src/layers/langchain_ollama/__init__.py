"""Kestrum's layer for Ollama: the chat model (/api/chat) and, in `.llms`, the completion model."""
from __future__ import annotations

from typing import Any

from langchain_core.language_models import BaseChatModel, split_tool_calls
from langchain_core.messages import AIMessage, SystemMessage, ToolMessage

# The local Ollama server, used when no base URL is given (read at each call).
OLLAMA_BASE_URL = "http://127.0.0.1:11434"


def base_url_of(value: str | None) -> str:
    import langchain_ollama

    return (value or langchain_ollama.OLLAMA_BASE_URL).rstrip("/")


def eval_usage(data: dict) -> tuple[dict | None, dict]:
    counts = {k: data[k] for k in ("prompt_eval_count", "eval_count") if isinstance(data.get(k), int)}
    if not counts:
        return None, counts
    i, o = int(counts.get("prompt_eval_count", 0)), int(counts.get("eval_count", 0))
    return {"input_tokens": i, "output_tokens": o, "total_tokens": i + o}, counts


class ChatOllama(BaseChatModel):
    _provider_name = "Ollama"

    def __init__(self, *, model: str = "llama3", base_url: str | None = None, temperature: Any = None,
                 timeout: float | None = 120, max_retries: int = 0):
        self.model = model
        self.base_url = base_url
        self.temperature = None if temperature is None else float(temperature)
        self._init_http(timeout, max_retries)

    def __repr__(self) -> str:
        return f"ChatOllama(model={self.model!r}, base_url={self.base_url!r})"

    def _chat(self, messages, tools, tool_choice, structured):
        turns = []
        for m in messages:
            if isinstance(m, SystemMessage):
                turns.append({"role": "system", "content": m.text()})
            elif isinstance(m, ToolMessage):
                turns.append({"role": "tool", "content": m.text()})
            elif isinstance(m, AIMessage):
                entry: dict[str, Any] = {"role": "assistant", "content": m.text()}
                if m.tool_calls:
                    entry["tool_calls"] = [{"function": {"name": c["name"], "arguments": c.get("args") or {}}}
                                           for c in m.tool_calls]
                turns.append(entry)
            else:
                turns.append({"role": "user", "content": m.text()})
        body: dict[str, Any] = {"model": self.model, "messages": turns, "stream": False}
        if self.temperature is not None:
            body["options"] = {"temperature": self.temperature}
        if structured is not None:
            body["format"] = structured.parameters
        if tools:
            body["tools"] = [{"type": "function", "function": {"name": t.name, "description": t.description,
                                                               "parameters": t.parameters}} for t in tools]
        data = self._request("POST", base_url_of(self.base_url) + "/api/chat", json_body=body)
        message = data.get("message") if isinstance(data, dict) else None
        if not isinstance(message, dict):
            raise self._bad_answer("the answer has no message")
        raw_calls = [((c.get("function") or {}).get("name"), (c.get("function") or {}).get("arguments"), f"call_{i}")
                     for i, c in enumerate(message.get("tool_calls") or [])]
        valid, invalid = split_tool_calls(raw_calls)
        usage_metadata, counts = eval_usage(data)
        metadata = {"model_name": data.get("model") or self.model, "token_usage": counts or None,
                    "done_reason": data.get("done_reason")}
        return AIMessage(message.get("content") or "", tool_calls=valid, invalid_tool_calls=invalid,
                         usage_metadata=usage_metadata, response_metadata=metadata)


__all__ = ["ChatOllama"]
