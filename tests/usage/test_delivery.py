"""Report delivery and scheduling, against a fake usage endpoint on 127.0.0.1: consent, the request,
failed deliveries, the bookkeeping after a delivered report, the reporter thread and immediate checks."""
from __future__ import annotations

import datetime as dt
import json
import logging
import threading
import time

import pytest

from usage_support import add, now

DAY = dt.timedelta(days=1)
HOUR = dt.timedelta(hours=1)
SECRETS = ("SECRET-SENTENCE-TEXT", "alice.the.user", "customers_prod", "db.internal.example", "hunter2")


def _seed(session, installed):
    """An installation with the user's first connector, sentence and answer, all carrying private text."""
    from kestrum.modules.nlp.models import DbConnector, NLAnswer, NLSentence
    from kestrum.modules.usage.models import InstallationConfig

    add(session, InstallationConfig(created_at=installed))
    add(session, DbConnector(database_server_type="postgresql", database_name=SECRETS[2], database_alias=SECRETS[2],
                             host_name=SECRETS[3], database_password=SECRETS[4], creation_date=installed + HOUR),
        NLSentence(nl_sentence=SECRETS[0], dw_user_who_asked=SECRETS[1], creation_date=installed + 2 * HOUR),
        NLAnswer(nl_sentence=SECRETS[0], nl_answer_name=SECRETS[0], answering_method="native_svo_sro",
                 creation_date=installed + 2 * HOUR))


def _record(session):
    from kestrum.modules.usage.models import UsageReporting

    session.expire_all()
    row = session.query(UsageReporting).one()
    return {name: getattr(row, name) for name in ("consent", "decided_at", "report_id", "reported_milestones",
                                                  "answers_reported_until", "pending_error_counts",
                                                  "last_report_at")}


def _log_error(exc_type, times=1):
    for _ in range(times):
        try:
            raise exc_type("private detail")
        except Exception:
            logging.getLogger("usage-tests.app").exception("failed")


@pytest.fixture
def consented(onboarding, engine):
    """A host database with an installation ten days old, the user's records and consent given."""
    from corvane_framework.orm import Session

    with Session(engine) as session:
        _seed(session, now() - 10 * DAY)
        onboarding.set_consent(session, True)
    return engine


@pytest.fixture
def session_of(consented):
    from corvane_framework.orm import Session

    with Session(consented) as s:
        yield s


@pytest.fixture
def counting(prandel, counter):
    """The reporter's counter attached to the root logger, as after a start."""
    root = logging.getLogger()
    root.addHandler(counter)
    yield counter
    root.removeHandler(counter)


def _warnings(caplog, prandel):
    return [r.getMessage() for r in caplog.records if r.name == prandel.__name__ and r.levelno == logging.WARNING]


@pytest.mark.parametrize("consent", [None, False])
def test_without_consent_nothing_is_sent_and_errors_are_forgotten(prandel, onboarding, engine, endpoint, counting,
                                                                  consent):
    from corvane_framework.orm import Session

    with Session(engine) as session:
        _seed(session, now() - 10 * DAY)
        row = onboarding.get_state(session)
        if consent is not None:
            onboarding.set_consent(session, consent)
        row.pending_error_counts = '{"OldError": 1}'
        session.commit()
        before = _record(session)
        _log_error(KeyError, 3)
        assert prandel.send_due_report(session) is False
        assert _record(session) == before
        assert endpoint.requests == []
        assert dict(counting.drain()) == {}  # discarded, not kept for a later report

        _log_error(ValueError)
        onboarding.set_consent(session, True)
        assert prandel.send_due_report(session) is True
    assert json.loads(endpoint.requests[0].json()["error_types"]) == {"OldError": 1, "ValueError": 1}


def test_a_delivered_report_and_its_bookkeeping(prandel, onboarding, any_engine, endpoint, counting, monkeypatch):
    from corvane_framework.orm import Session

    monkeypatch.setenv("KESTRUM_APP_VERSION", "kestrum-pavrel 3.1.4")
    instant = now()
    with Session(any_engine) as session:
        _seed(session, instant - 10 * DAY)
        onboarding.set_consent(session, True)
        _log_error(KeyError, 2)
        report = prandel.build_report(session, instant, only_if_due=False)
        assert prandel.send_due_report(session, instant) is True
        stored = _record(session)
    (request,) = endpoint.requests
    assert (request.method, request.path) == ("POST", "/usage")
    assert request.header("Content-Type") == "application/json"
    assert request.header("Accept") == "application/json"
    assert request.header("User-Agent") == f"Kestrum-Pavrel/3.1.4 (+{prandel.PRIVACY_URL})"
    assert {name.lower() for name, _ in request.headers} == {
        "accept-encoding", "content-type", "content-length", "host", "user-agent", "connection", "accept"}
    body = request.body.decode("utf-8")
    report["error_types"] = '{"KeyError": 2}'
    assert body == json.dumps(report)
    assert not [s for s in SECRETS if s in body]
    assert stored["reported_milestones"] == '["installed", "first_db_connected", "first_answer"]'
    assert stored["answers_reported_until"] == stored["last_report_at"] == instant
    assert stored["pending_error_counts"] == "{}"
    with Session(any_engine) as session:
        assert prandel.send_due_report(session, instant + HOUR) is False  # nothing new, not a week yet
    assert len(endpoint.requests) == 1


@pytest.mark.parametrize("status, delay, described", [
    (403, 0.0, "HTTP Error 403: Forbidden"),
    (500, 0.0, "HTTP Error 500: Internal Server Error"),
    (200, 1.5, "timed out"),
])
def test_an_undelivered_report_leaves_the_bookkeeping(prandel, session_of, endpoint, counting, monkeypatch, caplog,
                                                      status, delay, described):
    monkeypatch.setattr(prandel, "REPORT_TIMEOUT_S", 0.3)
    endpoint.status, endpoint.delay = status, delay
    before = _record(session_of)
    _log_error(KeyError)
    with caplog.at_level(logging.WARNING, logger=prandel.__name__):
        assert prandel.send_due_report(session_of) is False
    (warning,) = _warnings(caplog, prandel)
    assert warning.startswith("Usage report not delivered (retrying at the next check): ") and described in warning
    after = _record(session_of)
    assert after.pop("pending_error_counts") == '{"KeyError": 1}'  # kept for the next check
    before.pop("pending_error_counts")
    assert after == before

    endpoint.status, endpoint.delay = 200, 0.0
    _log_error(KeyError)
    assert prandel.send_due_report(session_of) is True
    assert len(endpoint.requests) == 2
    assert endpoint.requests[1].json()["error_types"] == '{"KeyError": 2}'
    assert endpoint.requests[1].json()["new_milestones"] == endpoint.requests[0].json()["new_milestones"]
    assert _record(session_of)["pending_error_counts"] == "{}"


@pytest.mark.parametrize("status", [301, 302, 303, 307])
def test_a_redirect_is_not_followed_and_the_report_is_not_delivered(prandel, session_of, endpoint, caplog, status):
    from usage_support import FakeUsageEndpoint

    elsewhere = FakeUsageEndpoint()  # answers 200 to anything, a POST or the GET a redirect turns into
    try:
        endpoint.status, endpoint.location = status, elsewhere.url
        before = _record(session_of)
        with caplog.at_level(logging.WARNING, logger=prandel.__name__):
            assert prandel.send_due_report(session_of) is False
        (warning,) = _warnings(caplog, prandel)
        assert warning.startswith("Usage report not delivered (retrying at the next check): HTTP Error %d" % status)
        assert len(endpoint.requests) == 1 and elsewhere.requests == []
        assert _record(session_of) == before
    finally:
        elsewhere.close()


@pytest.mark.parametrize("stored, new_milestones, expected", [
    ('["installed"]', " first_answer ", '["installed", "first_answer"]'),
    ('["installed"]', "", '["installed"]'),
    (None, "first_answer, installed", '["installed", "first_answer"]'),
    ("", " , installed,", '["installed"]'),
    ('["first_answer", "dark_mode_used", "installed"]', "first_db_connected",
     '["installed", "first_db_connected", "first_answer", "dark_mode_used"]'),
    ("{broken", "installed", '["installed"]'),
])
def test_reported_milestones_after_a_delivery(prandel, session_of, endpoint, monkeypatch, stored, new_milestones,
                                              expected):
    from kestrum.modules.usage.models import UsageReporting

    row = session_of.query(UsageReporting).one()
    row.reported_milestones, row.pending_error_counts = stored, '{"KeyError": 4}'
    session_of.commit()
    report = prandel.build_report(session_of, only_if_due=False)
    monkeypatch.setattr(prandel, "build_report", lambda session, now: dict(report, new_milestones=new_milestones))
    instant = now()
    assert prandel.send_due_report(session_of, instant) is True
    after = _record(session_of)
    assert after["reported_milestones"] == expected
    assert (after["answers_reported_until"], after["last_report_at"], after["pending_error_counts"]) == (
        instant, instant, "{}")


def test_no_address_configured_no_request(prandel, session_of, caplog, monkeypatch):
    before = _record(session_of)
    for value in (None, ""):
        if value is None:
            monkeypatch.delenv("KESTRUM_PRANDEL_URL", raising=False)
        else:
            monkeypatch.setenv("KESTRUM_PRANDEL_URL", value)
        caplog.clear()
        with caplog.at_level(logging.WARNING, logger=prandel.__name__):
            assert prandel.send_due_report(session_of) is False
        assert len(_warnings(caplog, prandel)) == 1
        assert _record(session_of) == before


def test_the_address_is_read_at_each_attempt(prandel, session_of, endpoint, monkeypatch):
    from usage_support import FakeUsageEndpoint

    other = FakeUsageEndpoint()
    try:
        monkeypatch.setenv("KESTRUM_PRANDEL_URL", other.url)
        report = prandel.build_report(session_of, only_if_due=False)
        assert prandel._post(report) is True
        monkeypatch.setenv("KESTRUM_PRANDEL_URL", endpoint.url)
        assert prandel._post(report) is True
        assert len(other.requests) == len(endpoint.requests) == 1
    finally:
        other.close()


@pytest.mark.parametrize("url, usable", [
    ("http://example.com/usage", False),
    ("http://10.1.2.3/usage", False),
    ("ftp://127.0.0.1/usage", False),
    ("file:///etc/passwd", False),
    ("not an address", False),
    ("http://127.0.0.1:1/usage", True),
    ("http://127.8.9.10:1/usage", True),
    ("http://[::1]:1/usage", True),
    ("http://localhost:1/usage", True),
    ("HTTPS://127.0.0.1:1/usage", True),
])
def test_report_addresses(prandel, monkeypatch, caplog, url, usable):
    """https anywhere, http on this machine only (nothing listens on port 1: the loopback ones fail to
    connect and report it)."""
    monkeypatch.setenv("KESTRUM_PRANDEL_URL", url)
    if usable:
        with caplog.at_level(logging.WARNING, logger=prandel.__name__):
            assert prandel._post({"form_type": "prandel"}) is False
        assert len(_warnings(caplog, prandel)) == 1
    else:
        with pytest.raises(ValueError):
            prandel._post({"form_type": "prandel"})


def test_a_failing_check_is_logged_at_debug_and_the_loop_goes_on(prandel, consented, monkeypatch, caplog):
    monkeypatch.setenv("KESTRUM_PRANDEL_URL", "http://example.com/usage")  # refused before any request
    monkeypatch.setattr(prandel, "FIRST_CHECK_DELAY_S", 0)
    monkeypatch.setattr(prandel, "CHECK_INTERVAL_S", 0.05)
    calls = []
    real_check = prandel._check

    def check(engine):
        calls.append(1)
        real_check(engine)

    monkeypatch.setattr(prandel, "_check", check)
    with caplog.at_level(logging.DEBUG, logger=prandel.__name__):
        prandel.start(consented)
        deadline = time.monotonic() + 5
        while len(calls) < 3 and time.monotonic() < deadline:
            time.sleep(0.02)
        assert prandel.stop(timeout=1)
    failed = [r for r in caplog.records if r.name == prandel.__name__ and r.getMessage() == "Usage report check failed"]
    assert len(failed) >= 2 and all(r.levelno == logging.DEBUG and r.exc_info is None for r in failed)
    from corvane_framework.orm import Session

    with Session(consented) as session:
        assert _record(session)["last_report_at"] is None


def test_start_once_first_check_after_the_delay_and_stop(prandel, monkeypatch):
    monkeypatch.setattr(prandel, "FIRST_CHECK_DELAY_S", 0.4)
    monkeypatch.setattr(prandel, "CHECK_INTERVAL_S", 3600)
    checks = []
    monkeypatch.setattr(prandel, "_check", lambda engine: checks.append((engine, time.monotonic())))
    root = logging.getLogger()
    started = time.monotonic()
    prandel.start("engine-1")
    thread = prandel._thread
    prandel.start("engine-2")
    assert prandel._thread is thread and thread.name == "kestrum-prandel" and thread.daemon
    assert [t for t in threading.enumerate() if t.name == "kestrum-prandel"] == [thread]
    assert [h for h in root.handlers if isinstance(h, prandel._ErrorTypeCounter)] == [prandel._error_counter]
    time.sleep(0.2)
    assert checks == []
    deadline = time.monotonic() + 3
    while not checks and time.monotonic() < deadline:
        time.sleep(0.01)
    assert checks and checks[0][0] == "engine-1" and checks[0][1] - started >= 0.4
    stopping = time.monotonic()
    assert prandel.stop() is True
    assert time.monotonic() - stopping < 1 and not thread.is_alive()
    assert prandel._thread is None and prandel._error_counter is None
    assert not [h for h in root.handlers if isinstance(h, prandel._ErrorTypeCounter)]
    prandel.start("engine-3")  # afresh
    assert prandel._thread is not thread and prandel._thread.is_alive()


def test_check_now_returns_before_its_check_and_each_call_runs_one(prandel, monkeypatch):
    release = threading.Event()
    ran = []

    def check(engine):
        release.wait(5)
        ran.append(engine)

    monkeypatch.setattr(prandel, "_check", check)
    prandel.check_now("a")
    prandel.check_now("b")
    assert ran == []
    release.set()
    deadline = time.monotonic() + 5
    while len(ran) < 2 and time.monotonic() < deadline:
        time.sleep(0.01)
    assert sorted(ran) == ["a", "b"]


def test_overlapping_checks_send_once(prandel, consented, endpoint, counting):
    endpoint.delay = 0.4
    _log_error(KeyError)
    threads = [threading.Thread(target=prandel._check, args=(consented,)) for _ in range(3)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(10)
    assert len(endpoint.requests) == 1
    assert endpoint.requests[0].json()["error_types"] == '{"KeyError": 1}'


def test_the_reporter_thread_sends_what_other_threads_logged(prandel, consented, endpoint, monkeypatch):
    monkeypatch.setattr(prandel, "FIRST_CHECK_DELAY_S", 0.3)
    prandel.start(consented)
    worker = threading.Thread(target=_log_error, args=(ZeroDivisionError, 2))
    worker.start()
    worker.join()
    deadline = time.monotonic() + 5
    while not endpoint.requests and time.monotonic() < deadline:
        time.sleep(0.02)
    assert prandel.stop(timeout=1)
    (request,) = endpoint.requests
    sent = request.json()
    assert sent["error_types"] == '{"ZeroDivisionError": 2}'
    assert sent["new_milestones"] == "installed, first_db_connected, first_answer"
    assert not [s for s in SECRETS + ("private detail",) if s in request.body.decode()]


def test_stop_during_a_check_lets_a_new_start_begin_afresh(prandel, monkeypatch):
    monkeypatch.setattr(prandel, "FIRST_CHECK_DELAY_S", 0)
    monkeypatch.setattr(prandel, "CHECK_INTERVAL_S", 3600)
    entered, release = threading.Event(), threading.Event()
    engines = []

    def check(engine):
        engines.append(engine)
        entered.set()
        release.wait(5)

    monkeypatch.setattr(prandel, "_check", check)
    prandel.start("old")
    old = prandel._thread
    assert entered.wait(3)
    assert prandel.stop(timeout=0.1) is False  # still in its check
    assert prandel._thread is None and prandel._error_counter is None
    entered.clear()
    prandel.start("new")
    assert prandel._thread is not old
    assert entered.wait(3)
    release.set()
    old.join(2)
    assert not old.is_alive()  # the old loop ends after its check: it was stopped
    assert prandel._thread.is_alive()  # the new one waits for its next check
    assert engines == ["old", "new"]
