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


@contextlib.contextmanager
def acting_user(user):
    """Runs the block as the host's authenticated user `user` ({"username", "roles"} or None)."""
    from corvane_framework import auth

    token = auth.current_user_var.set(user)
    try:
        yield
    finally:
        auth.current_user_var.reset(token)


ADMIN = {"username": "alice", "roles": ["Admin"]}
USER = {"username": "bob", "roles": ["User"]}
