"""Fixtures of the answer-confidence tests: the module with a fresh guard state, host databases on
each backend, and the savings module (its date filter and its column guard)."""
from __future__ import annotations

import pytest

from host_backends import host_backend  # noqa: F401  (fixture)


@pytest.fixture
def calvet(monkeypatch):
    import kestrum.modules.nlp.nlp_agentic_logic.calvet as module

    monkeypatch.setattr(module, "_confidence_columns_ensured", False)
    monkeypatch.setattr(module, "_confidence_columns_retry_at", 0.0)
    return module


@pytest.fixture
def savings(monkeypatch):
    """The savings module, whose date filter and savings-column guard the confidence reads use, with
    its guard not yet run in this process."""
    import kestrum.modules.nlp.nlp_agentic_logic.nodrin as module

    monkeypatch.setattr(module, "_savings_columns_ensured", False)
    monkeypatch.setattr(module, "_savings_columns_retry_at", 0.0)
    return module
