"""The host's database engine and request-scoped sessions."""
from __future__ import annotations

import os
import threading

_engine = None
_lock = threading.Lock()

DEFAULT_DATABASE_URL = "sqlite:///./corvane.db"


def database_url_from_environment() -> str:
    return os.environ.get("CORVANE_DATABASE_URL") or DEFAULT_DATABASE_URL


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
            from sqlalchemy import create_engine

            _engine = create_engine(database_url_from_environment())
        return _engine


def get_session():
    """FastAPI dependency: a session on the host's engine for the duration of one request."""
    from corvane_framework.orm import Session

    with Session(get_engine()) as session:
        yield session
