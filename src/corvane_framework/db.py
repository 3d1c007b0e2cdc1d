"""The host's database engine and request-scoped sessions."""
from __future__ import annotations

import os
import threading

_engine = None
_lock = threading.Lock()

DEFAULT_DATABASE_URL = "sqlite:///./corvane.db"


def database_url_from_environment() -> str:
    return os.environ.get("CORVANE_DATABASE_URL") or DEFAULT_DATABASE_URL


def create_host_engine(url: str | None = None, **engine_options):
    """An engine on the host database: `url`, else CORVANE_DATABASE_URL, else ./corvane.db (SQLite).

    SQLite files run in WAL mode with synchronous=NORMAL, set on every new connection: an answer
    writes several small commits, and each costs about a millisecond in the default rollback
    journal and some tens of microseconds in WAL (where NORMAL keeps the file consistent; only the
    last commits before a power loss can be lost)."""
    from sqlalchemy import create_engine, event

    engine = create_engine(url or database_url_from_environment(), **engine_options)
    if engine.dialect.name == "sqlite":
        event.listen(engine, "connect", _sqlite_wal)
    return engine


def _sqlite_wal(dbapi_connection, _connection_record) -> None:
    cursor = dbapi_connection.cursor()
    try:
        # An in-memory database answers "memory" and stays as it is.
        cursor.execute("PRAGMA journal_mode=WAL")
        cursor.execute("PRAGMA synchronous=NORMAL")
    finally:
        cursor.close()


def set_engine(engine) -> None:
    """Sets the engine the host works on (called at start-up, or by tests)."""
    global _engine
    with _lock:
        _engine = engine


def get_engine():
    """The host's current SQLAlchemy engine. Without one set, an engine on the configured URL is
    made (no connection is opened until it is used)."""
    global _engine
    with _lock:
        if _engine is None:
            _engine = create_host_engine()
        return _engine


def get_session():
    """FastAPI dependency: a session on the host's engine for the duration of one request."""
    from corvane_framework.orm import Session

    with Session(get_engine()) as session:
        yield session
