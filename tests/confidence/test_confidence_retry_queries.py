"""The stored answers of a sentence for the retry loop, on each backend."""
from __future__ import annotations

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
