"""The host app served by uvicorn on 127.0.0.1 under 32 clients at once, each asking its own question (the
sentence created, then its content fetched) over real HTTP: every answer comes back with its table
within 10 s, none waits for the pool's time-out, and no connection stays checked out afterwards."""
from __future__ import annotations

import contextlib
import socket
import threading
import time
import uuid

import pytest
import sqlalchemy as sa

# Their time bounds hold on a machine doing nothing else: they run alone, after the parallel pass.
pytestmark = pytest.mark.serial

CLIENTS = 32
QUESTIONS = ["list the customers in Paris", "list the products", "list the invoices", "list the employees",
             "list the customers in London", "list the orders", "list the customers in Berlin",
             "list the customers in Madrid"]
SLOWEST = 10.0


def _free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@contextlib.contextmanager
def served_host(url, monkeypatch, **pool):
    """The host app on `url` served by uvicorn in this process; yields (base URL, engine)."""
    import uvicorn

    from corvane_framework import db as host_db
    from corvane_framework.app import create_app

    for variable, value in ((host_db.POOL_SIZE_VARIABLE, pool.get("size")),
                            (host_db.MAX_OVERFLOW_VARIABLE, pool.get("overflow")),
                            (host_db.POOL_TIMEOUT_VARIABLE, pool.get("timeout"))):
        if value is None:
            monkeypatch.delenv(variable, raising=False)
        else:
            monkeypatch.setenv(variable, str(value))
    previous = host_db._engine
    port = _free_port()
    # The clients share this process's GIL with the 32 answering threads, so one can take seconds
    # between its two requests; uvicorn's 5 s idle close would then drop the connection under it.
    server = uvicorn.Server(uvicorn.Config(create_app(url, seed_chat=True), host="127.0.0.1", port=port,
                                           log_level="warning", lifespan="on", timeout_keep_alive=120))
    thread = threading.Thread(target=server.run, daemon=True)
    thread.start()
    try:
        deadline = time.monotonic() + 120
        while not server.started:
            assert thread.is_alive() and time.monotonic() < deadline, "the server did not start"
            time.sleep(0.05)
        yield f"http://127.0.0.1:{port}", host_db.get_engine()
    finally:
        server.should_exit = True
        thread.join(timeout=30)
        host_db.get_engine().dispose()
        host_db.set_engine(previous)


def new_chats(engine, count):
    """`count` new NL Chats, one per user (each answer reads the sentences before it in its chat)."""
    from corvane_framework.orm import Session
    from kestrum.modules.nlp.models import NLChat

    with Session(engine, expire_on_commit=False) as session:
        chats = [NLChat(nl_chat_name=f"user {i}") for i in range(count)]
        session.add_all(chats)
        session.commit()
    return [chat.eid for chat in chats]


def _ask_all(base, headers, chat_eids, clients=CLIENTS):
    """Every client asks at the same moment, each in its own chat; [(status, has table, seconds, text)]
    per client."""
    import httpx

    barrier = threading.Barrier(clients)
    outcomes = [None] * clients

    def one(i):
        with httpx.Client(base_url=base, headers=headers, timeout=60) as client:
            barrier.wait()
            started = time.perf_counter()
            created = client.post(f"/api/nlchat/{chat_eids[i]}/nlsentence",
                                  json={"nl_sentence": QUESTIONS[i % len(QUESTIONS)]})
            if created.status_code != 200:
                outcomes[i] = (created.status_code, False, time.perf_counter() - started, created.text[:300])
                return
            content = client.get(f"/api/nlsentence/{created.json()['eid']}/custom_content")
            seconds = time.perf_counter() - started
            html = content.json().get("html", "") if content.status_code == 200 else content.text
            ok = "<table" in html and "dw-sentence-error-card" not in html
            outcomes[i] = (content.status_code, ok, seconds, html[:300])

    def guarded(i):
        try:
            one(i)
        except Exception as error:  # noqa: BLE001 (reported with the other failures)
            outcomes[i] = (None, False, 0.0, repr(error))

    threads = [threading.Thread(target=guarded, args=(i,)) for i in range(clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=180)
    return outcomes


def _check_load(base, engine, headers):
    import httpx

    with engine.connect() as conn:
        chat = conn.execute(sa.text("SELECT min(eid) FROM dw_nlchat")).scalar()
    with httpx.Client(base_url=base, headers=headers, timeout=60) as client:  # the models loaded once
        warm = client.post(f"/api/nlchat/{chat}/nlsentence", json={"nl_sentence": "list the products"})
        assert client.get(f"/api/nlsentence/{warm.json()['eid']}/custom_content").status_code == 200
    outcomes = _ask_all(base, headers, new_chats(engine, CLIENTS))
    failed = [o for o in outcomes if o is None or o[0] != 200 or not o[1]]
    assert not failed, failed[:3]
    slowest = max(o[2] for o in outcomes)
    assert slowest < SLOWEST, f"the slowest of {CLIENTS} answers took {slowest:.1f} s"
    deadline = time.monotonic() + 5
    while engine.pool.checkedout() and time.monotonic() < deadline:
        time.sleep(0.05)
    assert engine.pool.checkedout() == 0


@pytest.mark.parametrize("pool", [{}, {"size": 2, "overflow": 0, "timeout": 30}], ids=["default pool", "pool 2+0"])
def test_thirty_two_clients_on_a_sqlite_host(workdir, tmp_path, auth_headers, monkeypatch, pool):
    with served_host(f"sqlite:///{tmp_path / 'host.db'}", monkeypatch, **pool) as (base, engine):
        _check_load(base, engine, auth_headers)


def test_thirty_two_clients_on_a_postgres_host(postgres_server, workdir, auth_headers, monkeypatch):
    url = postgres_server.create_database(f"test_load_{uuid.uuid4().hex[:12]}")
    with served_host(url, monkeypatch) as (base, engine):
        _check_load(base, engine, auth_headers)
