"""Helpers of the suggestion tests: settings files, synonyms tables, a small host model set and a log recorder."""
from __future__ import annotations

import json

import pandas as pd

KELVANE = "kestrum.modules.nlp.nlp_agentic_logic.kelvane"
TARROW = "kestrum.modules.nlp.nlp_agentic_logic.tarrow"
SORVIK = "kestrum.modules.nlp.nlp_chat_logic.sorvik"
CHAT_URL = "/v1/chat/completions"


class Log:
    """Stands in for dw_log in kelvane's dict."""

    def __init__(self):
        self.calls: list[tuple] = []

    def __call__(self, relevance, *values, **kwargs):
        self.calls.append((relevance, *(str(v) for v in values)))

    def texts(self) -> list[str]:
        return [" ".join(call[1:]) for call in self.calls]

    def starting(self, prefix: str) -> list[str]:
        return [t for t in self.texts() if t.startswith(prefix)]


def write_settings(workdir, nlp: dict | None = None, llm: bool = True) -> None:
    lines = []
    if llm:
        lines += ["[LLM]", "llm_type = openai", "llm_model = gpt-test"]
    lines += ["[nlp]", "enable_nlp_using_external_libraries = false"]
    lines += [f"{k} = {v}" for k, v in (nlp or {}).items()]
    (workdir / "dw_config.ini").write_text("\n".join(lines) + "\n", encoding="utf-8")


def synonyms(rows: list[tuple[str, str, str]]) -> pd.DataFrame:
    """A synonyms table from (term, synonym, keyword_type) rows."""
    return pd.DataFrame([{"term": t, "synonym": s, "keyword_type": k, "interpretation": ""} for t, s, k in rows],
                        columns=["term", "synonym", "keyword_type", "interpretation"])


def reply_json(items) -> str:
    return json.dumps(items)


def prompts(fake_llm) -> list[str]:
    """The user prompts the fake LLM received, in order."""
    out = []
    for request in fake_llm.requests:
        if request.path.endswith("/chat/completions"):
            out.append(request.json["messages"][-1]["content"])
    return out


class Field:
    """A field reference with a fixed label (the adapter's interface)."""

    def __init__(self, name: str, label: str | None = None):
        self.name = name
        self._label = label or name

    def label(self, locale=None):
        return self._label


class Entity:
    """A small entity over plain data: label, related entities and fields, hashed by name."""

    registry: dict = {}

    def __init__(self, name, categorical=(), numeric=(), related=()):
        self.raw_name = name
        self.categorical = [Field(n) for n in categorical]
        self.numeric = [Field(n) for n in numeric]
        self.related_names = list(related)

    def label(self, locale=None):
        return self.raw_name

    def related_entities(self):
        return [self.registry[n] for n in self.related_names]

    def categorical_fields(self):
        return list(self.categorical)

    def numeric_fields(self):
        return list(self.numeric)

    def __eq__(self, other):
        return isinstance(other, Entity) and other.raw_name == self.raw_name

    def __hash__(self):
        return hash(("Entity", self.raw_name))
