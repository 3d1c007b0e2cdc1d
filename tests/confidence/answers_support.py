"""Stored answers for the retry-loop and report tests: sentences, answers, links and connectors
written through the ORM."""
from __future__ import annotations

import datetime as dt


def store(engine, answers, sentences=1):
    """Writes `sentences` sentences and the answers, each a dict with confidence, type, method,
    plan, created, sentences (indexes of the sentences it is linked to, default [0]) and aliases.
    Returns (sentence eids, answer eids)."""
    from corvane_framework.orm import Session
    from kestrum.modules.nlp.models import DbConnector, NLAnswer, NLSentence

    with Session(engine, expire_on_commit=False) as session:
        stored_sentences = [NLSentence(nl_sentence=f"sentence {i}") for i in range(sentences)]
        session.add_all(stored_sentences)
        connectors = {}
        stored_answers = []
        for entry in answers:
            answer = NLAnswer(
                nl_answer_name="answer", answer_confidence=entry.get("confidence"),
                answering_method_type=entry.get("type"), answering_method=entry.get("method"),
                executed_plan_name=entry.get("plan"), creation_date=entry.get("created", dt.datetime(2025, 3, 1, 12)))
            for index in entry.get("sentences", [0]):
                stored_sentences[index].nl_answers.append(answer)
            for alias in entry.get("aliases", []):
                if alias not in connectors:
                    connectors[alias] = DbConnector(database_alias=alias)
                answer.db_connectors.append(connectors[alias])
            session.add(answer)
            stored_answers.append(answer)
        session.commit()
        return [s.eid for s in stored_sentences], [a.eid for a in stored_answers]


def link_count(engine, table, column, eids):
    import sqlalchemy as sa

    with engine.connect() as conn:
        return conn.execute(sa.text(f"SELECT count(*) FROM {table} WHERE {column} IN ({', '.join(map(str, eids))})")).scalar()
