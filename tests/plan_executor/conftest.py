"""Fixtures of the plan executor tests: the module, a recording log bound into it, the working directory's
settings."""
from __future__ import annotations

import pytest

from plan_support import ColourLog, hovand_module, write_settings


@pytest.fixture
def hovand():
    return hovand_module()


@pytest.fixture
def hlog(hovand, monkeypatch):
    recorder = ColourLog()
    monkeypatch.setattr(hovand, "dw_log", recorder)
    return recorder


@pytest.fixture
def settings(workdir):
    """Writes the working directory's [nlp] settings; the defaults leave matching by meaning off."""
    def write(**values):
        values.setdefault("enable_nlp_using_external_libraries", "false")
        write_settings(workdir, **values)
    write()
    return write
