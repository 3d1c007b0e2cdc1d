"""The retry loop's reads answered on the pooled DBAPI connection alone while nothing observes the engine:
no Connection is opened for them, a sentence without answers (no best confidence) included, and each
read still sees what another session committed just before it."""
from __future__ import annotations

import pytest

from answers_support import store


def _reads(calvet, eid):
    return (calvet.nlsentence_has_nlanswers(eid), calvet.get_best_confidence_for_nlsentence(eid),
            calvet.get_nlanswer_eids_for_nlsentence(eid), calvet.get_nlanswer_eids_for_nlsentence(eid, none_on_failure=True))


@pytest.fixture
def counted_connections(host_engine, monkeypatch):
    """The host engine, every Connection it opens counted."""
    opened = []
    connect = host_engine.connect

    def counting():
        opened.append(1)
        return connect()

    monkeypatch.setattr(host_engine, "connect", counting)
    return host_engine, opened


def test_reads_open_no_connection(calvet, counted_connections, savings, dw_log):
    engine, opened = counted_connections
    calvet.ensure_confidence_columns()
    sentences, answers = store(engine, [
        {"confidence": 0.3}, {"confidence": 0.8, "sentences": [0, 1]}, {"confidence": None, "sentences": [2]}],
        sentences=4)
    opened.clear()
    results = [_reads(calvet, eid) for eid in [*sentences, str(sentences[0]), 10 ** 6]]
    assert results == [
        (True, 0.8, {answers[0], answers[1]}, {answers[0], answers[1]}),
        (True, 0.8, {answers[1]}, {answers[1]}),
        (True, None, {answers[2]}, {answers[2]}),  # an answer without a confidence
        (False, None, set(), set()),                # no answers
        (True, 0.8, {answers[0], answers[1]}, {answers[0], answers[1]}),
        (False, None, set(), set()),
    ]
    assert opened == [] and dw_log.calls == []


def test_each_read_sees_the_commits_made_before_it(calvet, counted_connections, savings):
    from corvane_framework.orm import Session
    from kestrum.modules.nlp.models import NLAnswer, NLSentence

    engine, opened = counted_connections
    calvet.ensure_confidence_columns()
    [sentence], _ = store(engine, [], sentences=1)
    assert _reads(calvet, sentence) == (False, None, set(), set())
    with Session(engine, expire_on_commit=False) as session:  # another session answers the sentence
        answer = NLAnswer(nl_answer_name="answer", answer_confidence=0.4)
        stored = session.get(NLSentence, sentence)
        stored.nl_answers.append(answer)
        session.add(answer)
        session.commit()
    opened.clear()
    assert _reads(calvet, sentence) == (True, 0.4, {answer.eid}, {answer.eid})
    assert opened == []
