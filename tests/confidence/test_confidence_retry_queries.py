"""The stored answers of a sentence for the retry loop, on each backend."""
from __future__ import annotations

import contextlib
import sys
import threading

import pytest

from answers_support import link_count, store


@pytest.fixture
def answered(calvet, host_backend, savings):
    db = host_backend()
    calvet.ensure_confidence_columns()
    sentences, answers = store(db.engine, [
        {"confidence": 0.3, "aliases": ["sales"]}, {"confidence": 0.8}, {"confidence": None}], sentences=3)
    store(db.engine, [{"confidence": None}])  # a sentence whose answer carries no confidence
    return db, sentences[0], answers


def test_questions_about_an_answered_sentence(calvet, answered, dw_log):
    db, sentence, answers = answered
    assert calvet.nlsentence_has_nlanswers(sentence) is True
    assert calvet.get_best_confidence_for_nlsentence(sentence) == pytest.approx(0.8)
    assert calvet.get_best_confidence_for_nlsentence(str(sentence)) == pytest.approx(0.8)
    assert calvet.get_nlanswer_eids_for_nlsentence(sentence) == set(answers)
    assert calvet.nlsentence_has_nlanswers(sentence + 1) is False  # a sentence without answers
    assert calvet.get_best_confidence_for_nlsentence(sentence + 1) is None
    assert calvet.get_nlanswer_eids_for_nlsentence(10**6) == set()
    assert calvet.clear_nlanswers_for_nlsentence(10**6) == 0
    assert dw_log.calls == []


def test_clear_keeps_the_given_answers_and_leaves_no_link_rows(calvet, answered):
    db, sentence, answers = answered
    assert calvet.clear_nlanswers_for_nlsentence(sentence, {answers[1]}) == 2
    assert calvet.get_nlanswer_eids_for_nlsentence(sentence) == {answers[1]}
    assert link_count(db.engine, "is_interpreted_as", "eid_to", [answers[0], answers[2]]) == 0
    assert link_count(db.engine, "connects_via_db_connection", "eid_from", [answers[0]]) == 0
    assert calvet.clear_nlanswers_for_nlsentence(sentence, [str(answers[1])]) == 1  # texts protect no integer eid
    assert calvet.nlsentence_has_nlanswers(sentence) is False
    assert calvet.clear_nlanswers_for_nlsentence(sentence) == 0


@pytest.mark.parametrize("eid", [None, 0, ""])
def test_empty_eid_gives_the_empty_result_without_a_query(calvet, dw_log, eid):
    assert calvet.nlsentence_has_nlanswers(eid) is False
    assert calvet.get_best_confidence_for_nlsentence(eid) is None
    assert calvet.get_nlanswer_eids_for_nlsentence(eid) == set()
    assert calvet.clear_nlanswers_for_nlsentence(eid) == 0
    assert dw_log.calls == []


def test_failed_reads_give_the_empty_result_and_one_warning(calvet, host_engine, dw_log):
    assert calvet.nlsentence_has_nlanswers("abc") is False
    assert calvet.get_best_confidence_for_nlsentence("abc") is None
    assert calvet.get_nlanswer_eids_for_nlsentence("abc") == set()
    assert calvet.get_nlanswer_eids_for_nlsentence("abc", none_on_failure=True) is None
    assert calvet.clear_nlanswers_for_nlsentence("abc") == 0
    prefixes = [t.split("abc")[0] for t in dw_log.texts()]
    assert prefixes == ["⚠️ Could not check existing NLAnswers for NLSentence ",
                        "⚠️ Could not read best confidence for NLSentence ",
                        "⚠️ Could not read NLAnswers for NLSentence ",
                        "⚠️ Could not read NLAnswers for NLSentence ",
                        "⚠️ Could not clear NLAnswers for NLSentence "]


def test_keep_set_that_is_no_collection_is_the_callers_error(calvet):
    with pytest.raises(TypeError):
        calvet.clear_nlanswers_for_nlsentence(1, 5)


def _reads(calvet, eid):
    return (calvet.nlsentence_has_nlanswers(eid), calvet.get_best_confidence_for_nlsentence(eid),
            calvet.get_nlanswer_eids_for_nlsentence(eid), calvet.get_nlanswer_eids_for_nlsentence(eid, none_on_failure=True))


def test_reads_on_the_pooled_dbapi_connection_equal_those_through_a_connection(calvet, host_backend, savings, dw_log):
    import sqlalchemy as sa

    db = host_backend()
    calvet.ensure_confidence_columns()
    sentences, answers = store(db.engine, [
        {"confidence": 0.3}, {"confidence": 0.8, "sentences": [0, 1]}, {"confidence": None, "sentences": [2]},
        {"confidence": 1.0, "sentences": [3]}], sentences=5)
    cases = [*sentences, str(sentences[0]), 10 ** 6, True]
    plain = [_reads(calvet, eid) for eid in cases]
    # The reads ran on the DBAPI connection: their SQL was compiled for this engine's dialect.
    forms = calvet._plain_read_forms
    assert {key: (forms[key][1] is db.engine.dialect, forms[key][2] is not None) for key in forms} == {
        "count": (True, True), "best": (True, True), "eids": (True, True)}

    def listener(*args):
        pass

    # A listener of the engine's statements: every read goes through a Connection (and is seen).
    sa.event.listen(db.engine, "before_cursor_execute", listener)
    try:
        through = [_reads(calvet, eid) for eid in cases]
    finally:
        sa.event.remove(db.engine, "before_cursor_execute", listener)
    assert plain == through
    assert plain[0] == (True, 0.8, {answers[0], answers[1]}, {answers[0], answers[1]})
    assert plain[2] == (True, None, {answers[2]}, {answers[2]}) and plain[4] == (False, None, set(), set())
    assert all(type(r[1]) in (float, type(None)) for r in plain) and dw_log.calls == []

    # A read the database refuses: the Connection's attempt gives the warning, as it always did.
    with db.engine.begin() as conn:
        conn.execute(sa.text("DROP TABLE connects_via_db_connection"))
        conn.execute(sa.text("DROP TABLE is_interpreted_as"))
    failed = _reads(calvet, sentences[0])
    plain_lines = dw_log.texts()
    dw_log.calls.clear()
    sa.event.listen(db.engine, "before_cursor_execute", listener)
    try:
        assert _reads(calvet, sentences[0]) == failed == (False, None, set(), None)
    finally:
        sa.event.remove(db.engine, "before_cursor_execute", listener)
    assert plain_lines == dw_log.texts() and len(plain_lines) == 4


@contextlib.contextmanager
def _an_answer():
    """The settings scope the answering entry opens for one answer."""
    from kestrum.modules.nlp.platform import tamberl

    token = tamberl._begin_settings_answer()
    try:
        yield
    finally:
        tamberl._dw_config_answer_var.reset(token)


@pytest.fixture
def one_sentence(calvet, host_backend, savings):
    db = host_backend()
    calvet.ensure_confidence_columns()
    sentences, _ = store(db.engine, [{"confidence": 0.5}], sentences=1)
    return db, sentences[0]


def test_inside_an_answer_the_engine_is_looked_at_once(calvet, one_sentence):
    """An answer's reads take what its first read found of the engine; the next answer, and every read
    outside an answer, look again."""
    import sqlalchemy as sa

    db, eid = one_sentence
    seen = []

    def listener(*args):
        seen.append(args[2])

    with _an_answer():
        first = _reads(calvet, eid)
        sa.event.listen(db.engine, "before_cursor_execute", listener)
        assert _reads(calvet, eid) == first and seen == []
    try:
        with _an_answer():
            assert _reads(calvet, eid) == first and len(seen) == 4
        assert _reads(calvet, eid) == first and len(seen) == 8
    finally:
        sa.event.remove(db.engine, "before_cursor_execute", listener)
    seen.clear()
    assert _reads(calvet, eid) == first and seen == []


def test_inside_an_answer_the_pool_is_looked_at_once_and_a_new_pool_anew(calvet, one_sentence):
    """A listener of the pool's checkouts added during an answer counts from the next answer; a pool the
    engine replaced during an answer (dispose) is taken from at once, and its connections come back."""
    import sqlalchemy as sa

    db, eid = one_sentence
    checkouts = []

    def listener(*args):
        checkouts.append(1)

    with _an_answer():
        first = _reads(calvet, eid)
        sa.event.listen(db.engine.pool, "checkout", listener)
        try:
            assert _reads(calvet, eid) == first and checkouts == []
        finally:
            sa.event.remove(db.engine.pool, "checkout", listener)
        replaced = db.engine.pool
        db.engine.dispose()
        assert _reads(calvet, eid) == first and replaced.checkedout() == 0
    assert db.engine.pool.checkedout() == 0
    sa.event.listen(db.engine.pool, "checkout", listener)
    try:
        with _an_answer():
            assert _reads(calvet, eid) == first and len(checkouts) == 4
    finally:
        sa.event.remove(db.engine.pool, "checkout", listener)
    assert db.engine.pool.checkedout() == 0


@pytest.mark.parametrize("broken", ["refused SQL", "unreadable forms"])
def test_a_dbapi_read_that_cannot_run_falls_back_to_a_connection_without_a_line(calvet, host_backend, savings,
                                                                                dw_log, monkeypatch, broken):
    db = host_backend()
    calvet.ensure_confidence_columns()
    sentences, answers = store(db.engine, [{"confidence": 0.4}])
    expected = (True, 0.4, set(answers), set(answers))
    assert _reads(calvet, sentences[0]) == expected
    if broken == "refused SQL":
        # Each kept form's SQL replaced by text the database refuses: the DBAPI read fails.
        forms = {key: (statement, dialect, ("SELECT FROM WHERE", names))
                 for key, (statement, dialect, (_, names)) in calvet._plain_read_forms.items()}
        monkeypatch.setattr(calvet, "_plain_read_forms", forms)
    else:
        monkeypatch.setattr(calvet, "_plain_read_forms", None)
    assert _reads(calvet, sentences[0]) == expected
    assert dw_log.calls == []


def _stored_rows(engine):
    import sqlalchemy as sa

    # (the sentences and connectors by eid: their creation dates are the clock's)
    with engine.connect() as conn:
        return {table: {tuple(row) for row in conn.execute(sa.text(f"SELECT {columns} FROM {table}"))}
                for table, columns in (("entities", "*"), ("dw_nlsentence", "eid"), ("dw_nlanswer", "*"),
                                       ("is_interpreted_as", "*"), ("connects_via_db_connection", "*"),
                                       ("dw_dbconnector", "eid"))}


def _without_link_eids(rows):
    # A link row's own eid follows the order its flush wrote the links in, which differs from run to run.
    return {table: sorted((row[1:] if table in ("is_interpreted_as", "connects_via_db_connection") else row
                           for row in found), key=repr) for table, found in rows.items()}


@pytest.mark.parametrize("doubled_link", [False, True])
def test_clear_outside_a_session_leaves_the_rows_the_session_leaves(calvet, host_backend, savings, dw_log,
                                                                     doubled_link):
    """Without a listener the clear runs on a DBAPI connection (SQLite); with one, in an ORM session: the
    same count, rows, eids given next and log lines. A link stored twice is left to the session."""
    import sqlalchemy as sa
    from corvane_framework.orm import Session

    def cleared(forced_session):
        db = host_backend()
        calvet.ensure_confidence_columns()
        sentences, answers = store(db.engine, [
            {"confidence": 0.3, "aliases": ["sales", "stock"]}, {"confidence": 0.8, "sentences": [0, 1]},
            {"confidence": None, "aliases": ["sales"]}, {"confidence": 0.5, "sentences": [1]}], sentences=2)
        if doubled_link:
            with db.engine.begin() as conn:
                conn.execute(sa.text(f"INSERT INTO is_interpreted_as (eid_from, eid_to) "
                                     f"VALUES ({sentences[0]}, {answers[2]})"))
        calvet._plain_clear_forms.clear()
        before = _stored_rows(db.engine)

        def listener(*args):
            pass

        if forced_session:
            sa.event.listen(Session, "after_begin", listener)
        try:
            count = calvet.clear_nlanswers_for_nlsentence(sentences[0], {answers[0]})
        finally:
            if forced_session:
                sa.event.remove(Session, "after_begin", listener)
        after = _stored_rows(db.engine)
        assert all(after[table] <= before[table] for table in after)  # deleted rows only
        # the eid a record made next is given
        next_eid = store(db.engine, [{"confidence": 0.1}])[1][0]
        plain_ran = bool(calvet._plain_clear_forms) and not forced_session
        return (count, _without_link_eids(after), next_eid, dw_log.texts()), plain_ran, db.kind

    plain, plain_ran, kind = cleared(False)
    dw_log.calls.clear()
    through_session, _, _ = cleared(True)
    assert plain == through_session
    # a link stored twice: the flush finds more link rows than it loaded, and nothing is cleared
    assert (plain[0], len(plain[3])) == ((0, 1) if doubled_link else (2, 0))
    assert plain_ran == (kind == "sqlite")


def test_an_answers_reads_keep_one_connection_until_its_end_or_another_checkout(calvet, one_sentence):
    """On SQLite the reads of one answer take one pooled connection and leave it parked between them; the
    thread's next checkout through the host's pool gets it back first, another thread never takes it, and
    it is back in the pool when the answer ends."""
    import corvane_framework.db as host_db

    db, eid = one_sentence
    engine = host_db.create_host_engine(db.engine.url.render_as_string(hide_password=False))
    host_db.set_engine(engine)
    try:
        _one_connection_per_answer(calvet, engine, eid)
    finally:
        host_db.set_engine(db.engine)
        engine.dispose()
    # A pool that is not the host's (no give-back before its checkouts) keeps no connection parked.
    with _an_answer():
        _reads(calvet, eid)
        assert db.engine.pool.checkedout() == 0


def _one_connection_per_answer(calvet, engine, eid):
    import sqlalchemy as sa

    from corvane_framework.orm import Session

    pool = engine.pool
    parked = 1 if engine.dialect.name == "sqlite" else 0
    with _an_answer():
        first = _reads(calvet, eid)
        assert pool.checkedout() == parked
        with Session(engine) as session:
            assert session.execute(sa.text("SELECT 1")).scalar() == 1
            assert pool.checkedout() == 1
        assert pool.checkedout() == 0
        assert _reads(calvet, eid) == first and pool.checkedout() == parked
        elsewhere = []
        thread = threading.Thread(target=lambda: elsewhere.append((_reads(calvet, eid), pool.checkedout())))
        thread.start()
        thread.join()
        assert elsewhere == [(first, parked)]
        assert _reads(calvet, eid) == first and pool.checkedout() == parked
    assert pool.checkedout() == 0
    with _an_answer():
        with _an_answer():
            assert _reads(calvet, eid) == first
        assert pool.checkedout() == 0
    tamberl = sys.modules["kestrum.modules.nlp.platform.tamberl"]
    tamberl._park_answer_connections = False
    try:
        with _an_answer():
            assert _reads(calvet, eid) == first and pool.checkedout() == 0
    finally:
        tamberl._park_answer_connections = True
