"""Fixtures of the entity lookup, cell entity and ORM execution tests."""
from __future__ import annotations

import pytest


@pytest.fixture
def tamberl():
    import kestrum.modules.nlp.platform.tamberl as module

    return module


@pytest.fixture
def sentences(session):
    """Three stored NL Sentences (their eids come from the host's entities table)."""
    from kestrum.modules.nlp.models import NLSentence

    rows = [NLSentence(nl_sentence=text) for text in ('a < b & "c"', "second", "third")]
    session.add_all(rows)
    session.commit()
    return rows


@pytest.fixture
def statements(host_engine):
    """Every SQL statement sent to the host database, with its parameters."""
    from sqlalchemy import event

    seen: list[tuple[str, object]] = []

    def record(_conn, _cursor, statement, parameters, _context, _executemany):
        seen.append((statement, parameters))

    event.listen(host_engine, "before_cursor_execute", record)
    yield seen
    event.remove(host_engine, "before_cursor_execute", record)


@pytest.fixture
def saved(tamberl, monkeypatch):
    """The keyword payloads sent on tamberl's pre_save, in order (receivers restored afterwards)."""
    payloads: list[dict] = []
    monkeypatch.setattr(tamberl.pre_save, "_receivers", [])
    tamberl.pre_save.connect(lambda **kwargs: payloads.append(kwargs))
    return payloads
