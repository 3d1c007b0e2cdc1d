"""Fixtures of the data-utility tests."""
from __future__ import annotations

import pytest


@pytest.fixture
def tamberl_log(dw_log, monkeypatch):
    """The recording dw_log, also bound on tamberl when its module state does not bind one yet."""
    from kestrum.modules.nlp.platform import tamberl

    monkeypatch.setattr(tamberl, "dw_log", dw_log, raising=False)
    return dw_log
