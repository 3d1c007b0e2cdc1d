"""Login and roles of the host: users with scrypt-hashed passwords in a host table of their own,
HS256 session tokens (a cookie for the pages, a Bearer header for API clients) and the ASGI
middleware that authenticates every request but the login page, the health check and /ext/.

The role "Admin" may do everything; any other logged-in user reads, and writes what it created
(`can_write`). `CORVANE_AUTH_DISABLED` ("1", "true" or "True") lets anonymous requests pass as the
Admin "dev", for local development only."""
from __future__ import annotations

import base64
import contextvars
import datetime as _dt
import hashlib
import hmac
import html
import json
import os
import secrets
import threading
from urllib.parse import parse_qs, quote

import sqlalchemy as sa
from starlette.requests import Request

from corvane_framework.utils._log import dw_log

ADMIN_ROLE = "Admin"
COOKIE_NAME = "corvane_session"
TOKEN_TTL_SECONDS = 8 * 3600
DEV_USER = {"username": "dev", "roles": [ADMIN_ROLE]}
_DISABLED_VALUES = ("1", "true", "True")
_PUBLIC_PATHS = ("/login", "/logout", "/health", "/favicon.ico")

# Users live outside the ORM registry, so no model lookup of the engine ever reaches them.
users_metadata = sa.MetaData()
users_table = sa.Table(
    "corvane_users",
    users_metadata,
    sa.Column("id", sa.Integer, primary_key=True, autoincrement=True),
    sa.Column("username", sa.String(150), nullable=False, unique=True),
    sa.Column("password_hash", sa.String(255), nullable=False),
    sa.Column("roles", sa.Text, nullable=False, default="[]"),
)

# The user of the request being served: {"username", "roles"} or None.
current_user_var: contextvars.ContextVar[dict | None] = contextvars.ContextVar("corvane_current_user", default=None)

_secret_lock = threading.Lock()


# --------------------------------------------------------------------------------------------
# Secrets, passwords and tokens


def auth_secret() -> str:
    """The token signing key, `AUTH_SECRET`. Without one, a random key is made and put into the
    environment (tokens then last as long as the process)."""
    secret = os.environ.get("AUTH_SECRET")
    if secret:
        return secret
    with _secret_lock:
        secret = os.environ.get("AUTH_SECRET")
        if not secret:
            secret = secrets.token_urlsafe(48)
            os.environ["AUTH_SECRET"] = secret
            dw_log(1, "AUTH_SECRET is not set: using a random signing key for this process")
    return secret


_SCRYPT_N, _SCRYPT_R, _SCRYPT_P = 2**14, 8, 1


def hash_password(password: str) -> str:
    salt = secrets.token_bytes(16)
    digest = hashlib.scrypt(password.encode("utf-8"), salt=salt, n=_SCRYPT_N, r=_SCRYPT_R, p=_SCRYPT_P, dklen=32)
    b64 = lambda b: base64.b64encode(b).decode("ascii")  # noqa: E731
    return f"scrypt${_SCRYPT_N}${_SCRYPT_R}${_SCRYPT_P}${b64(salt)}${b64(digest)}"


def verify_password(password: str, stored: str) -> bool:
    try:
        scheme, n, r, p, salt, digest = stored.split("$")
        if scheme != "scrypt":
            return False
        expected = base64.b64decode(digest)
        actual = hashlib.scrypt(password.encode("utf-8"), salt=base64.b64decode(salt), n=int(n), r=int(r), p=int(p),
                                dklen=len(expected))
    except (ValueError, TypeError):
        return False
    return hmac.compare_digest(actual, expected)


def mint_token(username: str, roles, ttl_seconds: int = TOKEN_TTL_SECONDS) -> str:
    """A signed session token for `username` with its roles."""
    import jwt

    now = _dt.datetime.now(_dt.timezone.utc)
    claims = {"sub": username, "username": username, "roles": list(roles),
              "iat": now, "exp": now + _dt.timedelta(seconds=ttl_seconds)}
    return jwt.encode(claims, auth_secret(), algorithm="HS256")


def decode_token(token: str) -> dict | None:
    """The user {"username", "roles"} of a valid token, else None (bad signature, expired, malformed)."""
    import jwt

    try:
        claims = jwt.decode(token, auth_secret(), algorithms=["HS256"], options={"require": ["exp", "sub"]})
    except jwt.PyJWTError:
        return None
    username = claims.get("username") or claims.get("sub")
    roles = claims.get("roles") or []
    if not isinstance(username, str) or not username or not isinstance(roles, list):
        return None
    return {"username": username, "roles": [str(r) for r in roles]}


# --------------------------------------------------------------------------------------------
# The users table


def create_users_table(engine) -> None:
    users_metadata.create_all(engine)


def create_user(engine, username: str, password: str, roles=()) -> None:
    with engine.begin() as conn:
        conn.execute(users_table.insert().values(username=username, password_hash=hash_password(password),
                                                 roles=json.dumps(list(roles))))


def authenticate(engine, username: str, password: str) -> dict | None:
    """The user of a correct user name and password, else None."""
    with engine.connect() as conn:
        row = conn.execute(sa.select(users_table).where(users_table.c.username == username)).first()
    if row is None:
        verify_password(password, hash_password("timing"))  # same work for unknown names
        return None
    if not verify_password(password, row.password_hash):
        return None
    try:
        roles = json.loads(row.roles or "[]")
    except ValueError:
        roles = []
    return {"username": row.username, "roles": [str(r) for r in roles]}


def seed_admin(engine) -> None:
    """Creates the user "admin" (role Admin) when the host has no users yet. Its password is
    `CORVANE_ADMIN_PASSWORD`, else a random one printed once."""
    create_users_table(engine)
    with engine.connect() as conn:
        if conn.execute(sa.select(sa.func.count()).select_from(users_table)).scalar():
            return
    password = os.environ.get("CORVANE_ADMIN_PASSWORD")
    generated = not password
    if generated:
        password = secrets.token_urlsafe(12)
    create_user(engine, "admin", password, [ADMIN_ROLE])
    if generated:
        print(f"Corvane: created the user 'admin' with the password {password} (set CORVANE_ADMIN_PASSWORD to choose it)",
              flush=True)


# --------------------------------------------------------------------------------------------
# Request-side helpers (FastAPI dependencies)


def auth_disabled() -> bool:
    return os.environ.get("CORVANE_AUTH_DISABLED", "") in _DISABLED_VALUES


def current_user(request=None) -> dict | None:
    """The logged-in user of the request ({"username", "roles"}), or None."""
    if request is not None:
        user = getattr(request.state, "user", None)
        if user is not None:
            return user
    return current_user_var.get()


def _http_error(status: int, detail: str):
    from fastapi import HTTPException

    headers = {"WWW-Authenticate": "Bearer"} if status == 401 else None
    return HTTPException(status_code=status, detail=detail, headers=headers)


def require_user(request: Request):
    user = current_user(request)
    if user is None:
        raise _http_error(401, "Not authenticated")
    return user


def require_admin(request: Request):
    user = require_user(request)
    if ADMIN_ROLE not in (user.get("roles") or []):
        raise _http_error(403, "Admin role required")
    return user


def is_admin(user: dict | None = None) -> bool:
    user = user if user is not None else current_user_var.get()
    return bool(user) and ADMIN_ROLE in (user.get("roles") or [])


def can_write(record) -> bool:
    """Whether the current user may change `record`: an Admin always; another user when it created
    the record (the creator the host records in its entities table)."""
    user = current_user_var.get()
    if user is None:
        return False
    if is_admin(user):
        return True
    from corvane_framework import db as host_db
    from corvane_framework.models import CorvaneModel, entities_table

    # Only entity objects have their eid (and creator) in the entities table: a link record's own
    # id could name some other object there.
    eid = getattr(record, "eid", None) if isinstance(record, CorvaneModel) else None
    if eid is None:
        return False

    statement = sa.select(entities_table.c.creator).where(entities_table.c.eid == eid)
    session = sa.inspect(record).session if _is_mapped(record) else None
    if session is not None:
        creator = session.execute(statement).scalar()
    else:
        with host_db.get_engine().connect() as conn:
            creator = conn.execute(statement).scalar()
    return creator is not None and creator == user["username"]


def _is_mapped(record) -> bool:
    try:
        sa.inspect(record)
    except sa.exc.NoInspectionAvailable:
        return False
    return True


# --------------------------------------------------------------------------------------------
# The middleware and the login page


def _is_public(path: str) -> bool:
    return path in _PUBLIC_PATHS or path == "/ext" or path.startswith("/ext/")


def _safe_next(value: str | None) -> str:
    """A local address to go to after login (never another site)."""
    if not value or not value.startswith("/") or value.startswith("//") or "\\" in value:
        return "/"
    return value


def _token_of(scope) -> str | None:
    headers = {}
    for key, value in scope.get("headers") or ():
        headers.setdefault(key.decode("latin-1").lower(), value.decode("latin-1"))
    authorization = headers.get("authorization", "")
    if authorization[:7].lower() == "bearer ":
        return authorization[7:].strip() or None
    for part in headers.get("cookie", "").split(";"):
        name, _, value = part.strip().partition("=")
        if name == COOKIE_NAME and value:
            return value
    return None


class AuthMiddleware:
    """Pure ASGI: authenticates each HTTP and WebSocket request, sets `request.state.user` and the
    current-user context variable, and turns anonymous requests away (401 under /api, else a
    redirect to the login page)."""

    def __init__(self, app):
        self.app = app
        auth_secret()  # made (and logged) at start when the environment has none
        if auth_disabled():
            dw_log(1, "CORVANE_AUTH_DISABLED is set: every anonymous request passes as the Admin 'dev'")

    async def __call__(self, scope, receive, send):
        if scope["type"] not in ("http", "websocket"):
            await self.app(scope, receive, send)
            return
        path = scope.get("path", "")
        token = _token_of(scope)
        user = decode_token(token) if token else None
        if user is None and auth_disabled():
            user = dict(DEV_USER)
        if user is None and not _is_public(path):
            await self._refuse(scope, receive, send, path)
            return
        scope.setdefault("state", {})["user"] = user
        reset = current_user_var.set(user)
        try:
            await self.app(scope, receive, send)
        finally:
            current_user_var.reset(reset)

    async def _refuse(self, scope, receive, send, path):
        from starlette.responses import JSONResponse, RedirectResponse

        if scope["type"] == "websocket":
            await send({"type": "websocket.close", "code": 1008})
            return
        if path == "/api" or path.startswith("/api/"):
            response = JSONResponse({"detail": "Not authenticated"}, status_code=401,
                                    headers={"WWW-Authenticate": "Bearer"})
        else:
            query = scope.get("query_string", b"").decode("latin-1")
            target = path + ("?" + query if query else "")
            response = RedirectResponse("/login?next=" + quote(target, safe=""), status_code=303)
        await response(scope, receive, send)


def _login_page(next_url: str, error: str = "") -> str:
    message = f'<p role="alert" style="color:#b00">{html.escape(error)}</p>' if error else ""
    return f"""<!doctype html>
<html><head><meta charset="utf-8"><title>Log in · Corvane</title>
<style>body{{font-family:system-ui,sans-serif;margin:4rem auto;max-width:22rem;color:#222}}
label{{display:block;margin:.6rem 0}}input{{width:100%}}</style></head>
<body><h1>Log in</h1>{message}
<form method="post" action="/login">
<input type="hidden" name="next" value="{html.escape(next_url)}">
<label>User name <input name="username" autocomplete="username" required></label>
<label>Password <input name="password" type="password" autocomplete="current-password" required></label>
<button type="submit">Log in</button></form></body></html>"""


def add_login_routes(app, engine_getter) -> None:
    """GET /login (the form), POST /login (form fields or a JSON body; sets the session cookie, or
    answers a Bearer token to a JSON client) and POST /logout."""
    from fastapi import Request
    from fastapi.responses import HTMLResponse, JSONResponse, RedirectResponse

    @app.get("/login", response_class=HTMLResponse, include_in_schema=False)
    def login_form(next: str | None = None) -> str:  # noqa: A002 (the query key)
        return _login_page(_safe_next(next))

    @app.post("/login", include_in_schema=False)
    async def login(request: Request):
        content_type = request.headers.get("content-type", "")
        raw = await request.body()
        wants_json = content_type.startswith("application/json")
        if wants_json:
            try:
                data = json.loads(raw or b"{}")
            except ValueError:
                data = None
            if not isinstance(data, dict):
                return JSONResponse({"detail": "The body must be a JSON object"}, status_code=400)
        else:
            fields = parse_qs(raw.decode("utf-8", "replace"), keep_blank_values=True)
            data = {key: values[0] for key, values in fields.items()}
        username, password = data.get("username"), data.get("password")
        next_url = _safe_next(data.get("next") if isinstance(data.get("next"), str) else None)
        user = None
        if isinstance(username, str) and isinstance(password, str) and username and password:
            user = authenticate(engine_getter(), username, password)
        if user is None:
            if wants_json:
                return JSONResponse({"detail": "Invalid user name or password"}, status_code=401)
            return HTMLResponse(_login_page(next_url, "Invalid user name or password"), status_code=401)
        token = mint_token(user["username"], user["roles"])
        if wants_json:
            return JSONResponse({"access_token": token, "token_type": "bearer"})
        response = RedirectResponse(next_url, status_code=303)
        response.set_cookie(COOKIE_NAME, token, max_age=TOKEN_TTL_SECONDS, httponly=True, samesite="lax",
                            secure=request.url.scheme == "https", path="/")
        return response

    @app.post("/logout", include_in_schema=False)
    def logout():
        response = RedirectResponse("/login", status_code=303)
        response.delete_cookie(COOKIE_NAME, path="/")
        return response
