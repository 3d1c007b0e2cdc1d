"""Small tools and stand-ins shared by the agent-toolset tests."""
from __future__ import annotations

import sys
import types
from datetime import datetime, timezone

ULVANE = "kestrum.modules.nlp.nlp_agentic_logic.ulvane"
ARVELL = "kestrum.modules.nlp.nlp_agentic_logic.arvell"
GORSTEN = "kestrum.modules.nlp.nlp_agentic_logic.gorsten"
LOWDEN = "kestrum.modules.nlp.nlp_agentic_logic.lowden"
OSTRIN = "kestrum.modules.nlp.nlp_chat_logic.ostrin"
MERRIT = "kestrum.modules.nlp.nlp_agentic_logic.merrit"
QUAVEL = "kestrum.modules.nlp.nlp_chat_logic.quavel"


class Tool:
    """A curated agent tool: a name and a description."""

    def __init__(self, name, description="", required=()):
        self.name = name
        self.description = description
        self.required = set(required)

    def __repr__(self):
        return f"Tool({self.name})"


class ApiTool(Tool):
    """An API tool: it carries dw_tool_module and, when given, output_fields."""

    def __init__(self, name, description="", output_fields=None, required=(), module="crm"):
        super().__init__(name, description, required)
        self.dw_tool_module = module
        if output_fields is not None:
            self.output_fields = list(output_fields)


def frozen_clock(year, month, day, hour=10, minute=15):
    """A `_now(tz)` that always gives this UTC instant in the asked zone."""
    instant = datetime(year, month, day, hour, minute, 7, 123456, tzinfo=timezone.utc)
    return lambda tz: instant.astimezone(tz)


def stand_in_module(monkeypatch, name, **attrs):
    """Puts a module of these attributes in sys.modules under `name` for the test."""
    module = types.ModuleType(name)
    for key, value in attrs.items():
        setattr(module, key, value)
    monkeypatch.setitem(sys.modules, name, module)
    parent, _, leaf = name.rpartition(".")
    if parent in sys.modules:
        monkeypatch.setattr(sys.modules[parent], leaf, module, raising=False)
    return module


def word_scorer(query_text, candidates):
    """A stand-in candidate scorer: the share of query words in the candidate's name and description."""
    words = set(query_text.split())
    triples = []
    for name, description in candidates:
        text = f"{name} {description}".lower().split()
        hits = sum(1 for w in text if w in words)
        semantic = hits / (len(text) or 1)
        triples.append((semantic, 1.0, semantic))
    return triples


def required_of(tool):
    """A stand-in for the tool chainer's required parameter names."""
    return set(getattr(tool, "required", ()) or ())
