"""A long answer against the rest of the server, on the host run as `make run` runs it (a uvicorn process of
its own on 127.0.0.1): a sentence deleted while it is being answered stops its answer, whose request then
replies and which writes nothing; a server asked to stop (SIGTERM) exits within its graceful-shutdown limit
whatever answers run."""
from __future__ import annotations

import contextlib
import os
import signal
import socket
import subprocess
import sys
import threading
import time

import pytest
import sqlalchemy as sa

# The bounds below are on the wall clock of a process that answers: they run alone.
pytestmark = pytest.mark.serial

LIMIT = 2  # the graceful-shutdown limit the server is started with, in seconds
PASSWORD = "host-stop-tests-password"
# One question per line: each is an ask of its own, answered in turn, table and all. Over the invoices
# made 16 times as many, each takes about a second: the whole, many times what the tests wait before
# they act.
SLOW_SENTENCE = "\n".join(["list the invoices", "count the invoices"] * 20)


def _free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@contextlib.contextmanager
def host_process(tmp_path):
    """`python -m corvane_framework.app` on a SQLite file in `tmp_path`; yields (process, base URL, engine,
    Bearer headers of the seeded admin)."""
    import httpx

    port = _free_port()
    database = f"sqlite:///{tmp_path / 'host.db'}"
    env = {**os.environ, "AUTH_SECRET": "host-stop-tests-signing-key-of-32-bytes-or-more",
           "CORVANE_ADMIN_PASSWORD": PASSWORD}
    env.pop("CORVANE_AUTH_DISABLED", None)
    log = open(tmp_path / "server.log", "wb")
    process = subprocess.Popen([sys.executable, "-m", "corvane_framework.app", "--host", "127.0.0.1", "--port",
                                str(port), "--database-url", database, "--graceful-shutdown-seconds", str(LIMIT)],
                               cwd=tmp_path, env=env, stdout=log, stderr=subprocess.STDOUT)
    base = f"http://127.0.0.1:{port}"
    engine = sa.create_engine(database)
    try:
        deadline = time.monotonic() + 180
        while True:
            assert process.poll() is None, (tmp_path / "server.log").read_text(errors="replace")[-3000:]
            assert time.monotonic() < deadline, "the server did not start"
            try:
                if httpx.get(base + "/health", timeout=2).status_code == 200:
                    break
            except httpx.HTTPError:
                pass
            time.sleep(0.2)
        login = httpx.post(base + "/login", json={"username": "admin", "password": PASSWORD}, timeout=30)
        headers = {"Authorization": "Bearer " + login.json()["access_token"]}
        yield process, base, engine, headers
    finally:
        if process.poll() is None:
            process.kill()
        process.wait(timeout=30)
        log.close()
        engine.dispose()


def _count(engine, table, where="1 = 1", **params):
    with engine.connect() as conn:
        return conn.execute(sa.text(f"SELECT count(*) FROM {table} WHERE {where}"), params).scalar()


def _ask_in_background(base, headers, eid):
    """Fetches the sentence's content on a thread of its own; the dict it fills with the reply (or the
    error) once the request ends."""
    import httpx

    outcome = {}

    def ask():
        try:
            with httpx.Client(base_url=base, headers=headers, timeout=300) as client:
                reply = client.get(f"/api/nlsentence/{eid}/custom_content")
            outcome["reply"] = (reply.status_code, reply.text[:500])
        except httpx.HTTPError as error:
            outcome["error"] = repr(error)
        outcome["at"] = time.monotonic()

    thread = threading.Thread(target=ask, daemon=True)
    thread.start()
    return outcome, thread


def _create(base, headers, chat_eid, text):
    import httpx

    created = httpx.post(f"{base}/api/nlchat/{chat_eid}/nlsentence", json={"nl_sentence": text}, headers=headers,
                         timeout=120)
    assert created.status_code == 200, created.text[:300]
    return created.json()["eid"]


def _warm_chat(base, headers, engine):
    """The seeded chat, with one short question answered (the language models loaded)."""
    import httpx

    with engine.connect() as conn:
        chat = conn.execute(sa.text("SELECT min(eid) FROM dw_nlchat")).scalar()
    eid = _create(base, headers, chat, "list the products")
    assert httpx.get(f"{base}/api/nlsentence/{eid}/custom_content", headers=headers, timeout=120).status_code == 200
    return chat


def _more_invoices(engine, doublings=4):
    """The invoices copied onto themselves `doublings` times (their eids new)."""
    with engine.begin() as conn:
        columns = ", ".join(row[1] for row in conn.execute(sa.text("PRAGMA table_info(invoice)")) if row[1] != "eid")
        for _ in range(doublings):
            conn.execute(sa.text(f"INSERT INTO invoice ({columns}) SELECT {columns} FROM invoice"))


def _wait_until_answering(engine, eid, outcome, seconds=60):
    """Until the long sentence has its first answer recorded (its answer is under way)."""
    deadline = time.monotonic() + seconds
    while _count(engine, "is_interpreted_as", "eid_from = :eid", eid=eid) == 0:
        assert not outcome, f"the answer ended before the test could act: {outcome}"
        assert time.monotonic() < deadline, "the answer recorded nothing"
        time.sleep(0.05)


def test_a_sentence_deleted_while_answering_stops_its_answer(tmp_path):
    import httpx

    with host_process(tmp_path) as (process, base, engine, headers):
        chat = _warm_chat(base, headers, engine)
        _more_invoices(engine)
        eid = _create(base, headers, chat, SLOW_SENTENCE)
        answers_before = _count(engine, "dw_nlanswer")
        outcome, thread = _ask_in_background(base, headers, eid)
        _wait_until_answering(engine, eid, outcome)
        deleted = httpx.delete(f"{base}/api/nlsentence/{eid}", headers=headers, timeout=60)
        deleted_at = time.monotonic()
        assert deleted.status_code == 204
        thread.join(timeout=60)
        assert outcome.get("reply") == (404, '{"detail":"NLSentence was deleted while it was being answered"}'), outcome
        assert outcome["at"] - deleted_at < 30
        # nothing stays of it: no answer, no link, and the answers recorded before the deletion went with it
        assert _count(engine, "dw_nlanswer") == answers_before
        assert _count(engine, "is_interpreted_as", "eid_from = :eid", eid=eid) == 0
        assert _count(engine, "dw_nlanswer", "eid NOT IN (SELECT eid_to FROM is_interpreted_as)") == 0
        # the server answers the next question as usual
        other = _create(base, headers, chat, "count the invoices")
        reply = httpx.get(f"{base}/api/nlsentence/{other}/custom_content", headers=headers, timeout=120)
        assert reply.status_code == 200 and "dw-sentence-error-card" not in reply.json()["html"]
        assert process.poll() is None


def test_a_chat_goes_on_without_its_sentence_deleted_while_answering(tmp_path):
    import httpx

    from corvane_framework.orm import Session
    from kestrum.modules.nlp.models import NLChat

    with host_process(tmp_path) as (process, base, engine, headers):
        _warm_chat(base, headers, engine)
        _more_invoices(engine)
        with Session(engine) as session:
            chat = NLChat(nl_chat_name="one slow sentence")
            session.add(chat)
            session.commit()
            chat_eid = chat.eid
        slow = _create(base, headers, chat_eid, SLOW_SENTENCE)
        quick = _create(base, headers, chat_eid, "list the products")
        outcome = {}

        def ask():
            with httpx.Client(base_url=base, headers=headers, timeout=300) as client:
                reply = client.get(f"/api/nlchat/{chat_eid}/custom_content")
            outcome["reply"] = (reply.status_code, reply.json().get("html", "") if reply.status_code == 200 else "")

        thread = threading.Thread(target=ask, daemon=True)
        thread.start()
        _wait_until_answering(engine, slow, outcome)
        assert httpx.delete(f"{base}/api/nlsentence/{slow}", headers=headers, timeout=60).status_code == 204
        thread.join(timeout=60)
        status, html = outcome["reply"]
        assert status == 200 and "dw-sentence-error-card" not in html
        assert _count(engine, "is_interpreted_as", "eid_from = :eid", eid=slow) == 0
        assert _count(engine, "is_interpreted_as", "eid_from = :eid", eid=quick) == 1
        assert _count(engine, "dw_nlanswer", "eid NOT IN (SELECT eid_to FROM is_interpreted_as)") == 0


def test_a_server_asked_to_stop_exits_within_its_limit_while_an_answer_runs(tmp_path):
    with host_process(tmp_path) as (process, base, engine, headers):
        chat = _warm_chat(base, headers, engine)
        _more_invoices(engine)
        eid = _create(base, headers, chat, SLOW_SENTENCE)
        outcome, thread = _ask_in_background(base, headers, eid)
        _wait_until_answering(engine, eid, outcome)
        process.send_signal(signal.SIGTERM)
        asked = time.monotonic()
        try:
            process.wait(timeout=LIMIT + 8)
        except subprocess.TimeoutExpired:
            pytest.fail(f"the server still ran {LIMIT + 8} s after SIGTERM (graceful-shutdown limit {LIMIT} s)")
        assert time.monotonic() - asked < LIMIT + 8
        thread.join(timeout=30)
        # the answer was still running: its request was ended, not answered
        assert "reply" not in outcome or outcome["reply"][0] != 200, outcome
