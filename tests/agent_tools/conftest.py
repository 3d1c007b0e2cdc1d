import importlib

import pytest

from agent_tools_support import ULVANE


@pytest.fixture
def ulvane(dw_log, monkeypatch):
    module = importlib.import_module(ULVANE)
    monkeypatch.setattr(module, "dw_log", dw_log)
    return module
