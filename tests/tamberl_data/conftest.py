"""Fixtures of the data-utility tests."""
from __future__ import annotations

import pytest


@pytest.fixture
def tamberl_log(dw_log):
    """The recording dw_log (it also replaces tamberl's own)."""
    return dw_log
