"""The retry loop's reads take their connection out of the host pool's queue and give it back as the pool's
proxy does, without a proxy made: the same connections, statements and pool counts, the calling thread's idle
session made to give its connection back first, and a failed reset that invalidates the connection with the
pool's log line. Each compared with the same reads through the proxy (the engine's raw_connection then a
wrapper of SQLAlchemy's own)."""
from __future__ import annotations

import logging
import sqlite3

import pytest
import sqlalchemy as sa
from sqlalchemy.pool.base import _ConnectionFairy

from answers_support import store

WAYS = ("direct", "through the proxy")


class ResetFails(sqlite3.Connection):
    """A SQLite connection whose rollback fails while `failing` is set."""

    failing = False

    def rollback(self):
        if ResetFails.failing:
            raise sqlite3.OperationalError("the reset failed")
        super().rollback()


def _reads(calvet, eid):
    return (calvet.nlsentence_has_nlanswers(eid), calvet.get_best_confidence_for_nlsentence(eid),
            calvet.get_nlanswer_eids_for_nlsentence(eid))


@pytest.fixture
def proxies(monkeypatch):
    """The pool's proxies made, counted."""
    made = []
    init = _ConnectionFairy.__init__

    def counting(self, *args, **kwargs):
        made.append(self)
        init(self, *args, **kwargs)

    monkeypatch.setattr(_ConnectionFairy, "__init__", counting)
    return made


def _take_way(way, monkeypatch):
    if way == "through the proxy":
        raw_connection = sa.engine.Engine.raw_connection
        monkeypatch.setattr(sa.engine.Engine, "raw_connection", lambda self: raw_connection(self))


def _queued(pool):
    return [record.dbapi_connection for record in pool._pool.queue]


def test_reads_take_and_give_back_the_pools_connections_as_its_proxy_does(calvet, host_engine, savings, proxies,
                                                                            monkeypatch):
    calvet.ensure_confidence_columns()
    sentences, answers = store(host_engine, [{"confidence": 0.3}, {"confidence": 0.8, "sentences": [0, 1]}],
                               sentences=3)
    pool = host_engine.pool
    connections = _queued(pool)
    traced = []
    for connection in connections:
        connection.set_trace_callback(traced.append)
    outcomes, made = {}, {}
    for way in WAYS:
        _take_way(way, monkeypatch)
        traced.clear()
        proxies.clear()
        results = [(_reads(calvet, eid), pool.status(), pool.checkedout()) for eid in [*sentences, 10 ** 6]]
        outcomes[way] = (results, list(traced), _queued(pool))
        made[way] = len(proxies)
    assert outcomes[WAYS[0]] == outcomes[WAYS[1]]
    results, statements, queued = outcomes[WAYS[0]]
    assert [r[0] for r in results] == [(True, 0.8, {answers[0], answers[1]}), (True, 0.8, {answers[1]}),
                                       (False, None, set()), (False, None, set())]
    assert {r[2] for r in results} == {0} and queued == connections and len(statements) == 12
    assert made == {WAYS[0]: 0, WAYS[1]: 12}


def test_a_read_has_the_threads_idle_session_give_its_connection_back_first(calvet, host_engine, savings,
                                                                            monkeypatch):
    from corvane_framework.orm import Session

    calvet.ensure_confidence_columns()
    [sentence], _ = store(host_engine, [{"confidence": 0.6}])
    for way in WAYS:
        _take_way(way, monkeypatch)
        with Session(host_engine) as session:
            session.execute(sa.text("SELECT 1"))
            assert session.in_transaction()
            assert _reads(calvet, sentence)[1] == 0.6
            assert not session.in_transaction()
        assert host_engine.pool.checkedout() == 0


def test_a_failed_reset_invalidates_the_connection_and_is_logged_as_the_pool_logs_it(tmp_path, calvet, savings,
                                                                                      monkeypatch, caplog):
    import corvane_framework.db as host_db
    import kestrum.modules.nlp.models  # noqa: F401  (every model's table in the metadata, as host_engine has it)
    from corvane_framework.orm import SQLModel

    outcomes = {}
    for way in WAYS:
        engine = host_db.create_host_engine(f"sqlite:///{tmp_path / (way + '.db')}",
                                            connect_args={"factory": ResetFails})
        SQLModel.metadata.create_all(engine)
        monkeypatch.setattr(host_db, "_engine", engine)
        calvet.ensure_confidence_columns()
        [sentence], _ = store(engine, [{"confidence": 0.4}])
        _take_way(way, monkeypatch)
        caplog.clear()
        monkeypatch.setattr(ResetFails, "failing", True)
        with caplog.at_level(logging.ERROR):
            best = calvet.get_best_confidence_for_nlsentence(sentence)
        monkeypatch.setattr(ResetFails, "failing", False)
        logged = [(r.levelname, r.getMessage(), str(r.exc_info[1])) for r in caplog.records
                  if r.name.startswith("corvane_framework.db")]
        invalidated = [connection is None for connection in _queued(engine.pool)]
        outcomes[way] = (best, logged, invalidated, engine.pool.checkedout(), calvet.nlsentence_has_nlanswers(sentence))
        engine.dispose()
    assert outcomes[WAYS[0]] == outcomes[WAYS[1]]
    assert outcomes[WAYS[0]] == (0.4, [("ERROR", "Exception during reset or similar", "the reset failed")],
                                 [True], 0, True)
