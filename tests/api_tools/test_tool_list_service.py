"""The request base URL kept for the tools' self-calls, and the service token of the acting user."""
from __future__ import annotations

import contextlib
import socket
import threading
import time

import jwt
import pytest
from starlette.applications import Starlette
from starlette.middleware.base import BaseHTTPMiddleware
from starlette.responses import PlainTextResponse
from starlette.routing import Route
from starlette.testclient import TestClient

from kestrum.modules.nlp.nlp_agentic_logic import fennick

from tool_list_support import ADMIN, USER, LogRecorder, acting_user

SECRET = "tool-list-tests-signing-key-of-32-bytes-or-more"


def _variable():
    return fennick._current_request_base_url


class Observer:
    """Pure ASGI middleware outside the tested one: what the variable holds after the inner app ran."""

    seen: list = []

    def __init__(self, app, preset=None):
        self.app, self.preset = app, preset

    async def __call__(self, scope, receive, send):
        if scope["type"] != "http":
            await self.app(scope, receive, send)
            return
        token = _variable().set(self.preset) if self.preset is not None else None
        try:
            await self.app(scope, receive, send)
        finally:
            Observer.seen.append(_variable().get())
            if token is not None:
                _variable().reset(token)


def _app(preset=None):
    async def here(request):
        return PlainTextResponse(str(_variable().get()))

    async def broken(request):
        raise RuntimeError("handler failed")

    app = Starlette(routes=[Route("/here", here), Route("/broken", broken)])
    app.add_middleware(fennick.create_base_url_middleware())
    app.add_middleware(Observer, preset=preset)
    return app


def test_middleware_class_is_made_per_call():
    first, second = fennick.create_base_url_middleware(), fennick.create_base_url_middleware()
    assert first is not second and first.__name__ == "RequestBaseURLMiddleware"
    assert issubclass(first, BaseHTTPMiddleware)
    import inspect

    assert inspect.iscoroutinefunction(first.dispatch)


@pytest.mark.parametrize("root_path, base, expected", [
    ("", "http://testserver", "http://testserver"),
    ("/app", "http://testserver", "http://testserver/app"),
    ("", "https://example.org:8443", "https://example.org:8443"),
])
def test_request_sees_its_base_url_and_it_is_reset_after(root_path, base, expected):
    Observer.seen = []
    with TestClient(_app(), base_url=base, root_path=root_path) as client:
        assert client.get("/here").text == expected
    assert Observer.seen == [None]
    assert _variable().get() is None


def test_reset_restores_the_enclosing_value_also_after_a_raising_handler():
    Observer.seen = []
    with TestClient(_app(preset="http://outer"), raise_server_exceptions=True) as client:
        assert client.get("/here").text == "http://testserver"
        with pytest.raises(RuntimeError, match="handler failed"):
            client.get("/broken")
    assert Observer.seen == ["http://outer", "http://outer"]


@pytest.mark.parametrize("secret", [None, ""])
def test_no_secret_no_token(monkeypatch, secret):
    if secret is None:
        monkeypatch.delenv("AUTH_SECRET", raising=False)
    else:
        monkeypatch.setenv("AUTH_SECRET", secret)
    with acting_user(ADMIN):
        assert fennick._get_service_token() is None


@pytest.mark.parametrize("user, sub, username, roles", [
    (ADMIN, "alice", "alice", ["Admin"]),
    (USER, "bob", "bob", ["User"]),
    (None, "0", "kestrum-service", []),
])
def test_token_is_the_acting_users(monkeypatch, user, sub, username, roles):
    monkeypatch.setenv("AUTH_SECRET", SECRET)
    log = LogRecorder()
    monkeypatch.setattr(fennick, "dw_log", log)
    with acting_user(user):
        before = int(time.time())
        token = fennick._get_service_token()
    claims = jwt.decode(token, SECRET, algorithms=["HS256"])
    assert list(claims) == ["sub", "username", "roles", "exp"]
    assert (claims["sub"], claims["username"], claims["roles"]) == (sub, username, roles)
    assert before + 299 <= claims["exp"] <= int(time.time()) + 300
    assert jwt.get_unverified_header(token)["alg"] == "HS256"
    assert not any(SECRET in text for text in log.texts())


def test_tokens_are_minted_anew(monkeypatch):
    monkeypatch.setenv("AUTH_SECRET", SECRET)
    first = fennick._get_service_token()
    time.sleep(1.05)
    assert fennick._get_service_token() != first


def test_token_library_missing_gives_none(monkeypatch):
    import sys

    monkeypatch.setenv("AUTH_SECRET", SECRET)
    monkeypatch.setitem(sys.modules, "jwt", None)
    assert fennick._get_service_token() is None


# ---------------------------------------------------------------------------------------------
# The host app on uvicorn: its middleware chain keeps the base URL, and a token minted in a user's
# request carries that user's rights, no more.


def _free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@contextlib.contextmanager
def _served(app):
    import uvicorn

    port = _free_port()
    server = uvicorn.Server(uvicorn.Config(app, host="127.0.0.1", port=port, log_level="warning", lifespan="on"))
    thread = threading.Thread(target=server.run, daemon=True)
    thread.start()
    try:
        deadline = time.monotonic() + 120
        while not server.started:
            assert thread.is_alive() and time.monotonic() < deadline, "the server did not start"
            time.sleep(0.05)
        yield f"http://127.0.0.1:{port}"
    finally:
        server.should_exit = True
        thread.join(timeout=30)


@pytest.fixture
def host_app(workdir, monkeypatch):
    from fastapi import Depends

    from corvane_framework import auth
    from corvane_framework import db as host_db
    from corvane_framework.app import create_app

    monkeypatch.setenv("AUTH_SECRET", SECRET)
    monkeypatch.delenv("CORVANE_AUTH_DISABLED", raising=False)
    previous = host_db._engine
    app = create_app(f"sqlite:///{workdir / 'host.db'}", seed=False)

    @app.get("/tool-list-test/mint")
    def mint() -> dict:
        return {"token": fennick._get_service_token(), "base_url": fennick._current_request_base_url.get()}

    @app.get("/tool-list-test/admin-only", dependencies=[Depends(auth.require_admin)])
    def admin_only() -> dict:
        return {"ok": True}

    with _served(app) as base:
        engine = host_db.get_engine()
        auth.create_user(engine, "bob", "bob-password", ["User"])
        auth.create_user(engine, "alice", "alice-password", ["Admin"])
        yield base
    host_db.get_engine().dispose()
    host_db.set_engine(previous)


@pytest.mark.parametrize("who, roles, admin_status", [("bob", ["User"], 403), ("alice", ["Admin"], 200)])
def test_token_minted_in_a_users_request_has_that_users_rights(host_app, who, roles, admin_status):
    import httpx

    from corvane_framework import auth

    with httpx.Client(base_url=host_app, timeout=30) as client:
        login = client.post("/login", json={"username": who, "password": f"{who}-password"})
        assert login.status_code == 200
        session = {"Authorization": "Bearer " + login.json()["access_token"]}
        minted = client.get("/tool-list-test/mint", headers=session).json()
        assert minted["base_url"] == host_app
        assert auth.decode_token(minted["token"]) == {"username": who, "roles": roles}
        service = {"Authorization": "Bearer " + minted["token"]}
        assert client.get("/tool-list-test/admin-only", headers=service).status_code == admin_status
        assert client.get("/tool-list-test/admin-only", follow_redirects=False).status_code == 303  # to the login


def test_token_minted_outside_any_request_has_no_rights(host_app):
    import httpx

    from corvane_framework import auth

    token = fennick._get_service_token()  # no acting user in this thread
    assert auth.decode_token(token) == {"username": "kestrum-service", "roles": []}
    with httpx.Client(base_url=host_app, timeout=30) as client:
        response = client.get("/tool-list-test/admin-only", headers={"Authorization": "Bearer " + token})
    assert response.status_code == 403


def test_concurrent_requests_on_different_hosts_keep_their_own_base_url():
    import asyncio

    import httpx

    async def slow(request):
        before = _variable().get()
        await asyncio.sleep(0.05)
        return PlainTextResponse(f"{before}|{_variable().get()}")

    app = Starlette(routes=[Route("/slow", slow)])
    app.add_middleware(fennick.create_base_url_middleware())

    async def main():
        transport = httpx.ASGITransport(app=app)
        bases = [f"http://host{i}.example:{8000 + i}" for i in range(6)]
        clients = [httpx.AsyncClient(transport=transport, base_url=b) for b in bases]
        try:
            answers = await asyncio.gather(*(c.get("/slow") for c in clients))
        finally:
            for c in clients:
                await c.aclose()
        return bases, [a.text for a in answers]

    bases, texts = asyncio.run(main())
    assert texts == [f"{b}|{b}" for b in bases]
