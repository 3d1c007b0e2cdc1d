"""The host's side of usage reporting: its tables and installation record at start-up, the reporter
started only when asked for (never by the test app), and the two Admin routes."""
from __future__ import annotations

from auth_support import bearer
import json
import time

import pytest
import sqlalchemy as sa


@pytest.fixture
def tokens(monkeypatch):
    from corvane_framework import auth

    monkeypatch.setenv("AUTH_SECRET", "usage-tests-signing-key-of-32-bytes-or-more")
    monkeypatch.delenv("CORVANE_AUTH_DISABLED", raising=False)
    return {"admin": bearer("tester", [auth.ADMIN_ROLE]),
            "user": bearer("someone", [])}


@pytest.fixture
def app_client(tmp_path, tokens):
    """A client factory of the host app on one database file; the host's engine is put back afterwards."""
    from fastapi.testclient import TestClient

    from corvane_framework import db as host_db
    from corvane_framework.app import create_app

    previous = host_db._engine
    url = f"sqlite:///{tmp_path / 'host.db'}"

    def make(**options):
        return TestClient(create_app(url, **options), headers=tokens["admin"])

    yield make
    host_db.get_engine().dispose()
    host_db.set_engine(previous)


def _installations(engine):
    with engine.connect() as conn:
        return conn.execute(sa.text("SELECT created_at FROM dw_installation_config")).all()


def test_start_up_makes_the_tables_and_one_installation_record(prandel, app_client):
    from corvane_framework import db as host_db

    with app_client(seed_chat=True) as client:
        assert client.get("/health").status_code == 200
        assert prandel._thread is None  # the test app does not start the reporter
        engine = host_db.get_engine()
        assert {"dw_usage_reporting", "dw_installation_config"} <= set(sa.inspect(engine).get_table_names())
        (first,) = _installations(engine)
    with app_client(seed_chat=True) as client:
        assert _installations(host_db.get_engine()) == [first]


def test_admin_routes_record_consent_and_preview_the_report(prandel, app_client, tokens):
    from corvane_framework.nlchat_pages import SEEDED_SENTENCES

    with app_client(seed_chat=True) as client:
        assert client.post("/admin/usage-reporting/consent", json={"consent": True},
                           headers=tokens["user"]).status_code == 403
        assert client.get("/admin/usage-reporting/report", headers=tokens["user"]).status_code == 403
        for body in ({"consent": "yes"}, {"consent": 1}, {"consent": None}, {}):
            assert client.post("/admin/usage-reporting/consent", json=body).status_code == 422

        preview = client.get("/admin/usage-reporting/report").json()
        assert preview["consent"] is None and preview["decided_at"] is None
        answer = client.post("/admin/usage-reporting/consent", json={"consent": True}).json()
        assert answer["consent"] is True and answer["decided_at"]
        preview = client.get("/admin/usage-reporting/report").json()
        report = preview["report"]
        assert preview["consent"] is True and len(report) == 13
        # The shipped sample data is older than the installation: only the installation is a milestone.
        assert report["new_milestones"] == "installed" and report["first_db_connected_on"] is None
        assert not [text for text in SEEDED_SENTENCES if text in json.dumps(report)]
        assert client.post("/admin/usage-reporting/consent", json={"consent": False}).json()["consent"] is False
    assert prandel._thread is None


def test_the_running_app_reports_only_after_consent(prandel, app_client, monkeypatch):
    from usage_support import FakeUsageEndpoint

    endpoint = FakeUsageEndpoint()
    monkeypatch.setenv("KESTRUM_PRANDEL_URL", endpoint.url)
    try:
        with app_client(report_usage=True) as client:
            thread = prandel._thread
            assert thread is not None and thread.is_alive() and prandel._error_counter is not None
            client.post("/admin/usage-reporting/consent", json={"consent": False})
            time.sleep(0.3)
            assert endpoint.requests == []
            client.post("/admin/usage-reporting/consent", json={"consent": True})
            deadline = time.monotonic() + 5
            while not endpoint.requests and time.monotonic() < deadline:
                time.sleep(0.02)
            assert len(endpoint.requests) == 1
            assert endpoint.requests[0].json()["new_milestones"] == "installed"
        assert prandel._thread is None and not thread.is_alive()  # stopped at shutdown
    finally:
        endpoint.close()
