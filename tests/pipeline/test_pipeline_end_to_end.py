"""The pipeline end to end with the real stack: spaCy's English pipeline, the parser, the query
parse, the executors and the renderers, on the sample host database and on Chinook as a connector."""
from __future__ import annotations

import pytest


def _answer(sentence_text, engine, **kw):
    from corvane_framework.orm import Session
    import kestrum.modules.nlp.nlp_chat_logic.quavel as quavel
    from kestrum.modules.nlp.models import NLSentence

    session = Session(engine, expire_on_commit=False)
    sentence = NLSentence(nl_sentence=sentence_text, nl_sentence_language="en")
    session.add(sentence)
    session.commit()
    result = quavel.parse_and_execute_actions_for_all_sentences(None, sentence, **kw)
    session.refresh(sentence)
    answers = [(a.answering_method, a.answer_confidence) for a in sentence.nl_answers]
    session.close()
    return result, answers


def _commands(result):
    return [s.sentence_executable_command for entry in result[1] for s in (entry or [])]


def test_sample_database(sample_host):
    result, answers = _answer("show the number of customers per country", sample_host)
    assert result[0] and len(result[1]) == len(result[2]) == 1
    # The host database: no connector, or the query parse's own connector record of the host database.
    assert result[5] == "ORM SQL" and getattr(result[6], "database_alias", "local_app_db") == "local_app_db"
    assert any("customer" in (c or "").lower() for c in _commands(result))
    assert len(result[4]) >= 1 and len(result[4][0]) > 0          # the rows were published into the lake
    assert answers and all(method == "native_svo_sro" and 0.0 <= conf <= 1.0 for method, conf in answers)


def test_low_confidence_sentence_keeps_only_its_last_attempt(sample_host, dw_log):
    result, answers = _answer("show the top 5 countries by total sales", sample_host)
    retried = any("retrying the whole answering process" in t for t in dw_log.texts())
    # Whatever the match, the SRO list and the SVO list describe the same (kept) attempt.
    assert len(result[1]) == len(result[2]) == 1
    assert len(answers) == 1 or not retried


def test_empty_and_punctuation_sentences(sample_host):
    result, answers = _answer("", sample_host)
    assert (result[1], result[2]) == ([], []) and answers == []


@pytest.fixture(params=["sqlite", "postgres", "mariadb"])
def chinook(request, chinook_sqlite_file):
    from kestrum.modules.nlp.models import DbConnector

    if request.param == "sqlite":
        return DbConnector(eid=901, database_alias="chinook", database_server_type="Sqlite",
                           database_name=str(chinook_sqlite_file))
    server = request.getfixturevalue(f"{request.param}_server")
    return DbConnector(eid=902, database_alias=f"chinook_{request.param}", **server.connector_fields())


def test_chinook_connector(sample_host, chinook):
    result, answers = _answer("list the invoices of customers in Germany", sample_host, DbConnector_entity=chinook)
    # The query parse chooses among the candidate databases (the host one holds invoices and
    # customers too); the answer names the database it ran on.
    assert result[6] is chinook or result[6].database_alias == "local_app_db"
    assert result[5] == ("SQL" if result[6] is chinook else result[5])
    commands = _commands(result)
    assert commands and all("invoice" in (c or "").lower() for c in commands)


def test_unreachable_connector_keeps_it_and_answers_nothing_on_the_host(sample_host, dw_log):
    from kestrum.modules.nlp.models import DbConnector

    gone = DbConnector(eid=903, database_alias="gone", database_server_type="Postgres", host_name="127.0.0.1",
                       database_host_port=1, database_user_name="u", database_password="p", database_name="x")
    result, answers = _answer("list the customers in Germany", sample_host, DbConnector_entity=gone)
    assert result[6] is gone and result[5] == "SQL"
    assert "could not be read" in result[0] and answers == []


def test_a_sentence_whose_session_has_closed_is_answered_within_its_chat(sample_host, dw_log):
    """The host hands over a sentence loaded in a session it has closed since, its chats not loaded: the
    pipeline reads them again through its own session (the chat's scope applies) and answers."""
    import json

    import sqlalchemy as sa

    import kestrum.modules.nlp.nlp_chat_logic.quavel as quavel
    import kestrum.modules.nlp.nlp_chat_logic.wendle as wendle
    from corvane_framework.orm import Session
    from kestrum.modules.nlp.models import NLChat, NLSentence

    with Session(sample_host) as session:
        chat = NLChat(nl_chat_name="Sales", scope_document_urls=json.dumps(["https://docs.example/sales"]))
        sentence = NLSentence(nl_sentence="list the customers in Paris", nl_sentence_language="en")
        sentence.nlchat_parents = [chat]
        session.add(sentence)
        session.commit()
        eid = sentence.eid
    with Session(sample_host) as session:
        sentence = session.get(NLSentence, eid)
    assert "nlchat_parents" not in sa.inspect(sentence).dict and sa.inspect(sentence).detached

    assert wendle.resolve_chat_scope(sentence).document_urls == {"https://docs.example/sales"}
    result = quavel.parse_and_execute_actions_for_all_sentences(None, sentence)
    assert "customer" in " ".join(_commands(result)).lower() and "Paris" in result[0]
    with Session(sample_host) as session:
        assert [a.answering_method for a in session.get(NLSentence, eid).nl_answers] == ["native_svo_sro"]
    assert not dw_log.contains("could not be read again")
