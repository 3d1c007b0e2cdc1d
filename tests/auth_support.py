"""Session tokens of stored users for tests. The host checks every token against its user's row, so
the users tests sign in are stored: in the host database set when the token is made, and in any other
host database an app then serves (added, when missing, before that database's first token check,
after the app has set it up; fixtures of a module or session make tokens before the app of a test
exists). Their tokens carry token generation 0, the generation of the rows made here."""
from __future__ import annotations

import json
import threading
import weakref

import sqlalchemy as sa

# The users signed in so far, {username: roles}; the autouse fixture of the root conftest installs
# `checking_provisioned_users`.
registered: dict[str, list[str]] = {}
_provisioned = weakref.WeakSet()  # engines, while they live
_lock = threading.Lock()


def provision(engine, username: str, roles, *, reset: bool = True) -> None:
    """Stores `username` with `roles` and token generation 0 on `engine`. A stored user is kept; with
    `reset`, its roles and generation are set to those. A row made here has no password: nobody
    logs in with it."""
    from corvane_framework import auth

    users = auth.users_table
    auth.create_users_table(engine)
    with engine.begin() as conn:
        row = conn.execute(sa.select(users.c.roles, users.c.token_generation)
                           .where(users.c.username == username)).first()
        if row is None:
            conn.execute(users.insert().values(username=username, password_hash="!", roles=json.dumps(list(roles)),
                                               token_generation=0))
        elif reset and (sorted(json.loads(row.roles or "[]")) != sorted(roles) or row.token_generation != 0):
            conn.execute(users.update().where(users.c.username == username)
                         .values(roles=json.dumps(list(roles)), token_generation=0))


def user_token(username: str, roles=(), engine=None, ttl_seconds: int | None = None) -> str:
    """A session token of `username` with `roles`, stored as such in `engine` (the host database set
    now, if any) and in the host databases apps serve later in the run."""
    from corvane_framework import auth
    from corvane_framework import db as host_db

    roles = [str(r) for r in roles]
    registered[username] = roles
    if engine is not None:
        provision(engine, username, roles)
    elif host_db._engine is not None:
        try:
            provision(host_db._engine, username, roles)
        except sa.exc.SQLAlchemyError:
            pass  # a host database an earlier test left set and removed: none is in use yet
    ttl = auth.TOKEN_TTL_SECONDS if ttl_seconds is None else ttl_seconds
    return auth.mint_token(username, roles, ttl, generation=0)


def bearer(username: str, roles=(), engine=None, ttl_seconds: int | None = None) -> dict:
    """The Authorization header of a stored user's session token."""
    return {"Authorization": "Bearer " + user_token(username, roles, engine, ttl_seconds)}


def checking_provisioned_users(monkeypatch) -> None:
    """Has the users of `registered` stored in each host database the login check reads, before its
    first check there."""
    from corvane_framework import auth

    check = auth.resolve_token

    def resolve_token(engine, claims):
        if registered and engine not in _provisioned:
            with _lock:
                if engine not in _provisioned:
                    for username, roles in list(registered.items()):
                        if username != auth.SERVICE_USERNAME:  # stays unstored unless a test stores it
                            provision(engine, username, roles, reset=False)
                    _provisioned.add(engine)
        return check(engine, claims)

    monkeypatch.setattr(auth, "resolve_token", resolve_token)
