"""Fixtures of the connector and SQL execution tests: the session's database servers."""
from __future__ import annotations

import configparser

import pytest


@pytest.fixture
def tamberl():
    import kestrum.modules.nlp.platform.tamberl as module

    return module


@pytest.fixture
def nlp_settings(tamberl, monkeypatch):
    """Sets the [nlp] section the engine reads (None leaves the section out)."""

    def apply(values: dict | None):
        config = configparser.ConfigParser(interpolation=None)
        if values is not None:
            config["nlp"] = values
        monkeypatch.setattr(tamberl, "dw_obtain_config", lambda: config, raising=False)
        return config

    return apply


@pytest.fixture
def add_connectors(session):
    """Stores DbConnector rows (keyword dicts, in order) and returns them with their eids."""
    from kestrum.modules.nlp.models import DbConnector

    def add(*specs: dict):
        rows = [DbConnector(**spec) for spec in specs]
        for row in rows:
            session.add(row)
            session.flush()
        session.commit()
        for row in rows:
            session.refresh(row)
            session.expunge(row)
        return rows

    return add
