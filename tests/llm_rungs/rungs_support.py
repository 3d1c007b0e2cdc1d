"""Helpers of the LLM-rung and agent-tool tests: the chat model aimed at the fake LLM server, settings
files, connector stand-ins and a small recorder."""
from __future__ import annotations

import importlib
import json
import types

QUAVEL = "kestrum.modules.nlp.nlp_chat_logic.quavel"
SORVIK = "kestrum.modules.nlp.nlp_chat_logic.sorvik"
LLM_CACHE = ("chat_llm", "_chat_llm_got_api_key", "pandasai_llm", "_pandasai_llm_got_api_key")


def quavel():
    return importlib.import_module(QUAVEL)


def write_settings(workdir, nlp: dict | None = None, llm: dict | None = None, documents: dict | None = None) -> None:
    sections = {"nlp": nlp or {}, "LLM": {"llm_type": "openai", "llm_model": "gpt-test", "llm_temperature": "0",
                                          **(llm or {})}}
    if documents is not None:
        sections["documents"] = documents
    text = []
    for name, values in sections.items():
        text.append(f"[{name}]")
        text += [f"{k} = {v}" for k, v in values.items()]
    (workdir / "dw_config.ini").write_text("\n".join(text) + "\n", encoding="utf-8")


def aim_llm(monkeypatch, llm_hosts) -> None:
    """The configured chat client built afresh against the fake server (OpenAI protocol)."""
    monkeypatch.setenv("OPENAI_API_KEY", "sk-test")
    sorvik = importlib.import_module(SORVIK)
    for name in LLM_CACHE:
        monkeypatch.delitem(sorvik.__dict__, name, raising=False)


def structured(answer: str, has_answer: bool = True, **fields) -> dict:
    """A chat completion that calls the structured-output function with a RichAgentAnswer."""
    from fake_llm import chat_completion

    return chat_completion(None, tool_calls=[("RichAgentAnswer", {"answer": answer, "has_answer": has_answer, **fields})])


def sent_messages(request) -> list[dict]:
    return request.json["messages"]


class Connector(types.SimpleNamespace):
    """A DB connector stand-in: eid, database_name, database_alias."""


def connectors(*specs):
    """Connectors from (eid, name, alias) triples; alias local_app_db marks the host database."""
    return [Connector(eid=e, database_name=n, database_alias=a) for e, n, a in specs]


class Calls:
    """A callable stand-in that records its calls and returns results in turn (the last one repeats)."""

    def __init__(self, *results):
        self.results = list(results)
        self.calls = []

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        result = self.results[min(len(self.calls), len(self.results)) - 1] if self.results else None
        if isinstance(result, BaseException):
            raise result
        return result(*args, **kwargs) if callable(result) and not isinstance(result, type) else result


def loads(text: str):
    return json.loads(text)
