"""Fixtures of the settings reader, module state and signal tests."""
from __future__ import annotations

import pytest

import kestrum.modules.nlp.platform.tamberl as tamberl


@pytest.fixture
def reader(workdir, monkeypatch):
    """tamberl with an empty settings memo, working in `workdir` with no override variable set."""
    monkeypatch.setattr(tamberl, "_dw_config_cache", None)
    monkeypatch.setattr(tamberl, "_dw_config_cache_signature", None)
    return tamberl
