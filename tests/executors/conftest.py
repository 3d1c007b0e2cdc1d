"""Fixtures of the executor and answer-view tests: sorvik, ostrin (its SRO records), a sentence entity
and a calling view."""
from __future__ import annotations

import importlib

import pytest
from executors_support import View, make_sentence

SORVIK = "kestrum.modules.nlp.nlp_chat_logic.sorvik"


@pytest.fixture
def sorvik():
    return importlib.import_module(SORVIK)


@pytest.fixture
def ostrin():
    return importlib.import_module("kestrum.modules.nlp.nlp_chat_logic.ostrin")


@pytest.fixture
def view():
    return View()


@pytest.fixture
def sentence():
    return make_sentence()
