"""Fixtures of the answer-card tests: a colloquial-terms stand-in, a translation catalogue, the
host's settings and a sentence entity."""
from __future__ import annotations

import configparser
import importlib
import sys
import types

import pytest

import kestrum.modules.nlp.platform.dremont as dremont

LURROW = "kestrum.modules.nlp.nlp_chat_logic.lurrow"
MARKER = "<!--dw-colloquial-interpretations-->"


@pytest.fixture(autouse=True)
def lurrow(monkeypatch):
    """The colloquial-terms pass replaced by one that prefixes the test's interpretations block
    once and records what it was handed (a stand-in module where lurrow is not built)."""
    try:
        module = importlib.import_module(LURROW)
    except ImportError:
        module = types.ModuleType(LURROW)
        monkeypatch.setitem(sys.modules, LURROW, module)
    calls: list = []
    monkeypatch.setattr(module, "built_pass", getattr(module, "add_interpretations_to_support_content", None),
                        raising=False)
    monkeypatch.setattr(module, "calls", calls, raising=False)
    monkeypatch.setattr(module, "block", "", raising=False)

    def add_interpretations_to_support_content(support_content):
        calls.append(support_content)
        text = "" if support_content is None else support_content
        if not module.block or MARKER in text:
            return support_content
        return MARKER + module.block + text

    monkeypatch.setattr(module, "add_interpretations_to_support_content", add_interpretations_to_support_content,
                        raising=False)
    return module


@pytest.fixture
def catalogue(monkeypatch):
    """The module's `_` replaced by a lookup in a dict the test fills (unknown texts unchanged)."""
    entries: dict[str, str] = {}
    calls: list[str] = []

    def translate(text):
        calls.append(text)
        return entries.get(text, text)

    translate.calls = calls
    monkeypatch.setattr(dremont, "_", translate)
    return entries


@pytest.fixture
def settings(monkeypatch):
    """The host's settings as the renderer reads them; `settings.set(text)` replaces them."""
    holder = types.SimpleNamespace(parser=configparser.ConfigParser(interpolation=None), reads=0)

    def set_text(text: str):
        parser = configparser.ConfigParser(interpolation=None)
        parser.read_string(text)
        holder.parser = parser

    def obtain():
        holder.reads += 1
        return holder.parser

    holder.set = set_text
    monkeypatch.setattr(dremont, "dw_obtain_config", obtain)
    return holder


class Sentence:
    def __init__(self, eid=42, nl_sentence="How many tracks per genre?"):
        self.eid = eid
        self.nl_sentence = nl_sentence


@pytest.fixture
def sentence():
    return Sentence()


class Page:
    """A calling view with `w`."""

    def __init__(self):
        self.written: list[str] = []

    def w(self, html):
        self.written.append(html)


@pytest.fixture
def page():
    return Page()
