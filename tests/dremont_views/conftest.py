"""Fixtures of the result-view tests: the host database with its sample domain, a views settings
file, a seeded widget-id source."""
from __future__ import annotations

import random

import pytest


@pytest.fixture
def seeded_host(host_engine):
    """The host database with its sample business domain."""
    from corvane_framework import sample_data
    from corvane_framework.orm import SQLModel

    SQLModel.metadata.create_all(host_engine)
    sample_data.seed(host_engine, customers=30, orders=60)
    return host_engine


@pytest.fixture
def host_engine(host_engine):
    """The host database, with the tables of the sample domain and stored files too."""
    import corvane_framework.models  # noqa: F401
    from corvane_framework import sample_data  # noqa: F401
    from corvane_framework.orm import SQLModel

    SQLModel.metadata.create_all(host_engine)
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
