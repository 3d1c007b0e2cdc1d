"""The stored-answer lookup on each host backend (SQLite, PostgreSQL, MariaDB): it finds the answers that the
text itself matches (compared as the text was always compared: case aside, literally, the newest first),
through the indexed key of the text; the key column and its index exist after start on a fresh and on an
older database, whose answers recorded before them stay findable; the statement run is the same however
many answers are stored."""
from __future__ import annotations

import types

import pytest

from host_backends import host_backend  # noqa: F401  (fixture)

DIALECTS = ["SQL", "ORM SQL"]


@pytest.fixture
def vinsk_on(host_backend, workdir, dw_log):  # noqa: F811
    """(vinsk, host helpers) over a scratch host database of the backend, its key column and index made."""
    import importlib

    import kestrum.modules.nlp.models as m

    backend = host_backend()
    m.ensure_answer_text_keys(backend.engine)
    return importlib.import_module("kestrum.modules.nlp.nlp_chat_logic.vinsk"), Host(backend)


class Host:
    def __init__(self, backend):
        from corvane_framework.orm import Session

        self.backend = backend
        self.session = Session(backend.engine, expire_on_commit=False)
        self.labels = {}

    def add(self, record):
        self.session.add(record)
        self.session.commit()
        return record

    def answer(self, label, description, dialect="SQL", sentences=(), connectors=()):
        import kestrum.modules.nlp.models as m

        record = m.NLAnswer(nl_answer_description=description, db_query_dialect=dialect, db_query_string="SELECT 1")
        record.nl_sentences = list(sentences)
        record.db_connectors = list(connectors)
        self.add(record)
        self.labels[record.eid] = label
        return record

    def sentence(self, text, chat=None):
        import kestrum.modules.nlp.models as m

        record = m.NLSentence(nl_sentence=text, nl_sentence_language="en")
        if chat is not None:
            record.nlchat_parents = [chat]
        return self.add(record)

    def label(self, found):
        return None if found is None else self.labels[found.eid]


def lookup(vinsk, entity, text, **options):
    options.setdefault("use_db_query_in_nlp_if_available", True)
    options.setdefault("db_query_dialect", "SQL")
    return vinsk.obtain_existing_db_query_for_sentence(None, entity, text, **options)


def reference_lookup(host, entity, text, dialect="SQL", reused=(), same_sentence=True, allowed=None):
    """The lookup as the text alone decides it: newest answer whose text is like the searched one with its
    like characters escaped, of the dialect(s), of the sentence; the reused texts latest first; then the
    chat's connector scope."""
    import sqlalchemy as sa

    import kestrum.modules.nlp.models as m

    def escaped(value):
        return value.replace("\\", "\\\\").replace("%", "\\%").replace("_", "\\_")

    def newest(searched):
        answer = m.NLAnswer.__table__
        statement = sa.select(answer.c.eid).where(answer.c.nl_answer_description.ilike(escaped(searched), escape="\\"))
        dialects = list(dialect) if isinstance(dialect, (list, tuple)) else [dialect]
        statement = statement.where(answer.c.db_query_dialect.in_(dialects))
        if same_sentence and type(entity).__name__ == "NLSentence":
            link = m.is_interpreted_as.__table__
            statement = statement.join(link, link.c.eid_to == answer.c.eid).where(link.c.eid_from == entity.eid)
        with host.backend.engine.connect() as conn:
            return conn.execute(statement.order_by(answer.c.eid.desc()).limit(1)).scalar()

    cleaned = text.replace("\r", "").replace("\n", "").strip()
    found = newest(cleaned)
    for earlier in reversed(list(reused)):
        if found is not None:
            break
        found = newest(f"{cleaned} for [{earlier}]")
    if found is not None and allowed is not None:
        link = m.connects_via_db_connection.__table__
        with host.backend.engine.connect() as conn:
            used = set(conn.execute(sa.select(link.c.eid_to).where(link.c.eid_from == found)).scalars())
        if used and not used & set(allowed):
            found = None
    return None if found is None else host.labels[found]


# (case, stored answers as (label, text, dialect), searched text, lookup options, expected label)
PLAIN_CASES = [
    ("case does not count", [("a", "List the Customers.", "SQL")], "LIST the customers.", {}, "a"),
    ("the text is cleaned", [("a", "Showorders", "SQL")], "Show\r\norders ", {}, "a"),
    ("another text", [("a", "List the customers.", "SQL")], "List the customer.", {}, None),
    ("percent is itself", [("a", "Sales up 5_% in Q1", "SQL")], "Sales up 55% in Q1", {}, None),
    ("underscore is itself", [("a", "Show orders", "SQL")], "Show_orders", {}, None),
    ("like characters match themselves", [("a", "Sales up 5_% in Q1", "SQL")], "sales UP 5_% in q1", {}, "a"),
    ("backslashes", [("a", "C:\\temp\\_x", "SQL")], "C:\\temp\\_x", {}, "a"),
    ("the newest of equal texts", [("a", "Count them", "SQL"), ("b", "count them", "SQL")], "Count them", {}, "b"),
    ("non-ASCII case as the database compares it", [("a", "Ärger im Büro", "SQL")], "ärger im büro", {}, "?"),
    ("a dialect list", [("a", "Sum it", "RQL"), ("b", "Sum it", "ORM SQL"), ("c", "Sum it", "RQL")], "Sum it",
     {"db_query_dialect": DIALECTS}, "b"),
    ("one dialect", [("a", "Sum it", "RQL"), ("b", "Sum it", "ORM SQL")], "Sum it", {"db_query_dialect": "RQL"}, "a"),
    ("reused texts latest first", [("a", "Sum them. for [A.]", "SQL"), ("b", "Sum them. for [B.]", "SQL")],
     "Sum them.", {"search_in_reused_sentence_texts": ["A.", "B.", "C."]}, "b"),
    ("the plain text before reused ones", [("a", "Sum them.", "SQL"), ("b", "Sum them. for [B.]", "SQL")],
     "Sum them.", {"search_in_reused_sentence_texts": ["B."]}, "a"),
    ("a reused text of another dialect", [("a", "Sum them. for [A.]", "SQL"), ("b", "Sum them. for [B.]", "RQL")],
     "Sum them.", {"search_in_reused_sentence_texts": ["A.", "B."]}, "a"),
]


@pytest.mark.parametrize("stored, text, options, expected", [c[1:] for c in PLAIN_CASES],
                         ids=[c[0] for c in PLAIN_CASES])
def test_the_lookup_finds_what_the_text_matches(vinsk_on, stored, text, options, expected):
    vinsk, host = vinsk_on
    for label, description, dialect in stored:
        host.answer(label, description, dialect)
    found = host.label(lookup(vinsk, None, text, **options))
    reference = reference_lookup(host, None, text, options.get("db_query_dialect", "SQL"),
                                 options.get("search_in_reused_sentence_texts", ()))
    assert found == reference
    if expected != "?":
        assert found == expected


def test_the_same_sentence_and_the_chat_scope(vinsk_on):
    import kestrum.modules.nlp.models as m

    vinsk, host = vinsk_on
    five, seven = host.add(m.DbConnector(database_alias="five")), host.add(m.DbConnector(database_alias="seven"))
    chat = host.add(m.NLChat(nl_chat_name="chat", scope_db_connector_eids=f"[{seven.eid}]"))
    mine, other = host.sentence("Show the orders", chat), host.sentence("Show the orders")
    host.answer("other's", "Show the orders", sentences=[other])
    cases = [
        (mine, {}, None),  # only the sentence's own answers qualify
        (mine, {"only_use_db_queries_from_the_same_nl_sentence": False}, "other's"),
        (types.SimpleNamespace(eid=mine.eid), {}, "other's"),  # not an NL Sentence: no restriction
    ]
    for entity, options, expected in cases:
        assert host.label(lookup(vinsk, entity, "Show the orders", **options)) == expected
    host.answer("mine, of five", "show the orders", sentences=[mine], connectors=[five])
    assert lookup(vinsk, mine, "Show the orders") is None  # outside the chat's connectors
    assert reference_lookup(host, mine, "Show the orders", allowed=[seven.eid]) is None
    host.answer("mine, of seven", "SHOW THE ORDERS", sentences=[mine], connectors=[seven])
    assert host.label(lookup(vinsk, mine, "Show the orders")) == "mine, of seven"


def test_the_key_column_and_index_on_a_fresh_and_an_older_database(host_backend, workdir):  # noqa: F811
    import sqlalchemy as sa

    import kestrum.modules.nlp.models as m
    from corvane_framework.orm import SQLModel

    def indexed(engine):
        return any(i["name"] == m.ANSWER_TEXT_KEY_INDEX and i["column_names"] == [m.ANSWER_TEXT_KEY_COLUMN, "eid"]
                   for i in sa.inspect(engine).get_indexes("dw_nlanswer"))

    # Fresh: the tables as the host creates them at start.
    fresh = host_backend()
    SQLModel.metadata.drop_all(fresh.engine, tables=[t for t in SQLModel.metadata.sorted_tables
                                                     if sa.inspect(fresh.engine).has_table(t.name)])
    SQLModel.metadata.create_all(fresh.engine, tables=[m.NLAnswer.__table__])
    assert indexed(fresh.engine)
    assert m.ensure_answer_text_keys(fresh.engine) == 0

    # Older: answers recorded before the column existed.
    older = host_backend(drop={"dw_nlanswer": (m.ANSWER_TEXT_KEY_COLUMN,)})
    texts = [f"List the orders of batch {i}" for i in range(m.ANSWER_TEXT_KEY_BATCH + 5)] + [None]
    with older.engine.begin() as conn:
        conn.execute(sa.text("INSERT INTO dw_nlanswer (eid, nl_answer_description, db_query_dialect) "
                             "VALUES (:eid, :text, 'SQL')"), [{"eid": i + 1, "text": t} for i, t in enumerate(texts)])
    assert not indexed(older.engine)
    assert m.ensure_answer_text_keys(older.engine) == len(texts) - 1
    assert indexed(older.engine)
    assert m.ensure_answer_text_keys(older.engine) == 0  # nothing left to fill
    import importlib

    vinsk = importlib.import_module("kestrum.modules.nlp.nlp_chat_logic.vinsk")
    assert lookup(vinsk, None, "list the orders of batch 7").eid == 8
    assert lookup(vinsk, None, "list the orders of batch 1004").eid == 1005


def test_the_statement_does_not_grow_with_the_stored_answers(vinsk_on, monkeypatch):
    """The lookup's statements use the key column and read at most one row per searched text, the same
    with 3 or 300 stored answers under other texts and 30 under the same text."""
    import sqlalchemy as sa

    vinsk, host = vinsk_on
    seen = []

    def record(conn, cursor, statement, parameters, context, executemany):
        if "dw_nlanswer" in statement:
            seen.append(statement)

    def run():
        seen.clear()
        found = lookup(vinsk, None, "Count the vendors", search_in_reused_sentence_texts=["X.", "Y."])
        return found, list(seen)

    for i in range(3):
        host.answer(f"other {i}", f"List the orders of batch {i}")
    sa.event.listen(host.backend.engine, "before_cursor_execute", record)
    try:
        small = run()
        for i in range(300):
            host.answer(f"more {i}", f"List the orders of batch {i}")
        for i in range(30):
            host.answer(f"same {i}", "count the vendors for [X.]")
        large = run()
    finally:
        sa.event.remove(host.backend.engine, "before_cursor_execute", record)
    assert small[0] is None and host.label(large[0]) == "same 29"
    assert len(small[1]) == 2 and len(large[1]) == 3  # the plain text, the reused keys, then the one found
    assert all("dw_nl_answer_description_key" in s for s in small[1] + large[1])
