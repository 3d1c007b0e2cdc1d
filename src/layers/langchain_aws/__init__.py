"""Kestrum's layer for Amazon Bedrock's Converse API, signed with AWS Signature Version 4.

Credentials come from the standard environment variables (AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY and
optionally AWS_SESSION_TOKEN)."""
from __future__ import annotations

import datetime as _dt
import hashlib
import hmac
import json
import os
from typing import Any
from urllib.parse import quote, unquote, urlsplit

from langchain_core.language_models import BaseChatModel
from langchain_core.messages import AIMessage, SystemMessage, ToolMessage

# The regional endpoint, read at each call; "{region}" is filled in (tests aim it at a local fake).
BEDROCK_RUNTIME_URL = "https://bedrock-runtime.{region}.amazonaws.com"
SERVICE = "bedrock"


def _sign(key: bytes, msg: str) -> bytes:
    return hmac.new(key, msg.encode("utf-8"), hashlib.sha256).digest()


def sigv4_headers(method: str, url: str, body: bytes, region: str, access_key: str, secret_key: str,
                  session_token: str | None = None, service: str = SERVICE, now: _dt.datetime | None = None,
                  extra_headers: dict | None = None) -> dict:
    """The headers of one request signed with SigV4: `extra_headers`, host, x-amz-date, the session token
    when there is one, and authorization. Every header returned is signed.

    `url`'s path must already be URI-encoded once; the canonical URI encodes it again, as AWS requires for
    every service but S3 (so a ":" in a model id appears as %253A there)."""
    now = now or _dt.datetime.now(_dt.timezone.utc)
    amz_date = now.strftime("%Y%m%dT%H%M%SZ")
    day = now.strftime("%Y%m%d")
    parts = urlsplit(url)
    host = parts.netloc
    canonical_uri = quote(parts.path or "/", safe="/-_.~")
    pairs = sorted((quote(unquote(k), safe="-_.~"), quote(unquote(v), safe="-_.~"))
                   for k, _, v in (p.partition("=") for p in parts.query.split("&") if p))
    query = "&".join(f"{k}={v}" for k, v in pairs)
    headers = {k.lower(): str(v) for k, v in (extra_headers or {}).items()}
    headers.update({"host": host, "x-amz-date": amz_date})
    if session_token:
        headers["x-amz-security-token"] = session_token
    names = sorted(headers)
    canonical_headers = "".join(f"{n}:{' '.join(headers[n].split())}\n" for n in names)
    signed = ";".join(names)
    payload_hash = hashlib.sha256(body).hexdigest()
    canonical = "\n".join([method, canonical_uri, query, canonical_headers, signed, payload_hash])
    scope = f"{day}/{region}/{service}/aws4_request"
    to_sign = "\n".join(["AWS4-HMAC-SHA256", amz_date, scope, hashlib.sha256(canonical.encode("utf-8")).hexdigest()])
    key = _sign(_sign(_sign(_sign(("AWS4" + secret_key).encode("utf-8"), day), region), service), "aws4_request")
    signature = hmac.new(key, to_sign.encode("utf-8"), hashlib.sha256).hexdigest()
    headers["authorization"] = (f"AWS4-HMAC-SHA256 Credential={access_key}/{scope}, SignedHeaders={signed}, "
                                f"Signature={signature}")
    return headers


class ChatBedrockConverse(BaseChatModel):
    _provider_name = "Amazon Bedrock"

    def __init__(self, *, model: str | None = None, region_name: str | None = None, temperature: Any = None,
                 timeout: float | None = 120, max_retries: int = 0):
        if not model:
            raise ValueError("ChatBedrockConverse needs a model")
        self.model = model
        self.model_id = model
        self.region_name = region_name or "us-east-1"
        self.temperature = None if temperature is None else float(temperature)
        self._init_http(timeout, max_retries)

    def __repr__(self) -> str:
        return f"ChatBedrockConverse(model={self.model!r}, region_name={self.region_name!r})"

    def _chat(self, messages, tools, tool_choice, structured):
        import langchain_aws

        access, secret = os.environ.get("AWS_ACCESS_KEY_ID"), os.environ.get("AWS_SECRET_ACCESS_KEY")
        if not access or not secret:
            raise ValueError("Amazon Bedrock needs AWS credentials (AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY)")
        system, turns = [], []
        for m in messages:
            if isinstance(m, SystemMessage):
                system.append({"text": m.text()})
            elif isinstance(m, ToolMessage):
                turns.append({"role": "user", "content": [
                    {"toolResult": {"toolUseId": m.tool_call_id, "content": [{"text": m.text()}]}}]})
            elif isinstance(m, AIMessage):
                content: list[dict] = [{"text": m.text()}] if m.text() else []
                content += [{"toolUse": {"toolUseId": c.get("id"), "name": c["name"], "input": c.get("args") or {}}}
                            for c in m.tool_calls]
                turns.append({"role": "assistant", "content": content})
            else:
                turns.append({"role": "user", "content": [{"text": m.text()}]})
        body: dict[str, Any] = {"messages": turns}
        if system:
            body["system"] = system
        if self.temperature is not None:
            body["inferenceConfig"] = {"temperature": self.temperature}
        specs = list(tools or [])
        if structured is not None:
            specs, tool_choice = [structured], structured.name
        if specs:
            config: dict[str, Any] = {"tools": [{"toolSpec": {"name": t.name, "description": t.description or t.name,
                                                               "inputSchema": {"json": t.parameters}}} for t in specs]}
            if tool_choice == "any":
                config["toolChoice"] = {"any": {}}
            elif tool_choice not in (None, "auto", "none"):
                config["toolChoice"] = {"tool": {"name": tool_choice}}
            body["toolConfig"] = config
        base = langchain_aws.BEDROCK_RUNTIME_URL.format(region=self.region_name).rstrip("/")
        url = base + "/model/" + quote(self.model, safe="") + "/converse"
        payload = json.dumps(body).encode("utf-8")
        headers = sigv4_headers("POST", url, payload, self.region_name, access, secret,
                                os.environ.get("AWS_SESSION_TOKEN") or None,
                                extra_headers={"content-type": "application/json"})
        data = self._request("POST", url, headers=headers, content=payload)
        try:
            blocks = data["output"]["message"]["content"]
        except (KeyError, TypeError):
            raise self._bad_answer("the answer has no output.message.content") from None
        texts, calls = [], []
        for block in blocks or []:
            if not isinstance(block, dict):
                continue
            if "text" in block:
                texts.append(str(block["text"]))
            elif isinstance(block.get("toolUse"), dict):
                use = block["toolUse"]
                calls.append({"name": use.get("name"), "args": use.get("input") or {}, "id": use.get("toolUseId"),
                              "type": "tool_call"})
        usage = data.get("usage") if isinstance(data.get("usage"), dict) else None
        usage_metadata = None
        if usage:
            i, o = int(usage.get("inputTokens") or 0), int(usage.get("outputTokens") or 0)
            usage_metadata = {"input_tokens": i, "output_tokens": o, "total_tokens": int(usage.get("totalTokens") or i + o)}
        metadata = {"model_name": self.model, "token_usage": usage, "stop_reason": data.get("stopReason")}
        return AIMessage("".join(texts), tool_calls=calls, usage_metadata=usage_metadata, response_metadata=metadata)


__all__ = ["ChatBedrockConverse", "sigv4_headers"]
