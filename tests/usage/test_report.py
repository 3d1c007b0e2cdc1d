"""Report assembly: when a report is due, its 13 members, the weekly answer counts and the version."""
from __future__ import annotations

import datetime as dt
import json
import logging
import platform

import pytest

from usage_support import add

INSTALLED = dt.datetime(2026, 1, 5, 9, 0, 0)
NOW = dt.datetime(2026, 2, 20, 12, 0, 0)
HOUR = dt.timedelta(hours=1)
DAY = dt.timedelta(days=1)


@pytest.fixture
def installed(db):
    from kestrum.modules.usage.models import InstallationConfig

    add(db, InstallationConfig(created_at=INSTALLED))
    return db


def _state(onboarding, db, **fields):
    row = onboarding.get_state(db)
    for name, value in fields.items():
        setattr(row, name, value)
    db.commit()
    return row


def _answer(db, when, method="native_svo_sro", method_type=None, text="secret question text"):
    from kestrum.modules.nlp.models import NLAnswer

    add(db, NLAnswer(creation_date=when, answering_method=method, answering_method_type=method_type,
                     nl_sentence=text, nl_answer_name=text))


def test_the_thirteen_members_byte_exact(prandel, onboarding, installed, monkeypatch):
    from kestrum.modules.nlp.models import DbConnector

    monkeypatch.setenv("KESTRUM_APP_VERSION", "  kestrum-pavrel 2.0.1 ")
    monkeypatch.setattr(platform, "system", lambda: "Linux")
    db = installed
    add(db, DbConnector(database_server_type="postgresql+psycopg2", database_name="customers_db",
                        creation_date=INSTALLED + HOUR))
    _answer(db, INSTALLED + 2 * HOUR)
    _answer(db, INSTALLED + 3 * HOUR, method="bad method")
    row = _state(onboarding, db, pending_error_counts='{"ValueError": 1, "KeyError": 2}')
    report = prandel.build_report(db, NOW)
    expected = (
        '{"form_type": "prandel", "_subject": "Pavrel usage report", "schema": 1, '
        f'"report_id": "{row.report_id}", "app_version": "kestrum-pavrel 2.0.1", "os": "Linux", '
        '"new_milestones": "installed, first_db_connected, first_answer", "installed_on": "2026-01-05", '
        '"first_db_connected_on": "2026-01-05", "first_db_class": "postgres", "first_answer_on": "2026-01-05", '
        '"answers_by_week": "{\\"2026-W02\\": {\\"native_svo_sro\\": 1, \\"other\\": 1}}", '
        '"error_types": "{\\"KeyError\\": 2, \\"ValueError\\": 1}"}')
    assert json.dumps(report) == expected
    text = json.dumps(report)
    assert "secret" not in text and "customers_db" not in text


def test_no_installation_record_no_report(prandel, db):
    _answer(db, NOW - HOUR)
    assert prandel.build_report(db, NOW) is None
    assert prandel.build_report(db, NOW, only_if_due=False) is None


ALL = '["installed", "first_db_connected", "first_answer"]'

DUE_CASES = [
    # (every milestone reached and reported, stored fields, answer offsets before NOW, due)
    (False, {}, [], True),  # the first call: the installed milestone is new
    (True, dict(last_report_at=NOW - (7 * DAY - HOUR)), [HOUR], False),
    (True, dict(last_report_at=NOW - 7 * DAY), [HOUR], True),
    (True, dict(last_report_at=NOW - 30 * DAY), [], False),  # no empty weekly report
    (True, dict(last_report_at=None), [HOUR], True),
    (True, dict(last_report_at=NOW - 8 * DAY, pending_error_counts='{"KeyError": 1}'), [], True),
    (True, dict(last_report_at=NOW - 8 * DAY, pending_error_counts="{}"), [], False),
    (False, dict(reported_milestones='["installed"]', last_report_at=NOW - HOUR), [HOUR], True),  # new milestone
    (False, dict(reported_milestones='["installed", "dark_mode_used"]', last_report_at=NOW - HOUR), [], False),
]


@pytest.mark.parametrize("all_reported, fields, answers, due", DUE_CASES)
def test_when_a_report_is_due(prandel, onboarding, installed, all_reported, fields, answers, due):
    from kestrum.modules.nlp.models import DbConnector

    db = installed
    if all_reported:
        _answer(db, INSTALLED + HOUR)
        add(db, DbConnector(database_server_type="sqlite", creation_date=INSTALLED + HOUR))
        fields = dict(fields, reported_milestones=ALL, answers_reported_until=INSTALLED + 2 * HOUR)
    for offset in answers:
        _answer(db, NOW - offset)
    _state(onboarding, db, **fields)
    report = prandel.build_report(db, NOW)
    assert (report is not None) == due
    preview = prandel.build_report(db, NOW, only_if_due=False)
    assert preview is not None
    if due:
        assert preview == report  # a preview and a due report of one instant are the same


def test_preview_with_nothing_due(prandel, onboarding, installed):
    _state(onboarding, installed, reported_milestones='["installed"]', last_report_at=NOW - HOUR)
    assert prandel.build_report(installed, NOW) is None
    preview = prandel.build_report(installed, NOW, only_if_due=False)
    assert (preview["new_milestones"], preview["answers_by_week"], preview["error_types"]) == ("", "{}", "{}")
    assert (preview["first_db_connected_on"], preview["first_db_class"], preview["first_answer_on"]) == (None,) * 3


def test_build_report_writes_nothing(prandel, onboarding, installed):
    import sqlalchemy as sa

    _state(onboarding, installed, reported_milestones="[]")
    commits = []
    sa.event.listen(installed, "after_commit", lambda s: commits.append(1))
    prandel.build_report(installed, NOW)
    prandel.build_report(installed, NOW, only_if_due=False)
    assert commits == [] and not installed.dirty and not installed.new


def test_answers_by_iso_week_and_method(prandel, onboarding, installed):
    db = installed
    start = dt.datetime(2024, 12, 1)
    for method, method_type, when in [
        ("native_svo_sro", None, dt.datetime(2024, 12, 30, 8)),  # ISO 2025-W01
        ("native_svo_sro", None, dt.datetime(2025, 1, 1, 8)),
        ("", "deterministic", dt.datetime(2025, 1, 2, 8)),
        (None, None, dt.datetime(2025, 1, 3, 8)),
        ("llm sql", None, dt.datetime(2025, 1, 4, 8)),
        ("zeta", None, dt.datetime(2026, 1, 29, 8)),  # ISO 2026-W05
        ("alpha", None, dt.datetime(2026, 1, 30, 8)),
    ]:
        _answer(db, when, method, method_type)
    weeks = prandel._answers_by_week(db, start, NOW)
    assert list(weeks) == ["2025-W01", "2026-W05"]
    assert list(weeks["2025-W01"].items()) == [("native_svo_sro", 2), ("deterministic", 1), ("other", 2)]
    assert list(weeks["2026-W05"].items()) == [("zeta", 1), ("alpha", 1)]


def test_answer_window_is_half_open(prandel, installed):
    since, until = dt.datetime(2026, 2, 1, 10), dt.datetime(2026, 2, 8, 10)
    for when in (since - dt.timedelta(microseconds=1), since, until - dt.timedelta(microseconds=1), until):
        _answer(installed, when)
    weeks = prandel._answers_by_week(installed, since, until)
    assert sum(sum(w.values()) for w in weeks.values()) == 2


def test_window_starts_at_the_last_reported_instant(prandel, onboarding, installed):
    _answer(installed, INSTALLED + HOUR)
    _answer(installed, NOW - 2 * HOUR)
    _state(onboarding, installed, reported_milestones='["installed", "first_answer"]',
           answers_reported_until=NOW - 3 * HOUR, last_report_at=NOW - 8 * DAY)
    report = prandel.build_report(installed, NOW)
    assert json.loads(report["answers_by_week"]) == {"2026-W08": {"native_svo_sro": 1}}
    assert report["new_milestones"] == ""


def test_new_milestones_follow_the_known_order(prandel, onboarding, installed):
    from kestrum.modules.nlp.models import DbConnector

    _answer(installed, INSTALLED + HOUR)
    add(installed, DbConnector(database_server_type="duckdb", creation_date=INSTALLED + 2 * HOUR))
    _state(onboarding, installed, reported_milestones='["installed"]')
    assert prandel.build_report(installed, NOW)["new_milestones"] == "first_db_connected, first_answer"


@pytest.mark.parametrize("stored", ["not json", '{"installed": 1}', '["installed", 3]'])
def test_unreadable_reported_milestones_read_as_none_reported(prandel, onboarding, installed, stored, caplog):
    _state(onboarding, installed, reported_milestones=stored, last_report_at=NOW - HOUR)
    with caplog.at_level(logging.WARNING, logger=prandel.__name__):
        report = prandel.build_report(installed, NOW)
    assert report["new_milestones"] == "installed"
    assert any("reported_milestones" in r.getMessage() for r in caplog.records)


def test_unreadable_pending_counts_read_as_no_errors(prandel, onboarding, installed, caplog):
    _state(onboarding, installed, reported_milestones='["installed"]', pending_error_counts="{oops",
           last_report_at=NOW - 8 * DAY)
    with caplog.at_level(logging.WARNING, logger=prandel.__name__):
        assert prandel.build_report(installed, NOW) is None
        assert prandel.build_report(installed, NOW, only_if_due=False)["error_types"] == "{}"
    assert any("pending_error_counts" in r.getMessage() for r in caplog.records)


def test_app_version_and_user_agent(prandel, monkeypatch):
    import importlib.metadata as metadata

    installed = {}

    def version(name):
        if name not in installed:
            raise metadata.PackageNotFoundError(name)
        return installed[name]

    monkeypatch.setattr(metadata, "version", version)
    privacy = prandel.PRIVACY_URL
    assert prandel._app_version() == "unknown"
    assert prandel._user_agent() == f"Kestrum-Pavrel/unknown (+{privacy})"
    installed["kestrum"] = "1.4"
    assert prandel._app_version() == "kestrum 1.4"
    installed["kestrum-pavrel"] = "2.0.1"
    assert prandel._app_version() == "kestrum-pavrel 2.0.1"
    assert prandel._user_agent() == f"Kestrum-Pavrel/2.0.1 (+{privacy})"
    monkeypatch.setenv("KESTRUM_APP_VERSION", " \t ")
    assert prandel._app_version() == "kestrum-pavrel 2.0.1"
    monkeypatch.setenv("KESTRUM_APP_VERSION", "  build 7 rc\u20032 ")
    assert prandel._app_version() == "build 7 rc\u20032"
    assert prandel._user_agent() == f"Kestrum-Pavrel/2 (+{privacy})"
    monkeypatch.setenv("KESTRUM_APP_VERSION", "nightly")
    assert prandel._user_agent() == f"Kestrum-Pavrel/nightly (+{privacy})"
