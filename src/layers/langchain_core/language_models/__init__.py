"""The chat-model and plain-LLM bases the provider layers build on.

A provider implements one method: `_chat(messages, tools, tool_choice, structured)` for chat models (an
AIMessage back) or `_complete(prompt)` for plain LLMs (text, generation info, LLM output). The bases add
message conversion, tool binding, structured output, usage reporting to the configured callback handlers,
and a pooled HTTP client with the time-out and retry policy."""
from __future__ import annotations

import json
import threading
import time
from typing import Any

from langchain_core.exceptions import OutputParserException, ProviderAPIError
from langchain_core.messages import AIMessage, BaseMessage, convert_to_messages
from langchain_core.outputs import ChatGeneration, Generation, LLMResult
from langchain_core.tracers.context import configured_handlers
from langchain_core.utils.function_calling import FunctionSpec, to_function_spec

_RETRY_STATUSES = {408, 409, 429, 500, 502, 503, 504}


def _error_message(response: Any) -> str:
    """The provider's own error text from an error response (never its headers)."""
    try:
        body = response.json()
    except ValueError:
        text = response.text.strip()
        return text[:500] if text else response.reason_phrase
    if isinstance(body, dict):
        err = body.get("error", body)
        if isinstance(err, dict):
            for key in ("message", "msg", "detail", "error"):
                if err.get(key):
                    return str(err[key])
            errors = body.get("errors")
            if isinstance(errors, list) and errors and isinstance(errors[0], dict):
                return str(errors[0].get("message", errors[0]))
        elif err:
            return str(err)
        for key in ("message", "Message", "detail"):
            if body.get(key):
                return str(body[key])
    return json.dumps(body)[:500]


class _HTTPMixin:
    """One pooled HTTP client per model object, made at first use."""

    _provider_name = "LLM"

    def _init_http(self, timeout: float | None, max_retries: int) -> None:
        self.timeout = 120.0 if timeout is None else timeout
        self.max_retries = int(max_retries or 0)
        self._client = None
        self._client_lock = threading.Lock()

    def _http(self):
        client = self._client
        if client is None:
            import httpx

            with self._client_lock:
                if self._client is None:
                    self._client = httpx.Client(timeout=self.timeout, follow_redirects=False)
                client = self._client
        return client

    def _request(self, method: str, url: str, *, headers: dict | None = None, json_body: Any = None,
                 params: dict | None = None, content: bytes | None = None, data: dict | None = None) -> Any:
        """Sends one request (plus the configured retries) and gives the JSON body of a 2xx answer."""
        import httpx

        attempt = 0
        while True:
            try:
                if content is None and json_body is not None:
                    content = json.dumps(json_body).encode("utf-8")
                    headers = {**(headers or {}), "content-type": "application/json"}
                response = self._http().request(method, url, headers=headers, params=params, content=content,
                                                data=data)
            except httpx.TransportError:
                if attempt < self.max_retries:
                    attempt += 1
                    time.sleep(min(0.5 * attempt, 2.0))
                    continue
                raise
            if response.status_code in _RETRY_STATUSES and attempt < self.max_retries:
                attempt += 1
                time.sleep(min(0.5 * attempt, 2.0))
                continue
            if not 200 <= response.status_code < 300:
                raise ProviderAPIError(self._provider_name, response.status_code, _error_message(response))
            try:
                return response.json()
            except ValueError:
                raise ProviderAPIError(self._provider_name, response.status_code,
                                       "the answer is not JSON") from None

    def _bad_answer(self, what: str) -> ProviderAPIError:
        return ProviderAPIError(self._provider_name, None, what)

    def close(self) -> None:
        client, self._client = self._client, None
        if client is not None:
            client.close()


def _report(handlers: list, result: LLMResult) -> None:
    for handler in handlers:
        try:
            handler.on_llm_end(result)
        except Exception:
            if getattr(handler, "raise_error", False):
                raise


def _handlers(config: Any) -> list:
    handlers = configured_handlers()
    extra = (config or {}).get("callbacks") if isinstance(config, dict) else None
    for handler in extra or []:
        if all(h is not handler for h in handlers):
            handlers.append(handler)
    return handlers


def parse_tool_arguments(raw: Any) -> tuple[dict | None, str | None]:
    """A tool call's arguments as a mapping, or (None, error) when they are no JSON object."""
    if isinstance(raw, dict):
        return raw, None
    if raw is None or raw == "":
        return {}, None
    try:
        value = json.loads(raw)
    except (TypeError, ValueError) as exc:
        return None, f"arguments are not valid JSON: {exc}"
    if not isinstance(value, dict):
        return None, "arguments are not a JSON object"
    return value, None


def split_tool_calls(calls: list[tuple[str, Any, str | None]]) -> tuple[list, list]:
    """(name, raw arguments, id) triples as valid and invalid tool-call mappings."""
    valid, invalid = [], []
    for name, raw, call_id in calls:
        args, error = parse_tool_arguments(raw)
        if error is None:
            valid.append({"name": name, "args": args, "id": call_id, "type": "tool_call"})
        else:
            invalid.append({"name": name, "args": raw, "id": call_id, "error": error,
                            "type": "invalid_tool_call"})
    return valid, invalid


class BaseChatModel(_HTTPMixin):
    """A chat model: `invoke` takes a text, messages or (role, text) pairs and gives an AIMessage."""

    model_name_field = "model"

    @property
    def _model_label(self) -> str:
        return str(getattr(self, self.model_name_field, "") or "")

    def invoke(self, input: Any, config: Any = None, **kwargs: Any) -> AIMessage:
        return self._invoke(input, config, None, None, None)

    def _invoke(self, input: Any, config: Any, tools: list[FunctionSpec] | None, tool_choice: str | None,
                structured: FunctionSpec | None) -> AIMessage:
        messages = convert_to_messages(input)
        message = self._chat(messages, tools, tool_choice, structured)
        message.response_metadata.setdefault("model_name", self._model_label)
        llm_output = {"token_usage": message.response_metadata.get("token_usage"),
                      "model_name": message.response_metadata["model_name"]}
        _report(_handlers(config), LLMResult([[ChatGeneration(message)]], llm_output))
        return message

    def _chat(self, messages: list[BaseMessage], tools: list[FunctionSpec] | None, tool_choice: str | None,
              structured: FunctionSpec | None) -> AIMessage:
        raise NotImplementedError

    def bind_tools(self, tools: list, *, tool_choice: Any = None, **kwargs: Any) -> "RunnableBinding":
        specs = [to_function_spec(t) for t in tools]
        if isinstance(tool_choice, dict):
            tool_choice = (tool_choice.get("function") or {}).get("name") or tool_choice.get("name")
        if tool_choice is True:
            tool_choice = "any"
        if tool_choice == "required":
            tool_choice = "any"
        return RunnableBinding(self, specs, tool_choice)

    def with_structured_output(self, schema: Any, *, include_raw: bool = False, **kwargs: Any) -> "StructuredOutput":
        return StructuredOutput(self, schema, include_raw)


class RunnableBinding:
    """A chat model with tools bound."""

    def __init__(self, model: BaseChatModel, tools: list[FunctionSpec], tool_choice: str | None):
        self.bound = model
        self.tools = tools
        self.tool_choice = tool_choice

    def invoke(self, input: Any, config: Any = None, **kwargs: Any) -> AIMessage:
        return self.bound._invoke(input, config, self.tools, self.tool_choice, None)

    def __getattr__(self, name: str) -> Any:
        return getattr(self.bound, name)


class StructuredOutput:
    """A chat model that answers with an instance of a pydantic class (or a mapping for a JSON schema)."""

    def __init__(self, model: BaseChatModel, schema: Any, include_raw: bool):
        self.model = model
        self.schema = schema
        self.spec = to_function_spec(schema)
        self.include_raw = include_raw

    def invoke(self, input: Any, config: Any = None, **kwargs: Any) -> Any:
        raw = self.model._invoke(input, config, None, None, self.spec)
        try:
            parsed = self._parse(raw)
        except Exception as exc:
            if self.include_raw:
                return {"raw": raw, "parsed": None, "parsing_error": exc}
            raise
        return {"raw": raw, "parsed": parsed, "parsing_error": None} if self.include_raw else parsed

    def _parse(self, message: AIMessage) -> Any:
        data = None
        for call in message.tool_calls:
            if call.get("name") == self.spec.name:
                data = call.get("args")
                break
        if data is None:
            text = message.text().strip()
            if text.startswith("```"):
                text = text.strip("`").removeprefix("json").strip()
            try:
                data = json.loads(text)
            except ValueError as exc:
                raise OutputParserException(f"The model's answer is not JSON for {self.spec.name}: {exc}") from None
        if hasattr(self.schema, "model_validate"):
            try:
                return self.schema.model_validate(data)
            except Exception as exc:
                raise OutputParserException(f"The model's answer does not fit {self.spec.name}: {exc}") from None
        if not isinstance(data, dict):
            raise OutputParserException(f"The model's answer is not an object for {self.spec.name}")
        return data


class BaseLLM(_HTTPMixin):
    """A plain completion model: `invoke` takes a prompt and gives the completion text."""

    model_name_field = "model"

    def invoke(self, input: Any, config: Any = None, **kwargs: Any) -> str:
        if isinstance(input, str):
            prompt = input
        else:
            prompt = "\n".join(m.text() for m in convert_to_messages(input))
        text, generation_info, llm_output = self._complete(prompt)
        _report(_handlers(config), LLMResult([[Generation(text, generation_info)]], llm_output))
        return text

    def _complete(self, prompt: str) -> tuple[str, dict | None, dict | None]:
        raise NotImplementedError


LLM = BaseLLM

__all__ = ["BaseChatModel", "BaseLLM", "LLM", "RunnableBinding", "StructuredOutput", "parse_tool_arguments",
           "split_tool_calls"]
