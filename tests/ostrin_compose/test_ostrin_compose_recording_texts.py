"""The stored texts of a recorded answer: the query on one line (its line breaks, spaces and tabs, each run
of them one space, then stripped) and the action and labels as JSON text, each the text re.sub and
json.dumps give; the module's own re and json are used as bound at call time."""
from __future__ import annotations

import json
import re
import types

import pytest
from corvane_framework.orm import select

from kestrum.modules.nlp import models

QUERIES = [
    "SELECT  *\n FROM\t\t orders ",
    "\r\n\tSELECT 1\r\n",
    "SELECT a\u00a0 b,\u2003c\x0bFROM t\x0c",  # other whitespace is kept (stripped only at the ends)
    "SELECT 'Zoë  Ünal' FROM t WHERE x = '\t'",
    "   ",
    "",
    "SELECT '🙂\t🙂'",
]

SPECIFICS = [
    [],
    ["é", 1, 2.5, None, True, {"k": [1.0, -0.0, 1e300]}],
    [("tuple", 1), {"nested": {"deep": ["x\u2028y", "\\\""]}}],
    [float("nan"), float("inf"), 10**30],
]

LABELS = [[], ["Total (sum)"], ["a", "a"], ["\u00e9t\u00e9", "\U0001f600"]]


def expected_query(text):
    return re.sub("[ \t]+", " ", str(text).replace("\r", " ").replace("\n", " ")).strip()


@pytest.fixture
def sentence(session):
    def make():
        s = models.NLSentence(nl_sentence="how many orders", nl_sentence_language="en")
        session.add(s)
        session.commit()
        return s
    return make


def stored(session, eid):
    session.expire_all()
    return session.exec(select(models.NLAnswer).where(models.NLAnswer.eid == eid)).one()


@pytest.mark.parametrize("query", QUERIES)
@pytest.mark.parametrize("specifics, labels", list(zip(SPECIFICS, LABELS)))
def test_stored_texts_are_those_of_re_sub_and_json_dumps(ostrin, sentence, session, query, specifics, labels):
    answer = ostrin.insert_nl_answer_and_associate_connector(
        None, sentence(), "how many orders", "en", db_query_string=query, db_query_dialect="SQL",
        action_specifics=specifics, nl_answer_labels=labels)
    row = stored(session, answer.eid)
    assert row.db_query_string == expected_query(query)
    assert row.action_to_execute == json.dumps(["query", specifics])
    assert row.nl_answer_labels == json.dumps(labels)


def test_a_replaced_re_or_json_of_the_module_is_called(ostrin, sentence, session, monkeypatch):
    calls = []

    def sub(pattern, replacement, text):
        calls.append(("sub", pattern, text))
        return re.sub(pattern, replacement, text)

    def dumps(value, **kwargs):
        calls.append(("dumps", value))
        return json.dumps(value, **kwargs)

    monkeypatch.setattr(ostrin, "re", types.SimpleNamespace(sub=sub))
    monkeypatch.setattr(ostrin, "json", types.SimpleNamespace(dumps=dumps, loads=json.loads))
    answer = ostrin.insert_nl_answer_and_associate_connector(
        None, sentence(), "how many orders", "en", db_query_string="SELECT\r\n  1", db_query_dialect="SQL",
        action_specifics=["x"], nl_answer_labels=["l"])
    row = stored(session, answer.eid)
    assert row.db_query_string == "SELECT 1"
    assert calls[:3] == [("sub", "[ \t]+", "SELECT    1"), ("dumps", ["query", ["x"]]), ("dumps", ["l"])]


def test_a_value_json_cannot_write_fails_as_json_dumps_fails(ostrin, sentence):
    with pytest.raises(TypeError, match="not JSON serializable"):
        ostrin.insert_nl_answer_and_associate_connector(
            None, sentence(), "how many orders", "en", db_query_string="SELECT 1", db_query_dialect="SQL",
            action_specifics=[object()])
