"""The Delimit scope of a chat and the DB connectors of a stored answer."""
from __future__ import annotations

import copy
import dataclasses
import types

import pytest


def test_chat_scope_record(wendle):
    scope = wendle.ChatScope()
    assert [f.name for f in dataclasses.fields(wendle.ChatScope)] == ["modules", "db_connector_eids", "document_urls"]
    assert (scope.modules, scope.db_connector_eids, scope.document_urls) == (None, None, None)
    assert scope.is_empty is True
    restricted = wendle.ChatScope(db_connector_eids={3})
    assert restricted.is_empty is False and wendle.ChatScope(modules=set()).is_empty is False
    assert restricted == copy.deepcopy(restricted) != scope
    assert repr(restricted) == "ChatScope(modules=None, db_connector_eids={3}, document_urls=None)"
    assert isinstance(type(scope).__dict__["is_empty"], property)


@pytest.mark.parametrize("raw, expected", [
    (None, None), ("", None), ("[]", None), ("null", None), ("0", None), ("false", None), ('""', None), ("{}", None),
    ("[3, 5, 3]", {3, 5}), ('["3"]', {"3"}), ('["app.modules.sales", "kestrum.modules.nlp"]',
                                               {"app.modules.sales", "kestrum.modules.nlp"}),
    ("[3, 5", None), ("not json", None),
    ("5", None), ("true", None), ('"abc"', None), ('{"a": 1}', None), ("[[1, 2]]", None), ('[{"a": 1}]', None),
    ("[" * 100000, None),
])
def test_scope_column(wendle, raw, expected):
    assert wendle._load_scope_json(raw) == expected


def test_a_number_stored_as_text_keeps_its_type(wendle):
    assert 3 not in wendle._load_scope_json('["3"]')


def test_absent_entities_are_unrestricted(wendle):
    assert wendle.resolve_chat_scope(None).is_empty
    assert wendle.resolve_chat_scope(types.SimpleNamespace(nlchat_parents=[])).is_empty
    assert wendle.resolve_chat_scope(types.SimpleNamespace(title="no scope columns")).is_empty


def chat(session, **columns):
    from kestrum.modules.nlp.models import NLChat

    record = NLChat(nl_chat_name="chat", **columns)
    session.add(record)
    session.commit()
    return record


def test_a_sentence_takes_the_scope_of_its_first_chat(wendle, session):
    from kestrum.modules.nlp.models import NLSentence

    first = chat(session, scope_modules='["app.modules.sales"]', scope_db_connector_eids="[3, 5, 3]")
    second = chat(session, scope_document_urls='["https://docs.example/a"]')
    sentence = NLSentence(nl_sentence="Find the items")
    sentence.nlchat_parents = [first]
    session.add(sentence)
    session.commit()
    scope = wendle.resolve_chat_scope(sentence)
    assert scope == wendle.ChatScope(modules={"app.modules.sales"}, db_connector_eids={3, 5})
    owned_twice = types.SimpleNamespace(nlchat_parents=[second, first])
    assert wendle.resolve_chat_scope(owned_twice) == wendle.ChatScope(document_urls={"https://docs.example/a"})
    assert wendle.resolve_chat_scope(second) == wendle.ChatScope(document_urls={"https://docs.example/a"})
    orphan = NLSentence(nl_sentence="Find the vendors")
    session.add(orphan)
    session.commit()
    assert wendle.resolve_chat_scope(orphan).is_empty


def test_unusable_columns_are_unrestricted_and_logged_once_each(wendle, session, dw_log):
    record = chat(session, scope_modules="[3, 5", scope_db_connector_eids="[[1, 2]]", scope_document_urls="[]")
    assert wendle.resolve_chat_scope(record).is_empty
    texts = dw_log.texts()
    assert len(texts) == 2
    assert "scope_modules" in texts[0] and f"NL Chat {record.eid}" in texts[0]
    assert "scope_db_connector_eids" in texts[1] and "nested" in texts[1]


def answer_with_connectors(session, *connector_eids):
    from kestrum.modules.nlp.models import DbConnector, NLAnswer, connects_via_db_connection

    answer = NLAnswer(nl_sentence="Find the items")
    session.add(answer)
    session.commit()
    for eid in connector_eids:
        connector = DbConnector(eid=eid, database_alias=f"db{eid}")
        session.add(connector)
        session.commit()
        session.add(connects_via_db_connection(eid_from=answer.eid, eid_to=eid))
    session.commit()
    return answer


def test_connectors_of_a_stored_answer(wendle, session, host_engine):
    with_links = answer_with_connectors(session, 7, 9)
    without = answer_with_connectors(session)
    session.refresh(with_links)
    session.refresh(without)
    session.close()  # the lookup works on detached answers
    assert wendle.resolve_nlanswer_db_connector_eids(with_links) == {7, 9}
    assert wendle.resolve_nlanswer_db_connector_eids(without) == set()
    assert host_engine.pool.checkedout() == 0


def test_an_answer_without_eid_issues_no_query(wendle, dw_log, monkeypatch):
    import corvane_framework.db as host_db

    monkeypatch.setattr(host_db, "get_engine", lambda: pytest.fail("queried"))
    assert wendle.resolve_nlanswer_db_connector_eids(types.SimpleNamespace(nl_sentence="x")) == set()
    assert wendle.resolve_nlanswer_db_connector_eids(types.SimpleNamespace(eid=None)) == set()
    assert dw_log.calls == []


def test_an_unreadable_eid_is_a_failed_lookup(wendle, dw_log):
    class Expired:
        @property
        def eid(self):
            raise RuntimeError("Instance is not bound to a Session")

    assert wendle.resolve_nlanswer_db_connector_eids(Expired()) == set()
    assert len(dw_log.calls) == 1 and "not bound" in dw_log.texts()[0]


@pytest.mark.parametrize("engine_url", ["sqlite:///{tmp}/missing/dir/host.db", "sqlite:///{tmp}/no_tables.db"],
                         ids=["unreachable", "no junction table"])
def test_a_failing_lookup_gives_an_empty_set_and_one_line(wendle, dw_log, tmp_path, engine_url):
    from sqlalchemy import create_engine

    import corvane_framework.db as host_db

    engine = create_engine(engine_url.format(tmp=tmp_path))
    previous = host_db._engine
    host_db.set_engine(engine)
    try:
        assert wendle.resolve_nlanswer_db_connector_eids(types.SimpleNamespace(eid=42)) == set()
        assert engine.pool.checkedout() == 0
    finally:
        host_db.set_engine(previous)
        engine.dispose()
    assert len(dw_log.calls) == 1
    assert dw_log.texts()[0].startswith(
        "resolve_nlanswer_db_connector_eids: could not resolve connectors for NLAnswer 42: ")


@pytest.mark.parametrize("interrupt", [KeyboardInterrupt, SystemExit])
@pytest.mark.parametrize("where", ["eid", "query"])
def test_an_interrupt_in_the_connector_lookup_goes_on(wendle, dw_log, monkeypatch, interrupt, where):
    """A failed lookup is an empty set (above); an interrupt or an exit reaches the caller."""
    import corvane_framework.db as host_db

    class Answer:
        @property
        def eid(self):
            if where == "eid":
                raise interrupt()
            return 5

    def engine():
        raise interrupt()
    monkeypatch.setattr(host_db, "get_engine", engine)
    with pytest.raises(interrupt):
        wendle.resolve_nlanswer_db_connector_eids(Answer())
