"""Fixtures of the answering-pipeline tests: the module, settings in a working directory, and stand-ins
for the neighbours whose own steps are built elsewhere (the parser's second half, the query parse, the
executors), put on their modules for one test."""
from __future__ import annotations

import types

import pytest

QUAVEL = "kestrum.modules.nlp.nlp_chat_logic.quavel"


@pytest.fixture
def quavel():
    import importlib

    return importlib.import_module(QUAVEL)


@pytest.fixture
def settings(workdir):
    """Writes dw_config.ini keys of section nlp into the working directory: settings(key=value, ...)."""
    def write(**nlp):
        lines = ["[nlp]"] + [f"{k} = {v}" for k, v in nlp.items()]
        (workdir / "dw_config.ini").write_text("\n".join(lines) + "\n")
    return write


class Recorder:
    """A callable stand-in that records its calls and returns what `result` gives."""

    def __init__(self, result=None):
        self.calls = []
        self.result = result

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return self.result(*args, **kwargs) if callable(self.result) else self.result


@pytest.fixture
def recorder():
    return Recorder


class SVO:
    """An SVO sub-sentence as the parser makes it (only the fields the pipeline reads)."""

    def __init__(self, verb="show", objects=(), object_modifiers=(), type="Sentence", text=""):
        self.type = type
        self.verbs = [verb] if verb else []
        self.verb_tokens = [types.SimpleNamespace(lemma_=verb)] if verb else []
        self.objects = list(objects)
        self.object_modifiers = list(object_modifiers)
        self.text = text

    def __repr__(self):
        return f"SVO({self.text or self.verbs})"


@pytest.fixture
def svo():
    return SVO


class Schema:
    """An SRO sentence schema stand-in: its command, action and specifics."""

    def __init__(self, command="SELECT 1", action="query", specifics=(), text="", connectors=None):
        self.sentence_executable_command = command
        self.sentence_action_to_execute = action
        self.sentence_action_specifics = list(specifics)
        self.sentence_executable_command_type = "ORM SQL"
        self.sentence_executable_command_any_clause_labels = {}
        self.nl_sentence_text = text
        self.sentence_db_connector_entities = connectors

    def copy(self):
        other = Schema(self.sentence_executable_command, self.sentence_action_to_execute,
                       self.sentence_action_specifics, self.nl_sentence_text, self.sentence_db_connector_entities)
        return other

    def to_json_str(self):
        return "{}"


@pytest.fixture
def schema():
    return Schema


@pytest.fixture
def dw_log(dw_log, monkeypatch, quavel):
    """The shared recording dw_log, also in place of the one this module bound at load."""
    monkeypatch.setattr(quavel, "dw_log", dw_log)
    return dw_log


@pytest.fixture(autouse=True)
def _own_delimit_context(quavel):
    """Tests that call an attempt, the ladder or the native rung directly (without the entry, which
    sets the delimit list per call) leave nothing behind for the next test."""
    token = quavel._delimit_SVO_structures_var.set(None)
    yield
    quavel._delimit_SVO_structures_var.reset(token)


@pytest.fixture
def sample_host(host_engine, workdir, dw_log):
    """The sample domain seeded on the host database (60 customers, 200 orders)."""
    import corvane_framework.models  # noqa: F401  (registers the sample domain's tables)
    from corvane_framework import sample_data
    from corvane_framework.orm import SQLModel

    SQLModel.metadata.create_all(host_engine)
    sample_data.seed(host_engine, customers=60, orders=200)
    return host_engine
