"""The changes of the answered records on the host database: on SQLite and PostgreSQL the database's own
triggers add the sentence concerned (or, on PostgreSQL, the answer, whose sentences its links give) at every
update of a sentence's text, of an answer's text, dialect or action, or of a link, and at every delete of
those records, whoever writes; on PostgreSQL at every insert of a link as well, each row with the writing
transaction's id, and other inserts and columns add nothing. Made at start, again without harm (past their
bound the changes are cleared and the revision raised); MariaDB keeps none. A chat's verdicts kept by them
see every transaction's changes, in whatever order the transactions commit."""
from __future__ import annotations

import pytest

from host_backends import host_backend  # noqa: F401  (fixture)


def _revision(engine, models):
    import sqlalchemy as sa

    table = models.answer_revision_table()
    with engine.connect() as conn:
        return conn.execute(sa.select(table.c.token, table.c.revision)).all()


def _changed(engine, models, after=0):
    """The sentences of the changes past key `after` (on PostgreSQL those of the answers named, by their links)."""
    import sqlalchemy as sa

    table = models.answer_changes_table()
    with engine.connect() as conn:
        if engine.dialect.name == "postgresql":
            return set(conn.execute(sa.text(
                "SELECT COALESCE(c.sentence, i.eid_from) FROM dw_answer_changes c LEFT JOIN is_interpreted_as i "
                "ON c.sentence IS NULL AND i.eid_to = c.answer WHERE c.eid > :after"), {"after": after}).scalars())
        return set(conn.execute(sa.select(table.c.sentence).where(table.c.eid > after)).scalars())


def _last_change(engine, models):
    import sqlalchemy as sa

    with engine.connect() as conn:
        return conn.execute(sa.select(sa.func.max(models.answer_changes_table().c.eid))).scalar() or 0


# (case, the statement run on the seeded records (chat 7, sentence 1, answer 2, connector 4), whether it marks
# sentence 1 changed on SQLite, on PostgreSQL)
WRITES = [
    ("a sentence inserted", "INSERT INTO dw_nlsentence (eid, nl_sentence) VALUES (9, 'more')", False, False),
    ("an answer linked", "INSERT INTO is_interpreted_as (eid_from, eid_to) VALUES (1, 3)", False, True),
    ("a connector linked", "INSERT INTO connects_via_db_connection (eid_from, eid_to) VALUES (2, 4)", False, True),
    ("a sentence added to a chat", "INSERT INTO has_nl_sentence (eid_from, eid_to) VALUES (7, 1)", False, True),
    ("a sentence's text", "UPDATE dw_nlsentence SET nl_sentence = 'list the orders of 2025'", True, True),
    ("a sentence's other field", "UPDATE dw_nlsentence SET nl_asks_sentence = 'why'", False, False),
    ("an answer's text", "UPDATE dw_nlanswer SET nl_answer_description = 'other'", True, True),
    ("an answer's dialect", "UPDATE dw_nlanswer SET db_query_dialect = 'RQL'", True, True),
    ("an answer's action", "UPDATE dw_nlanswer SET action_to_execute = '[\"delimit\"]'", True, True),
    ("an answer's confidence", "UPDATE dw_nlanswer SET dw_answer_confidence = 0.5", False, False),
    ("a chat link moved", "UPDATE has_nl_sentence SET eid_from = 7", True, True),
    ("an answer link moved", "UPDATE is_interpreted_as SET eid_to = 5", True, True),
    ("a connector link moved", "UPDATE connects_via_db_connection SET eid_to = 6", True, True),
    ("a sentence deleted", "DELETE FROM dw_nlsentence", True, True),
    ("an answer deleted", "DELETE FROM dw_nlanswer", True, True),
    ("a chat link deleted", "DELETE FROM has_nl_sentence", True, True),
    ("an answer link deleted", "DELETE FROM is_interpreted_as", True, True),
    ("a connector link deleted", "DELETE FROM connects_via_db_connection", True, True),
]


@pytest.mark.parametrize("host_backend", ["sqlite", "postgres"], indirect=True)
@pytest.mark.parametrize("statement, on_sqlite, on_postgres", [c[1:] for c in WRITES], ids=[c[0] for c in WRITES])
def test_the_writes_that_mark_a_sentence_changed(host_backend, statement, on_sqlite, on_postgres):  # noqa: F811
    import sqlalchemy as sa

    import kestrum.modules.nlp.models as models

    backend = host_backend()
    engine = backend.engine
    assert models.ensure_answer_revision(engine) is True
    with engine.begin() as conn:
        if backend.kind == "postgres":  # records go before their links, as a database without the constraints lets them
            for table, name in conn.execute(sa.text("SELECT table_name, constraint_name FROM "
                                                    "information_schema.table_constraints "
                                                    "WHERE constraint_type = 'FOREIGN KEY'")).all():
                conn.execute(sa.text(f'ALTER TABLE "{table}" DROP CONSTRAINT "{name}"'))
        conn.execute(sa.text("INSERT INTO dw_nlchat (eid) VALUES (7)"))
        conn.execute(sa.text("INSERT INTO dw_nlsentence (eid, nl_sentence) VALUES (1, 'list the orders')"))
        conn.execute(sa.text("INSERT INTO dw_nlanswer (eid, nl_answer_description, db_query_dialect) "
                             "VALUES (2, 'list the orders', 'SQL')"))
        conn.execute(sa.text("INSERT INTO has_nl_sentence (eid_from, eid_to) VALUES (7, 1)"))
        conn.execute(sa.text("INSERT INTO is_interpreted_as (eid_from, eid_to) VALUES (1, 2)"))
        conn.execute(sa.text("INSERT INTO connects_via_db_connection (eid_from, eid_to) VALUES (2, 4)"))
    revision = _revision(engine, models)
    seeded = _last_change(engine, models)
    assert _changed(engine, models, seeded) == set()
    with engine.begin() as conn:
        conn.execute(sa.text(statement))
    changed = on_sqlite if backend.kind == "sqlite" else on_postgres
    assert _changed(engine, models, seeded) == ({1} if changed else set())
    assert _revision(engine, models) == revision


def test_made_at_start_once_on_sqlite_and_postgresql(host_backend, monkeypatch):  # noqa: F811
    import sqlalchemy as sa

    import kestrum.modules.nlp.models as models

    backend = host_backend()
    made = models.ensure_answer_revision(backend.engine)
    assert made == (backend.kind in ("sqlite", "postgres"))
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


def test_shared_parse_outcomes_made_at_start_with_stale_rows_dropped(host_backend):  # noqa: F811
    """The table of parse outcomes shared by the host's processes is made at start on every database; the rows
    of sentences answered since or gone, and claims left, are dropped there, the others kept."""
    import sqlalchemy as sa

    import kestrum.modules.nlp.models as models

    backend = host_backend()
    assert models.ensure_delimit_parse_outcomes(backend.engine) == 0
    table = models.delimit_parse_outcomes_table()
    with backend.engine.begin() as conn:
        conn.execute(sa.text("INSERT INTO dw_nlsentence (eid, nl_sentence) VALUES (1, 'a'), (2, 'b')"))
        conn.execute(sa.text("INSERT INTO dw_nlanswer (eid, nl_answer_description) VALUES (5, 'a')"))
        conn.execute(sa.text("INSERT INTO is_interpreted_as (eid_from, eid_to) VALUES (1, 5)"))
        conn.execute(sa.text("INSERT INTO dw_nlsentence (eid, nl_sentence) VALUES (4, 'c')"))
        conn.execute(table.insert(), [{"eid": n, "digest": "d", "texts": "[]"} for n in (1, 2, 3)])
        conn.execute(table.insert().values(eid=4, digest="d", texts=None))  # a claim its process left
    assert models.ensure_delimit_parse_outcomes(backend.engine) == 3  # answered (1), gone (3), claimed (4)
    with backend.engine.connect() as conn:
        assert conn.execute(sa.select(table.c.eid)).scalars().all() == [2]


def test_planner_statistics_at_start_when_postgresql_has_none(host_backend):  # noqa: F811
    """A PostgreSQL host database whose chat tables were never analyzed gets their statistics at start,
    once, and then reads a chat's latest sentences in index order, not by sorting all of them."""
    import sqlalchemy as sa

    import kestrum.modules.nlp.models as models
    from corvane_framework.orm import Session

    backend = host_backend()
    with Session(backend.engine) as s:
        chats = [models.NLChat(nl_chat_name=f"chat {n}") for n in range(3)]
        s.add_all(chats)
        sentences = [models.NLSentence(nl_sentence=f"list the orders of batch {n}") for n in range(900)]
        s.add_all(sentences)
        s.flush()
        s.add_all([models.has_nl_sentence(eid_from=chats[n % 3].eid, eid_to=x.eid) for n, x in enumerate(sentences)])
        s.commit()
        chat = chats[0].eid
    analyzed = models.ensure_planner_statistics(backend.engine)
    if backend.kind != "postgres":
        assert analyzed == []
        return
    assert {"has_nl_sentence", "dw_nlsentence"} <= set(analyzed)
    assert models.ensure_planner_statistics(backend.engine) == []
    link = models.has_nl_sentence
    latest = (sa.select(link.eid_to).where(link.eid_from == chat, link.eid_to < 10**9)
              .order_by(link.eid_to.desc()).limit(50))
    with backend.engine.connect() as conn:
        compiled = latest.compile(backend.engine, compile_kwargs={"literal_binds": True})
        plan = " ".join(row[0] for row in conn.execute(sa.text(f"EXPLAIN {compiled}")))
    assert "Sort" not in plan and ("Index Scan Backward" in plan or "Index Only Scan Backward" in plan), plan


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


@pytest.mark.parametrize("host_backend", ["postgres", "mariadb"], indirect=True)
def test_kept_verdicts_see_writers_that_commit_out_of_key_order(host_backend, workdir, pipeline,  # noqa: F811
                                                                no_model_downloads, quillet, models, monkeypatch):
    """Two writers each link a delimit answer to an earlier sentence of a chat, and the one holding the later
    link key commits first: an answer in between parses the sentence of that one alone, and once the other
    commits the next answers parse both (the lower key's link is not lost behind the higher one read before)."""
    import collections

    import sqlalchemy as sa

    from chat_api_support import make_chat
    from corvane_framework.orm import Session

    monkeypatch.setattr(quillet, "_chat_unsettled_sentences", collections.OrderedDict())
    backend = host_backend()
    engine = backend.engine
    assert models.ensure_answer_revision(engine) == (backend.kind == "postgres")
    pipeline.delimit["only customers in Paris"] = ["svo:paris"]
    texts = ["only customers in Paris", "list the orders", "list the products", "count them"]
    _, eids = make_chat(engine, texts)
    with Session(engine) as s:
        def answer(text, action):
            record = models.NLAnswer(nl_answer_description=text, db_query_dialect="SQL", action_to_execute=action)
            s.add(record)
            return record

        for eid, text in zip(eids[1:3], texts[1:3]):
            answer(text, '["list"]').nl_sentences = [s.get(models.NLSentence, eid)]
        delimits = [answer(text, '["delimit"]') for text in texts[1:3]]
        s.commit()
        delimit_eids = [record.eid for record in delimits]
    seen = []
    collect = pipeline.module.collect_delimit_SVO_structures_of_sentences
    pipeline.module.collect_delimit_SVO_structures_of_sentences = \
        lambda sentences, connector=None: seen.extend(x.nl_sentence for x in sentences) or collect(sentences, connector)

    def parsed():
        seen.clear()
        found = quillet._delimit_svo_structures_before_nlsentence_in_its_nlchat(models.NLSentence(eid=eids[3]), None)
        assert found == ["svo:paris"]
        return list(seen)

    assert parsed() == texts[:1]
    link = models.is_interpreted_as.__table__
    early, late = engine.connect(), engine.connect()
    try:
        with early.begin():
            early.execute(link.insert().values(eid_from=eids[1], eid_to=delimit_eids[0]))
            with late.begin():
                late.execute(link.insert().values(eid_from=eids[2], eid_to=delimit_eids[1]))
            assert parsed() == [texts[0], texts[2]]
    finally:
        early.close()
        late.close()
    with engine.connect() as conn:
        keys = dict(conn.execute(sa.select(link.c.eid_to, link.c.eid).where(link.c.eid_to.in_(delimit_eids))).all())
    assert keys[delimit_eids[0]] < keys[delimit_eids[1]]
    assert parsed() == texts[:3]
    assert parsed() == texts[:3]
    # PostgreSQL keeps the chat's verdicts between its answers; MariaDB works them out at each.
    assert bool(quillet._chat_unsettled_sentences) == (backend.kind == "postgres")


@pytest.mark.parametrize("host_backend", ["postgres"], indirect=True)
def test_the_changes_since_a_kept_read_come_from_their_index(host_backend, workdir, pipeline,  # noqa: F811
                                                             no_model_downloads, quillet, models, monkeypatch):
    """A later answer of a chat reads the changes since its kept read from the index of their transaction ids,
    never by a scan of every change the database keeps (a freshly filled table has no statistics)."""
    import collections

    import sqlalchemy as sa

    from chat_api_support import make_chat

    monkeypatch.setattr(quillet, "_chat_unsettled_sentences", collections.OrderedDict())
    engine = host_backend().engine
    models.ensure_answer_revision(engine)
    _, eids = make_chat(engine, ["only customers in Paris", "count them"])
    with engine.begin() as conn:
        conn.execute(sa.text("INSERT INTO dw_answer_changes (sentence) SELECT g FROM generate_series(1, 20000) g"))
    ask = lambda: quillet._delimit_svo_structures_before_nlsentence_in_its_nlchat(  # noqa: E731
        models.NLSentence(eid=eids[1]), None)
    ask()
    statements = []
    listen = lambda _c, _cur, statement, parameters, *_a: statements.append((statement, parameters))  # noqa: E731
    sa.event.listen(engine, "before_cursor_execute", listen)
    try:
        ask()
    finally:
        sa.event.remove(engine, "before_cursor_execute", listen)
    read = [(s, p) for s, p in statements if "FROM dw_answer_changes" in s]
    assert len(read) == 1
    with engine.connect() as conn:
        plan = " ".join(row[0] for row in conn.exec_driver_sql("EXPLAIN " + read[0][0], read[0][1]))
    assert f"Index Scan using {models.ANSWER_CHANGES_XACT_INDEX}" in plan and "Seq Scan on dw_answer_changes" not in plan
