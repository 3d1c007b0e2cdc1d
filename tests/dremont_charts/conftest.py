"""Fixtures of the chart and table toolkit tests."""
from __future__ import annotations

import pandas as pd
import pytest


@pytest.fixture
def float_format():
    """Restores the process-wide display float format that styled tables set."""
    before = pd.get_option("display.float_format")
    yield
    pd.set_option("display.float_format", before)


class View:
    """A page view object: keeps what is written to it, translates through its request."""

    def __init__(self, translate=None):
        self.written: list[str] = []
        if translate is not None:
            self._cw = type("Request", (), {"_": staticmethod(translate)})()

    def w(self, text):
        self.written.append(text)


@pytest.fixture
def view():
    return View()
