"""Fixtures of the reporting and dashboard endpoint tests: the host app on its sample database (one per
test module) with stamped NL Answers, and a fresh working directory per test for the view preferences."""
from __future__ import annotations

import pytest

from reporting_support import SAMPLE_ANSWERS, host_app, stamp_answers


@pytest.fixture
def pelmar():
    import kestrum.modules.nlp.pelmar as module

    return module


@pytest.fixture(scope="module")
def app(tmp_path_factory):
    """The host app on a sample SQLite database holding the stamped sample answers."""
    folder = tmp_path_factory.mktemp("reporting")
    with host_app(f"sqlite:///{folder / 'host.db'}") as client:
        client.answer_eids = stamp_answers(client.engine, SAMPLE_ANSWERS)
        yield client


@pytest.fixture
def client(app, workdir):
    """The app, run from a fresh working directory (its view preferences and locale catalogues)."""
    import corvane_framework.db as host_db

    previous = host_db._engine
    host_db.set_engine(app.engine)
    app.cookies.clear()
    yield app
    host_db.set_engine(previous)
