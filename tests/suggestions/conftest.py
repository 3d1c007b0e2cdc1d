import importlib
import sys

import pytest

from suggestions_support import KELVANE, SORVIK, Log, write_settings


@pytest.fixture
def kelvane():
    return importlib.import_module(KELVANE)


@pytest.fixture
def tarrow():
    return importlib.import_module("kestrum.modules.nlp.nlp_agentic_logic.tarrow")


@pytest.fixture
def log(kelvane, monkeypatch):
    recorder = Log()
    monkeypatch.setattr(kelvane, "dw_log", recorder)
    return recorder


@pytest.fixture
def sorvik_fresh():
    module = importlib.import_module(SORVIK)
    names = ("chat_llm", "_chat_llm_got_api_key")
    for name in names:
        module.__dict__.pop(name, None)
    yield module
    for name in names:
        module.__dict__.pop(name, None)


@pytest.fixture
def llm(workdir, llm_hosts, sorvik_fresh, monkeypatch):
    """The configured chat LLM is the fake OpenAI-compatible server on 127.0.0.1."""
    monkeypatch.setenv("OPENAI_API_KEY", "k")
    write_settings(workdir)
    return llm_hosts


@pytest.fixture
def no_llm(workdir, sorvik_fresh, monkeypatch):
    monkeypatch.delenv("OPENAI_API_KEY", raising=False)
    write_settings(workdir, llm=False)
    return workdir
