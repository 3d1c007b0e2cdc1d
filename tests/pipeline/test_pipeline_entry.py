"""The answering entry: low-confidence retries, the answer-retries value, the caller's lists and the
chat's delimit list carried per call."""
from __future__ import annotations

import threading

import pytest


def _sentence(engine, text="how many customers per country"):
    from corvane_framework.orm import Session
    from kestrum.modules.nlp.models import NLSentence

    with Session(engine, expire_on_commit=False) as session:
        sentence = NLSentence(nl_sentence=text)
        session.add(sentence)
        session.commit()
        return sentence


def _answers_of(engine, eid):
    from corvane_framework.orm import Session
    from kestrum.modules.nlp.models import NLSentence

    with Session(engine) as session:
        return [a.answer_confidence for a in session.get(NLSentence, eid).nl_answers]


def _store_answer(engine, eid, confidence):
    from corvane_framework.orm import Session
    from kestrum.modules.nlp.models import NLAnswer, NLSentence

    with Session(engine) as session:
        sentence = session.get(NLSentence, eid)
        sentence.nl_answers.append(NLAnswer(nl_answer_name="a", answer_confidence=confidence))
        session.commit()


class Attempts:
    """Stands in for one answering attempt: stores an answer of the next confidence, appends one SRO
    entry and one delimit structure, and records what it was given."""

    def __init__(self, engine, confidences, raise_at=None):
        self.engine, self.confidences, self.raise_at = engine, list(confidences), raise_at
        self.calls = []

    def __call__(self, self_, entity, **kw):
        import kestrum.modules.nlp.nlp_agentic_logic.calvet as calvet
        import kestrum.modules.nlp.nlp_chat_logic.quavel as quavel

        n = len(self.calls)
        self.calls.append({"retries": calvet.get_current_answer_retries(), **kw})
        # The attempt replaces the current delimit list by a copy of its chat context, then extends it.
        current = list(kw["chat_delimit_SVO_structures"] or [])
        quavel._delimit_SVO_structures_var.set(current)
        current.append(f"delimit {n}")
        kw["SRO_sentence_schemas_in_all_ask_sentences"].append([f"schema {n}"])
        if self.raise_at == n:
            raise RuntimeError("attempt failed")
        confidence = self.confidences[n] if n < len(self.confidences) else None
        if confidence is not None and getattr(entity, "eid", None):
            _store_answer(self.engine, entity.eid, confidence)
        return (f"view {n}", kw["SRO_sentence_schemas_in_all_ask_sentences"], [[f"svo {n}"]],
                kw["SRO_sentence_schemas_in_all_ask_sentences"], kw["LLM_VuvedEdizIrid"], "ORM SQL", None)


@pytest.fixture
def attempts(quavel, host_engine, monkeypatch):
    def make(confidences, raise_at=None):
        stand_in = Attempts(host_engine, confidences, raise_at)
        monkeypatch.setattr(quavel, "_parse_and_execute_actions_for_all_sentences_once", stand_in)
        return stand_in
    return make


@pytest.mark.parametrize("settings_kw, confidences, attempts_expected, kept", [
    ({}, [0.3, 0.2], 2, [0.2]),                       # retried once, the last attempt kept even when lower
    ({}, [0.55], 1, [0.55]),                          # equal to the threshold: no retry
    ({}, [None], 1, []),                              # no confidence known: answered once
    ({"too_low_answering_confidence_retries": 0}, [0.1], 1, [0.1]),
    ({"too_low_answering_confidence_retries": -2}, [0.1], 1, [0.1]),
    ({"too_low_answering_confidence_retries": 3, "too_low_answering_confidence": 0.9}, [0.1, 0.2, 0.95], 3, [0.95]),
])
def test_retries(quavel, attempts, settings, host_engine, dw_log, settings_kw, confidences, attempts_expected, kept):
    settings(**settings_kw)
    sentence = _sentence(host_engine)
    stand_in = attempts(confidences)
    sro = []
    result = quavel.parse_and_execute_actions_for_all_sentences(None, sentence, SRO_sentence_schemas_in_all_ask_sentences=sro)
    assert len(stand_in.calls) == attempts_expected
    assert [c["retries"] for c in stand_in.calls] == list(range(attempts_expected))
    assert _answers_of(host_engine, sentence.eid) == kept
    # Items 2 and 3 align: the SRO list holds only the kept attempt's entries.
    n = attempts_expected - 1
    assert result[0] == f"view {n}" and result[1] is sro and result[3] is sro
    assert sro == [[f"schema {n}"]] and result[2] == [[f"svo {n}"]]
    retry_lines = [t for t in dw_log.texts() if "retrying the whole answering process" in t]
    assert len(retry_lines) == attempts_expected - 1
    import kestrum.modules.nlp.nlp_agentic_logic.calvet as calvet
    assert calvet.get_current_answer_retries() == 0


def test_retry_line(quavel, attempts, settings, host_engine, dw_log):
    settings()
    sentence = _sentence(host_engine)
    attempts([0.3, 0.9])
    quavel.parse_and_execute_actions_for_all_sentences(None, sentence)
    assert (f"🔁 NLSentence {sentence.eid} answer confidence 0.3 is below the 0.55 threshold -- retrying the whole "
            "answering process (1/1).") in dw_log.texts()


def test_sentence_with_answers_is_answered_once(quavel, attempts, settings, host_engine, dw_log):
    settings()
    sentence = _sentence(host_engine)
    _store_answer(host_engine, sentence.eid, 0.1)
    stand_in = attempts([0.2])
    quavel.parse_and_execute_actions_for_all_sentences(None, sentence)
    assert len(stand_in.calls) == 1
    assert sorted(_answers_of(host_engine, sentence.eid)) == [0.1, 0.2]


def test_passthrough_without_execution_or_for_an_answer(quavel, attempts, host_engine, monkeypatch):
    import kestrum.modules.nlp.nlp_agentic_logic.calvet as calvet
    from kestrum.modules.nlp.models import NLAnswer

    read = []
    monkeypatch.setattr(calvet, "get_too_low_answering_confidence_threshold", lambda: read.append(1) or 0.55)
    sentence = _sentence(host_engine)
    stand_in = attempts([0.1, 0.1])
    calvet.set_current_answer_retries(4)
    try:
        quavel.parse_and_execute_actions_for_all_sentences(None, sentence, execute_dw_commands=False)
        quavel.parse_and_execute_actions_for_all_sentences(None, NLAnswer(nl_sentence="x"))
        assert len(stand_in.calls) == 2 and read == []
        assert calvet.get_current_answer_retries() == 4
    finally:
        calvet.set_current_answer_retries(0)


def test_default_lists_are_new_for_every_call(quavel, attempts, host_engine):
    attempts([None, None])
    first = quavel.parse_and_execute_actions_for_all_sentences(None, _sentence(host_engine), execute_dw_commands=False)
    second = quavel.parse_and_execute_actions_for_all_sentences(None, _sentence(host_engine), execute_dw_commands=False)
    assert second[1] == [["schema 1"]] and first[1] is not second[1]
    assert first[4] is not second[4]


def test_delimit_list_handed_back(quavel, attempts, settings, host_engine):
    settings()
    stand_in = attempts([0.3, 0.9])
    chat = []
    quavel.parse_and_execute_actions_for_all_sentences(
        None, _sentence(host_engine), SVO_sub_sentences_structures_to_append_to_sentences=chat)
    # The same list object holds the kept attempt's delimit structures; the retry did not see the first.
    assert chat == ["delimit 1"]
    assert stand_in.calls[1]["chat_delimit_SVO_structures"] == []
    # None: nothing is copied back, and the attempt starts from an empty context.
    stand_in = attempts([None])
    quavel.parse_and_execute_actions_for_all_sentences(None, _sentence(host_engine))
    assert stand_in.calls[0]["chat_delimit_SVO_structures"] == []
    # The outer call's list is restored when the call ends.
    assert quavel._last_answered_delimit_SVO_structures() == []


def test_failed_attempt_still_hands_back_the_delimit_list(quavel, attempts, settings, host_engine, dw_log):
    settings()
    attempts([], raise_at=0)
    chat = ["earlier"]
    with pytest.raises(RuntimeError, match="attempt failed"):
        quavel.parse_and_execute_actions_for_all_sentences(
            None, _sentence(host_engine), SVO_sub_sentences_structures_to_append_to_sentences=chat)
    assert chat == ["earlier", "delimit 0"]


def test_two_chats_on_two_threads_keep_their_own_delimit_lists(quavel, monkeypatch):
    barrier = threading.Barrier(2)

    def attempt(self_, entity, **kw):
        current = list(kw["chat_delimit_SVO_structures"])
        quavel._delimit_SVO_structures_var.set(current)
        barrier.wait(timeout=10)
        current.append(entity.nl_sentence)
        barrier.wait(timeout=10)
        return ("", [], [], [], [], "ORM SQL", None)

    monkeypatch.setattr(quavel, "_parse_and_execute_actions_for_all_sentences_once", attempt)
    chats = {"a": ["chat a"], "b": ["chat b"]}

    def run(name):
        from kestrum.modules.nlp.models import NLAnswer
        quavel.parse_and_execute_actions_for_all_sentences(
            None, NLAnswer(nl_sentence=name), SVO_sub_sentences_structures_to_append_to_sentences=chats[name])

    threads = [threading.Thread(target=run, args=(n,)) for n in chats]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert chats == {"a": ["chat a", "a"], "b": ["chat b", "b"]}


def test_settings_edited_between_answers_are_seen_by_the_next_answer(quavel, attempts, settings, host_engine,
                                                                     monkeypatch):
    import os

    import kestrum.modules.nlp.platform.tamberl as tamberl

    seen = []
    stand_in = attempts([])
    real = stand_in.__call__

    def read_twice(self_, entity, **kw):
        first = tamberl.dw_obtain_config()
        # An edit during the answer is read by the next answer.
        settings(answer_asks_via_llm="edited during the answer")
        os.utime("dw_config.ini", (1_900_000_000, 1_900_000_000))
        second = tamberl.dw_obtain_config()
        seen.append((first.get("nlp", "answer_asks_via_llm"), second is first))
        return real(self_, entity, **kw)

    monkeypatch.setattr(quavel, "_parse_and_execute_actions_for_all_sentences_once", read_twice)
    for value in ("first", "second"):
        settings(answer_asks_via_llm=value)
        os.utime("dw_config.ini", None)
        quavel.parse_and_execute_actions_for_all_sentences(None, _sentence(host_engine))
    assert seen == [("first", True), ("second", True)]
    assert tamberl.dw_obtain_config().get("nlp", "answer_asks_via_llm") == "edited during the answer"
    assert tamberl._dw_config_answer_var.get() is None
