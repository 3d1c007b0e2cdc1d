"""Kestrum's layer for the Anthropic chat model: the Messages API over httpx."""
from __future__ import annotations

import json
from typing import Any

from langchain_core.language_models import BaseChatModel
from langchain_core.messages import AIMessage, SystemMessage, ToolMessage

ANTHROPIC_API_BASE = "https://api.anthropic.com"
ANTHROPIC_VERSION = "2023-06-01"


class ChatAnthropic(BaseChatModel):
    """POST /v1/messages with x-api-key; system turns go to `system`; structured output is a forced tool."""

    _provider_name = "Anthropic"

    def __init__(self, *, model: str = "claude-haiku-4-5", api_key: str | None = None, temperature: Any = None,
                 max_tokens: int = 1024, timeout: float | None = 120, max_retries: int = 0):
        if api_key is None:
            raise ValueError("ChatAnthropic needs an api_key")
        self.model = model
        self.anthropic_api_key = api_key
        self.temperature = None if temperature is None else float(temperature)
        self.max_tokens = max_tokens
        self._init_http(timeout, max_retries)

    def __repr__(self) -> str:
        return f"ChatAnthropic(model={self.model!r})"

    @staticmethod
    def _turns(messages) -> tuple[str | None, list[dict]]:
        system, turns = [], []
        for m in messages:
            if isinstance(m, SystemMessage):
                system.append(m.text())
            elif isinstance(m, ToolMessage):
                turns.append({"role": "user", "content": [
                    {"type": "tool_result", "tool_use_id": m.tool_call_id, "content": m.text()}]})
            elif isinstance(m, AIMessage):
                blocks: list[dict] = []
                if m.text():
                    blocks.append({"type": "text", "text": m.text()})
                for c in m.tool_calls:
                    blocks.append({"type": "tool_use", "id": c.get("id"), "name": c["name"],
                                   "input": c.get("args") or {}})
                turns.append({"role": "assistant", "content": blocks or m.content})
            else:
                turns.append({"role": "user", "content": m.content})
        return ("\n\n".join(system) if system else None), turns

    def _chat(self, messages, tools, tool_choice, structured):
        system, turns = self._turns(messages)
        body: dict[str, Any] = {"model": self.model, "max_tokens": self.max_tokens, "messages": turns}
        if system is not None:
            body["system"] = system
        if self.temperature is not None:
            body["temperature"] = self.temperature
        specs = list(tools or [])
        if structured is not None:
            specs = [structured]
            tool_choice = structured.name
        if specs:
            body["tools"] = [{"name": t.name, "description": t.description, "input_schema": t.parameters}
                             for t in specs]
            if tool_choice == "any":
                body["tool_choice"] = {"type": "any"}
            elif tool_choice not in (None, "auto", "none"):
                body["tool_choice"] = {"type": "tool", "name": tool_choice}
        data = self._request("POST", ANTHROPIC_API_BASE.rstrip("/") + "/v1/messages", json_body=body,
                             headers={"x-api-key": self.anthropic_api_key, "anthropic-version": ANTHROPIC_VERSION})
        blocks = data.get("content") if isinstance(data, dict) else None
        if not isinstance(blocks, list):
            raise self._bad_answer("the answer has no content list")
        texts, calls = [], []
        for block in blocks:
            if not isinstance(block, dict):
                continue
            if block.get("type") == "text":
                texts.append(str(block.get("text", "")))
            elif block.get("type") == "tool_use":
                calls.append({"name": block.get("name"), "args": block.get("input") or {}, "id": block.get("id"),
                              "type": "tool_call"})
        invalid = [dict(c, type="invalid_tool_call", args=json.dumps(c["args"]), error="input is not an object")
                   for c in calls if not isinstance(c["args"], dict)]
        calls = [c for c in calls if isinstance(c["args"], dict)]
        usage = data.get("usage") if isinstance(data.get("usage"), dict) else None
        usage_metadata = None
        if usage:
            i, o = int(usage.get("input_tokens") or 0), int(usage.get("output_tokens") or 0)
            usage_metadata = {"input_tokens": i, "output_tokens": o, "total_tokens": i + o}
        metadata = {"model_name": data.get("model") or self.model, "stop_reason": data.get("stop_reason"),
                    "token_usage": usage, "id": data.get("id")}
        return AIMessage("".join(texts), tool_calls=calls, invalid_tool_calls=invalid,
                         usage_metadata=usage_metadata, response_metadata=metadata, id=data.get("id"))


__all__ = ["ChatAnthropic"]
