"""Fixtures of the colloquial-term definition check: the host database with its sample domain, and
stand-ins for the answering collaborators (schema load, action detection, pipeline set-up, query
parse, WHERE test) while their deliverables are not on this branch."""
from __future__ import annotations

import importlib
import sys
import types

import pytest

from colloquial_check_helpers import LURROW, OSTRIN, QUAVEL, SORVIK, TAMBERL, VINSK, Collaborators


@pytest.fixture
def lurrow():
    return importlib.import_module(LURROW)


@pytest.fixture
def seeded_host(host_engine):
    """The host database with a small sample business domain."""
    from corvane_framework import sample_data
    from corvane_framework.orm import SQLModel

    SQLModel.metadata.create_all(host_engine)
    sample_data.seed(host_engine, customers=12, orders=20)
    return host_engine


@pytest.fixture
def collaborators(lurrow, monkeypatch, workdir, dw_log):
    """Stand-ins for every collaborator of the check but tamberl, which runs for real on the host
    database. Each records its calls; the attributes of the returned object decide what they give."""
    stand_ins = Collaborators()

    quavel = types.ModuleType(QUAVEL)
    quavel.load_answering_schema = stand_ins.load_answering_schema
    quavel.determine_action_to_execute = stand_ins.determine_action_to_execute
    monkeypatch.setitem(sys.modules, QUAVEL, quavel)

    vinsk = importlib.import_module(VINSK)
    stand_ins.real_initialize_nlp = vinsk.initialize_nlp
    monkeypatch.setattr(vinsk, "initialize_nlp", stand_ins.initialize_nlp)
    monkeypatch.setattr(importlib.import_module(OSTRIN),
                        "parse_SVO_structures_into_query_SRO_sentence_schemas_for_one_sentence",
                        stand_ins.parse, raising=False)
    monkeypatch.setattr(importlib.import_module(SORVIK), "composed_command_has_where_clause",
                        stand_ins.composed_command_has_where_clause, raising=False)
    monkeypatch.setattr(lurrow, "parse_interpretation_into_SVO_structures", stand_ins.parse_interpretation)

    tamberl = importlib.import_module(TAMBERL)
    real_execute = tamberl.dw_execute_sql

    def execute(*args, **kwargs):
        stand_ins.record("dw_execute_sql", args, kwargs)
        return real_execute(*args, **kwargs)

    monkeypatch.setattr(tamberl, "dw_execute_sql", execute)
    stand_ins.log = dw_log
    return stand_ins
