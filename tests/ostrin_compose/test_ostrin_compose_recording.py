"""Recording answers as NL Answers: one record per sentence, language, dialect and action, linked to its
sentence and DB connector, stamped with confidence and datasets."""
import importlib

import pytest
from corvane_framework.orm import select

from kestrum.modules.nlp import models


@pytest.fixture
def saved(session):
    def save(record):
        session.add(record)
        session.commit()
        session.refresh(record)
        return record
    return save


@pytest.fixture
def sentence(saved):
    return saved(models.NLSentence(nl_sentence="how many orders", nl_sentence_language="en"))


@pytest.fixture
def record(ostrin):
    def call(entity, text="how many orders", dialect="SQL", **kwargs):
        return ostrin.insert_nl_answer_and_associate_connector(None, entity, text, "en",
                                                               db_query_dialect=dialect, **kwargs)
    return call


def answers(session):
    session.expire_all()
    return session.exec(select(models.NLAnswer)).all()


def links(session, model):
    session.expire_all()
    return [(link.eid_from, link.eid_to) for link in session.exec(select(model)).all()]


def test_texts_are_normalised_and_linked(ostrin, record, sentence, session, saved):
    connector = saved(models.DbConnector(database_alias="ext", database_server_type="sqlite"))
    answer = record(sentence, "how many\r\norders ", db_query_string="SELECT  *\n FROM\t\t orders ",
                    DbConnector_entity=connector, nl_answer_labels=["Total (sum)"], action_specifics=["é"])
    assert answer is not None
    [stored] = answers(session)
    assert stored.eid == answer.eid
    assert stored.nl_sentence == stored.nl_answer_name == stored.nl_answer_description == "how manyorders"
    assert stored.db_query_string == "SELECT * FROM orders"
    assert stored.action_to_execute == '["query", ["\\u00e9"]]' and stored.nl_answer_labels == '["Total (sum)"]'
    assert links(session, models.is_interpreted_as) == [(sentence.eid, answer.eid)]
    assert links(session, models.connects_via_db_connection) == [(answer.eid, connector.eid)]


def test_the_same_answer_updates_one_record(record, sentence, session, saved):
    first = record(sentence, db_query_string="SELECT 1", nl_answer_labels=["a"])
    second = record(sentence, db_query_string="SELECT 2", nl_answer_labels=["a"])
    # Other labels: the record is updated, not the answer dropped.
    third = record(sentence, db_query_string="SELECT 3", nl_answer_labels=["b"])
    assert first.eid == second.eid == third.eid
    [stored] = answers(session)
    assert stored.db_query_string == "SELECT 3" and stored.nl_answer_labels == '["b"]'
    # Another sentence with the same text gets its own record.
    other = saved(models.NLSentence(nl_sentence="how many orders", nl_sentence_language="en"))
    assert record(other).eid != first.eid and len(answers(session)) == 2


def test_connector_link_moves_with_the_command(record, sentence, session, saved):
    one = saved(models.DbConnector(database_alias="one", database_server_type="sqlite"))
    two = saved(models.DbConnector(database_alias="two", database_server_type="sqlite"))
    answer = record(sentence, DbConnector_entity=one)
    record(sentence, DbConnector_entity=two)
    assert links(session, models.connects_via_db_connection) == [(answer.eid, two.eid)]
    nameless = models.DbConnector(database_alias="unsaved")  # no eid: never linked
    record(sentence, DbConnector_entity=nameless)
    assert links(session, models.connects_via_db_connection) == [(answer.eid, two.eid)]


def test_an_entity_that_is_no_sentence_matches_only_unlinked_records(record, sentence, session, saved):
    linked = record(sentence)
    chat = saved(models.NLChat())
    unlinked = record(chat)
    assert unlinked.eid != linked.eid
    assert record(chat).eid == unlinked.eid
    assert record(object()).eid == unlinked.eid  # without related: no type record, no sentence


def test_nothing_recorded(ostrin, record, sentence, session, dw_log):
    assert record(sentence, " \r\n ") is None
    assert record(sentence, dialect="SPARQL") is None
    assert dw_log.contains("Currenly only ORM SQL and RQL are inserted when needed")
    assert record(sentence, insert_db_query=False) is None
    assert answers(session) == []
    with pytest.raises(NotImplementedError):
        record(sentence, dialect="RQL")
    assert answers(session) == []


def test_failed_orm_step_gives_none(ostrin, record, sentence, monkeypatch):
    def failing(*args, **kwargs):
        return None, None, None, None, False
    monkeypatch.setattr(ostrin, "dw_execute_orm", failing)
    assert record(sentence) is None


def test_stamps(record, sentence, monkeypatch):
    calvet = importlib.import_module("kestrum.modules.nlp.nlp_agentic_logic.calvet")
    jaspel = importlib.import_module("kestrum.modules.nlp.nlp_chat_logic.jaspel")
    calls = []
    monkeypatch.setattr(calvet, "stamp_nlanswer_confidence", lambda eid, **kw: calls.append(("confidence", eid, kw)))

    def broken(eid, **kw):
        calls.append(("datasets", eid, kw))
        raise RuntimeError("no columns")
    monkeypatch.setattr(jaspel, "stamp_nlanswer_datasets", broken)
    answer = record(sentence, answer_confidence=0.9, answering_method_type="deterministic",
                    answering_method="native", published_dataset_names=["d1"])
    assert answer is not None
    assert calls == [("confidence", answer.eid, dict(answer_confidence=0.9, answering_method_type="deterministic",
                                                     answering_method="native")),
                     ("datasets", answer.eid, dict(published_dataset_names=["d1"], consumed_dataset_names=None))]
    calls.clear()
    record(sentence)
    assert calls == []



def test_a_new_answer_and_its_link_are_stored_in_one_commit(record, sentence, session, host_engine):
    from sqlalchemy import event

    commits = []
    writers = set()  # the connections that inserted something

    def committed(conn):
        commits.append(id(conn))

    def searched(conn, cursor, statement, *_):
        if statement.lstrip().upper().startswith("SELECT") and "FROM dw_nlanswer" in statement:
            searches.append(statement)
        if statement.lstrip().upper().startswith("INSERT"):
            writers.add(id(conn))

    searches = []
    event.listen(host_engine, "commit", committed)
    event.listen(host_engine, "before_cursor_execute", searched)
    try:
        answer = record(sentence)
        # The caller's session gives its connection back (committing its empty transaction) before the
        # recording takes one; what the recording writes is one commit.
        assert answer is not None and len([c for c in commits if c in writers]) == 1 and writers
        # A sentence without answers yet: its answers are not searched for an update.
        assert searches == []
        assert record(sentence, db_query_string="SELECT 2").eid == answer.eid and searches
    finally:
        event.remove(host_engine, "commit", committed)
        event.remove(host_engine, "before_cursor_execute", searched)
    assert [a.eid for a in answers(session)] == [answer.eid]
    assert links(session, models.is_interpreted_as) == [(sentence.eid, answer.eid)]


def test_a_failed_link_check_stores_the_answer_alone(ostrin, record, sentence, session, monkeypatch):
    real = ostrin.dw_execute_orm

    def failing_check(*args, **kwargs):
        if kwargs.get("dw_log_message") == "check_nlsentence_dbquery_association_orm":
            kwargs.get("session").rollback()
            return None, None, None, None, False
        return real(*args, **kwargs)

    monkeypatch.setattr(ostrin, "dw_execute_orm", failing_check)
    answer = record(sentence)
    assert answer is not None
    assert [a.eid for a in answers(session)] == [answer.eid]
    assert links(session, models.is_interpreted_as) == []


@pytest.mark.parametrize("interrupt", [KeyboardInterrupt, SystemExit])
@pytest.mark.parametrize("module, stamp", [("kestrum.modules.nlp.nlp_agentic_logic.calvet", "stamp_nlanswer_confidence"),
                                           ("kestrum.modules.nlp.nlp_chat_logic.jaspel", "stamp_nlanswer_datasets")])
def test_an_interrupt_in_a_stamp_is_not_swallowed(record, sentence, monkeypatch, module, stamp, interrupt):
    """A stamp that fails with an ordinary error leaves the answer recorded (above); an interrupt or an
    exit goes on to the caller."""
    def interrupted(eid, **kw):
        raise interrupt()
    monkeypatch.setattr(importlib.import_module(module), stamp, interrupted)
    with pytest.raises(interrupt):
        record(sentence, answer_confidence=0.9, answering_method_type="deterministic", answering_method="native",
               published_dataset_names=["d1"])
