"""Fixtures of the tool-chaining tests: the module, a recording log and a table scorer bound into it,
the working directory's settings."""
from __future__ import annotations

import pytest

from chain_support import ColourLog, TableScorer, merrit_module, write_settings


@pytest.fixture
def merrit(workdir):
    return merrit_module()


@pytest.fixture
def mlog(merrit, monkeypatch):
    recorder = ColourLog()
    monkeypatch.setattr(merrit, "dw_log", recorder)
    return recorder


@pytest.fixture
def scorer(merrit, monkeypatch):
    table = TableScorer()
    monkeypatch.setattr(merrit, "score_candidates_by_semantic_and_word_overlap", table)
    return table


@pytest.fixture
def settings(workdir):
    def write(**values):
        values.setdefault("enable_nlp_using_external_libraries", "false")
        write_settings(workdir, **values)
    write()
    return write
