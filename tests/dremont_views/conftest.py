"""Fixtures of the result-view tests: the host database with its sample domain, a views settings
file, a seeded widget-id source."""
from __future__ import annotations

import random

import pytest


@pytest.fixture
def seeded_host(host_engine):
    """The host database with its sample business domain."""
    from corvane_framework import sample_data

    sample_data.seed(host_engine, customers=30, orders=60)
    return host_engine


@pytest.fixture
def views_config(workdir):
    """Writes ./dw_config.ini of the working directory; returns a function taking the file's text."""
    def write(text: str):
        (workdir / "dw_config.ini").write_text(text, encoding="utf-8")
    return write


@pytest.fixture(autouse=True)
def seeded_random():
    state = random.getstate()
    random.seed(12345)
    yield
    random.setstate(state)
