"""A scripted fake of the LLM providers' HTTP services, on 127.0.0.1.

Every LLM test talks to it: routes are scripted per method and path (answers, errors, bad JSON, slow
replies), and every request is recorded with its headers and body. The `fake_llm` fixture gives a fresh
server per test; `llm_hosts` also aims every client layer and the model listing at it.
"""
from __future__ import annotations

import json
import re
import threading
import time
from dataclasses import dataclass, field
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from typing import Any, Callable
from urllib.parse import parse_qs

import pytest


@dataclass
class Reply:
    status: int = 200
    json: Any = None
    body: bytes | str | None = None
    delay: float = 0.0
    headers: dict = field(default_factory=dict)


@dataclass
class Request:
    method: str
    path: str
    query: dict
    headers: dict
    body: bytes

    @property
    def json(self) -> Any:
        return json.loads(self.body or b"null")


class FakeLLMServer:
    def __init__(self) -> None:
        self._routes: list[tuple[str, re.Pattern, list, bool]] = []
        self._lock = threading.Lock()
        self.requests: list[Request] = []
        server = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"
            disable_nagle_algorithm = True

            def log_message(self, *args: Any) -> None:
                pass

            def _serve(self) -> None:
                path, _, query = self.path.partition("?")
                length = int(self.headers.get("content-length") or 0)
                body = self.rfile.read(length) if length else b""
                request = Request(self.command, path, {k: v[0] for k, v in parse_qs(query).items()},
                                  {k.lower(): v for k, v in self.headers.items()}, body)
                reply = server._reply_for(request)
                if reply.delay:
                    time.sleep(reply.delay)
                if reply.json is not None:
                    payload = json.dumps(reply.json).encode()
                    content_type = "application/json"
                else:
                    payload = reply.body.encode() if isinstance(reply.body, str) else (reply.body or b"")
                    content_type = "text/plain"
                try:
                    self.send_response(reply.status)
                    self.send_header("content-type", reply.headers.get("content-type", content_type))
                    for k, v in reply.headers.items():
                        if k.lower() != "content-type":
                            self.send_header(k, v)
                    self.send_header("content-length", str(len(payload)))
                    self.end_headers()
                    self.wfile.write(payload)
                except (BrokenPipeError, ConnectionResetError):
                    pass

            do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = _serve

        self._server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self._server.daemon_threads = True
        self._thread = threading.Thread(target=self._server.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True)
        self._thread.start()

    @property
    def url(self) -> str:
        host, port = self._server.server_address[:2]
        return f"http://{host}:{port}"

    def route(self, method: str, path: str, *replies: Reply | Callable[[Request], Reply] | dict,
              repeat: bool = True) -> None:
        """Scripts `method path` (a regular expression matched against the whole path): the replies are
        given in turn, the last one again and again when `repeat`. A dict is a 200 JSON answer; a callable
        makes the reply from the request."""
        queue = [Reply(json=r) if isinstance(r, dict) else r for r in replies]
        with self._lock:
            self._routes.insert(0, (method.upper(), re.compile(path), queue, repeat))

    def _reply_for(self, request: Request) -> Reply:
        with self._lock:
            self.requests.append(request)
            for method, pattern, queue, repeat in self._routes:
                if method == request.method and pattern.fullmatch(request.path):
                    if not queue:
                        break
                    reply = queue[0] if (repeat and len(queue) == 1) else queue.pop(0)
                    return reply(request) if callable(reply) else reply
        return Reply(404, json={"error": {"message": f"no route for {request.method} {request.path}"}})

    def last(self, path_fragment: str = "") -> Request:
        with self._lock:
            for request in reversed(self.requests):
                if path_fragment in request.path:
                    return request
        raise AssertionError(f"no request to {path_fragment!r}; got {[r.path for r in self.requests]}")

    def close(self) -> None:
        self._server.shutdown()
        self._server.server_close()


# Canned answers in each provider's protocol.

def chat_completion(content: str | None = "ok", tool_calls: list | None = None, model: str = "gpt-test",
                    prompt_tokens: int = 11, completion_tokens: int = 7) -> dict:
    message: dict = {"role": "assistant", "content": content}
    if tool_calls:
        message["tool_calls"] = [
            {"id": f"call_{i}", "type": "function",
             "function": {"name": name, "arguments": args if isinstance(args, str) else json.dumps(args)}}
            for i, (name, args) in enumerate(tool_calls)]
    return {"id": "chatcmpl-1", "model": model, "choices": [{"index": 0, "message": message, "finish_reason": "stop"}],
            "usage": {"prompt_tokens": prompt_tokens, "completion_tokens": completion_tokens,
                      "total_tokens": prompt_tokens + completion_tokens}}


def anthropic_message(text: str | None = "ok", tool: tuple[str, dict] | None = None, model: str = "claude-test",
                      input_tokens: int = 11, output_tokens: int = 7) -> dict:
    content = []
    if text is not None:
        content.append({"type": "text", "text": text})
    if tool:
        content.append({"type": "tool_use", "id": "toolu_1", "name": tool[0], "input": tool[1]})
    return {"id": "msg_1", "type": "message", "role": "assistant", "model": model, "content": content,
            "stop_reason": "end_turn", "usage": {"input_tokens": input_tokens, "output_tokens": output_tokens}}


def gemini_answer(text: str | None = "ok", call: tuple[str, dict] | None = None, prompt: int = 11,
                  candidates: int = 7) -> dict:
    parts = []
    if text is not None:
        parts.append({"text": text})
    if call:
        parts.append({"functionCall": {"name": call[0], "args": call[1]}})
    return {"candidates": [{"content": {"role": "model", "parts": parts}, "finishReason": "STOP"}],
            "usageMetadata": {"promptTokenCount": prompt, "candidatesTokenCount": candidates,
                              "totalTokenCount": prompt + candidates}, "modelVersion": "gemini-test"}


def ollama_chat(content: str = "ok", tool: tuple[str, dict] | None = None, model: str = "llama-test") -> dict:
    message: dict = {"role": "assistant", "content": content}
    if tool:
        message["tool_calls"] = [{"function": {"name": tool[0], "arguments": tool[1]}}]
    return {"model": model, "message": message, "done": True, "prompt_eval_count": 11, "eval_count": 7}


def bedrock_converse(text: str | None = "ok", tool: tuple[str, dict] | None = None) -> dict:
    content = []
    if text is not None:
        content.append({"text": text})
    if tool:
        content.append({"toolUse": {"toolUseId": "tu_1", "name": tool[0], "input": tool[1]}})
    return {"output": {"message": {"role": "assistant", "content": content}}, "stopReason": "end_turn",
            "usage": {"inputTokens": 11, "outputTokens": 7, "totalTokens": 18}}


@pytest.fixture
def fake_llm():
    server = FakeLLMServer()
    yield server
    server.close()


@pytest.fixture
def llm_hosts(fake_llm, monkeypatch):
    """Aims every client layer's default address, and the model listing's, at the fake server."""
    import importlib

    url = fake_llm.url
    targets = {
        "langchain_openai": {"OPENAI_API_BASE": url + "/v1"},
        "pandasai_openai": {"OPENAI_API_BASE": url + "/v1"},
        "langchain_anthropic": {"ANTHROPIC_API_BASE": url},
        "langchain_google_genai": {"GEMINI_API_BASE": url},
        "langchain_mistralai": {"MISTRAL_API_BASE": url + "/v1"},
        "langchain_ibm": {"WATSONX_IAM_URL": url + "/identity/token"},
        "langchain_ollama": {"OLLAMA_BASE_URL": url},
        "langchain_aws": {"BEDROCK_RUNTIME_URL": url + "/{region}"},
        "kestrum.modules.nlp.nlp_chat_logic.zamper": {
            "_OPENAI_API_BASE": url, "_ANTHROPIC_API_BASE": url, "_GEMINI_API_BASE": url,
            "_MISTRAL_API_BASE": url, "_WATSONX_DEFAULT_URL": url, "_OLLAMA_DEFAULT_URL": url},
    }
    for module, values in targets.items():
        mod = importlib.import_module(module)
        for name, value in values.items():
            monkeypatch.setattr(mod, name, value)
    import langchain_ibm

    monkeypatch.setattr(langchain_ibm, "_tokens", {})
    return fake_llm
