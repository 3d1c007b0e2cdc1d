"""Confidence column guards and stamps on SQLite, PostgreSQL and MariaDB, from an older host
database that lacks the columns."""
from __future__ import annotations

import contextvars
import time

import pytest
import sqlalchemy as sa

from host_backends import CONFIDENCE_ANSWER_COLUMNS, SENTENCE_COLUMNS, column_names

OLDER = {"dw_nlanswer": CONFIDENCE_ANSWER_COLUMNS[1:3], "dw_nlsentence": SENTENCE_COLUMNS}


def add_rows(engine, answers=(), sentences=()):
    from kestrum.modules.nlp.models import NLAnswer, NLSentence

    with engine.begin() as conn:
        for eid in answers:
            conn.execute(sa.insert(NLAnswer.__table__).values(eid=eid, nl_answer_name=f"a{eid}"))
        for eid in sentences:
            conn.execute(sa.insert(NLSentence.__table__).values(eid=eid, nl_sentence=f"s{eid}"))


def row(engine, table, eid, *columns):
    with engine.connect() as conn:
        return tuple(conn.execute(sa.text(f"SELECT {', '.join(columns)} FROM {table} WHERE eid = :e"), {"e": eid}).one())


def test_guard_adds_the_missing_columns_in_one_run_then_stamps_write(calvet, dw_log, host_backend):
    db = host_backend(drop=OLDER)
    add_rows(db.engine, answers=[7], sentences=[9])
    calvet.ensure_confidence_columns()
    assert dw_log.texts() == [
        "🧱 Added NLAnswer confidence columns: dw_answering_method_type, dw_answering_method",
        "🧱 Added NLSentence confidence columns: dw_user_who_asked"]
    assert calvet._confidence_columns_ensured is True
    assert set(CONFIDENCE_ANSWER_COLUMNS) <= set(column_names(db.engine, "dw_nlanswer"))
    dw_log.calls.clear()

    def stamp():
        calvet.set_current_answer_retries(2)
        calvet.stamp_nlanswer_confidence(7, answer_confidence=1.3, answering_method_type="deterministic",
                                         answering_method="native_svo_sro")

    contextvars.copy_context().run(stamp)
    assert row(db.engine, "dw_nlanswer", 7, *CONFIDENCE_ANSWER_COLUMNS) == (1.0, "deterministic", "native_svo_sro", 2)
    calvet.stamp_nlsentence_user(9, username="ann")
    calvet.stamp_nlsentence_user(9, username="bob")
    assert row(db.engine, "dw_nlsentence", 9, "dw_user_who_asked") == ("ann",)
    assert dw_log.texts() == ["📊 Stamped confidence 1.3 (native_svo_sro) on NLAnswer 7",
                              "👤 Stamped user 'ann' on NLSentence 9", "👤 Stamped user 'bob' on NLSentence 9"]


def test_the_guarded_confidence_column_keeps_a_double_exactly(calvet, dw_log, host_backend):
    """The guard adds dw_answer_confidence as DOUBLE PRECISION: FLOAT is single precision on MariaDB
    and would store 0.123456789 as 0.123457."""
    db = host_backend(drop={"dw_nlanswer": CONFIDENCE_ANSWER_COLUMNS})
    add_rows(db.engine, answers=[7])
    calvet.ensure_confidence_columns()
    assert calvet._NLANSWER_CONFIDENCE_COLUMNS["dw_answer_confidence"] == "DOUBLE PRECISION"
    (column,) = [c for c in sa.inspect(db.engine).get_columns("dw_nlanswer") if c["name"] == "dw_answer_confidence"]
    # SQLite reflects the declared type by its affinity (REAL, eight bytes there too)
    assert ("REAL" if db.kind == "sqlite" else "DOUBLE") in str(column["type"]).upper()
    calvet.stamp_nlanswer_confidence(7, answer_confidence=0.123456789, answering_method_type="deterministic",
                                     answering_method="native_svo_sro")
    assert row(db.engine, "dw_nlanswer", 7, "dw_answer_confidence") == (0.123456789,)


def test_held_read_transaction_times_the_guard_out_and_a_later_call_adds_the_columns(calvet, dw_log, host_backend):
    db = host_backend(drop=OLDER)
    release = db.hold_read()
    try:
        started = time.monotonic()
        calvet.ensure_confidence_columns()
        waited = time.monotonic() - started
    finally:
        release()
    assert waited < 8
    assert len(dw_log.calls) == 1 and dw_log.texts()[0].startswith("⚠️ Could not ensure confidence columns: ")
    assert calvet._confidence_columns_ensured is False
    assert "dw_answering_method" not in column_names(db.engine, "dw_nlanswer")
    # A failed run is retried, but not at once.
    calvet.ensure_confidence_columns()
    assert len(dw_log.calls) == 1
    calvet._confidence_columns_retry_at = 0.0
    calvet.ensure_confidence_columns()
    assert calvet._confidence_columns_ensured is True
    assert "dw_answering_method" in column_names(db.engine, "dw_nlanswer")
    assert "dw_user_who_asked" in column_names(db.engine, "dw_nlsentence")
    if db.kind == "mariadb":
        with db.engine.connect() as conn:
            assert conn.execute(sa.text("SELECT @@SESSION.lock_wait_timeout")).scalar() != 3


@pytest.fixture
def sqlite_host(host_engine, calvet):
    calvet.ensure_confidence_columns()
    add_rows(host_engine, answers=[1, 2, 3], sentences=[4])
    return host_engine


@pytest.mark.parametrize("given, stored", [(-0.2, 0.0), (0.42, 0.42), (None, None), (float("nan"), None), ("0.5", 0.5)])
def test_stored_confidence(calvet, sqlite_host, dw_log, given, stored):
    calvet.stamp_nlanswer_confidence(1, answer_confidence=given, answering_method_type="probabilistic",
                                     answering_method="direct_llm")
    assert row(sqlite_host, "dw_nlanswer", 1, "dw_answer_confidence", "dw_answer_retries") == (stored, 0)
    assert dw_log.texts() == [f"📊 Stamped confidence {given} (direct_llm) on NLAnswer 1"]


def test_stamp_runs_its_kept_statement_plainly_on_each_engine(calvet, dw_log, host_backend, monkeypatch):
    """On SQLite, while nothing listens to the engine, the stamp's statement (kept for the table) runs on a
    pooled DBAPI connection without a Connection; an engine listener sees it run on a Connection. Each new
    engine gets the same row and the same line."""
    executed = []
    real = sa.engine.Connection.execute
    monkeypatch.setattr(sa.engine.Connection, "execute",
                        lambda self, statement, *a, **k: executed.append(type(statement).__name__)
                        or real(self, statement, *a, **k))
    for listened in (False, True, False):
        db = host_backend()
        add_rows(db.engine, answers=[7])
        calvet.ensure_confidence_columns()
        seen = []
        if listened:
            sa.event.listen(db.engine, "before_cursor_execute", lambda *args: seen.append(args[2].split()[0]))
        executed.clear()
        dw_log.calls.clear()
        calvet.stamp_nlanswer_confidence(7, answer_confidence=0.75, answering_method_type="deterministic",
                                         answering_method="native_svo_sro")
        plain = db.kind == "sqlite" and not listened
        assert executed == ([] if plain else ["Update"]), listened
        assert seen == (["UPDATE"] if listened else [])
        assert row(db.engine, "dw_nlanswer", 7, *CONFIDENCE_ANSWER_COLUMNS) == (0.75, "deterministic",
                                                                              "native_svo_sro", 0)
        assert dw_log.texts() == ["📊 Stamped confidence 0.75 (native_svo_sro) on NLAnswer 7"]


@pytest.mark.parametrize("eid", [0, None, ""])
def test_empty_eid_stamps_nothing_and_runs_no_guard(calvet, dw_log, eid, monkeypatch):
    calvet.stamp_nlanswer_confidence(eid, answer_confidence=0.5, answering_method_type="x", answering_method="y")
    calvet.stamp_nlsentence_user(eid, username="ann")
    calvet.stamp_nlsentence_user(5, username="")
    assert dw_log.calls == [] and calvet._confidence_columns_ensured is False


def test_bad_eid_and_failed_update_give_the_warning_line(calvet, host_backend, dw_log):
    db = host_backend(drop=OLDER)
    add_rows(db.engine, answers=[1], sentences=[2])
    calvet._confidence_columns_ensured = True  # the columns are not there: the update fails
    calvet.stamp_nlanswer_confidence(1, answer_confidence=0.5, answering_method_type="x", answering_method="y")
    calvet.stamp_nlanswer_confidence("abc", answer_confidence=0.5, answering_method_type="x", answering_method="y")
    calvet.stamp_nlsentence_user(2, username="ann")
    warnings = [t for t in dw_log.texts() if t.startswith("⚠️ Could not stamp")]
    assert [w.split(":")[0] for w in warnings] == ["⚠️ Could not stamp confidence on NLAnswer 1",
                                                  "⚠️ Could not stamp confidence on NLAnswer abc",
                                                  "⚠️ Could not stamp user on NLSentence 2"]
    assert not any(t.startswith(("📊", "👤")) for t in dw_log.texts())


def test_guard_on_a_current_table_logs_nothing(calvet, host_engine, dw_log):
    calvet.ensure_confidence_columns()
    assert dw_log.calls == [] and calvet._confidence_columns_ensured is True


def test_guard_failure_is_a_warning(calvet, host_engine, dw_log):
    with host_engine.begin() as conn:
        conn.execute(sa.text("DROP TABLE dw_nlsentence"))
    calvet.ensure_confidence_columns()
    assert dw_log.texts()[0].startswith("⚠️ Could not ensure confidence columns: ")
    assert calvet._confidence_columns_ensured is False


@pytest.mark.parametrize("args, expected", [
    ((0.8, 0.6), 0.7), ((0.8, 0.6, 0.5), 0.35), ((1.0, 1.0, 1.5), 1.0), ((0.8, 0.6, -1.0), 0.0)])
def test_combined_confidence(calvet, args, expected):
    assert calvet.compute_combined_confidence(*args) == pytest.approx(expected)


def test_combined_confidence_of_none_is_a_type_error(calvet):
    with pytest.raises(TypeError):
        calvet.compute_combined_confidence(None, 1)


def test_host_start_up_runs_both_guards(calvet, tmp_path, monkeypatch, dw_log):
    import corvane_framework.app as app
    import corvane_framework.db as host_db
    import kestrum.modules.nlp.nlp_chat_logic.jaspel as jaspel

    monkeypatch.setattr(jaspel, "_dataset_columns_ensured", False)
    previous = host_db._engine
    try:
        app._setup_database(f"sqlite:///{tmp_path / 'app.db'}", seed=False)
    finally:
        engine = host_db._engine
        host_db.set_engine(previous)
    engine.dispose()
    assert calvet._confidence_columns_ensured is True and jaspel._dataset_columns_ensured is True


class Unprintable:
    def __str__(self):
        raise ValueError("no text")

    def __bool__(self):
        return True


def test_unprintable_eids_give_a_warning_not_an_error(calvet, host_engine, dw_log):
    calvet.stamp_nlanswer_confidence(Unprintable(), answer_confidence=0.5, answering_method_type="x", answering_method="y")
    calvet.stamp_nlsentence_user(Unprintable(), username="ann")
    assert calvet.nlsentence_has_nlanswers(Unprintable()) is False
    assert [t.split(":")[0] for t in dw_log.texts()] == [
        "⚠️ Could not stamp confidence on NLAnswer <Unprintable>", "⚠️ Could not stamp user on NLSentence <Unprintable>",
        "⚠️ Could not check existing NLAnswers for NLSentence <Unprintable>"]
