"""Fixtures of the answer-card tests: a colloquial-terms stand-in, a translation catalogue, the
host's settings and a sentence entity."""
from __future__ import annotations

import configparser
import sys
import types

import pytest

import kestrum.modules.nlp.platform.dremont as dremont

LURROW = "kestrum.modules.nlp.nlp_chat_logic.lurrow"
MARKER = "<!--dw-colloquial-interpretations-->"


@pytest.fixture(autouse=True)
def lurrow(monkeypatch):
    """Stands in for the colloquial-terms module: prefixes the interpretations block once and
    records what it was handed."""
    stub = types.ModuleType(LURROW)
    stub.calls = []
    stub.block = ""

    def add_interpretations_to_support_content(support_content):
        stub.calls.append(support_content)
        text = "" if support_content is None else support_content
        if not stub.block or MARKER in text:
            return support_content
        return MARKER + stub.block + text

    stub.add_interpretations_to_support_content = add_interpretations_to_support_content
    monkeypatch.setitem(sys.modules, LURROW, stub)
    return stub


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
