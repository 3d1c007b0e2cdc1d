"""Login and roles of the host: users with scrypt-hashed passwords in a host table of their own,
HS256 session tokens (a cookie for the pages, a Bearer header for API clients) and the ASGI
middleware that authenticates every request but the login page, the health check and /ext/.

Each request's token is checked against its user's row: a user who is gone, whose roles changed or
who logged out (which moves the user's token generation on) has no valid token left. A request that
the session cookie authenticates and that may change something (any method but GET, HEAD, OPTIONS)
must come from the app's own pages: its `Origin` (or `Sec-Fetch-Site`) is the app's own, or it
carries the session's form token (`X-CSRF-Token` header, or the `csrf_token` field of a form).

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
# The engine's own self-calls run without a user under this name (no roles, no stored row).
SERVICE_USERNAME = "kestrum-service"
CSRF_HEADER = "X-CSRF-Token"
CSRF_FIELD = "csrf_token"
# Other origins whose pages may post with the session cookie (a comma-separated list of
# scheme://host[:port]), for a front end served apart from the app.
TRUSTED_ORIGINS_VARIABLE = "CORVANE_TRUSTED_ORIGINS"
_SAFE_METHODS = ("GET", "HEAD", "OPTIONS")

# Users live outside the ORM registry, so no model lookup of the engine ever reaches them.
users_metadata = sa.MetaData()
users_table = sa.Table(
    "corvane_users",
    users_metadata,
    sa.Column("id", sa.Integer, primary_key=True, autoincrement=True),
    sa.Column("username", sa.String(150), nullable=False, unique=True),
    sa.Column("password_hash", sa.String(255), nullable=False),
    sa.Column("roles", sa.Text, nullable=False, default="[]"),
    # Part of every token issued to the user: moving it on ends them all (logout, a role change).
    sa.Column("token_generation", sa.Integer, nullable=False, default=0, server_default="0"),
)

# The user of the request being served: {"username", "roles"} or None.
current_user_var: contextvars.ContextVar[dict | None] = contextvars.ContextVar("corvane_current_user", default=None)
# The token generation of that user (what a token minted for the request's own calls must carry).
current_generation_var: contextvars.ContextVar[int | None] = contextvars.ContextVar("corvane_token_generation",
                                                                                    default=None)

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


def mint_token(username: str, roles, ttl_seconds: int = TOKEN_TTL_SECONDS, *, generation: int | None = None) -> str:
    """A signed session token for `username` with its roles and, for a stored user, its token
    generation (`issue_token` reads both from the user's row)."""
    import jwt

    now = _dt.datetime.now(_dt.timezone.utc)
    claims = {"sub": username, "username": username, "roles": list(roles),
              "iat": now, "exp": now + _dt.timedelta(seconds=ttl_seconds)}
    if generation is not None:
        claims["gen"] = int(generation)
    return jwt.encode(claims, auth_secret(), algorithm="HS256")


def _token_claims(token: str) -> dict | None:
    """The checked claims of a valid token ("username", "roles", "gen" or None), else None."""
    import jwt

    try:
        claims = jwt.decode(token, auth_secret(), algorithms=["HS256"], options={"require": ["exp", "sub"]})
    except jwt.PyJWTError:
        return None
    username = claims.get("username") or claims.get("sub")
    roles = claims.get("roles") or []
    generation = claims.get("gen")
    if not isinstance(username, str) or not username or not isinstance(roles, list):
        return None
    if generation is not None and (isinstance(generation, bool) or not isinstance(generation, int)):
        return None
    return {"username": username, "roles": [str(r) for r in roles], "gen": generation}


def decode_token(token: str) -> dict | None:
    """The user {"username", "roles"} a valid token names, else None (bad signature, expired,
    malformed). Whether that user may still use it is `resolve_token`'s question."""
    claims = _token_claims(token)
    return None if claims is None else {"username": claims["username"], "roles": claims["roles"]}


# --------------------------------------------------------------------------------------------
# The users table


def create_users_table(engine) -> None:
    """The users table; one made before token generations gets their column (every user at 0)."""
    users_metadata.create_all(engine)
    columns = {c["name"] for c in sa.inspect(engine).get_columns(users_table.name)}
    if "token_generation" not in columns:
        with engine.begin() as conn:
            preparer = conn.dialect.identifier_preparer
            conn.execute(sa.text(f"ALTER TABLE {preparer.quote(users_table.name)} ADD COLUMN "
                                 f"{preparer.quote('token_generation')} INTEGER DEFAULT 0 NOT NULL"))


def create_user(engine, username: str, password: str, roles=()) -> None:
    # A new user's generation starts anywhere, so that no token of an earlier user of the same name
    # (deleted since) fits it.
    with engine.begin() as conn:
        conn.execute(users_table.insert().values(username=username, password_hash=hash_password(password),
                                                 roles=json.dumps(list(roles)),
                                                 token_generation=secrets.randbelow(2**30)))


def _stored_roles(text) -> list[str]:
    try:
        roles = json.loads(text or "[]")
    except ValueError:
        return []
    return [str(r) for r in roles] if isinstance(roles, list) else []


def issue_token(engine, username: str, ttl_seconds: int = TOKEN_TTL_SECONDS) -> str | None:
    """A session token of the stored user `username` (its roles and token generation as stored now),
    or None when there is no such user."""
    with engine.connect() as conn:
        row = conn.execute(sa.select(users_table.c.roles, users_table.c.token_generation)
                           .where(users_table.c.username == username)).first()
    if row is None:
        return None
    return mint_token(username, _stored_roles(row.roles), ttl_seconds, generation=row.token_generation)


def resolve_token(engine, claims: dict) -> tuple[dict, int | None] | None:
    """The user of a token's claims as stored now, with its token generation, or None when the
    token no longer fits its user: the user is gone, its roles are no longer those of the token, or
    its generation moved on (a logout, a role change). One read of the users table by its unique
    user name. The service name without a stored row passes without roles."""
    with engine.connect() as conn:
        row = conn.execute(sa.select(users_table.c.roles, users_table.c.token_generation)
                           .where(users_table.c.username == claims["username"])).first()
    if row is None:
        if claims["username"] == SERVICE_USERNAME and not claims["roles"] and claims.get("gen") is None:
            return {"username": SERVICE_USERNAME, "roles": []}, None
        return None
    roles = _stored_roles(row.roles)
    if claims.get("gen") != row.token_generation or sorted(claims["roles"]) != sorted(roles):
        return None
    return {"username": claims["username"], "roles": roles}, row.token_generation


def end_sessions(engine, username: str) -> None:
    """Ends every session and token issued to `username` so far."""
    with engine.begin() as conn:
        conn.execute(users_table.update().where(users_table.c.username == username)
                     .values(token_generation=users_table.c.token_generation + 1))


def set_user_roles(engine, username: str, roles) -> None:
    """Stores the user's new roles; the tokens issued with the old ones end."""
    with engine.begin() as conn:
        conn.execute(users_table.update().where(users_table.c.username == username)
                     .values(roles=json.dumps(list(roles)), token_generation=users_table.c.token_generation + 1))


def delete_user(engine, username: str) -> None:
    """Deletes the user; its tokens end with it."""
    with engine.begin() as conn:
        conn.execute(users_table.delete().where(users_table.c.username == username))


def authenticate(engine, username: str, password: str) -> dict | None:
    """The user of a correct user name and password, else None."""
    with engine.connect() as conn:
        row = conn.execute(sa.select(users_table).where(users_table.c.username == username)).first()
    if row is None:
        verify_password(password, hash_password("timing"))  # same work for unknown names
        return None
    if not verify_password(password, row.password_hash):
        return None
    return {"username": row.username, "roles": _stored_roles(row.roles)}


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


def _headers_of(scope) -> dict[str, str]:
    headers = {}
    for key, value in scope.get("headers") or ():
        headers.setdefault(key.decode("latin-1").lower(), value.decode("latin-1"))
    return headers


def _token_and_source(headers: dict[str, str]) -> tuple[str | None, str | None]:
    """The request's token and where it came from ("bearer" or "cookie")."""
    authorization = headers.get("authorization", "")
    if authorization[:7].lower() == "bearer ":
        token = authorization[7:].strip()
        return (token, "bearer") if token else (None, None)
    for part in headers.get("cookie", "").split(";"):
        name, _, value = part.strip().partition("=")
        if name == COOKIE_NAME and value:
            return value, "cookie"
    return None, None


def _token_of(scope) -> str | None:
    return _token_and_source(_headers_of(scope))[0]


def csrf_token(session_token: str | None) -> str:
    """The form token of a session: derived from its session token, so that it ends with it."""
    if not session_token:
        return ""
    digest = hmac.new(auth_secret().encode("utf-8"), b"csrf\0" + session_token.encode("utf-8"), hashlib.sha256)
    return base64.urlsafe_b64encode(digest.digest()).decode("ascii").rstrip("=")


def _same_secret(given: str, expected: str) -> bool:
    return bool(expected) and hmac.compare_digest(given.encode("utf-8", "surrogateescape"), expected.encode("ascii"))


def request_csrf_token(request) -> str:
    """The form token of the request's cookie session ("" without one): what the app's own forms
    post in `csrf_token` and its scripts send in `X-CSRF-Token`."""
    headers = {k.lower(): v for k, v in request.headers.items()} if request is not None else {}
    token, source = _token_and_source(headers)
    return csrf_token(token) if source == "cookie" else ""


def _own_origins(scope, headers: dict[str, str]) -> set[str]:
    host = headers.get("host", "")
    scheme = scope.get("scheme") or ("wss" if scope["type"] == "websocket" else "http")
    scheme = {"ws": "http", "wss": "https"}.get(scheme, scheme)
    origins = {f"{scheme}://{host}".lower()} if host else set()
    for origin in os.environ.get(TRUSTED_ORIGINS_VARIABLE, "").split(","):
        if origin.strip():
            origins.add(origin.strip().rstrip("/").lower())
    return origins


def _from_own_pages(scope, headers: dict[str, str]) -> bool:
    """Whether the browser says the request comes from one of the app's own pages."""
    origin = headers.get("origin")
    if origin is not None:
        return origin.lower() in _own_origins(scope, headers)
    return headers.get("sec-fetch-site") == "same-origin"


def _is_form(headers: dict[str, str]) -> bool:
    return headers.get("content-type", "").split(";")[0].strip().lower() == "application/x-www-form-urlencoded"


class AuthMiddleware:
    """Pure ASGI: authenticates each HTTP and WebSocket request against its user's stored row, sets
    `request.state.user` and the current-user context variable, turns anonymous requests away (401
    under /api, else a redirect to the login page) and refuses with 403 a cookie request that may
    change something and comes from no page of the app."""

    # The largest form body read to find its form token.
    FORM_LIMIT = 1 << 20

    def __init__(self, app, engine_getter=None):
        self.app = app
        self.engine_getter = engine_getter
        auth_secret()  # made (and logged) at start when the environment has none
        if auth_disabled():
            dw_log(1, "CORVANE_AUTH_DISABLED is set: every anonymous request passes as the Admin 'dev'")

    def _engine(self):
        if self.engine_getter is not None:
            return self.engine_getter()
        from corvane_framework import db as host_db

        return host_db.get_engine()

    async def __call__(self, scope, receive, send):
        if scope["type"] not in ("http", "websocket"):
            await self.app(scope, receive, send)
            return
        path = scope.get("path", "")
        headers = _headers_of(scope)
        token, source = _token_and_source(headers)
        claims = _token_claims(token) if token else None
        user, generation = None, None
        if claims is not None:
            from starlette.concurrency import run_in_threadpool

            try:
                resolved = await run_in_threadpool(resolve_token, self._engine(), claims)
            except sa.exc.SQLAlchemyError as error:
                dw_log(1, f"The login could not be checked: {type(error).__name__}")
                await self._unavailable(scope, receive, send, busy=isinstance(error, sa.exc.TimeoutError))
                return
            if resolved is not None:
                user, generation = resolved
        cookie_user = user is not None and source == "cookie"
        if user is None and auth_disabled():
            user = dict(DEV_USER)
        if user is None and not _is_public(path):
            await self._refuse(scope, receive, send, path)
            return
        # The login itself is authenticated by its password, not by a cookie the browser may hold.
        if (cookie_user and scope["type"] == "http" and scope.get("method", "GET") not in _SAFE_METHODS
                and path != "/login"):
            allowed, receive = await self._cookie_write_allowed(scope, receive, headers, token)
            if not allowed:
                await self._forbid(scope, receive, send)
                return
        scope.setdefault("state", {})["user"] = user
        reset = current_user_var.set(user)
        reset_generation = current_generation_var.set(generation)
        try:
            await self.app(scope, receive, send)
        finally:
            current_generation_var.reset(reset_generation)
            current_user_var.reset(reset)

    async def _cookie_write_allowed(self, scope, receive, headers, token):
        """Whether a cookie request that may change something comes from the app's own pages (its
        origin, or the session's form token in the header or form field), and the `receive` that
        hands the app the body (read here when it is a form)."""
        if _from_own_pages(scope, headers):
            return True, receive
        expected = csrf_token(token)
        if _same_secret(headers.get(CSRF_HEADER.lower(), ""), expected):
            return True, receive
        if not _is_form(headers):
            return False, receive
        chunks, size, more = [], 0, True
        while more:
            message = await receive()
            if message["type"] != "http.request":
                return False, receive
            chunk = message.get("body", b"")
            size += len(chunk)
            if size > self.FORM_LIMIT:
                return False, receive
            chunks.append(chunk)
            more = message.get("more_body", False)
        body = b"".join(chunks)
        sent = False

        async def replay():
            nonlocal sent
            if not sent:
                sent = True
                return {"type": "http.request", "body": body, "more_body": False}
            return await receive()

        fields = parse_qs(body.decode("utf-8", "replace"), keep_blank_values=True)
        given = (fields.get(CSRF_FIELD) or [""])[0]
        return _same_secret(given, expected), replay

    async def _forbid(self, scope, receive, send):
        from starlette.responses import JSONResponse

        response = JSONResponse({"detail": "The request does not come from a page of this app"}, status_code=403)
        await response(scope, receive, send)

    async def _unavailable(self, scope, receive, send, busy: bool):
        """503 as the host answers a busy database (its pool had no connection in time), or a login
        check the database could not answer."""
        from starlette.responses import JSONResponse

        from corvane_framework import db as host_db

        if scope["type"] == "websocket":
            await send({"type": "websocket.close", "code": 1013})
            return
        detail = ("The database is busy: try again shortly." if busy
                  else "The login could not be checked: the host database did not answer.")
        response = JSONResponse({"detail": detail}, status_code=503,
                                headers={"Retry-After": str(host_db.RETRY_AFTER_SECONDS)})
        await response(scope, receive, send)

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
        token = issue_token(engine_getter(), user["username"])
        if token is None:  # deleted meanwhile
            return JSONResponse({"detail": "Invalid user name or password"}, status_code=401)
        if wants_json:
            return JSONResponse({"access_token": token, "token_type": "bearer"})
        response = RedirectResponse(next_url, status_code=303)
        response.set_cookie(COOKIE_NAME, token, max_age=TOKEN_TTL_SECONDS, httponly=True, samesite="lax",
                            secure=request.url.scheme == "https", path="/")
        return response

    @app.post("/logout", include_in_schema=False)
    def logout(request: Request):
        # Ends every session and token of the user, this one included (a token that no longer fits
        # its user ends nothing).
        token = _token_of(request.scope)
        claims = _token_claims(token) if token else None
        if claims is not None and resolve_token(engine_getter(), claims) is not None:
            end_sessions(engine_getter(), claims["username"])
        response = RedirectResponse("/login", status_code=303)
        response.delete_cookie(COOKIE_NAME, path="/")
        return response
