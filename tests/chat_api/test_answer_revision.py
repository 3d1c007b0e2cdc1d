"""The changes of the answered records on the host database: on SQLite the database's own triggers add the
sentence concerned at every update of a sentence's text, of an answer's text, dialect or action, or of a
link, and at every delete of those records, whoever writes; inserts and other columns add nothing. Made at
start, again without harm (past their bound the changes are cleared and the revision raised); other
databases keep none."""
from __future__ import annotations

import pytest

from host_backends import host_backend  # noqa: F401  (fixture)


def _revision(engine, models):
    import sqlalchemy as sa

    table = models.answer_revision_table()
    with engine.connect() as conn:
        return conn.execute(sa.select(table.c.token, table.c.revision)).all()


def _changed(engine, models):
    import sqlalchemy as sa

    table = models.answer_changes_table()
    with engine.connect() as conn:
        return set(conn.execute(sa.select(table.c.sentence)).scalars())


# (case, the statement run on the seeded records (chat 7, sentence 1, answer 2, connector 4), whether
# it marks sentence 1 changed)
WRITES = [
    ("a sentence inserted", "INSERT INTO dw_nlsentence (eid, nl_sentence) VALUES (9, 'more')", False),
    ("an answer linked", "INSERT INTO is_interpreted_as (eid_from, eid_to) VALUES (1, 3)", False),
    ("a connector linked", "INSERT INTO connects_via_db_connection (eid_from, eid_to) VALUES (2, 4)", False),
    ("a sentence's text", "UPDATE dw_nlsentence SET nl_sentence = 'list the orders of 2025'", True),
    ("a sentence's other field", "UPDATE dw_nlsentence SET nl_asks_sentence = 'why'", False),
    ("an answer's text", "UPDATE dw_nlanswer SET nl_answer_description = 'other'", True),
    ("an answer's dialect", "UPDATE dw_nlanswer SET db_query_dialect = 'RQL'", True),
    ("an answer's action", "UPDATE dw_nlanswer SET action_to_execute = '[\"delimit\"]'", True),
    ("an answer's confidence", "UPDATE dw_nlanswer SET dw_answer_confidence = 0.5", False),
    ("a chat link moved", "UPDATE has_nl_sentence SET eid_from = 7", True),
    ("an answer link moved", "UPDATE is_interpreted_as SET eid_to = 5", True),
    ("a connector link moved", "UPDATE connects_via_db_connection SET eid_to = 6", True),
    ("a sentence deleted", "DELETE FROM dw_nlsentence", True),
    ("an answer deleted", "DELETE FROM dw_nlanswer", True),
    ("a chat link deleted", "DELETE FROM has_nl_sentence", True),
    ("an answer link deleted", "DELETE FROM is_interpreted_as", True),
    ("a connector link deleted", "DELETE FROM connects_via_db_connection", True),
]


@pytest.mark.parametrize("statement, changed", [c[1:] for c in WRITES], ids=[c[0] for c in WRITES])
def test_the_writes_that_mark_a_sentence_changed(host_engine, statement, changed):
    import sqlalchemy as sa

    import kestrum.modules.nlp.models as models

    assert models.ensure_answer_revision(host_engine) is True
    with host_engine.begin() as conn:
        conn.execute(sa.text("INSERT INTO dw_nlchat (eid) VALUES (7)"))
        conn.execute(sa.text("INSERT INTO dw_nlsentence (eid, nl_sentence) VALUES (1, 'list the orders')"))
        conn.execute(sa.text("INSERT INTO dw_nlanswer (eid, nl_answer_description, db_query_dialect) "
                             "VALUES (2, 'list the orders', 'SQL')"))
        conn.execute(sa.text("INSERT INTO has_nl_sentence (eid_from, eid_to) VALUES (7, 1)"))
        conn.execute(sa.text("INSERT INTO is_interpreted_as (eid_from, eid_to) VALUES (1, 2)"))
        conn.execute(sa.text("INSERT INTO connects_via_db_connection (eid_from, eid_to) VALUES (2, 4)"))
    revision = _revision(host_engine, models)
    assert _changed(host_engine, models) == set()
    with host_engine.begin() as conn:
        conn.execute(sa.text(statement))
    assert _changed(host_engine, models) == ({1} if changed else set())
    assert _revision(host_engine, models) == revision


def test_made_at_start_once_and_only_on_sqlite(host_backend, monkeypatch):  # noqa: F811
    import sqlalchemy as sa

    import kestrum.modules.nlp.models as models

    backend = host_backend()
    made = models.ensure_answer_revision(backend.engine)
    assert made == (backend.kind == "sqlite")
    assert sa.inspect(backend.engine).has_table(models.ANSWER_REVISION_TABLE) == made
    if made:
        first = _revision(backend.engine, models)
        assert models.ensure_answer_revision(backend.engine) is True  # an existing database: kept as it is
        assert _revision(backend.engine, models) == first and len(first) == 1 and first[0][1] == 0
        # Past their bound the changes are cleared at start, and the revision goes up.
        monkeypatch.setattr(models, "ANSWER_CHANGES_KEPT", 2)
        with backend.engine.begin() as conn:
            conn.execute(models.answer_changes_table().insert(), [{"sentence": n} for n in range(3)])
        models.ensure_answer_revision(backend.engine)
        assert _changed(backend.engine, models) == set()
        assert _revision(backend.engine, models) == [(first[0][0], 1)]


def test_the_latest_sentences_of_a_chat_are_read_from_the_index_alone(chat_env, quillet, models):
    """The latest sentences before an answer's own are read in order from the chat's sentence index (no sort
    of all the chat's sentences); an older database gains the index at start."""
    import sqlalchemy as sa

    from chat_api_support import load, make_chat

    engine = chat_env.engine
    with engine.begin() as conn:
        conn.execute(sa.text(f"DROP INDEX {models.CHAT_SENTENCE_INDEX}"))
    models.ensure_chat_sentence_index(engine)
    assert models.CHAT_SENTENCE_INDEX in {i["name"] for i in sa.inspect(engine).get_indexes("has_nl_sentence")}

    _, eids = make_chat(engine, [f"list the orders of batch {i}" for i in range(60)])
    statements = []

    def listen(_conn, _cursor, statement, parameters, *_args):
        statements.append((statement, parameters))

    sa.event.listen(engine, "before_cursor_execute", listen)
    try:
        quillet.get_nlsentence_custom_view_content(load(engine, models.NLSentence, eids[-1]))
    finally:
        sa.event.remove(engine, "before_cursor_execute", listen)
    latest = [(s, p) for s, p in statements if "FROM has_nl_sentence" in s and "DESC" in s]
    assert len(latest) == 1
    with engine.connect() as conn:
        plan = " ".join(row[3] for row in conn.exec_driver_sql("EXPLAIN QUERY PLAN " + latest[0][0], latest[0][1]))
    assert f"COVERING INDEX {models.CHAT_SENTENCE_INDEX}" in plan and "TEMP B-TREE" not in plan


def test_the_kept_verdicts_are_bounded_by_chat(chat_env, quillet, models, monkeypatch):
    """At most 1,000 chats' verdicts are kept; the one used longest ago goes first."""
    import collections

    import sqlalchemy as sa

    monkeypatch.setattr(quillet, "_chat_unsettled_sentences", collections.OrderedDict())
    engine = chat_env.engine
    models.ensure_answer_revision(engine)
    chats = 1001
    with engine.begin() as conn:
        conn.execute(sa.text("INSERT INTO dw_nlchat (eid) VALUES (:eid)"), [{"eid": c} for c in range(1, chats + 1)])
        conn.execute(sa.text("INSERT INTO dw_nlsentence (eid, nl_sentence) VALUES (:eid, 'count them')"),
                     [{"eid": 10_000 + c} for c in range(1, chats + 1)])
        conn.execute(sa.text("INSERT INTO has_nl_sentence (eid_from, eid_to) VALUES (:chat, :sentence)"),
                     [{"chat": c, "sentence": 10_000 + c} for c in range(1, chats + 1)])
    for c in [1, *range(2, chats + 1)]:
        if c == 3:  # chat 1 used again: chat 2 is now the one used longest ago
            quillet._delimit_svo_structures_before_nlsentence_in_its_nlchat(models.NLSentence(eid=10_001), None)
        quillet._delimit_svo_structures_before_nlsentence_in_its_nlchat(models.NLSentence(eid=10_000 + c), None)
    kept = quillet._chat_unsettled_sentences
    assert len(kept) == 1000
    assert (1, None) in kept and (2, None) not in kept and (chats, None) in kept


def test_the_chat_statement_runs_without_jit_on_postgresql(host_backend, workdir, pipeline, no_model_downloads,
                                                          quillet, models, monkeypatch):  # noqa: F811
    """PostgreSQL reads a chat's unsettled sentences with its JIT compiler off in that read's transaction
    (compiling the statement at every answer costs more than running it); the others as they are."""
    import collections

    import sqlalchemy as sa

    from chat_api_support import make_chat

    monkeypatch.setattr(quillet, "_chat_unsettled_sentences", collections.OrderedDict())
    backend = host_backend()
    models.ensure_answer_revision(backend.engine)
    pipeline.delimit["only customers in Paris"] = ["svo:paris"]
    _, eids = make_chat(backend.engine, ["only customers in Paris", "count them"])
    statements = []

    def listen(_conn, _cursor, statement, *_args):
        statements.append(statement)

    sa.event.listen(backend.engine, "before_cursor_execute", listen)
    try:
        found = quillet._delimit_svo_structures_before_nlsentence_in_its_nlchat(models.NLSentence(eid=eids[1]), None)
    finally:
        sa.event.remove(backend.engine, "before_cursor_execute", listen)
    assert found == ["svo:paris"]
    assert ("SET LOCAL jit = off" in statements) == (backend.kind == "postgres")
