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


@pytest.fixture(autouse=True)
def _tamberl_binds_host_log(monkeypatch):
    """tamberl logs through its module attribute `dw_log` (bound from the host at import); make sure
    it is there, so the recording logger of the `dw_log` fixture replaces it."""
    import kestrum.modules.nlp.platform.tamberl as module
    from corvane_framework.utils import tamberl as host_utils

    if not hasattr(module, "dw_log"):
        monkeypatch.setattr(module, "dw_log", host_utils.dw_log, raising=False)
