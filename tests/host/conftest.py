"""Fixtures of the host tests: a signed-in Admin for the app's pages."""
from auth_support import bearer
import pytest


@pytest.fixture
def auth_headers(monkeypatch):
    """The Bearer header of an Admin session token (signed with a key of the test)."""
    from corvane_framework import auth

    monkeypatch.setenv("AUTH_SECRET", "host-tests-signing-key-of-32-bytes-or-more")
    monkeypatch.delenv("CORVANE_AUTH_DISABLED", raising=False)
    return bearer("tester", [auth.ADMIN_ROLE])
