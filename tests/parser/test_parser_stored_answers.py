"""Stored answer replay: the NL Answer recorded under a sentence text, looked up on a real SQLite host
database (answers linked to sentences and connectors, a chat restricted to connectors)."""
from __future__ import annotations

import types

import pytest

DIALECTS = ["SQL", "ORM SQL"]


def answer_text_key(text):
    from kestrum.modules.nlp.models import answer_text_key as key

    return key(text)


@pytest.fixture
def host(session, dw_log):
    """Helpers over the host database of the test."""
    from kestrum.modules.nlp import models as m

    class Host:
        def answer(self, description, dialect="SQL", query="SELECT 1", content=None, action=None, sentences=(),
                   connectors=()):
            record = m.NLAnswer(nl_answer_description=description, db_query_dialect=dialect, db_query_string=query,
                                nl_answer_content_json=content, action_to_execute=action)
            record.nl_sentences = list(sentences)
            record.db_connectors = list(connectors)
            session.add(record)
            session.commit()
            return record

        def sentence(self, text="Show the orders", chat=None):
            record = m.NLSentence(nl_sentence=text, nl_sentence_language="en")
            if chat is not None:
                record.nlchat_parents = [chat]
            session.add(record)
            session.commit()
            return record

        def chat(self, connectors=None):
            record = m.NLChat(nl_chat_name="chat", scope_db_connector_eids=connectors)
            session.add(record)
            session.commit()
            return record

        def connector(self, eid):
            record = m.DbConnector(eid=eid, database_alias=f"db{eid}")
            session.add(record)
            session.commit()
            return record

    return Host()


@pytest.fixture
def queries(vinsk, monkeypatch):
    """Records every specification and parameters handed to dw_execute_orm, then runs it."""
    import importlib

    tamberl = importlib.import_module("kestrum.modules.nlp.platform.tamberl")
    real = tamberl.dw_execute_orm
    seen = []

    def recording(self, entity, spec, parameters, *args, **kwargs):
        seen.append((spec, dict(parameters)))
        return real(self, entity, spec, parameters, *args, **kwargs)

    monkeypatch.setattr(tamberl, "dw_execute_orm", recording)
    return seen


def lookup(vinsk, entity, text, **options):
    options.setdefault("use_db_query_in_nlp_if_available", True)
    return vinsk.obtain_existing_db_query_for_sentence(None, entity, text, **options)


def test_compose_reused_db_query_text(vinsk):
    assert vinsk.compose_reused_db_query_text("Chart them. ", "List the open orders.") == \
        "Chart them. for [List the open orders.]"
    assert vinsk.compose_reused_db_query_text(dbquery_text="  x  ", reused_sentence_text=" y ") == "x for [ y ]"


def test_the_text_is_found_cleaned_and_literally(vinsk, host, queries):
    found = host.answer("Showorders", dialect="ORM SQL")
    assert lookup(vinsk, None, "Show\r\norders ").eid == found.eid
    spec, parameters = queries[-1]
    assert parameters == {"dbquery_text": "Showorders", "dbquery_key": answer_text_key("Showorders")}
    assert spec == {"from": "NLAnswer", "where": [("NLAnswer", "nl_answer_description_key", "==", ":dbquery_key"),
                                                  ("NLAnswer", "nl_answer_description", "ilike", ":dbquery_text", "\\"),
                                                  ("NLAnswer", "db_query_dialect", "==", "ORM SQL")],
                    "order_by": [("NLAnswer", "eid", "desc")], "limit": 1}
    # Case does not count; like wildcards in the text are plain characters.
    assert lookup(vinsk, None, "SHOWORDERS").eid == found.eid
    host.answer("Sales up 5_% in Q1")
    assert lookup(vinsk, None, "Show%", db_query_dialect="SQL") is None
    assert lookup(vinsk, None, "Show_rders", db_query_dialect="SQL") is None
    assert lookup(vinsk, None, "sales up 5_% in q1", db_query_dialect="SQL") is not None
    assert lookup(vinsk, None, "Sales up 55% in Q1", db_query_dialect="SQL") is None
    backslash = host.answer("C:\\temp\\_x")
    assert lookup(vinsk, None, "C:\\temp\\_x", db_query_dialect="SQL").eid == backslash.eid


def test_the_newest_matching_answer_is_replayed(vinsk, host):
    host.answer("List the customers.", content="old")
    newest = host.answer("List the customers.", content="new")
    assert lookup(vinsk, None, "List the customers.", db_query_dialect=DIALECTS).eid == newest.eid


@pytest.mark.parametrize("dialect, condition", [
    ("RQL", ("NLAnswer", "db_query_dialect", "==", "RQL")),
    (("SQL", "ORM SQL"), ("NLAnswer", "db_query_dialect", "in", ["SQL", "ORM SQL"])),
    (["SQL", "ORM SQL"], ("NLAnswer", "db_query_dialect", "in", ["SQL", "ORM SQL"])),
])
def test_dialect_conditions(vinsk, host, queries, dialect, condition):
    host.answer("Count the orders.", dialect="RQL")
    found = lookup(vinsk, None, "Count the orders.", db_query_dialect=dialect)
    assert queries[-1][0]["where"][2] == condition
    assert (found is not None) == (dialect == "RQL")


def test_default_dialect_is_the_native_one(vinsk, host):
    host.answer("Count the orders.", dialect="ORM SQL")
    assert lookup(vinsk, None, "Count the orders.") is not None


def test_switched_off_runs_no_query(vinsk, host, queries, workdir):
    host.answer("Count the orders.")
    assert lookup(vinsk, None, "Count the orders.", use_db_query_in_nlp_if_available=False) is None
    (workdir / "dw_config.ini").write_text("[nlp]\nuse_db_query_in_nlp_if_available = false\n", encoding="utf-8")
    assert lookup(vinsk, None, "Count the orders.", use_db_query_in_nlp_if_available=None) is None
    assert queries == []


def test_reused_texts_are_tried_latest_first(vinsk, host, queries):
    found = host.answer("Sum them. for [A.]")
    reused = ["A.", "B."]
    assert lookup(vinsk, None, "Sum them.", search_in_reused_sentence_texts=reused, db_query_dialect="SQL").eid == \
        found.eid
    # The plain text, then one query for which composed texts have answers, latest first; then only the
    # one that has.
    assert [p.get("dbquery_text") for _, p in queries] == ["Sum them.", None, "Sum them. for [A.]"]
    assert queries[1][1]["dbquery_keys"] == [answer_text_key("Sum them. for [B.]"), answer_text_key("Sum them. for [A.]")]
    assert reused == ["A.", "B."]
    queries.clear()
    host.answer("Sum them.")
    lookup(vinsk, None, "Sum them.", search_in_reused_sentence_texts=reused, db_query_dialect="SQL")
    assert len(queries) == 1  # the plain text matched: no reused text tried


def test_the_same_sentence_restriction(vinsk, host, queries):
    mine, other = host.sentence("Show the orders"), host.sentence("Show the orders")
    host.answer("Show the orders", sentences=[other])
    assert lookup(vinsk, mine, "Show the orders", db_query_dialect="SQL") is None
    spec, parameters = queries[-1]
    assert spec["joins"] == [{"left": "NLAnswer", "rel": "nl_sentences"}]
    assert spec["where"][3] == ("NLSentence", "eid", "==", ":entity_eid") and parameters["entity_eid"] == mine.eid
    own = host.answer("Show the orders", sentences=[mine])
    assert lookup(vinsk, mine, "Show the orders", db_query_dialect="SQL").eid == own.eid
    # Without the restriction, or for another class of entity, any sentence's answer qualifies.
    newest = host.answer("Show the orders", sentences=[other])
    assert lookup(vinsk, mine, "Show the orders", only_use_db_queries_from_the_same_nl_sentence=False,
                  db_query_dialect="SQL").eid == newest.eid
    assert "joins" not in queries[-1][0]
    assert lookup(vinsk, types.SimpleNamespace(eid=mine.eid), "Show the orders", db_query_dialect="SQL").eid == newest.eid


def test_the_chat_scope_of_db_connectors(vinsk, host):
    five = host.connector(5)
    restricted = host.sentence("List the vendors", chat=host.chat(connectors="[7]"))
    open_chat = host.sentence("List the vendors", chat=host.chat())
    answer = host.answer("List the vendors", connectors=[five])
    assert lookup(vinsk, restricted, "List the vendors", only_use_db_queries_from_the_same_nl_sentence=False,
                  db_query_dialect="SQL") is None
    found = lookup(vinsk, open_chat, "List the vendors", only_use_db_queries_from_the_same_nl_sentence=False,
                   db_query_dialect="SQL")
    assert found.eid == answer.eid
    unlinked = host.answer("List the vendors")
    assert lookup(vinsk, restricted, "List the vendors", only_use_db_queries_from_the_same_nl_sentence=False,
                  db_query_dialect="SQL").eid == unlinked.eid


def test_the_record_comes_back_detached(vinsk, host):
    from sqlalchemy import inspect

    host.answer("Show the vendors", content="<p>ok</p>")
    found = lookup(vinsk, None, "Show the vendors", db_query_dialect="SQL")
    assert inspect(found).detached and found.nl_answer_content_json == "<p>ok</p>"


def test_a_failing_query_is_a_miss_and_bad_text_reaches_the_caller(vinsk, host, monkeypatch):
    import importlib

    tamberl = importlib.import_module("kestrum.modules.nlp.platform.tamberl")
    host.answer("Show the vendors")
    monkeypatch.setattr(tamberl, "dw_obtain_model_by_name", lambda name: None)  # the model cannot be found
    assert lookup(vinsk, None, "Show the vendors", db_query_dialect="SQL") is None
    with pytest.raises(AttributeError):
        lookup(vinsk, None, 42)
