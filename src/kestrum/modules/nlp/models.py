"""The engine's records, stored in the host database: NL Chats, NL Sentences, NL Answers, DB
connectors and the link records between them."""
from __future__ import annotations

import base64
import datetime as _dt
import hashlib
import os

from sqlalchemy import Column, Float, Index, Integer, String, Text
from sqlalchemy import event as sa_event
from sqlalchemy.orm import validates

from corvane_framework.models import CorvaneModel
from corvane_framework.orm import Field, Relationship, SQLModel, text_type

# ---------------------------------------------------------------------------------------------
# Secrets at rest. Connector passwords are stored encrypted (Fernet) with a key derived from the
# setting KESTRUM_SECRET_KEY; the development default below is for local use only.

DEVELOPMENT_SECRET_KEY = "kestrum-development-secret-key"
_SECRET_PREFIX = "enc:v1:"
_fernets: dict[str, object] = {}


def _fernet():
    from cryptography.fernet import Fernet

    material = os.environ.get("KESTRUM_SECRET_KEY") or DEVELOPMENT_SECRET_KEY
    cached = _fernets.get(material)
    if cached is None:
        key = base64.urlsafe_b64encode(hashlib.sha256(material.encode("utf-8")).digest())
        cached = _fernets[material] = Fernet(key)
    return cached


def is_sealed_secret(value) -> bool:
    return isinstance(value, str) and value.startswith(_SECRET_PREFIX)


def seal_secret(value):
    """The stored form of a secret: empty values stay empty, sealed values stay as they are."""
    if value is None or value == "" or is_sealed_secret(value):
        return value
    token = _fernet().encrypt(str(value).encode("utf-8")).decode("ascii")
    return _SECRET_PREFIX + token


def reveal_secret(value):
    """The plain text of a sealed secret (used only to open a connection)."""
    if not is_sealed_secret(value):
        return value
    from cryptography.fernet import InvalidToken

    try:
        return _fernet().decrypt(value[len(_SECRET_PREFIX):].encode("ascii")).decode("utf-8")
    except InvalidToken:
        raise ValueError("the stored secret cannot be decrypted with the configured KESTRUM_SECRET_KEY") from None


def _now() -> _dt.datetime:
    return _dt.datetime.now(_dt.timezone.utc).replace(tzinfo=None)


class _EntityTypeRecord:
    """The type record of a stored entity: its `name` is the entity's class name."""

    def __init__(self, name: str):
        self.name = name


class _RelatedRecords:
    """A small result set of related records: `rowcount` and `get_entity(row, col)`."""

    def __init__(self, rows: list):
        self.rows = rows
        self.rowcount = len(rows)

    def get_entity(self, row: int = 0, col: int = 0):
        return self.rows[row][col]


def _related(self, relation_name: str, role: str = "subject"):
    """The records related to this one; ("is_instance_of", "subject") gives its type record."""
    if relation_name == "is_instance_of" and role == "subject":
        return _RelatedRecords([[_EntityTypeRecord(type(self).__name__)]])
    return _RelatedRecords([])


# ---------------------------------------------------------------------------------------------


class DbConnector(CorvaneModel, table=True):
    """A registered external relational database."""

    __tablename__ = "dw_dbconnector"

    database_alias: str | None = Field(default=None, index=True)
    database_name: str | None = Field(default=None)
    database_server_type: str | None = Field(default=None)
    host_name: str | None = Field(default=None)
    database_host_port: int | None = Field(default=None)
    database_user_name: str | None = Field(default=None)
    # Stored sealed (see seal_secret), which makes it several times longer than the password.
    database_password: str | None = Field(default=None, repr=False, sa_type=text_type(Text()))
    database_priority: float | None = Field(default=0.0)
    database_analytical_db_id: int | None = Field(default=None)
    creation_date: _dt.datetime | None = Field(default_factory=_now)

    @validates("database_password")
    def _seal_password(self, _key, value):
        return seal_secret(value)

    def dc_title(self) -> str:
        return self.database_alias or self.database_name or f"DbConnector #{self.eid}"


# The columns that say where a connector's password goes: when one changes, the stored password is
# dropped unless the same save gives it again (it was entered for the old server, not the new one).
CONNECTOR_PASSWORD_TARGET_COLUMNS = ("database_server_type", "host_name", "database_host_port", "database_user_name")


@sa_event.listens_for(DbConnector, "before_update")
def _drop_password_of_another_server(_mapper, _connection, connector) -> None:
    from sqlalchemy import inspect as sa_inspect

    state = sa_inspect(connector)
    if state.attrs.database_password.history.has_changes():
        return
    if any(state.attrs[name].history.has_changes() for name in CONNECTOR_PASSWORD_TARGET_COLUMNS):
        connector.database_password = None


CHAT_SENTENCE_INDEX = "ix_has_nl_sentence_chat_sentence"


class has_nl_sentence(SQLModel, table=True):  # noqa: N801 (record names as stored)
    """NL Chat -> NL Sentence."""

    __tablename__ = "has_nl_sentence"
    # A chat's sentences in eid order from the index alone: its latest ones are read without sorting all.
    __table_args__ = (Index(CHAT_SENTENCE_INDEX, "eid_from", "eid_to"),)

    eid: int | None = Field(default=None, primary_key=True)
    eid_from: int = Field(foreign_key="dw_nlchat.eid", index=True)
    eid_to: int = Field(foreign_key="dw_nlsentence.eid", index=True)


class is_interpreted_as(SQLModel, table=True):  # noqa: N801
    """NL Sentence -> NL Answer."""

    __tablename__ = "is_interpreted_as"

    eid: int | None = Field(default=None, primary_key=True)
    eid_from: int = Field(foreign_key="dw_nlsentence.eid", index=True)
    eid_to: int = Field(foreign_key="dw_nlanswer.eid", index=True)


class connects_via_db_connection(SQLModel, table=True):  # noqa: N801
    """NL Answer -> DB connector (at most one per answer)."""

    __tablename__ = "connects_via_db_connection"

    eid: int | None = Field(default=None, primary_key=True)
    eid_from: int = Field(foreign_key="dw_nlanswer.eid", index=True)
    eid_to: int = Field(foreign_key="dw_dbconnector.eid", index=True)


class nlsentence_is_limited_to(SQLModel, table=True):  # noqa: N801
    """NL Sentence -> the entity type its answers are limited to."""

    __tablename__ = "nlsentence_is_limited_to"

    eid: int | None = Field(default=None, primary_key=True)
    eid_from: int = Field(foreign_key="dw_nlsentence.eid", index=True)
    eid_to: int = Field(index=True)


class NLChat(CorvaneModel, table=True):
    """A chat: a group of NL Sentences with chat-wide settings."""

    __tablename__ = "dw_nlchat"

    nl_chat_name: str | None = Field(default=None)
    nl_chat_description: str | None = Field(default=None)
    nl_chat_language: str | None = Field(default="en")
    nl_chat_view_type: str | None = Field(default="table")
    show_nl_chat_composition: bool | None = Field(default=False)
    show_results_context: bool | None = Field(default=False)
    large_row_threshold: int | None = Field(default=500)
    nl_chat_large_results_view_type: str | None = Field(default="table")
    maximum_chart_columns: int | None = Field(default=2)
    row_limit: int | None = Field(default=None)
    # Delimit scope: JSON arrays; None leaves the chat unrestricted.
    scope_modules: str | None = Field(default=None)
    scope_db_connector_eids: str | None = Field(default=None)
    scope_document_urls: str | None = Field(default=None)
    creation_date: _dt.datetime | None = Field(default_factory=_now)

    has_nl_sentence: list["NLSentence"] = Relationship(
        back_populates="nlchat_parents", link_model=has_nl_sentence,
        sa_relationship_kwargs={"order_by": "NLSentence.eid"})

    def dc_title(self) -> str:
        return self.nl_chat_name or f"NLChat #{self.eid}"


class NLSentence(CorvaneModel, table=True):
    """One question, command or statement typed in plain language (possibly several lines)."""

    __tablename__ = "dw_nlsentence"

    nl_sentence: str | None = Field(default=None, sa_type=Text())
    nl_asks_sentence: str | None = Field(default=None, sa_type=Text())
    nl_sentence_name: str | None = Field(default=None)
    nl_sentence_description: str | None = Field(default=None, sa_type=Text())
    nl_sentence_language: str | None = Field(default=None)
    show_nl_sentence_composition: bool | None = Field(default=False)
    show_nl_sub_sentences_composition: bool | None = Field(default=False)
    show_results_context: bool | None = Field(default=False)
    maximum_chart_columns: int | None = Field(default=2)
    row_limit: int | None = Field(default=None)
    nl_sentence_view_type: str | None = Field(default="table")
    nl_sentence_large_results_view_type: str | None = Field(default="table")
    large_row_threshold: int | None = Field(default=500)
    dw_user_who_asked: str | None = Field(default=None)
    creation_date: _dt.datetime | None = Field(default_factory=_now)

    nl_answers: list["NLAnswer"] = Relationship(
        back_populates="nl_sentences", link_model=is_interpreted_as,
        sa_relationship_kwargs={"order_by": "NLAnswer.eid"})
    nlchat_parents: list["NLChat"] = Relationship(back_populates="has_nl_sentence", link_model=has_nl_sentence)

    def dc_title(self) -> str:
        if self.nl_sentence_name:
            return self.nl_sentence_name
        lines = (self.nl_sentence or "").strip().splitlines()
        return lines[0] if lines else f"NLSentence #{self.eid}"


def _dw_column(attribute: str, sa_type) -> Column:
    """A column added to existing tables by a guarded ALTER TABLE: stored with the dw_ prefix."""
    return Column(f"dw_{attribute}", sa_type, key=attribute, nullable=True)


def answer_text_key(text):
    """The lookup key of a text an answer is recorded under: the SHA-256 of its lower-cased form (hex), so
    that a stored answer is found by an index whatever the length of its text. None for no text."""
    if text is None:
        return None
    return hashlib.sha256(str(text).lower().encode("utf-8", "surrogatepass")).hexdigest()


ANSWER_TEXT_KEY_COLUMN = "dw_nl_answer_description_key"
ANSWER_TEXT_KEY_INDEX = "ix_dw_nlanswer_description_key_eid"


class NLAnswer(CorvaneModel, table=True):
    """A stored answer or query of a sentence."""

    __tablename__ = "dw_nlanswer"
    __table_args__ = (Index(ANSWER_TEXT_KEY_INDEX, "nl_answer_description_key", "eid"),)

    nl_answer_name: str | None = Field(default=None, sa_type=Text())
    # answer_text_key(nl_answer_description), kept by the flush event below: the stored-answer lookup's key
    nl_answer_description_key: str | None = Field(
        default=None, sa_column=_dw_column("nl_answer_description_key", String(64)))
    nl_answer_description: str | None = Field(default=None, sa_type=Text())
    nl_sentence: str | None = Field(default=None, sa_type=Text())
    nl_sentence_language: str | None = Field(default=None)
    nl_asks_sentence: str | None = Field(default=None, sa_type=Text())
    db_query_dialect: str | None = Field(default=None)
    db_query_string: str | None = Field(default="", sa_type=Text())
    db_query_string_creation_status: str | None = Field(default=None)
    action_to_execute: str | None = Field(default=None, sa_type=Text())
    nl_answer_labels: str | None = Field(default=None, sa_type=Text())
    nl_answer_content_json: str | None = Field(default="", sa_type=Text())
    creation_date: _dt.datetime | None = Field(default_factory=_now)

    # confidence
    answer_confidence: float | None = Field(default=None, sa_column=_dw_column("answer_confidence", Float()))
    answering_method_type: str | None = Field(default=None, sa_column=_dw_column("answering_method_type", text_type()))
    answering_method: str | None = Field(default=None, sa_column=_dw_column("answering_method", text_type()))
    answer_retries: int | None = Field(default=None, sa_column=_dw_column("answer_retries", Integer()))
    # datasets
    published_dataset_names: str | None = Field(
        default=None, sa_column=_dw_column("published_dataset_names", text_type(Text())))
    consumed_dataset_names: str | None = Field(
        default=None, sa_column=_dw_column("consumed_dataset_names", text_type(Text())))
    # token savings
    executed_plan_name: str | None = Field(default=None, sa_column=_dw_column("executed_plan_name", text_type()))
    execution_mode: str | None = Field(default=None, sa_column=_dw_column("execution_mode", text_type()))
    agentic_baseline_input_tokens: int | None = Field(
        default=None, sa_column=_dw_column("agentic_baseline_input_tokens", Integer()))
    agentic_baseline_output_tokens: int | None = Field(
        default=None, sa_column=_dw_column("agentic_baseline_output_tokens", Integer()))
    saved_input_tokens: int | None = Field(default=None, sa_column=_dw_column("saved_input_tokens", Integer()))
    saved_output_tokens: int | None = Field(default=None, sa_column=_dw_column("saved_output_tokens", Integer()))
    baseline_source: str | None = Field(default=None, sa_column=_dw_column("baseline_source", text_type()))
    consumed_input_tokens: int | None = Field(default=None, sa_column=_dw_column("consumed_input_tokens", Integer()))
    consumed_output_tokens: int | None = Field(default=None, sa_column=_dw_column("consumed_output_tokens", Integer()))

    nl_sentences: list["NLSentence"] = Relationship(back_populates="nl_answers", link_model=is_interpreted_as)
    db_connectors: list["DbConnector"] = Relationship(link_model=connects_via_db_connection)

    def dc_title(self) -> str:
        return self.nl_answer_name or f"NLAnswer #{self.eid}"


# The lookup key follows the description whenever a flush writes the record (the answer recording, which
# writes its first answers' rows itself, fills it as this does). A flush event rather than an attribute
# listener: the recording builds its records straight from their fields only for a model without one.
@sa_event.listens_for(NLAnswer, "before_insert")
@sa_event.listens_for(NLAnswer, "before_update")
def _key_description(_mapper, _connection, record) -> None:
    key = answer_text_key(record.nl_answer_description)
    if record.nl_answer_description_key != key:
        record.nl_answer_description_key = key


ANSWER_TEXT_KEY_BATCH = 1000


def ensure_answer_text_keys(engine=None) -> int:
    """Brings an existing host database up to the stored-answer lookup: adds the key column and its index
    when they are missing, then fills the key of answers recorded without one, a batch at a time (each batch
    its own transaction, so a restart goes on where it stopped). Returns how many keys were filled."""
    import sqlalchemy as sa

    if engine is None:
        from corvane_framework.db import get_engine

        engine = get_engine()
    table = NLAnswer.__table__
    inspector = sa.inspect(engine)
    if ANSWER_TEXT_KEY_COLUMN not in {c["name"] for c in inspector.get_columns(table.name)}:
        column = table.c.nl_answer_description_key
        preparer = engine.dialect.identifier_preparer
        with engine.begin() as conn:
            conn.execute(sa.text(f"ALTER TABLE {preparer.format_table(table)} ADD COLUMN "
                                 f"{preparer.quote(column.name)} {column.type.compile(dialect=engine.dialect)}"))
    for index in table.indexes:
        index.create(bind=engine, checkfirst=True)
    key, text, eid = table.c.nl_answer_description_key, table.c.nl_answer_description, table.c.eid
    pending = (sa.select(eid, text).where(key.is_(None), text.is_not(None)).order_by(eid)
               .limit(ANSWER_TEXT_KEY_BATCH))
    update = sa.update(table).where(eid == sa.bindparam("row_eid")).values({key: sa.bindparam("row_key")})
    filled, after = 0, None
    while True:
        with engine.begin() as conn:
            rows = conn.execute(pending if after is None else pending.where(eid > after)).all()
            if rows:
                conn.execute(update, [{"row_eid": r[0], "row_key": answer_text_key(r[1])} for r in rows])
        filled += len(rows)
        if len(rows) < ANSWER_TEXT_KEY_BATCH:
            return filled
        after = rows[-1][0]


for _model in (DbConnector, NLChat, NLSentence, NLAnswer):
    _model.related = _related


# ---------------------------------------------------------------------------------------------
# The changes of the answered records on a SQLite or PostgreSQL host database, which the delimit context of a
# long chat is kept by (quillet). Triggers of the database itself, so that every writer counts (the ORM's
# flushes, plain statements, other processes), add rows to `dw_answer_changes` whenever a write could take a
# sentence's own stored answer from it or move it between chats: an update of its text, of its answers' text,
# dialect or action, of a link between chats, sentences, answers and connectors, and any delete of those.
# On SQLite each row names the sentence, and inserts add nothing: their rows come with keys above every key
# read before them (SQLite writes one transaction at a time), and a reader that keeps the highest keys it read
# finds them from there; the same holds for the rows of the changes. PostgreSQL commits transactions in any
# order of their keys, so there the links' inserts add rows too, and every row carries the id of the
# transaction that wrote it (`xact`, indexed): a reader keeps the oldest transaction still running when it read
# (its snapshot's xmin) and reads next the rows of that transaction and of later ones. Every transaction before
# it had ended by then, so their rows were read; a row read twice only has its sentence looked at again. Those
# rows name the sentence, or, for an answer's own fields and its connector links, the answer, whose sentences
# the reader finds through the links it reads then (a link made later adds a row of its own).
# `dw_answer_revision` holds one row: a token made with it (a database made anew never passes for the one it
# replaces) and a revision that goes up when the changes are cleared (at start, past ANSWER_CHANGES_KEPT
# rows), after which every reader works everything out again. Neither table is part of the models' metadata:
# no record of them is read or written through the models. MariaDB keeps none (its readers cannot tell which
# transactions have ended), and its readers work every verdict out at each answer.

ANSWER_REVISION_TABLE = "dw_answer_revision"
ANSWER_CHANGES_TABLE = "dw_answer_changes"
ANSWER_CHANGES_KEPT = 100_000
ANSWER_CHANGES_XACT_INDEX = "ix_dw_answer_changes_xact"
_answer_tables = None


def _answer_revision_tables():
    global _answer_tables
    if _answer_tables is None:
        import sqlalchemy as sa

        metadata = sa.MetaData()
        _answer_tables = (sa.Table(ANSWER_REVISION_TABLE, metadata,
                                   Column("eid", Integer, primary_key=True, autoincrement=False),
                                   Column("revision", Integer, nullable=False),
                                   Column("token", String(32), nullable=False)),
                          sa.Table(ANSWER_CHANGES_TABLE, metadata,
                                   Column("eid", Integer, primary_key=True),
                                   Column("sentence", Integer)))
    return _answer_tables


def answer_revision_table():
    """The revision table (a Table of its own metadata): eid 1, revision, token."""
    return _answer_revision_tables()[0]


def answer_changes_table():
    """The changes table (a Table of its own metadata): eid (ascending), the sentence changed."""
    return _answer_revision_tables()[1]


def _change_triggers(q):
    """(trigger name, event, table, the statements of its body) of the changes, identifiers quoted by `q`."""
    sentence, answer = NLSentence.__table__, NLAnswer.__table__
    chats, answers, connectors = has_nl_sentence.__table__, is_interpreted_as.__table__, \
        connects_via_db_connection.__table__
    log = f"INSERT INTO {q(ANSWER_CHANGES_TABLE)} ({q('sentence')})"

    def values(*expressions):
        return [f"{log} VALUES ({e})" for e in expressions]

    def sentences_of_answers(*answer_eids):
        return [f"{log} SELECT {q(answers.c.eid_from.name)} FROM {q(answers.name)} WHERE "
                f"{q(answers.c.eid_to.name)} IN ({', '.join(answer_eids)})"]

    watched_answer = ", ".join(q(c.name) for c in (answer.c.nl_answer_description, answer.c.db_query_dialect,
                                                   answer.c.action_to_execute))
    a_eid, c_from = q(answer.c.eid.name), q(connectors.c.eid_from.name)
    return [
        ("sentence_update", f"UPDATE OF {q(sentence.c.nl_sentence.name)}", sentence, values(f"OLD.{q('eid')}")),
        ("sentence_delete", "DELETE", sentence, values(f"OLD.{q('eid')}")),
        ("answer_update", f"UPDATE OF {watched_answer}", answer, sentences_of_answers(f"OLD.{a_eid}")),
        ("answer_delete", "DELETE", answer, sentences_of_answers(f"OLD.{a_eid}")),
        ("chat_link_update", "UPDATE", chats, values(f"OLD.{q(chats.c.eid_to.name)}", f"NEW.{q(chats.c.eid_to.name)}")),
        ("chat_link_delete", "DELETE", chats, values(f"OLD.{q(chats.c.eid_to.name)}")),
        ("answer_link_update", "UPDATE", answers,
         values(f"OLD.{q(answers.c.eid_from.name)}", f"NEW.{q(answers.c.eid_from.name)}")),
        ("answer_link_delete", "DELETE", answers, values(f"OLD.{q(answers.c.eid_from.name)}")),
        ("connector_link_update", "UPDATE", connectors, sentences_of_answers(f"OLD.{c_from}", f"NEW.{c_from}")),
        ("connector_link_delete", "DELETE", connectors, sentences_of_answers(f"OLD.{c_from}")),
    ]


def _logged_change_triggers(q):
    """PostgreSQL: (trigger name, event, table, the INSERT statements of its body) of the changes, identifiers
    quoted by `q`; each row names a sentence, or an answer whose sentences the reader finds by their links."""
    sentence, answer = NLSentence.__table__, NLAnswer.__table__
    chats, answers, connectors = has_nl_sentence.__table__, is_interpreted_as.__table__, \
        connects_via_db_connection.__table__

    def log(column, *expressions):
        return [f"INSERT INTO {q(ANSWER_CHANGES_TABLE)} ({q(column)}) VALUES ({e})" for e in expressions]

    def link_events(name, table, column, kind):
        c = q(column.name)
        return [(f"{name}_insert", "INSERT", table, log(kind, f"NEW.{c}")),
                (f"{name}_update", "UPDATE", table, log(kind, f"OLD.{c}", f"NEW.{c}")),
                (f"{name}_delete", "DELETE", table, log(kind, f"OLD.{c}"))]

    watched_answer = ", ".join(q(c.name) for c in (answer.c.nl_answer_description, answer.c.db_query_dialect,
                                                   answer.c.action_to_execute))
    old_eid = f"OLD.{q('eid')}"
    return [
        ("sentence_update", f"UPDATE OF {q(sentence.c.nl_sentence.name)}", sentence, log("sentence", old_eid)),
        ("sentence_delete", "DELETE", sentence, log("sentence", old_eid)),
        ("answer_update", f"UPDATE OF {watched_answer}", answer, log("answer", old_eid)),
        ("answer_delete", "DELETE", answer, log("answer", old_eid)),
        *link_events("chat_link", chats, chats.c.eid_to, "sentence"),
        *link_events("answer_link", answers, answers.c.eid_from, "sentence"),
        *link_events("connector_link", connectors, connectors.c.eid_from, "answer"),
    ]


def _ensure_logged_changes(conn, q) -> None:
    """PostgreSQL: the changes table with the writer's transaction id on every row, its index and the
    triggers (one function each), those missing made; one process at a time (a lock of the transaction)."""
    import sqlalchemy as sa

    changes = q(ANSWER_CHANGES_TABLE)
    conn.execute(sa.text("SELECT pg_advisory_xact_lock(hashtext(:name))"), {"name": ANSWER_CHANGES_TABLE})
    conn.execute(sa.text(f"CREATE TABLE IF NOT EXISTS {changes} ({q('eid')} BIGSERIAL PRIMARY KEY, "
                         f"{q('sentence')} INTEGER, {q('answer')} INTEGER, "
                         f"{q('xact')} xid8 NOT NULL DEFAULT pg_current_xact_id())"))
    conn.execute(sa.text(f"CREATE INDEX IF NOT EXISTS {q(ANSWER_CHANGES_XACT_INDEX)} ON {changes} ({q('xact')})"))
    present = set(conn.execute(sa.text("SELECT tgname FROM pg_trigger WHERE NOT tgisinternal")).scalars())
    for name, event, table, body in _logged_change_triggers(q):
        trigger = f"{ANSWER_CHANGES_TABLE}_{name}"
        if trigger in present:
            continue
        conn.execute(sa.text(f"CREATE OR REPLACE FUNCTION {q(trigger)}() RETURNS trigger LANGUAGE plpgsql AS "
                             f"$body$ BEGIN {'; '.join(body)}; RETURN NULL; END $body$"))
        conn.execute(sa.text(f"CREATE TRIGGER {q(trigger)} AFTER {event} ON {q(table.name)} FOR EACH ROW "
                             f"EXECUTE FUNCTION {q(trigger)}()"))


def answer_changes_logged(engine) -> bool:
    """Whether the database can keep the changes of its answered records: SQLite, and PostgreSQL from 13 on
    (the transaction ids its rows carry)."""
    dialect = engine.dialect
    if dialect.name == "sqlite":
        return True
    if dialect.name != "postgresql":
        return False
    version = getattr(dialect, "server_version_info", None)
    if version is None:
        with engine.connect():  # the dialect learns the server's version at its first connection
            version = dialect.server_version_info
    return version is not None and tuple(version) >= (13,)


def ensure_chat_sentence_index(engine=None) -> None:
    """The index of a chat's sentences (chat, sentence), made on an existing host database that lacks it."""
    if engine is None:
        from corvane_framework.db import get_engine

        engine = get_engine()
    for index in has_nl_sentence.__table__.indexes:
        index.create(bind=engine, checkfirst=True)


PLANNED_TABLES = ("has_nl_sentence", "is_interpreted_as", "connects_via_db_connection", "dw_nlsentence", "dw_nlanswer")


def ensure_planner_statistics(engine=None) -> list[str]:
    """On a PostgreSQL host database: the chat and answer tables that were written but never analyzed (no
    autovacuum, a restored dump) analyzed once, so that the planner reads a chat's latest sentences through
    its index instead of sorting all of them. The names of the tables analyzed; other databases: none."""
    import sqlalchemy as sa

    if engine is None:
        from corvane_framework.db import get_engine

        engine = get_engine()
    if engine.dialect.name != "postgresql":
        return []
    preparer = engine.dialect.identifier_preparer
    tables = [t for t in SQLModel.metadata.sorted_tables if t.name in PLANNED_TABLES]
    analyzed = []
    with engine.connect() as conn:
        for table in tables:
            name = preparer.format_table(table)
            never = conn.execute(sa.text(
                "SELECT c.oid IS NOT NULL AND pg_stat_get_last_analyze_time(c.oid) IS NULL"
                " AND pg_stat_get_last_autoanalyze_time(c.oid) IS NULL AND pg_relation_size(c.oid) > 0"
                " FROM (SELECT to_regclass(:name) AS oid) r LEFT JOIN pg_class c ON c.oid = r.oid"),
                {"name": name}).scalar()
            if never:
                conn.execute(sa.text(f"ANALYZE {name}"))
                analyzed.append(table.name)
        conn.commit()
    return analyzed


def ensure_answer_revision(engine=None) -> bool:
    """On a SQLite or PostgreSQL host database (see answer_changes_logged): the revision and changes tables,
    the revision's row and the triggers of the changes, made when missing (an existing database gains them at
    start); changes past ANSWER_CHANGES_KEPT rows cleared, the revision raised with them. Other databases keep
    none. True when the database has them."""
    import uuid

    import sqlalchemy as sa

    if engine is None:
        from corvane_framework.db import get_engine

        engine = get_engine()
    if not answer_changes_logged(engine):
        return False
    revision, changes = _answer_revision_tables()
    q = engine.dialect.identifier_preparer.quote
    with engine.begin() as conn:
        if engine.dialect.name == "postgresql":
            _ensure_logged_changes(conn, q)
            revision.create(bind=conn, checkfirst=True)
        else:
            revision.create(bind=conn, checkfirst=True)
            changes.create(bind=conn, checkfirst=True)
            for name, event, table, body in _change_triggers(q):
                conn.execute(sa.text(f"CREATE TRIGGER IF NOT EXISTS {q(ANSWER_CHANGES_TABLE + '_' + name)} AFTER "
                                     f"{event} ON {q(table.name)} BEGIN {'; '.join(body)}; END"))
        if conn.execute(sa.select(revision.c.eid).where(revision.c.eid == 1)).first() is None:
            conn.execute(revision.insert().values(eid=1, revision=0, token=uuid.uuid4().hex))
        elif conn.execute(sa.select(sa.func.count()).select_from(changes)).scalar() > ANSWER_CHANGES_KEPT:
            conn.execute(changes.delete())
            conn.execute(revision.update().values(revision=revision.c.revision + 1))
    return True


DELIMIT_OUTCOMES_TABLE = "dw_delimit_parse_outcomes"
_delimit_outcomes = None


def delimit_parse_outcomes_table():
    """The outcomes of parses of chat sentences, made for the delimit context of later answers, that found no
    stored answer and no delimit sentence, shared by every process of the host database (a Table of its own
    metadata): eid (the sentence's), digest (of the sentence's columns and of what its parse read, as the
    reader works it out), texts (the JSON list of the texts the parse gave, JSON null where the parse left more
    than texts, or no value while a process claims the parse)."""
    global _delimit_outcomes
    if _delimit_outcomes is None:
        import sqlalchemy as sa

        _delimit_outcomes = sa.Table(DELIMIT_OUTCOMES_TABLE, sa.MetaData(),
                                     Column("eid", Integer, primary_key=True, autoincrement=False),
                                     Column("digest", String(64), nullable=False),
                                     Column("texts", Text, nullable=True))
    return _delimit_outcomes


def ensure_delimit_parse_outcomes(engine=None) -> int:
    """The shared parse outcomes' table, made when missing (an existing database gains it at start), with the
    rows of sentences that have an answer linked or are gone deleted (those are not read again), and the
    claims left by processes that stopped. The number of rows deleted."""
    import sqlalchemy as sa

    if engine is None:
        from corvane_framework.db import get_engine

        engine = get_engine()
    table = delimit_parse_outcomes_table()
    with engine.begin() as conn:
        table.create(bind=conn, checkfirst=True)
        stale = sa.or_(table.c.eid.not_in(sa.select(NLSentence.__table__.c.eid)),
                       table.c.eid.in_(sa.select(is_interpreted_as.__table__.c.eid_from)), table.c.texts.is_(None))
        return conn.execute(table.delete().where(stale)).rowcount


def _forget_deleted_chat(_mapper, _connection, chat) -> None:
    """A deleted chat's state kept by the process between answers is dropped with it (quillet owns it)."""
    import importlib

    try:
        quillet = importlib.import_module("kestrum.modules.nlp.views.quillet")
    except ImportError:  # the chat driver not built here: the entries age out under their bounds
        return
    quillet._forget_nlchat_state(chat.eid)


sa_event.listen(NLChat, "after_delete", _forget_deleted_chat)
