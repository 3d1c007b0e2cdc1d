"""A sentence's chats told by the link table, the look read on its session connection's DBAPI cursor: the
same chats, relationship state, session transaction and reused texts as the look run through
Connection.execute, and the Connection's way wherever the cursor would not be all it does."""
from __future__ import annotations

import importlib

import pytest


def parse(vinsk, entity, text):
    return vinsk.parse_NL_sentence_into_SVO_structures(None, entity, text, None, None, False)


def stored_chat_and_sentences(session, case):
    """A chat and two sentences, committed: the first in the chat for case "chat", the second for case
    "other chat's link"."""
    from kestrum.modules.nlp import models as m

    chat = m.NLChat(nl_chat_name="chat")
    sentence = m.NLSentence(nl_sentence="", nl_sentence_language="en")
    other = m.NLSentence(nl_sentence="", nl_sentence_language="en")
    if case == "chat":
        sentence.nlchat_parents = [chat]
    if case == "other chat's link":
        other.nlchat_parents = [chat]
    session.add_all([chat, sentence, other])
    session.commit()
    return chat, sentence, other


@pytest.fixture
def quiet_pipeline(vinsk, nlp, monkeypatch):
    monkeypatch.setattr(vinsk, "initialize_nlp", lambda *args: (nlp, "en"))


CASES = ["no chat", "chat", "flushed link", "other chat's link", "connection listener", "echo"]


@pytest.mark.parametrize("case", CASES)
def test_the_look_on_the_cursor_is_the_look_through_the_connection(vinsk, session, quiet_pipeline, monkeypatch,
                                                                    case):
    import sqlalchemy as sa
    from sqlalchemy.engine import Connection

    engine = session.get_bind()
    seen = []  # the SQL the DBAPI ran, as SQLite saw it

    @sa.event.listens_for(engine, "connect")
    def traced(dbapi_connection, record):
        dbapi_connection.set_trace_callback(seen.append)

    engine.dispose()  # pooled connections made again, traced
    executed = []
    real_execute = Connection.execute

    def counting_execute(self, statement, *args, **kwargs):
        executed.append(str(statement))
        return real_execute(self, statement, *args, **kwargs)

    monkeypatch.setattr(Connection, "execute", counting_execute)

    monkeypatch.setattr(vinsk, "_chat_link_sessionless", False)  # the look runs in the session's transaction

    def run(plain):
        monkeypatch.setattr(vinsk, "_chat_link_plain_reads", plain)
        vinsk._reused_texts_by_chat.clear()
        chat, sentence, other = stored_chat_and_sentences(session, case)
        if case == "flushed link":  # in the session's transaction only: its own connection sees it
            session.execute(sa.text("INSERT INTO has_nl_sentence (eid_from, eid_to) VALUES (:c, :s)"),
                            {"c": chat.eid, "s": sentence.eid})
        listener = lambda *args: None  # noqa: E731
        if case == "connection listener":
            sa.event.listen(session.connection(), "before_cursor_execute", listener)
        if case == "echo":
            session.connection()._echo = True
        seen.clear()
        executed.clear()
        try:
            items, _, _ = parse(vinsk, sentence, "Show the orders.")
        finally:
            if case == "connection listener":
                sa.event.remove(session.connection(), "before_cursor_execute", listener)
            if case == "echo":
                session.connection()._echo = False
        # The record's key named, so that the two runs' statements compare.
        key = str(sentence.eid)
        looks = [s.replace(f"eid_to = {key}\n", "eid_to = <sentence>\n").replace(
            f" {key} = has_nl_sentence.eid_to", " <sentence> = has_nl_sentence.eid_to") for s in seen if "has_nl_sentence" in s]
        through_connection = [s for s in executed if "has_nl_sentence" in s]
        state = sa.inspect(sentence)
        outcome = ("nlchat_parents" in state.dict, [c.eid == chat.eid for c in sentence.nlchat_parents],
                   session.in_transaction(), list(vinsk._reused_texts_by_chat) == [chat.eid] * bool(sentence.nlchat_parents),
                   [i["sentence_text"] for i in items])
        session.rollback()
        return outcome, looks, through_connection

    plain, reference = run(True), run(False)
    sa.event.remove(engine, "connect", traced)
    assert plain[0] == reference[0]
    assert plain[1] == reference[1]  # the same statements reached SQLite
    assert plain[0][1] == ([True] if case in ("chat", "flushed link") else [])
    assert len(reference[2]) >= 1  # the reference looks (or lazy-loads) through a Connection
    taken = case in ("no chat", "chat", "flushed link", "other chat's link")
    # On the cursor, the look itself does not go through Connection.execute (a chat found is then loaded
    # by the relationship's own query, which does).
    assert (len(plain[2]) == len(reference[2]) - 1) == taken
    assert (plain[2] == reference[2]) == (not taken)


def test_the_look_falls_back_to_the_connection_where_the_cursor_fails(vinsk, session, quiet_pipeline, monkeypatch):
    """A cursor that cannot run the look leaves it to Connection.execute: the sentence sees the same chats."""
    from kestrum.modules.nlp import models as m

    monkeypatch.setattr(vinsk, "_chat_link_sessionless", False)

    forms = vinsk._chat_link_forms
    sentence = m.NLSentence(nl_sentence="", nl_sentence_language="en")
    session.add(sentence)
    session.commit()
    parse(vinsk, sentence, "Show the orders.")  # the look's form is kept now
    [(key, (dialect, form))] = list(forms.items())
    monkeypatch.setitem(forms, key, (dialect, ("SELECT no_such_column FROM has_nl_sentence",) + form[1:]))
    again = m.NLSentence(nl_sentence="", nl_sentence_language="en")
    session.add(again)
    session.commit()
    items, _, _ = parse(vinsk, again, "Show the orders.")
    assert [i["sentence_text"] for i in items] == ["Show the orders."]
    assert again.nlchat_parents == [] and len(vinsk._reused_texts_by_chat) == 0


SESSIONLESS_CASES = ["no chat", "chat", "other chat's link", "in a transaction", "session listener",
                     "failing read"]


@pytest.mark.parametrize("case", SESSIONLESS_CASES)
def test_the_look_of_a_session_in_no_transaction_reads_the_table_as_the_session_would(
        vinsk, session, quiet_pipeline, monkeypatch, case):
    """A sentence whose session is in no transaction is looked up on a pooled connection of its engine,
    its session's transaction not begun: the same chats, relationship state, reused texts and statements
    reaching SQLite as through the session's connection. A session in a transaction or listened to, or a
    read that fails, goes through the session's connection."""
    import sqlalchemy as sa

    engine = session.get_bind()
    seen = []

    @sa.event.listens_for(engine, "connect")
    def traced(dbapi_connection, record):
        dbapi_connection.set_trace_callback(seen.append)

    engine.dispose()
    monkeypatch.setattr(session, "expire_on_commit", False)  # nothing to load again after the commit
    if case == "failing read":
        monkeypatch.setattr(vinsk, "_chat_link_forms", {})
        real_form = vinsk._chat_link_forms

    def run(sessionless):
        monkeypatch.setattr(vinsk, "_chat_link_sessionless", sessionless)
        vinsk._reused_texts_by_chat.clear()
        chat, sentence, other = stored_chat_and_sentences(session, case)
        if case == "in a transaction":
            session.connection()
        listener = lambda *args: None  # noqa: E731
        if case == "session listener":
            sa.event.listen(session, "after_begin", listener)
        if case == "failing read":  # the kept form names a column the table lacks
            for key, (dialect, form) in list(real_form.items()):
                real_form[key] = (dialect, ("SELECT no_such_column FROM has_nl_sentence",) + tuple(form[1:]))
        seen.clear()
        try:
            items, _, _ = parse(vinsk, sentence, "Show the orders.")
            began = session.in_transaction()
        finally:
            if case == "session listener":
                sa.event.remove(session, "after_begin", listener)
        key = str(sentence.eid)
        looks = [s.replace(f"eid_to = {key}\n", "eid_to = <sentence>\n").replace(
            f" {key} = has_nl_sentence.eid_to", " <sentence> = has_nl_sentence.eid_to") for s in seen
            if "has_nl_sentence" in s and "no_such_column" not in s]
        outcome = ("nlchat_parents" in sa.inspect(sentence).dict, [c.eid == chat.eid for c in sentence.nlchat_parents],
                   list(vinsk._reused_texts_by_chat) == [chat.eid] * bool(sentence.nlchat_parents),
                   [i["sentence_text"] for i in items])
        session.rollback()
        return outcome, looks, began

    if case == "failing read":
        run(True)  # the look's form is kept now
    sessionless, reference = run(True), run(False)
    sa.event.remove(engine, "connect", traced)
    assert sessionless[:2] == reference[:2]
    assert sessionless[0][1] == ([True] if case == "chat" else [])
    # Where no chat is found on the pooled connection, the session's transaction is not begun.
    if case in ("no chat", "other chat's link"):
        assert reference[2] and not sessionless[2]
    else:
        assert sessionless[2] == reference[2]
