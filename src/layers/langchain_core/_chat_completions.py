"""The chat-completions protocol (OpenAI and the services that speak it): request bodies and answers."""
from __future__ import annotations

import json
from typing import Any

from langchain_core.messages import AIMessage, BaseMessage, HumanMessage, SystemMessage, ToolMessage
from langchain_core.utils.function_calling import FunctionSpec


def message_dicts(messages: list[BaseMessage]) -> list[dict]:
    out = []
    for m in messages:
        if isinstance(m, SystemMessage):
            out.append({"role": "system", "content": m.content})
        elif isinstance(m, ToolMessage):
            out.append({"role": "tool", "tool_call_id": m.tool_call_id, "content": _text(m.content)})
        elif isinstance(m, AIMessage):
            entry: dict[str, Any] = {"role": "assistant", "content": m.content if m.content != "" else None}
            if m.tool_calls:
                entry["tool_calls"] = [
                    {"id": c.get("id"), "type": "function",
                     "function": {"name": c["name"], "arguments": json.dumps(c.get("args") or {})}}
                    for c in m.tool_calls]
            out.append(entry)
        elif isinstance(m, HumanMessage):
            out.append({"role": "user", "content": m.content})
        else:
            out.append({"role": "user", "content": _text(m.content)})
    return out


def _text(content: Any) -> str:
    return content if isinstance(content, str) else json.dumps(content)


def tool_dicts(tools: list[FunctionSpec]) -> list[dict]:
    return [{"type": "function", "function": {"name": t.name, "description": t.description,
                                              "parameters": t.parameters}} for t in tools]


def tool_choice_value(choice: str | None) -> Any:
    if choice in (None, "auto", "none"):
        return choice
    if choice == "any":
        return "required"
    return {"type": "function", "function": {"name": choice}}


def request_body(model: str | None, messages: list[BaseMessage], temperature: float | None,
                 tools: list[FunctionSpec] | None, tool_choice: str | None, structured: FunctionSpec | None,
                 extra: dict | None = None) -> dict:
    body: dict[str, Any] = {}
    if model is not None:
        body["model"] = model
    body["messages"] = message_dicts(messages)
    if temperature is not None:
        body["temperature"] = temperature
    if extra:
        body.update(extra)
    if tools:
        body["tools"] = tool_dicts(tools)
        if tool_choice is not None:
            body["tool_choice"] = tool_choice_value(tool_choice)
    if structured is not None:
        body["response_format"] = {"type": "json_schema",
                                   "json_schema": {"name": structured.name, "schema": structured.parameters,
                                                   "strict": False}}
    return body


def read_answer(data: Any, default_model: str, bad_answer) -> AIMessage:
    """An AIMessage from a chat-completions answer; `bad_answer(text)` makes the error for a wrong shape."""
    from langchain_core.language_models import split_tool_calls

    try:
        choice = data["choices"][0]
        message = choice["message"]
    except (KeyError, IndexError, TypeError):
        raise bad_answer("the answer has no choices[0].message") from None
    if not isinstance(message, dict):
        raise bad_answer("choices[0].message is not an object")
    calls = []
    for call in message.get("tool_calls") or []:
        fn = call.get("function") or {}
        calls.append((fn.get("name"), fn.get("arguments"), call.get("id")))
    valid, invalid = split_tool_calls(calls)
    usage = data.get("usage") if isinstance(data.get("usage"), dict) else None
    usage_metadata = None
    if usage:
        i, o = int(usage.get("prompt_tokens") or 0), int(usage.get("completion_tokens") or 0)
        usage_metadata = {"input_tokens": i, "output_tokens": o,
                          "total_tokens": int(usage.get("total_tokens") or i + o)}
    metadata = {"model_name": data.get("model") or default_model, "finish_reason": choice.get("finish_reason"),
                "token_usage": usage}
    if data.get("id"):
        metadata["id"] = data["id"]
    content = message.get("content")
    return AIMessage(content if content is not None else "", tool_calls=valid, invalid_tool_calls=invalid,
                     usage_metadata=usage_metadata, response_metadata=metadata, id=data.get("id"))
