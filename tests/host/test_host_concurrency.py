"""Many users at once on the host app: an answer holds one pooled connection of the host engine at a
time, first questions asked together see every deliverable whole, the pool's settings come from the
environment, an exhausted pool answers 503, and failing requests leave no connection checked out."""
from __future__ import annotations

import contextlib
import os
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import pytest
import sqlalchemy as sa

# The tests with time bounds, which hold on a machine doing nothing else: they run alone, after the
# parallel pass. The others run in it.
serial = pytest.mark.serial

QUESTION = "list the customers in Paris"
ERROR_CARD = "dw-sentence-error-card"
REPO = Path(__file__).resolve().parents[2]


@contextlib.contextmanager
def host_app(url, headers, monkeypatch, *, pool_size=None, max_overflow=None, pool_timeout=None, seed_chat=True):
    """The host app started on `url` with the pool settings given (as the environment gives them)."""
    from fastapi.testclient import TestClient

    from corvane_framework import db as host_db
    from corvane_framework.app import create_app

    for variable, value in ((host_db.POOL_SIZE_VARIABLE, pool_size), (host_db.MAX_OVERFLOW_VARIABLE, max_overflow),
                            (host_db.POOL_TIMEOUT_VARIABLE, pool_timeout)):
        if value is None:
            monkeypatch.delenv(variable, raising=False)
        else:
            monkeypatch.setenv(variable, str(value))
    previous = host_db._engine
    try:
        with TestClient(create_app(url, seed_chat=seed_chat), headers=headers) as client:
            yield client, host_db.get_engine()
            host_db.get_engine().dispose()
    finally:
        host_db.set_engine(previous)


def first_chat_eid(engine) -> int:
    with engine.connect() as conn:
        return conn.execute(sa.text("SELECT min(eid) FROM dw_nlchat")).scalar()


def ask(client, chat_eid, text=QUESTION):
    """Creates the sentence and fetches its content, as the chat page does: (status, html, seconds)."""
    started = time.perf_counter()
    created = client.post(f"/api/nlchat/{chat_eid}/nlsentence", json={"nl_sentence": text})
    if created.status_code != 200:
        return created.status_code, created.text, time.perf_counter() - started
    content = client.get(f"/api/nlsentence/{created.json()['eid']}/custom_content")
    html = content.json().get("html", "") if content.status_code == 200 else content.text
    return content.status_code, html, time.perf_counter() - started


@pytest.fixture
def sqlite_url(workdir, tmp_path):
    return f"sqlite:///{tmp_path / 'host.db'}"


@serial
def test_one_answer_completes_on_a_pool_of_one_connection(sqlite_url, auth_headers, monkeypatch):
    """Each step of an answer (the request's reads, the delimit context, the query, its links and
    labels, the recording and the stamps) takes the one connection in turn: the answer never waits
    for a second one, so it ends well inside the pool's time-out."""
    with host_app(sqlite_url, auth_headers, monkeypatch, pool_size=1, max_overflow=0, pool_timeout=8) as (client, engine):
        assert (engine.pool.size(), engine.pool._max_overflow, engine.pool._timeout) == (1, 0, 8.0)
        chat = first_chat_eid(engine)
        ask(client, chat, "list the products")  # models loaded
        status, html, seconds = ask(client, chat)
        assert status == 200 and "<table" in html and ERROR_CARD not in html
        assert seconds < 4, f"the answer took {seconds:.1f} s: it waited for a second connection"
        assert engine.pool.checkedout() == 0
        with engine.connect() as conn:
            stored = conn.execute(sa.text(
                "SELECT count(*) FROM dw_nlanswer a JOIN is_interpreted_as i ON i.eid_to = a.eid "
                "JOIN dw_nlsentence s ON s.eid = i.eid_from WHERE s.nl_sentence = :q"), {"q": QUESTION}).scalar()
        assert stored == 1


@serial
def test_the_streamed_chat_gives_its_connections_back(sqlite_url, auth_headers, monkeypatch):
    """The chat stream answers its sentences one after the other on a pool of one connection."""
    with host_app(sqlite_url, auth_headers, monkeypatch, pool_size=1, max_overflow=0, pool_timeout=8) as (client, engine):
        chat = first_chat_eid(engine)
        started = time.perf_counter()
        body = client.get(f"/api/nlchat/{chat}/custom_content/stream")
        seconds = time.perf_counter() - started
        assert body.status_code == 200 and "<table" in body.text and ERROR_CARD not in body.text
        assert seconds < 15, f"the stream took {seconds:.1f} s"
        assert engine.pool.checkedout() == 0


@pytest.mark.parametrize("variables, expected", [
    ({}, (10, 30, 30.0)),
    ({"CORVANE_DB_POOL_SIZE": "3", "CORVANE_DB_MAX_OVERFLOW": "0", "CORVANE_DB_POOL_TIMEOUT": "2.5"}, (3, 0, 2.5)),
])
def test_pool_settings_come_from_the_environment(tmp_path, monkeypatch, variables, expected):
    from corvane_framework import db as host_db

    for name in (host_db.POOL_SIZE_VARIABLE, host_db.MAX_OVERFLOW_VARIABLE, host_db.POOL_TIMEOUT_VARIABLE):
        monkeypatch.delenv(name, raising=False)
    for name, value in variables.items():
        monkeypatch.setenv(name, value)
    engine = host_db.create_host_engine(f"sqlite:///{tmp_path / 'pool.db'}")
    try:
        assert (engine.pool.size(), engine.pool._max_overflow, engine.pool._timeout) == expected
    finally:
        engine.dispose()


@pytest.mark.parametrize("variable, value", [("CORVANE_DB_POOL_SIZE", "many"), ("CORVANE_DB_POOL_TIMEOUT", "-1")])
def test_bad_pool_settings_are_refused_by_name(tmp_path, monkeypatch, variable, value):
    from corvane_framework import db as host_db

    monkeypatch.setenv(variable, value)
    with pytest.raises(ValueError, match=variable):
        host_db.create_host_engine(f"sqlite:///{tmp_path / 'pool.db'}")


@serial
def test_sqlite_connections_wait_for_the_write_lock_as_set(tmp_path, monkeypatch):
    """The busy time-out: a write waits for another connection's write lock up to the setting."""
    from corvane_framework import db as host_db

    monkeypatch.setenv(host_db.BUSY_TIMEOUT_VARIABLE, "0.3")
    engine = host_db.create_host_engine(f"sqlite:///{tmp_path / 'busy.db'}")
    try:
        with engine.begin() as conn:
            conn.execute(sa.text("CREATE TABLE t (x INTEGER)"))
        holder = engine.connect()
        holder.execute(sa.text("BEGIN IMMEDIATE"))
        started = time.perf_counter()
        with pytest.raises(sa.exc.OperationalError, match="locked"):
            with engine.begin() as conn:
                conn.execute(sa.text("INSERT INTO t VALUES (1)"))
        waited = time.perf_counter() - started
        holder.rollback()
        holder.close()
        assert 0.25 < waited < 2
        monkeypatch.delenv(host_db.BUSY_TIMEOUT_VARIABLE)
        assert host_db.busy_timeout() == 5.0
    finally:
        engine.dispose()


def test_an_in_memory_host_database_is_one_database_for_every_connection(workdir, auth_headers, monkeypatch):
    with host_app("sqlite://", auth_headers, monkeypatch) as (client, engine):
        assert client.get("/health").status_code == 200
        status, html, _ = ask(client, first_chat_eid(engine))
        assert status == 200 and "<table" in html


@serial
def test_an_exhausted_pool_answers_503_with_retry_after(sqlite_url, auth_headers, monkeypatch):
    with host_app(sqlite_url, auth_headers, monkeypatch, pool_size=1, max_overflow=0, pool_timeout=0.5) as (client, engine):
        taken = engine.connect()  # the one connection, held elsewhere
        try:
            started = time.perf_counter()
            response = client.get("/api/nlsentence/999999/custom_content")
            seconds = time.perf_counter() - started
        finally:
            taken.close()
        assert response.status_code == 503 and response.headers["Retry-After"] == "1"
        assert seconds < 3
        assert client.get("/api/nlsentence/999999/custom_content").status_code == 404
        assert engine.pool.checkedout() == 0


@serial
def test_failing_requests_leave_no_connection_checked_out(sqlite_url, auth_headers, monkeypatch):
    import kestrum.modules.nlp.nlp_chat_logic.vinsk as vinsk
    from corvane_framework.orm import Session
    from kestrum.modules.nlp.models import DbConnector, NLChat, connects_via_db_connection

    with host_app(sqlite_url, auth_headers, monkeypatch, pool_size=2, max_overflow=0, pool_timeout=3) as (client, engine):
        chat = first_chat_eid(engine)
        # A connector whose server is not there, set as the chat's data source.
        with Session(engine, expire_on_commit=False) as session:
            down = DbConnector(database_alias="down", database_server_type="Postgres", host_name="127.0.0.1",
                               database_host_port=9, database_user_name="x", database_password="x",
                               database_name="x")
            session.add(down)
            session.flush()
            other = NLChat(nl_chat_name="down chat")
            session.add(other)
            session.flush()
            session.add(connects_via_db_connection(eid_from=other.eid, eid_to=down.eid))
            session.commit()
            other_eid = other.eid
        assert client.get("/api/nlchat/999999/custom_content").status_code == 404
        assert client.get("/api/nlsentence/999999/custom_content").status_code == 404
        assert client.post("/api/nlchat/999999/nlsentence", json={"nl_sentence": QUESTION}).status_code == 404
        status, _, _ = ask(client, other_eid)
        assert status == 200
        # A parse that raises.
        def broken(*_args, **_kwargs):
            raise RuntimeError("the parse broke")
        monkeypatch.setattr(vinsk, "nlp", broken, raising=False)
        ask(client, chat, "list the invoices of customers in Paris")
        monkeypatch.undo()
        assert engine.pool.checkedout() == 0


FIRST_QUESTIONS = textwrap.dedent('''
    import os, sys, threading
    os.chdir(sys.argv[1])
    open("dw_config.ini", "w").write("[logging]\\nlog_up_to_relevance = 0\\n")
    os.environ["CORVANE_AUTH_DISABLED"] = "1"
    import sqlalchemy as sa
    from fastapi.testclient import TestClient
    from corvane_framework import db as host_db
    from corvane_framework.app import ANSWERING_MODULES, create_app
    questions = ["list the customers in Paris", "list the products", "list the invoices",
                 "list the employees", "list the customers in London", "list the orders"] * 3
    app = create_app("sqlite:///" + os.path.join(sys.argv[1], "host.db"), seed_chat=True)
    assert "kestrum.modules.nlp.nlp_chat_logic.quavel" not in sys.modules
    with TestClient(app) as client:
        # Started: the answering deliverables are loaded before the first request.
        assert all(name in sys.modules for name in ANSWERING_MODULES)
        with host_db.get_engine().connect() as conn:
            chat = conn.execute(sa.text("SELECT min(eid) FROM dw_nlchat")).scalar()
        barrier = threading.Barrier(16)
        pages = [""] * 16
        def first_question(i):
            barrier.wait()
            created = client.post(f"/api/nlchat/{chat}/nlsentence", json={"nl_sentence": questions[i]})
            pages[i] = client.get(f"/api/nlsentence/{created.json()['eid']}/custom_content").json()["html"]
        threads = [threading.Thread(target=first_question, args=(i,)) for i in range(16)]
        for t in threads: t.start()
        for t in threads: t.join()
        cards = sum("dw-sentence-error-card" in p for p in pages)
        tables = sum("<table" in p for p in pages)
        print(cards, tables, host_db.get_engine().pool.checkedout())
''')


def test_first_questions_asked_at_once_see_whole_deliverables(tmp_path):
    """A fresh server, 16 threads asking their first question at the same moment: the deliverables are
    loaded once, at start-up, and no answer sees one half-initialised."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([str(REPO / "src"), str(REPO / "src" / "layers"), env.get("PYTHONPATH", "")])
    done = subprocess.run([sys.executable, "-c", FIRST_QUESTIONS, str(tmp_path)], capture_output=True, text=True,
                          env=env, timeout=300)
    assert done.returncode == 0, done.stderr[-3000:]
    cards, tables, checked_out = (int(x) for x in done.stdout.split()[-3:])
    assert (cards, tables, checked_out) == (0, 16, 0), done.stderr[-3000:]


@serial
def test_queued_answers_hold_no_connection(sqlite_url, auth_headers, monkeypatch):
    """Four answers at once on one answer slot and one pooled connection: each waits for the slot
    without the connection its request's reads took, so the one answering is never starved."""
    import threading

    import kestrum.modules.nlp.views.quillet as quillet

    monkeypatch.setenv("CORVANE_NLP_CONCURRENT_ANSWERS", "1")
    monkeypatch.setattr(quillet, "_answer_slots", None)
    with host_app(sqlite_url, auth_headers, monkeypatch, pool_size=1, max_overflow=0, pool_timeout=8) as (client, engine):
        chat = first_chat_eid(engine)
        ask(client, chat, "list the products")  # models loaded
        results = [None] * 4
        barrier = threading.Barrier(4)

        def one(i):
            barrier.wait()
            results[i] = ask(client, chat, ["list the customers in Paris", "list the products", "list the invoices",
                                            "list the employees"][i])

        threads = [threading.Thread(target=one, args=(i,)) for i in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert [(status, "<table" in html and ERROR_CARD not in html) for status, html, _ in results] == [(200, True)] * 4
        assert max(seconds for _, _, seconds in results) < 6
        assert quillet._answer_slots._initial_value == 1
        assert engine.pool.checkedout() == 0


def test_workers_started_together_accept_each_others_logins(tmp_path, monkeypatch):
    """The process that starts several workers makes one signing key for all of them: a token one
    worker mints is accepted by a worker started after it (a fresh interpreter with its environment)."""
    from corvane_framework import app as host_app_module
    from corvane_framework import auth as host_auth
    from corvane_framework import db as host_db

    monkeypatch.delenv("AUTH_SECRET", raising=False)
    monkeypatch.delenv("CORVANE_DATABASE_URL", raising=False)
    monkeypatch.chdir(tmp_path)
    # The starting process sets the host's engine: the worker's own comes back after the test.
    monkeypatch.setattr(host_db, "_engine", host_db._engine)
    host_app_module.prepare_workers(f"sqlite:///{tmp_path / 'host.db'}")
    assert os.environ.get("AUTH_SECRET")
    token = host_auth.mint_token("admin", ["Admin"])
    check = "import sys; from corvane_framework import auth; sys.exit(0 if auth.decode_token(sys.argv[1]) else 3)"
    child = subprocess.run([sys.executable, "-c", check, token], cwd=tmp_path, env=dict(os.environ), timeout=120)
    assert child.returncode == 0


@serial
def test_a_session_closed_by_one_thread_while_another_gives_its_connection_back(tmp_path):
    # A web request's session ran its statements on worker thread B; its teardown closes it on thread C
    # while B, serving the next request, checks out a connection and so gives back the connections of
    # the sessions it ran. The two must not change the session's state at once (SQLAlchemy refuses a
    # close in the middle of a commit, which failed the request with no response).
    import threading

    from sqlalchemy import event

    from corvane_framework import db as host_db
    from corvane_framework.orm import Session

    engine = host_db.create_host_engine(f"sqlite:///{tmp_path / 'race.db'}")
    with engine.begin() as conn:
        conn.execute(sa.text("CREATE TABLE t (x INTEGER)"))
    session = Session(engine)
    in_commit, go_on = threading.Event(), threading.Event()

    @event.listens_for(session, "before_commit")
    def held_in_commit(_session):
        in_commit.set()
        assert go_on.wait(10)

    failures = []

    def thread_b():
        try:
            session.execute(sa.text("INSERT INTO t VALUES (1)"))
            host_db.give_back_thread_connections()
        except Exception as error:  # noqa: BLE001
            failures.append(("give back", repr(error)))

    def thread_c():
        try:
            session.close()
        except Exception as error:  # noqa: BLE001
            failures.append(("close", repr(error)))

    b = threading.Thread(target=thread_b)
    b.start()
    assert in_commit.wait(10)
    c = threading.Thread(target=thread_c)
    c.start()
    time.sleep(0.2)
    assert c.is_alive(), "the close did not wait for the commit in progress"
    go_on.set()
    b.join(10)
    c.join(10)
    assert failures == []
    assert not session.in_transaction() and engine.pool.checkedout() == 0
    with engine.connect() as conn:
        assert conn.execute(sa.text("SELECT count(*) FROM t")).scalar() == 1
    # A session another thread ran its last statement on is left to that thread.
    other = Session(engine)
    ran = threading.Thread(target=lambda: other.execute(sa.text("SELECT 1")))
    ran.start()
    ran.join()
    host_db.note_session_connection(other, other.connection())  # noted here too, as a pooled checkout would
    other._dw_last_thread = ran.ident
    host_db.give_back_thread_connections()
    assert other.in_transaction()
    other.close()
    engine.dispose()
