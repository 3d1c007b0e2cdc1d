"""A registered connector is a candidate for every sentence; its schema is read once and kept, not
introspected again for each question asked of the host."""
from __future__ import annotations

import importlib

import pytest

from quality_support import ask_pipeline


@pytest.mark.parametrize("chinook", ["sqlite"], indirect=True)
def test_host_questions_read_a_registered_connector_once(workdir, session, chinook, monkeypatch):
    grellin = importlib.import_module("kestrum.modules.nlp.nlp_chat_logic.grellin")
    real = grellin.grellin_data_model_from_db
    built = []

    def counting(connector, locale=None):
        built.append(connector.database_alias)
        return real(connector, locale=locale)

    monkeypatch.setattr(grellin, "grellin_data_model_from_db", counting)
    for text in ("list the customers in Germany", "count the orders per status", "show the products"):
        ask_pipeline(session, text, None)
    assert built.count(chinook.database_alias) <= 1, built
