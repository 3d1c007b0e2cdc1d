"""A sentence's first answer stored on one connection (the check, the entity row, the answer with its
confidence values, its link, one commit) against the executor's steps with the stamp as an update of its
own: the same rows, column by column, the same log lines and the same returned record, on SQLite,
PostgreSQL and MariaDB."""
from __future__ import annotations

import contextvars
import importlib
import re

import pytest
import sqlalchemy as sa

from host_backends import host_backend  # noqa: F401  (fixture)
from kestrum.modules.nlp import models

CALVET = "kestrum.modules.nlp.nlp_agentic_logic.calvet"

# (answer_confidence, answering_method_type, answering_method, confidence columns already ensured, retries)
CASES = [
    (0.87, "deterministic", "native_svo_sro", True, 0),
    (1.3, "deterministic", "native_svo_sro", True, 2),     # limited to 1.0
    (-0.5, None, None, True, 0),                           # limited to 0.0, methods left null
    (float("nan"), "deterministic", "native", True, 0),    # stored as null
    (None, None, None, True, 0),                           # no stamp at all
    (0.5, "deterministic", "m" * 300, True, 0),            # too long for the servers' columns
    (0.5, "deterministic", "native", False, 1),            # the stamp's guard has not run yet
    ("high", "deterministic", "native", True, 0),          # no float form: the stamp's failure line
    (True, "deterministic", "native", True, 0),
]


@pytest.fixture
def calvet(monkeypatch):
    module = importlib.import_module(CALVET)
    monkeypatch.setattr(module, "_confidence_columns_ensured", False)
    monkeypatch.setattr(module, "_confidence_columns_retry_at", 0.0)
    return module


def add_sentence(engine, text):
    from corvane_framework.orm import Session

    with Session(engine, expire_on_commit=False) as session:
        sentence = models.NLSentence(nl_sentence=text, nl_sentence_language="en")
        session.add(sentence)
        session.commit()
        return sentence


def add_connector(engine):
    from corvane_framework.orm import Session

    with Session(engine, expire_on_commit=False) as session:
        connector = models.DbConnector(database_alias="ext", database_server_type="sqlite")
        session.add(connector)
        session.commit()
        return connector



def recorded(db, dw_log, answer, sentence):
    """What one recording left: its stored rows, log lines (the answer's eid masked), record and its
    state; and the count of entity rows so far."""
    state = sa.inspect(answer)
    texts = [re.sub(rf"(?<![\w.]){answer.eid}(?![\w.])", "<eid>", t) for t in dw_log.texts()]
    dumped = {k: v for k, v in answer.model_dump().items() if k not in ("eid", "creation_date")}
    columns, entity, interpreted, connected, count = stored(db.engine, answer.eid, sentence.eid)
    return (columns, entity, interpreted, connected, texts, type(answer), state.detached,
            state.identity == (answer.eid,), dumped), count

def stored(engine, answer_eid, sentence_eid):
    """The rows an answer left: its own columns (but eid and creation date), its entity row and its links
    (eids of the answer and sentence as names)."""
    answers = models.NLAnswer.__table__
    links = models.is_interpreted_as.__table__
    connects = models.connects_via_db_connection.__table__
    entities = sa.Table("entities", models.NLAnswer.metadata)
    names = {answer_eid: "answer", sentence_eid: "sentence"}
    with engine.connect() as conn:
        row = conn.execute(sa.select(answers).where(answers.c.eid == answer_eid)).mappings().one()
        entity = tuple(conn.execute(sa.select(entities.c.type, entities.c.creator)
                                    .where(entities.c.eid == answer_eid)).one())
        interpreted = [(names.get(a, a), names.get(b, b)) for a, b in conn.execute(
            sa.select(links.c.eid_from, links.c.eid_to).where(links.c.eid_to == answer_eid))]
        connected = [row_[0] for row_ in conn.execute(
            sa.select(connects.c.eid_to).where(connects.c.eid_from == answer_eid))]
        count = conn.execute(sa.select(sa.func.count()).select_from(entities)).scalar()
    columns = {k: v for k, v in row.items() if k not in ("eid", "creation_date")}
    assert row["creation_date"] is not None
    return columns, entity, interpreted, connected, count


@pytest.mark.parametrize("case", CASES, ids=[repr(c[:3])[:40] for c in CASES])
def test_first_answer_rows_logs_and_record_equal_the_executor_steps(case, ostrin, calvet, dw_log, host_backend,
                                                                     monkeypatch):
    confidence, method_type, method, ensured, retries = case
    db = host_backend()
    connector = add_connector(db.engine)
    real = ostrin.dw_execute_orm

    def record(sentence):
        def call():
            calvet.set_current_answer_retries(retries)
            return ostrin.insert_nl_answer_and_associate_connector(
                None, sentence, "how many  orders", "en", db_query_string="SELECT\n 1", db_query_dialect="SQL",
                DbConnector_entity=connector, nl_answer_labels=["Total (sum)"], action_specifics=["é"],
                nl_answer_content_json='{"a": 1}', answer_confidence=confidence,
                answering_method_type=method_type, answering_method=method)
        return contextvars.copy_context().run(call)

    outcomes = []
    for steps in (False, True):
        if ensured:
            calvet.ensure_confidence_columns()
        else:
            monkeypatch.setattr(calvet, "_confidence_columns_ensured", False)
        sentence = add_sentence(db.engine, "how many orders")
        # A stand-in executor that passes every call on: the recording then runs the executor's steps.
        monkeypatch.setattr(ostrin, "dw_execute_orm", (lambda *a, **k: real(*a, **k)) if steps else real)
        dw_log.calls.clear()
        answer = record(sentence)
        assert answer is not None
        outcome, count = recorded(db, dw_log, answer, sentence)
        outcomes.append(outcome)
        # The entity rows so far: the connector, and per run its sentence and its answer.
        assert count == 1 + 2 * len(outcomes)
    direct, steps = outcomes
    for got, expected in zip(direct, steps):
        assert got == expected
    assert direct[2] == [("sentence", "answer")] and direct[3] == [connector.eid]


def test_merged_stamp_writes_no_update_and_commits_once(ostrin, calvet, dw_log, host_backend):
    db = host_backend()
    calvet.ensure_confidence_columns()
    sentence = add_sentence(db.engine, "how many orders")
    statements, commits = [], []

    def executed(conn, cursor, statement, *_):
        words = statement.split()
        kind = words[0].upper()
        statements.append(f"{kind} {words[2]}" if kind == "INSERT" else kind)

    def committed(conn):
        commits.append(conn)

    sa.event.listen(db.engine, "before_cursor_execute", executed)
    sa.event.listen(db.engine, "commit", committed)
    try:
        answer = ostrin.insert_nl_answer_and_associate_connector(
            None, sentence, "how many orders", "en", db_query_dialect="SQL", answer_confidence=0.75,
            answering_method_type="deterministic", answering_method="native_svo_sro")
    finally:
        sa.event.remove(db.engine, "before_cursor_execute", executed)
        sa.event.remove(db.engine, "commit", committed)
    assert len(commits) == 1
    assert not any(s.startswith("UPDATE") for s in statements)
    assert [s for s in statements if s.startswith("INSERT")] == [
        "INSERT entities", "INSERT dw_nlanswer", "INSERT is_interpreted_as"]
    assert stored(db.engine, answer.eid, sentence.eid)[0]["dw_answer_confidence"] == 0.75
    assert dw_log.texts()[-1] == f"📊 Stamped confidence 0.75 (native_svo_sro) on NLAnswer {answer.eid}"


def test_a_failure_midway_rolls_back_and_the_executor_steps_store_the_answer(ostrin, calvet, host_backend, monkeypatch):
    import corvane_framework.models as host_models

    db = host_backend()
    sentence = add_sentence(db.engine, "how many orders")
    real = host_models.allocate_eids
    calls = []

    def allocate_then_fail(connection, type_names, creator=None):
        eids = real(connection, type_names, creator)
        calls.append(eids)
        if len(calls) == 1:
            raise RuntimeError("lost connection")
        return eids

    monkeypatch.setattr(host_models, "allocate_eids", allocate_then_fail)
    answer = ostrin.insert_nl_answer_and_associate_connector(None, sentence, "how many orders", "en",
                                                             db_query_dialect="SQL", answer_confidence=0.5,
                                                             answering_method_type="deterministic",
                                                             answering_method="native")
    assert answer is not None and len(calls) == 2
    with db.engine.connect() as conn:
        types = [t for (t,) in conn.execute(sa.text("SELECT type FROM entities ORDER BY eid"))]
        answers = conn.execute(sa.text("SELECT eid, dw_answer_confidence FROM dw_nlanswer")).all()
        links = conn.execute(sa.text("SELECT eid_from, eid_to FROM is_interpreted_as")).all()
    # The first try's entity row went with its transaction.
    assert types == ["NLSentence", "NLAnswer"]
    assert [tuple(a) for a in answers] == [(answer.eid, 0.5)]
    assert [tuple(link) for link in links] == [(sentence.eid, answer.eid)]


@pytest.mark.parametrize("confidence", [0.87, None])
def test_later_answer_rows_logs_and_record_equal_the_sessions(confidence, ostrin, calvet, dw_log, host_backend,
                                                              monkeypatch):
    """A sentence's later answer (another action than its first) with the module's `_plain_later_answers`
    on and off: the same stored rows, links, log lines and returned record on every backend."""
    db = host_backend()
    connector = add_connector(db.engine)
    calvet.ensure_confidence_columns()

    def record(sentence, action):
        return ostrin.insert_nl_answer_and_associate_connector(
            None, sentence, "how many  orders", "en", db_query_string="SELECT\n 1", db_query_dialect="SQL",
            action_to_execute=action, DbConnector_entity=connector, nl_answer_labels=["Total (sum)"],
            nl_answer_content_json='{"a": 1}', answer_confidence=confidence,
            answering_method_type="deterministic", answering_method="native")

    outcomes = []
    for plain in (False, True):
        monkeypatch.setattr(ostrin, "_plain_later_answers", plain)
        sentence = add_sentence(db.engine, "how many orders")
        first = record(sentence, "query")
        dw_log.calls.clear()
        answer = record(sentence, "chart")
        assert answer is not None and answer.eid != first.eid
        outcome, count = recorded(db, dw_log, answer, sentence)
        outcomes.append(outcome)
        assert count == 1 + 3 * len(outcomes)
    session_steps, plain_steps = outcomes
    for got, expected in zip(plain_steps, session_steps):
        assert got == expected
    assert plain_steps[2] == [("sentence", "answer")] and plain_steps[3] == [connector.eid]


# A sentence's second recording after its first ("query", labels ["Total (sum)"]), and the executor's
# sessions a plain lookup spares on SQLite: another action (no answer to update, none alike: a new one),
# the same action with other labels (the alike answer updated), the same answer again (it is updated).
SECOND = [("chart", ["Total (sum)"], 2), ("query", ["Sum"], 1), ("query", ["Total (sum)"], 1)]


@pytest.mark.parametrize("action,labels,spared", SECOND)
def test_second_recording_rows_logs_and_record_equal_with_the_lookup_plain_or_not(action, labels, spared, ostrin,
                                                                                   calvet, dw_log, host_backend,
                                                                                   monkeypatch):
    """A sentence's second recording with the module's `_plain_answer_lookup` on and off: the same stored
    rows, links, log lines, returned record and count of entity rows on every backend."""
    db = host_backend()
    connector = add_connector(db.engine)
    calvet.ensure_confidence_columns()

    def record(sentence, action, labels):
        return ostrin.insert_nl_answer_and_associate_connector(
            None, sentence, "how many  orders", "en", db_query_string="SELECT\n 1", db_query_dialect="SQL",
            action_to_execute=action, DbConnector_entity=connector, nl_answer_labels=labels,
            nl_answer_content_json='{"a": 1}', answer_confidence=0.6, answering_method_type="deterministic",
            answering_method="native")

    outcomes, counts, connections = [], [], []
    real_connect = db.engine.connect
    for plain in (False, True):
        monkeypatch.setattr(ostrin, "_plain_answer_lookup", plain)
        sentence = add_sentence(db.engine, "how many orders")
        first = record(sentence, "query", ["Total (sum)"])
        _, before = recorded(db, dw_log, first, sentence)
        dw_log.calls.clear()
        connects = []
        monkeypatch.setattr(db.engine, "connect", lambda *a, **k: connects.append(1) or real_connect(*a, **k))
        try:
            answer = record(sentence, action, labels)
        finally:
            monkeypatch.setattr(db.engine, "connect", real_connect)
        connections.append(len(connects))
        assert answer is not None and (answer.eid == first.eid) == (action == "query")
        outcome, count = recorded(db, dw_log, answer, sentence)
        outcomes.append(outcome)
        counts.append(count - before)
    assert outcomes[0] == outcomes[1] and counts[0] == counts[1] == (1 if action == "chart" else 0)
    # On SQLite the lookups read without the executor's sessions (their Connections).
    assert connections[1] == connections[0] - (spared if db.kind == "sqlite" else 0)
