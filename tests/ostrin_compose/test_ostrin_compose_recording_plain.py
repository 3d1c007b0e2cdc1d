"""A sentence's first answer stored on a pooled DBAPI connection of the host's SQLite engine (while nothing
observes the engine) against the same steps on a Connection (taken while a listener observes it): SQLite
runs the same statements with the same values, in the same transactions, and the answer leaves the same
rows and the same returned record; a failure midway leaves nothing of the first try."""
from __future__ import annotations

import contextvars
import importlib
import re

import pytest
import sqlalchemy as sa

from kestrum.modules.nlp import models

CALVET = "kestrum.modules.nlp.nlp_agentic_logic.calvet"

# (answer_confidence, answering_method_type, answering_method, insert_db_query, answered before, request user)
CASES = [
    (0.87, "deterministic", "native_svo_sro", True, False, None),
    (None, None, None, True, False, None),                        # no stamp at all
    (float("nan"), "deterministic", "native", True, False, None),  # stored as null
    (1.3, "deterministic", "m" * 300, True, False, "ana"),         # limited to 1.0; a request's user as creator
    ("high", "deterministic", "native", True, False, None),        # no float form: stamped by its own steps
    (0.5, "deterministic", "native", False, False, None),          # nothing to insert
    (0.9, "deterministic", "native", True, True, None),            # the sentence has an answer already
]


@pytest.fixture
def host(tmp_path, monkeypatch):
    """The host's SQLite engine as the host makes it (WAL set on each new connection), every DBAPI
    connection tracing the statements SQLite runs into `host.traced`."""
    import corvane_framework.db as host_db
    from corvane_framework.orm import SQLModel

    engine = host_db.create_host_engine(f"sqlite:///{tmp_path / 'host.db'}")
    SQLModel.metadata.create_all(engine)
    with engine.begin() as conn:  # eids from 1001 on: none reads like the small numbers of the statements
        conn.execute(sa.text("INSERT INTO entities (eid, type) VALUES (1000, 'seed')"))
    previous = host_db._engine
    host_db.set_engine(engine)
    traced = []
    sa.event.listen(engine.pool, "checkout", lambda dbapi, record, proxy: dbapi.set_trace_callback(traced.append))
    calvet = importlib.import_module(CALVET)
    monkeypatch.setattr(calvet, "_confidence_columns_ensured", False)
    monkeypatch.setattr(calvet, "_confidence_columns_retry_at", 0.0)
    calvet.ensure_confidence_columns()
    yield engine, traced
    host_db.set_engine(previous)
    engine.dispose()


def add_sentence(engine, text):
    from corvane_framework.orm import Session

    with Session(engine, expire_on_commit=False) as session:
        sentence = models.NLSentence(nl_sentence=text, nl_sentence_language="en")
        session.add(sentence)
        session.commit()
        return sentence


def rows_of(engine, sentence_eid):
    """The sentence's answers (but eids and dates), their entity rows and links."""
    answers = models.NLAnswer.__table__
    links = models.is_interpreted_as.__table__
    entities = sa.Table("entities", models.NLAnswer.metadata)
    with engine.connect() as conn:
        found = conn.execute(sa.select(answers).join(links, links.c.eid_to == answers.c.eid)
                             .where(links.c.eid_from == sentence_eid).order_by(answers.c.eid)).mappings().all()
        kinds = [tuple(conn.execute(sa.select(entities.c.type, entities.c.creator)
                                    .where(entities.c.eid == row["eid"])).one()) for row in found]
    return [{k: v for k, v in row.items() if k not in ("eid", "creation_date")} for row in found], kinds


@pytest.mark.parametrize("case", CASES, ids=[repr(c[:3])[:40] + repr(c[3:]) for c in CASES])
def test_plain_steps_run_the_connection_steps_statements(case, host, ostrin, monkeypatch):
    engine, traced = host
    confidence, method_type, method, insert, answered_before, user = case
    from corvane_framework.auth import current_user_var

    def observer(*_):
        pass

    connects = []
    real_connect = engine.connect

    def counting_connect(*args, **kwargs):
        connects.append(1)
        return real_connect(*args, **kwargs)

    def record(sentence):
        def call():
            if user is not None:
                current_user_var.set({"username": user})
            return ostrin.insert_nl_answer_and_associate_connector(
                None, sentence, "how many  orders", "en", db_query_string="SELECT\n 1", db_query_dialect="SQL",
                nl_answer_labels=["Total (sum)"], action_specifics=["é"], nl_answer_content_json='{"a": 1}',
                insert_db_query=insert, answer_confidence=confidence, answering_method_type=method_type,
                answering_method=method)
        return contextvars.copy_context().run(call)

    outcomes, connections = {}, {}
    for observed in (True, False):
        sentence = add_sentence(engine, "how many orders")
        if answered_before:
            record(sentence)
        if observed:
            sa.event.listen(engine, "before_cursor_execute", observer)
        monkeypatch.setattr(engine, "connect", counting_connect)
        traced.clear()
        connects.clear()
        try:
            answer = record(sentence)
        finally:
            monkeypatch.setattr(engine, "connect", real_connect)
            if observed:
                sa.event.remove(engine, "before_cursor_execute", observer)
        names = {sentence.eid: "<sentence>"}
        if answer is not None:
            names[answer.eid] = "<answer>"
        pattern = "|".join(rf"(?<![\w.]){eid}(?![\w.])" for eid in names)
        statements = [re.sub(r"'\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d+)?'", "<date>",
                             re.sub(pattern, lambda m: names[int(m.group(0))], t)) for t in traced]
        record_fields = None
        if answer is not None:
            state = sa.inspect(answer)
            record_fields = ({k: v for k, v in answer.model_dump().items() if k not in ("eid", "creation_date")},
                             type(answer), state.detached, state.identity == (answer.eid,))
        outcomes[observed] = (statements, rows_of(engine, sentence.eid), record_fields)
        connections[observed] = len(connects)
    assert outcomes[False] == outcomes[True]
    if insert and not answered_before:
        # The first answer went over the pool's DBAPI connection, not a Connection, and so did its
        # confidence stamp where that ran as an update of its own.
        stamps = sum(1 for s in outcomes[False][0] if s.startswith("UPDATE"))
        assert connections[False] == connections[True] - 1 - stamps
    statements = outcomes[False][0]
    if insert and not answered_before:
        assert [s.split()[0] for s in statements[:6]] == ["SELECT", "BEGIN", "INSERT", "INSERT", "INSERT", "COMMIT"]


def test_a_failure_midway_on_the_plain_steps_rolls_back_and_the_executor_steps_store_the_answer(host, ostrin,
                                                                                               monkeypatch):
    engine, traced = host
    import corvane_framework.orm as host_orm

    sentence = add_sentence(engine, "how many orders")
    real = host_orm.insert_values
    calls = []

    def unbindable(instance):
        values = real(instance)
        calls.append(values)
        values["nl_asks_sentence"] = object()  # the driver cannot bind it: the answer's insert fails
        return values

    monkeypatch.setattr(host_orm, "insert_values", unbindable)
    traced.clear()
    answer = ostrin.insert_nl_answer_and_associate_connector(None, sentence, "how many orders", "en",
                                                             db_query_dialect="SQL", answer_confidence=0.5,
                                                             answering_method_type="deterministic",
                                                             answering_method="native")
    assert answer is not None and len(calls) == 1
    assert "ROLLBACK" in traced and traced.index("ROLLBACK") < traced.index("COMMIT")
    with engine.connect() as conn:
        types = [t for (t,) in conn.execute(sa.text("SELECT type FROM entities WHERE eid > 1000 ORDER BY eid"))]
        answers = conn.execute(sa.text("SELECT eid, dw_answer_confidence FROM dw_nlanswer")).all()
        links = conn.execute(sa.text("SELECT eid_from, eid_to FROM is_interpreted_as")).all()
    # The first try's entity row went with its transaction.
    assert types == ["NLSentence", "NLAnswer"]
    assert [tuple(a) for a in answers] == [(answer.eid, 0.5)]
    assert [tuple(link) for link in links] == [(sentence.eid, answer.eid)]


# Listeners that see a Connection's work: while one listens, the first answer goes through a Connection
# (so the listener sees it); once it is removed (its collection stays, empty), over the DBAPI connection.
# The pool's reset listener would see how the connection came back.
OBSERVERS = ["before_execute", "after_execute", "before_cursor_execute", "after_cursor_execute", "engine_connect",
             "begin", "commit", "rollback", "do_execute", "reset"]


@pytest.mark.parametrize("event", OBSERVERS)
def test_an_observer_of_the_engine_sees_the_answer_recorded_on_a_connection(event, host, ostrin, monkeypatch):
    engine, _ = host
    connects = []
    real_connect = engine.connect

    def counting_connect(*args, **kwargs):
        connects.append(1)
        return real_connect(*args, **kwargs)

    seen = []

    def observer(*args, **kwargs):
        seen.append(args)

    def record():
        sentence = add_sentence(engine, "how many orders")
        monkeypatch.setattr(engine, "connect", counting_connect)
        connects.clear()
        try:
            answer = ostrin.insert_nl_answer_and_associate_connector(None, sentence, "how many orders", "en",
                                                                     db_query_dialect="SQL")
        finally:
            monkeypatch.setattr(engine, "connect", real_connect)
        assert answer is not None
        return rows_of(engine, sentence.eid), len(connects)

    plain_rows, plain_connects = record()
    sa.event.listen(engine, event, observer)
    observed_rows, observed_connects = record()
    if event in ("before_execute", "after_execute", "before_cursor_execute", "after_cursor_execute", "begin",
                 "commit", "do_execute", "reset"):
        assert seen
    sa.event.remove(engine, event, observer)
    again_rows, again_connects = record()
    assert plain_rows == observed_rows == again_rows
    assert observed_connects == plain_connects + 1 == again_connects + 1


def test_a_pool_that_logs_its_connections_sees_the_answer_recorded_on_a_connection(host, ostrin, monkeypatch):
    import corvane_framework.db as host_db

    engine = host_db.create_host_engine(str(host[0].url), echo_pool="debug")
    monkeypatch.setattr(host_db, "_engine", engine)
    connects = []
    real_connect = engine.connect
    monkeypatch.setattr(engine, "connect", lambda *a, **k: connects.append(1) or real_connect(*a, **k))
    sentence = add_sentence(engine, "how many orders")
    connects.clear()
    answer = ostrin.insert_nl_answer_and_associate_connector(None, sentence, "how many orders", "en",
                                                             db_query_dialect="SQL")
    engine.dispose()
    assert answer is not None and connects == [1]
    assert rows_of(host[0], sentence.eid)[1] == [("NLAnswer", None)]


# A proxy of the pool's whose attribute lookup is another function than SQLAlchemy's: the recording's
# cursor, commit and rollback go through the proxy, with the same statements and rows as when they go to
# the DBAPI connection it holds. The stamp of a confidence with no float form runs as an update of its own.
@pytest.mark.parametrize("confidence", [0.5, "high"])
def test_a_proxy_with_a_lookup_of_its_own_is_asked_for_the_commit_with_the_same_statements(confidence, host,
                                                                                          ostrin, monkeypatch):
    from sqlalchemy.pool.base import _ConnectionFairy

    engine, traced = host
    real = _ConnectionFairy.__getattr__
    asked = []

    def noting(self, key):
        asked.append(key)
        return real(self, key)

    outcomes = {}
    for replaced in (False, True):
        if replaced:
            monkeypatch.setattr(_ConnectionFairy, "__getattr__", noting)
        sentence = add_sentence(engine, "how many orders")
        traced.clear()
        asked.clear()
        answer = ostrin.insert_nl_answer_and_associate_connector(
            None, sentence, "how many orders", "en", db_query_dialect="SQL", answer_confidence=confidence,
            answering_method_type="deterministic", answering_method="native")
        names = {sentence.eid: "<sentence>", answer.eid: "<answer>"}
        pattern = "|".join(rf"(?<![\w.]){eid}(?![\w.])" for eid in names)
        statements = [re.sub(r"'\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d+)?'", "<date>",
                             re.sub(pattern, lambda m: names[int(m.group(0))], t)) for t in traced]
        outcomes[replaced] = (statements, rows_of(engine, sentence.eid), list(asked))
    assert outcomes[False][:2] == outcomes[True][:2]
    assert "COMMIT" in outcomes[True][0]
    assert "commit" in outcomes[True][2]


def connector_links(engine):
    """The answers' links to DB connectors, as (answer eid, connector eid)."""
    links = models.connects_via_db_connection.__table__
    with engine.connect() as conn:
        return [tuple(r) for r in conn.execute(sa.select(links.c.eid_from, links.c.eid_to).order_by(links.c.eid))]


# The DB connector an answer is recorded with: a stored one (linked), one never stored (no eid: never
# linked), none.
CONNECTORS = ["stored", "unsaved", None]


@pytest.mark.parametrize("connector_kind", CONNECTORS)
def test_a_first_answer_is_stored_with_its_connector_link_in_its_own_commit(connector_kind, host, ostrin,
                                                                            monkeypatch):
    """The pooled DBAPI connection's steps, the Connection's (a commit observer listening) and the
    executor's (a pre_save receiver connected) leave the same answer and the same links; the first two
    write the connector link with the answer, in its one commit."""
    engine, traced = host
    import corvane_framework.orm as host_orm
    tamberl = importlib.import_module("kestrum.modules.nlp.platform.tamberl")
    connector = None
    if connector_kind is not None:
        connector = models.DbConnector(database_alias="ext", database_server_type="sqlite")
        if connector_kind == "stored":
            with host_orm.Session(engine, expire_on_commit=False) as session:
                session.add(connector)
                session.commit()
    commits = []

    def committed(*_):
        commits.append(1)

    def record(way):
        sentence = add_sentence(engine, "how many orders")
        before = connector_links(engine)
        if way == "connection":
            sa.event.listen(engine, "commit", committed)
        if way == "executor":
            monkeypatch.setattr(tamberl.pre_save, "_receivers", [lambda **_: None])
        traced.clear()
        try:
            answer = ostrin.insert_nl_answer_and_associate_connector(
                None, sentence, "how many orders", "en", db_query_string="SELECT 1", db_query_dialect="SQL",
                DbConnector_entity=connector)
        finally:
            if way == "connection":
                sa.event.remove(engine, "commit", committed)
            monkeypatch.setattr(tamberl.pre_save, "_receivers", [])
        assert answer is not None
        made = [(eid_from == answer.eid, eid_to) for eid_from, eid_to in connector_links(engine)[len(before):]]
        return rows_of(engine, sentence.eid), made, [t.split()[0] for t in traced]

    plain, connection, executor = record("plain"), record("connection"), record("executor")
    assert plain[:2] == connection[:2] == executor[:2]
    assert plain[1] == ([(True, connector.eid)] if connector_kind == "stored" else [])
    inserts = ["INSERT"] * (4 if connector_kind == "stored" else 3)
    written = ["SELECT", "BEGIN", *inserts, "COMMIT"]
    # Nothing is written after that commit (the rest are this test's own reads).
    assert plain[2][:len(written)] == written and not {"INSERT", "UPDATE", "COMMIT"} & set(plain[2][len(written):])
    assert commits == [1]


# A later answer of a sentence (another action than its first answer's), recorded with: a stored DB
# connector and a confidence (both their own steps after the answer's commit), neither.
LATER = [("stored", 0.75), (None, None)]


@pytest.mark.parametrize("connector_kind,confidence", LATER)
def test_a_later_answer_on_the_plain_steps_leaves_the_sessions_rows_record_and_commits(connector_kind, confidence,
                                                                                      host, ostrin, monkeypatch):
    """A sentence's later answer (and its connector link) over the pooled DBAPI connection and through the
    executor's session and steps (the module's `_plain_later_answers` off) leaves the same rows, links and returned record, committed
    in the same steps (SQLite runs the same statements with the same values): the answer and its sentence
    link in one commit, then the connector link and the stamp each in its own."""
    engine, traced = host
    import corvane_framework.orm as host_orm
    connector = None
    if connector_kind is not None:
        connector = models.DbConnector(database_alias="ext", database_server_type="sqlite")
        with host_orm.Session(engine, expire_on_commit=False) as session:
            session.add(connector)
            session.commit()

    def record(sentence, action):
        return ostrin.insert_nl_answer_and_associate_connector(
            None, sentence, "how many orders", "en", db_query_string="SELECT\n 1", db_query_dialect="SQL",
            action_to_execute=action, nl_answer_labels=["Total (sum)"], nl_answer_content_json='{"a": 1}',
            DbConnector_entity=connector, answer_confidence=confidence, answering_method_type="deterministic",
            answering_method="native")

    outcomes, connections = {}, {}
    for plain in (False, True):
        monkeypatch.setattr(ostrin, "_plain_later_answers", plain)
        sentence = add_sentence(engine, "how many orders")
        first = record(sentence, "query")
        before = connector_links(engine)
        traced.clear()
        connects = []
        real_connect = engine.connect
        monkeypatch.setattr(engine, "connect", lambda *a, **k: connects.append(1) or real_connect(*a, **k))
        try:
            answer = record(sentence, "chart")
        finally:
            monkeypatch.setattr(engine, "connect", real_connect)
        connections[plain] = len(connects)
        assert answer is not None and answer.eid != first.eid
        state = sa.inspect(answer)
        fields = ({k: v for k, v in answer.model_dump().items() if k not in ("eid", "creation_date")},
                  type(answer), state.detached, state.identity == (answer.eid,))
        made = [(eid_from == answer.eid, eid_to) for eid_from, eid_to in connector_links(engine)[len(before):]]
        # What was written, transaction by transaction: the kinds of the statements before each commit.
        written, current = [], []
        for statement in traced:
            kind = statement.split()[0]
            if kind in ("INSERT", "UPDATE", "DELETE"):
                current.append(kind + " " + statement.split()[2])
            elif kind == "COMMIT" and current:
                written.append(sorted(current))
                current = []
        names = {sentence.eid: "<sentence>", first.eid: "<first>", answer.eid: "<answer>"}
        pattern = "|".join(rf"(?<![\w.]){eid}(?![\w.])" for eid in names)
        statements = [re.sub(r"'\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d+)?'", "<date>",
                             re.sub(pattern, lambda m: names[int(m.group(0))], t)) for t in traced]
        outcomes[plain] = (rows_of(engine, sentence.eid), made, fields, written, statements)
    assert outcomes[True] == outcomes[False]
    assert outcomes[True][1] == ([(True, connector.eid)] if connector else [])
    # The answer and its link, then its connector link went over the pool's DBAPI connection, not the
    # Connections of the session and of the executor's two connector link steps.
    assert connections[True] == connections[False] - (3 if connector else 1)
