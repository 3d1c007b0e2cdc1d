"""Fixtures of the executor and answer-view tests: sorvik, ostrin (its SRO records), a sentence entity
and a calling view."""
from __future__ import annotations

import importlib

import pytest
from executors_support import View, make_sentence

SORVIK = "kestrum.modules.nlp.nlp_chat_logic.sorvik"


@pytest.fixture(autouse=True)
def remembered_sentence_parameters_stay_in_their_test():
    """The perform executor remembers the sentence's parameters in the request's context; the tests
    share one context, so each test gets back the value it started with."""
    calvet = importlib.import_module("kestrum.modules.nlp.nlp_agentic_logic.calvet")
    token = calvet._sentence_parameters.set(calvet._sentence_parameters.get())
    yield
    calvet._sentence_parameters.reset(token)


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
