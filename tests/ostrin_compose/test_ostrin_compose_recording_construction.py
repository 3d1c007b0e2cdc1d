"""A new answer record made directly (the recording's NLAnswer(**fields)) against the class's own
constructor: the same instance dict in the same order, the same attribute history and flags, before and
after it is made detached with its eid; and the class's constructor itself wherever anything could make
it do more (a listener, a replaced constructor or default, a relationship among the values)."""
from __future__ import annotations

import datetime

import pytest
import sqlalchemy as sa
from sqlalchemy.orm import make_transient_to_detached

from kestrum.modules.nlp import models

FIELDS = dict(nl_answer_name="list the customers", nl_sentence="list the customers",
              nl_answer_description="list the customers", nl_sentence_language="en", db_query_dialect="SQL",
              db_query_string="SELECT 1", action_to_execute='["query", []]', nl_answer_labels="[]",
              nl_answer_content_json="{}")

# (label, the values given)
MADE_DIRECTLY = [
    ("the recording's values", FIELDS),
    ("no values", {}),
    ("a value for a defaulted field and one for no field",
     dict(FIELDS, creation_date=datetime.datetime(2020, 1, 2, 3, 4, 5), answer_confidence=0.5, not_a_field=1)),
    ("None for a column with a default", dict(FIELDS, db_query_string=None)),
]


def state_of(record):
    state = sa.inspect(record)
    values = {k: v for k, v in record.__dict__.items() if k != "_sa_instance_state"}
    made_at = values.pop("creation_date", None)
    return (list(record.__dict__), values, type(made_at), dict(state.committed_state), state.modified,
            state.expired, set(state.expired_attributes), state.key, state._last_known_values, state.session_id,
            state._strong_obj, state.transient, state.detached)


@pytest.mark.parametrize("kept", [True, False], ids=["kept fields", "fields checked anew"])
@pytest.mark.parametrize("label,fields", MADE_DIRECTLY, ids=[c[0] for c in MADE_DIRECTLY])
def test_direct_record_is_the_constructors_record(label, fields, kept, ostrin, monkeypatch):
    sa.orm.configure_mappers()
    monkeypatch.setattr(ostrin, "_kept_record_fields", kept)
    ostrin._direct_record(models.NLAnswer, dict(FIELDS))  # what a record of the class leaves kept
    made = ostrin._direct_record(models.NLAnswer, dict(fields))
    reference = models.NLAnswer(**fields)
    assert type(made) is models.NLAnswer
    assert state_of(made) == state_of(reference)
    if "creation_date" in fields:
        assert made.creation_date == reference.creation_date == fields["creation_date"]
    for record in (made, reference):
        record.eid = 4242
        make_transient_to_detached(record)
    assert state_of(made) == state_of(reference)
    assert made.nl_sentence == reference.nl_sentence and made.eid == reference.eid == 4242


def listened_set(monkeypatch):
    seen = []
    listener = lambda target, value, old, initiator: seen.append(value)  # noqa: E731
    sa.event.listen(models.NLAnswer.nl_sentence, "set", listener)
    return lambda: sa.event.remove(models.NLAnswer.nl_sentence, "set", listener)


def listened_init(monkeypatch):
    listener = lambda target, args, kwargs: None  # noqa: E731
    sa.event.listen(models.NLAnswer, "init", listener)
    return lambda: sa.event.remove(models.NLAnswer, "init", listener)


def replaced_constructor(monkeypatch):
    constructor = models.NLAnswer.__init__
    monkeypatch.setattr(models.NLAnswer, "__init__", lambda self, **kw: constructor(self, **kw))
    return lambda: None


def replaced_default(monkeypatch):
    info = models.NLAnswer.model_fields["creation_date"]
    monkeypatch.setattr(info, "get_default", lambda: datetime.datetime(2001, 1, 1), raising=False)
    return lambda: None


def active_history(monkeypatch):
    listener = lambda target, value, old, initiator: value  # noqa: E731
    dispatch = models.NLAnswer.db_query_string.impl.dispatch
    before = dispatch._active_history
    sa.event.listen(models.NLAnswer.db_query_string, "set", listener, active_history=True, retval=True)

    def undo():
        sa.event.remove(models.NLAnswer.db_query_string, "set", listener)
        dispatch._active_history = before  # the listener's removal leaves it on
    return undo


# (label, what makes the constructor do more, the values given)
MADE_BY_THE_CLASS = [
    ("a set listener", listened_set, FIELDS),
    ("an init listener", listened_init, FIELDS),
    ("a replaced constructor", replaced_constructor, FIELDS),
    ("a replaced default", replaced_default, FIELDS),
    ("an attribute with active history", active_history, FIELDS),
    ("a relationship among the values", lambda monkeypatch: (lambda: None), dict(FIELDS, nl_sentences=[])),
]


@pytest.mark.parametrize("label,change,fields", MADE_BY_THE_CLASS, ids=[c[0] for c in MADE_BY_THE_CLASS])
def test_direct_record_leaves_other_constructions_to_the_class(label, change, fields, ostrin, monkeypatch):
    sa.orm.configure_mappers()
    undo = change(monkeypatch)
    try:
        assert ostrin._direct_record(models.NLAnswer, dict(fields)) is None
    finally:
        undo()
        monkeypatch.undo()
    assert type(ostrin._direct_record(models.NLAnswer, dict(FIELDS))) is models.NLAnswer


def test_direct_record_after_a_listener_came_and_went(ostrin, monkeypatch):
    """A set listener added and removed after a record of the class was made leaves the record made directly
    the constructor's record again (the attribute's emptied listener collection checked anew)."""
    sa.orm.configure_mappers()
    assert ostrin._direct_record(models.NLAnswer, dict(FIELDS)) is not None
    listened_set(monkeypatch)()
    made = ostrin._direct_record(models.NLAnswer, dict(FIELDS))
    assert made is not None and state_of(made) == state_of(models.NLAnswer(**FIELDS))


def test_direct_record_calls_the_models_validators(ostrin):
    """A field whose only set listener is the model's validator (a connector's password, sealed when
    stored) is written directly with the value the validator gives, called as the constructor calls it."""
    sa.orm.configure_mappers()
    fields = dict(database_alias="sales", database_name="sales.db", database_password="s3cret", eid=7)
    made = ostrin._direct_record(models.DbConnector, dict(fields))
    reference = models.DbConnector(**fields)
    assert type(made) is models.DbConnector
    assert made.database_password != "s3cret" and models.is_sealed_secret(made.database_password)
    assert models.reveal_secret(made.database_password) == models.reveal_secret(reference.database_password) == "s3cret"
    made.database_password = reference.database_password  # sealed with a random nonce of its own
    assert state_of(made)[1] == state_of(reference)[1]
    assert state_of(made)[0] == state_of(reference)[0] and state_of(made)[3:] == state_of(reference)[3:]


class _Text(str):
    """A text of a subclass of str, asked whether it is an SQL expression as any other value."""


# (label, the values given)
ROW_VALUES = [
    ("the recording's values", FIELDS),
    ("None for a column with a default", dict(FIELDS, db_query_string=None)),
    ("a text of a subclass", dict(FIELDS, nl_sentence=_Text("list the customers"))),
    ("an SQL expression", dict(FIELDS, nl_sentence=sa.literal("x"))),
]


@pytest.mark.parametrize("label,fields", ROW_VALUES, ids=[c[0] for c in ROW_VALUES])
def test_record_insert_values_are_the_hosts(label, fields, ostrin, monkeypatch):
    from corvane_framework.orm import insert_values
    record = models.NLAnswer(**fields)
    expected = insert_values(record)
    for direct in (True, False):
        monkeypatch.setattr(ostrin, "_direct_insert_values", direct)
        got = ostrin._record_insert_values(record)
        assert got == expected and (got is None or list(got) == list(expected))
