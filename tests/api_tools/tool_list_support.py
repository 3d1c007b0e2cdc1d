"""Helpers of the tool-list tests: a recording dw_log and the acting user of the host."""
from __future__ import annotations

import contextlib


class LogRecorder:
    """Stands in for fennick's dw_log and keeps every line."""

    def __init__(self):
        self.calls: list[tuple] = []

    def __call__(self, relevance, *values, **kwargs):
        self.calls.append((relevance, " ".join(str(v) for v in values)))

    def texts(self) -> list[str]:
        return [text for _, text in self.calls]


def _stored_generation(user):
    """The token generation of `user` in the host database set now (None: not stored, no database)."""
    import sqlalchemy as sa

    from corvane_framework import auth
    from corvane_framework import db as host_db

    engine = host_db._engine
    if user is None or engine is None:
        return None
    try:
        with engine.connect() as conn:
            return conn.execute(sa.select(auth.users_table.c.token_generation)
                                .where(auth.users_table.c.username == user["username"])).scalar()
    except sa.exc.SQLAlchemyError:
        return None


@contextlib.contextmanager
def acting_user(user):
    """Runs the block as the host's authenticated user `user` ({"username", "roles"} or None), with its
    token generation when it is a stored user (as the login middleware sets them)."""
    from corvane_framework import auth

    token = auth.current_user_var.set(user)
    generation = auth.current_generation_var.set(_stored_generation(user))
    try:
        yield
    finally:
        auth.current_generation_var.reset(generation)
        auth.current_user_var.reset(token)


ADMIN = {"username": "alice", "roles": ["Admin"]}
USER = {"username": "bob", "roles": ["User"]}
