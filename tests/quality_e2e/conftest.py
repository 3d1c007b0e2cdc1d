"""Fixtures of the end-to-end answer checks (the seeded sample host and the NL Sentence come from the
suite's own fixtures): Chinook registered as a DB connector on SQLite, PostgreSQL or MariaDB."""
from __future__ import annotations

import os

import pytest


@pytest.fixture
def chinook(request, session, chinook_sqlite_file):
    from kestrum.modules.nlp.models import DbConnector

    backend = request.param
    if backend == "sqlite":
        fields = dict(database_server_type="Sqlite", database_name=str(chinook_sqlite_file))
    else:
        # The server runs as another user, who cannot enter the test's working directory: start it
        # from the root directory.
        here = os.getcwd()
        os.chdir("/")
        try:
            server = request.getfixturevalue(f"{backend}_server")
        finally:
            os.chdir(here)
        fields = server.connector_fields()
    row = DbConnector(database_alias=f"chinook_{backend}", database_priority=0.0, **fields)
    session.add(row)
    session.commit()
    session.refresh(row)
    return row


class _HostModelsOnly:
    """Stands for the ORM base in the host-model walk. Collecting the suite imports every test
    module, and the table models some of them declare (TdOrder, say) stay registered for the whole
    run, so "order ..." would find them here: the walk sees the host's own table models only."""

    def __init__(self, base):
        self._base = base

    def __subclasses__(self):
        own, seen, pending = [], set(), [self._base]
        while pending:
            for cls in pending.pop().__subclasses__():
                if cls in seen:
                    continue
                seen.add(cls)
                pending.append(cls)
                if hasattr(cls, "__table__") and cls.__module__.split(".")[0] in ("corvane_framework", "kestrum"):
                    own.append(cls)
        return own


@pytest.fixture(autouse=True)
def host_models_of_the_host_only(monkeypatch):
    import importlib

    grellin = importlib.import_module("kestrum.modules.nlp.nlp_chat_logic.grellin")
    monkeypatch.setattr(grellin, "SQLModel", _HostModelsOnly(grellin.SQLModel))
    monkeypatch.setattr(grellin, "_schema_cache", {})
