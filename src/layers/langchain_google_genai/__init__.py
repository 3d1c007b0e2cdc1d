"""Kestrum's layer for the Google Gemini chat model: generateContent over httpx (key in a header)."""
from __future__ import annotations

from typing import Any
from urllib.parse import quote

from langchain_core.language_models import BaseChatModel
from langchain_core.messages import AIMessage, SystemMessage, ToolMessage

GEMINI_API_BASE = "https://generativelanguage.googleapis.com"

# JSON-schema keys Gemini's schema subset does not accept.
_DROPPED_SCHEMA_KEYS = {"title", "additionalProperties", "default", "$schema", "examples"}


def gemini_schema(schema: dict) -> dict:
    """A JSON schema in Gemini's subset: references inlined, unsupported keys dropped, anyOf-null as nullable."""
    defs = schema.get("$defs") or schema.get("definitions") or {}

    def walk(node: Any, depth: int = 0) -> Any:
        if depth > 32:
            raise ValueError("the schema nests too deeply")
        if isinstance(node, list):
            return [walk(n, depth + 1) for n in node]
        if not isinstance(node, dict):
            return node
        if "$ref" in node:
            name = str(node["$ref"]).rsplit("/", 1)[-1]
            return walk(defs.get(name, {}), depth + 1)
        any_of = node.get("anyOf")
        if isinstance(any_of, list):
            options = [o for o in any_of if not (isinstance(o, dict) and o.get("type") == "null")]
            if len(options) == 1:
                merged = {**walk(options[0], depth + 1), "nullable": True}
                if node.get("description"):
                    merged["description"] = node["description"]
                return merged
        out = {}
        for key, value in node.items():
            if key in _DROPPED_SCHEMA_KEYS or key in ("$defs", "definitions"):
                continue
            if key == "properties" and isinstance(value, dict):
                out[key] = {k: walk(v, depth + 1) for k, v in value.items()}
            else:
                out[key] = walk(value, depth + 1)
        return out

    return walk(schema)


class ChatGoogleGenerativeAI(BaseChatModel):
    _provider_name = "Google Gemini"

    def __init__(self, *, model: str = "gemini-2.5-flash", google_api_key: str | None = None,
                 temperature: Any = None, timeout: float | None = 120, max_retries: int = 0):
        if google_api_key is None:
            raise ValueError("ChatGoogleGenerativeAI needs a google_api_key")
        self.model = model
        self.google_api_key = google_api_key
        self.temperature = None if temperature is None else float(temperature)
        self._init_http(timeout, max_retries)

    def __repr__(self) -> str:
        return f"ChatGoogleGenerativeAI(model={self.model!r})"

    def _chat(self, messages, tools, tool_choice, structured):
        system, contents = [], []
        for m in messages:
            if isinstance(m, SystemMessage):
                system.append({"text": m.text()})
            elif isinstance(m, ToolMessage):
                contents.append({"role": "user", "parts": [
                    {"functionResponse": {"name": m.name or m.tool_call_id, "response": {"content": m.text()}}}]})
            elif isinstance(m, AIMessage):
                parts: list[dict] = [{"text": m.text()}] if m.text() else []
                parts += [{"functionCall": {"name": c["name"], "args": c.get("args") or {}}} for c in m.tool_calls]
                contents.append({"role": "model", "parts": parts})
            else:
                contents.append({"role": "user", "parts": [{"text": m.text()}]})
        body: dict[str, Any] = {"contents": contents}
        if system:
            body["systemInstruction"] = {"parts": system}
        config: dict[str, Any] = {}
        if self.temperature is not None:
            config["temperature"] = self.temperature
        if structured is not None:
            config["responseMimeType"] = "application/json"
            config["responseSchema"] = gemini_schema(structured.parameters)
        if config:
            body["generationConfig"] = config
        if tools:
            body["tools"] = [{"functionDeclarations": [
                {"name": t.name, "description": t.description, "parameters": gemini_schema(t.parameters)}
                for t in tools]}]
            if tool_choice not in (None, "auto"):
                mode = {"none": "NONE"}.get(tool_choice, "ANY")
                fc: dict[str, Any] = {"mode": mode}
                if tool_choice not in ("any", "none"):
                    fc["allowedFunctionNames"] = [tool_choice]
                body["toolConfig"] = {"functionCallingConfig": fc}
        name = self.model.removeprefix("models/")
        url = GEMINI_API_BASE.rstrip("/") + "/v1beta/models/" + quote(name, safe="") + ":generateContent"
        data = self._request("POST", url, json_body=body, headers={"x-goog-api-key": self.google_api_key})
        try:
            parts = data["candidates"][0]["content"]["parts"]
        except (KeyError, IndexError, TypeError):
            raise self._bad_answer("the answer has no candidates[0].content.parts") from None
        texts, calls = [], []
        for i, part in enumerate(parts or []):
            if not isinstance(part, dict):
                continue
            if "text" in part:
                texts.append(str(part["text"]))
            elif isinstance(part.get("functionCall"), dict):
                fc = part["functionCall"]
                calls.append({"name": fc.get("name"), "args": fc.get("args") or {}, "id": fc.get("id") or f"call_{i}",
                              "type": "tool_call"})
        usage = data.get("usageMetadata") if isinstance(data.get("usageMetadata"), dict) else None
        usage_metadata = None
        if usage:
            i, o = int(usage.get("promptTokenCount") or 0), int(usage.get("candidatesTokenCount") or 0)
            usage_metadata = {"input_tokens": i, "output_tokens": o,
                              "total_tokens": int(usage.get("totalTokenCount") or i + o)}
        metadata = {"model_name": data.get("modelVersion") or self.model, "token_usage": usage,
                    "finish_reason": (data["candidates"][0] or {}).get("finishReason")}
        return AIMessage("".join(texts), tool_calls=calls, usage_metadata=usage_metadata,
                         response_metadata=metadata)


__all__ = ["ChatGoogleGenerativeAI", "gemini_schema"]
