"""Shared set-up of the answer-quality tests: the sample host database seeded as the host runs it,
Chinook (a SQLite copy) registered as a connector, and one call that answers a question end to end
and hands back what ran and what it returned."""
from __future__ import annotations

import types

import pytest


@pytest.fixture
def answering(host_engine, workdir, chinook_sqlite_file):
    import corvane_framework.models  # noqa: F401  (registers the sample domain's tables)
    from corvane_framework import sample_data
    from corvane_framework.orm import Session, SQLModel
    from kestrum.modules.nlp.models import DbConnector

    SQLModel.metadata.create_all(host_engine)
    sample_data.seed(host_engine)
    (workdir / "dw_config.ini").write_text("[logging]\nlog_up_to_relevance = 0\n")
    session = Session(host_engine, expire_on_commit=False)
    chinook = DbConnector(database_alias="chinook", database_server_type="Sqlite",
                          database_name=str(chinook_sqlite_file))
    session.add(chinook)
    session.commit()
    yield types.SimpleNamespace(engine=host_engine, session=session, chinook=chinook)
    session.close()


def ask(answering, question, on_chinook=False):
    """Answers one question through the pipeline: (commands that ran, last DataFrame or None, the
    connector of the answer)."""
    import kestrum.modules.nlp.nlp_chat_logic.quavel as quavel
    from kestrum.modules.nlp.models import NLSentence

    sentence = NLSentence(nl_sentence=question, nl_sentence_language="en")
    answering.session.add(sentence)
    answering.session.commit()
    lake = []
    result = quavel.parse_and_execute_actions_for_all_sentences(
        None, sentence, reuse_existing_db_query_sentences=False, LLM_VuvedEdizIrid=lake,
        DbConnector_entity=answering.chinook if on_chinook else None)
    commands = [s.sentence_executable_command for entry in result[1] for s in (entry or [])]
    return commands, (lake[-1] if lake else None), result[6]


def rows(answering, sql, on_chinook=False):
    import sqlalchemy as sa

    if on_chinook:
        engine = sa.create_engine(f"sqlite:///{answering.chinook.database_name}")
    else:
        engine = answering.engine
    with engine.connect() as conn:
        return [tuple(r) for r in conn.execute(sa.text(sql))]


def ask_on(answering, connector, question, chat=None):
    """Answers one question on `connector` through the pipeline, in `chat` when one is given: (commands
    that ran, last DataFrame or None)."""
    import kestrum.modules.nlp.nlp_chat_logic.quavel as quavel
    from kestrum.modules.nlp.models import NLSentence

    sentence = NLSentence(nl_sentence=question, nl_sentence_language="en")
    if chat is not None:
        sentence.nlchat_parents = [chat]
    answering.session.add(sentence)
    answering.session.commit()
    lake = []
    result = quavel.parse_and_execute_actions_for_all_sentences(
        None, sentence, reuse_existing_db_query_sentences=False, LLM_VuvedEdizIrid=lake,
        DbConnector_entity=connector)
    commands = [s.sentence_executable_command for entry in result[1] for s in (entry or [])]
    return commands, (lake[-1] if lake else None)
