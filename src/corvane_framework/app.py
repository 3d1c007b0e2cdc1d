"""The host application: a FastAPI app on the host database with the sample business domain, the
page shell and the Natural Language pages of the installed Kestrum modules."""
from __future__ import annotations

import argparse
import html
import importlib
import re
from contextlib import asynccontextmanager

from fastapi import FastAPI, Request
from fastapi.responses import HTMLResponse

from corvane_framework import auth as host_auth
from corvane_framework import db as host_db
from corvane_framework.utils.orrin import _, reset_request_locale, resolve_locale_from_accept_language, set_request_locale

# Routers the host includes when the modules that declare them are installed:
# (module, attribute, path prefix).
OPTIONAL_ROUTERS = [
    ("kestrum.modules.nlp.pelmar", "router", "/api"),
    ("kestrum.modules.nlp.views.brastel", "router", ""),
]


def _setup_database(database_url: str | None, seed: bool, seed_chat: bool = False) -> None:
    import kestrum.modules.nlp.models  # noqa: F401  (the engine's records)
    import kestrum.modules.exception_alert.models  # noqa: F401  (the exception alerts and their actions)
    import kestrum.modules.mechanism.models  # noqa: F401  (the Mechanisms and their results)
    from corvane_framework import sample_data
    from corvane_framework.models import ensure_entities_creator_column
    from corvane_framework.orm import SQLModel

    engine = host_db.create_host_engine(database_url)
    host_db.set_engine(engine)
    SQLModel.metadata.create_all(engine)
    ensure_entities_creator_column(engine)
    host_auth.create_users_table(engine)
    _ensure_engine_columns()
    if seed:
        sample_data.seed(engine)
        host_auth.seed_admin(engine)
        if seed_chat:
            _seed_nlchat(engine)
    _setup_usage_reporting(engine)


def _setup_usage_reporting(engine) -> None:
    """The tables of usage reporting and, on the first start, the installation record. It is made after the
    sample data, so that the connectors and answers the database was shipped with are not the user's own."""
    try:
        from kestrum.modules.usage import models as usage_models
        from kestrum.modules.usage import onboarding
    except ImportError:
        return
    from corvane_framework.orm import Session, select

    usage_models.InstallationConfig.__table__.create(bind=engine, checkfirst=True)
    onboarding.ensure_table(engine)
    with Session(engine) as session:
        if session.exec(select(usage_models.InstallationConfig)).first() is None:
            session.add(usage_models.InstallationConfig())
            session.commit()


def _usage_reporter():
    """The usage reporter, or None when it is not installed."""
    try:
        return importlib.import_module("kestrum.modules.usage.prandel")
    except ImportError:
        return None


def _add_usage_reporting_routes(app: FastAPI, reporting: bool) -> None:
    """Admin routes of usage reporting: record the user's decision (a JSON body {"consent": true or false})
    and preview the report that would be sent now. With the reporter running, a yes is followed by a check."""
    from fastapi import Body, HTTPException

    def session_for_admin(request: Request):
        if not host_auth.is_admin(host_auth.current_user(request)):
            raise HTTPException(status_code=403, detail="Admin role required")
        try:
            from kestrum.modules.usage import onboarding
        except ImportError:
            raise HTTPException(status_code=404, detail="Usage reporting is not installed") from None
        from corvane_framework.orm import Session

        return onboarding, Session(host_db.get_engine())

    def stamp(value):
        return None if value is None else value.isoformat()

    @app.post("/admin/usage-reporting/consent", include_in_schema=False)
    def record_usage_consent(request: Request, payload: dict = Body(...)) -> dict:
        consent = payload.get("consent")
        if not isinstance(consent, bool):
            raise HTTPException(status_code=422, detail="consent must be true or false")
        onboarding, session = session_for_admin(request)
        with session:
            row = onboarding.set_consent(session, consent)
            answer = {"consent": row.consent, "decided_at": stamp(row.decided_at)}
        reporter = _usage_reporter() if reporting else None
        if consent and reporter is not None:
            reporter.check_now(host_db.get_engine())
        return answer

    @app.get("/admin/usage-reporting/report", include_in_schema=False)
    def preview_usage_report(request: Request) -> dict:
        onboarding, session = session_for_admin(request)
        reporter = _usage_reporter()
        if reporter is None:
            raise HTTPException(status_code=404, detail="Usage reporting is not installed")
        with session:
            row = onboarding.get_state(session)
            answer = {"consent": row.consent, "decided_at": stamp(row.decided_at),
                      "last_report_at": stamp(row.last_report_at)}
            answer["report"] = reporter.build_report(session, only_if_due=False)
        return answer


def _seed_nlchat(engine) -> None:
    try:
        from corvane_framework.nlchat_pages import seed_nlchat
    except ImportError:
        return
    seed_nlchat(engine)


# Guards of the installed Kestrum modules that add their columns to tables created by older
# versions: run once at start-up, before any request reads those tables.
ENGINE_COLUMN_GUARDS = [
    ("kestrum.modules.nlp.nlp_agentic_logic.calvet", "ensure_confidence_columns"),
    ("kestrum.modules.nlp.nlp_chat_logic.jaspel", "ensure_dataset_columns"),
    ("kestrum.modules.nlp.nlp_agentic_logic.nodrin", "ensure_savings_columns"),
    # the stored-answer lookup's key column and index, and the keys of answers recorded before them
    ("kestrum.modules.nlp.models", "ensure_answer_text_keys"),
    # the index of a chat's sentences in order
    ("kestrum.modules.nlp.models", "ensure_chat_sentence_index"),
    # on SQLite, the revision of the answered records that the delimit context of long chats is kept by
    ("kestrum.modules.nlp.models", "ensure_answer_revision"),
    # the parse outcomes of sentences still being answered, shared by the host's processes
    ("kestrum.modules.nlp.models", "ensure_delimit_parse_outcomes"),
    # on PostgreSQL, planner statistics of the chat and answer tables when they have none
    ("kestrum.modules.nlp.models", "ensure_planner_statistics"),
]


def _ensure_engine_columns() -> None:
    for module_name, attribute in ENGINE_COLUMN_GUARDS:
        try:
            module = importlib.import_module(module_name)
        except ImportError:
            continue
        getattr(module, attribute)()


def _warm_up_answering() -> None:
    """Makes ready before the first request what the first answers of a locale would otherwise pay for:
    the date parser's language data and compiled patterns."""
    try:
        tamberl = importlib.import_module("kestrum.modules.nlp.platform.tamberl")
    except ImportError:
        return
    tamberl.dw_warm_up_date_parsing()


# The deliverables an answer reaches, imported at start-up before the app serves: a module that two
# requests would otherwise import at once, on their first questions, is loaded once here (its models
# and other large data still load at their first use).
ANSWERING_MODULES = [
    "kestrum.modules.nlp.platform.tamberl",
    "kestrum.modules.nlp.platform.dremont",
    "kestrum.modules.nlp.platform.nostell",
    "kestrum.modules.nlp.platform.elbram",
    "kestrum.modules.nlp.nlp_chat_logic.vinsk",
    "kestrum.modules.nlp.nlp_chat_logic.grellin",
    "kestrum.modules.nlp.nlp_chat_logic.ostrin",
    "kestrum.modules.nlp.nlp_chat_logic.jaspel",
    "kestrum.modules.nlp.nlp_chat_logic.wendle",
    "kestrum.modules.nlp.nlp_chat_logic.sorvik",
    "kestrum.modules.nlp.nlp_chat_logic.zamper",
    "kestrum.modules.nlp.nlp_chat_logic.lurrow",
    "kestrum.modules.nlp.nlp_chat_logic.quavel",
    "kestrum.modules.nlp.nlp_agentic_logic.calvet",
    "kestrum.modules.nlp.views.quillet",
    "kestrum.modules.nlp.faldor",
]


def import_answering_modules() -> list[str]:
    """Imports the installed answering deliverables (those not installed are left out); their names."""
    loaded = []
    for module_name in ANSWERING_MODULES:
        try:
            importlib.import_module(module_name)
        except ImportError:
            continue
        loaded.append(module_name)
    return loaded


def _pool_exhausted(_request: Request, error: Exception):
    """503 with Retry-After when the host database's pool had no connection within its time-out."""
    from fastapi.responses import JSONResponse

    return JSONResponse(status_code=503, content={"detail": "The database is busy: try again shortly."},
                        headers={"Retry-After": str(host_db.RETRY_AFTER_SECONDS)})


def _template_weight(route) -> int:
    """How much of a route's path template is fixed text: a fixed path owns its requests ahead of a
    pattern that also covers it (`/api-tools/bulk` ahead of `/api-tools/{tool_key:path}`)."""
    return len(re.sub(r"\{[^}]*\}", "", getattr(route, "path", None) or ""))


def _route_contexts(app) -> list:
    """Every route of the app with its full path, the routes of included routers among them."""
    try:
        from fastapi.routing import iter_route_contexts
    except ImportError:  # a framework that copies included routes into the app's own list
        return list(app.router.routes)
    return list(iter_route_contexts(app.router.routes))


def allowed_methods(app, scope) -> list[str]:
    """The methods of the request's path: those of the routes that own the path (the matching routes
    whose template has the most fixed text), sorted; empty when no route matches the path."""
    path, root = scope.get("path", ""), scope.get("root_path", "")
    if root and path.startswith(root + "/"):
        path = path[len(root):]
    owners, weight = [], -1
    for route in _route_contexts(app):
        methods, regex = getattr(route, "methods", None), getattr(route, "path_regex", None)
        if not methods or regex is None or not regex.match(path):
            continue
        own = _template_weight(route)
        if own > weight:
            owners, weight = [], own
        if own == weight:
            owners.append(route)
    return sorted({method for route in owners for method in route.methods})


def _method_not_allowed(request: Request, error: Exception):
    """405 with `Allow` naming the methods of the path (the router names only those of the first
    route whose path matched, which may be one of several)."""
    from fastapi.responses import JSONResponse

    headers = dict(getattr(error, "headers", None) or {})
    methods = allowed_methods(request.app, request.scope)
    if methods:
        headers["Allow"] = ", ".join(methods)
    return JSONResponse(status_code=405, content={"detail": getattr(error, "detail", "Method Not Allowed")},
                        headers=headers)


def _validation_failed(_request: Request, error: Exception):
    """The framework's 422 for a request its declarations refuse, with a body that is no UTF-8 text
    quoted with replacement characters (the framework's own answer fails on it with a server error)."""
    from fastapi.encoders import jsonable_encoder
    from fastapi.responses import JSONResponse

    detail = jsonable_encoder(error.errors(), custom_encoder={bytes: lambda data: data.decode("utf-8", "replace")})
    return JSONResponse(status_code=422, content={"detail": detail})


# What every route of an included router may answer besides its own statuses: the login the host's
# middleware asks for (401 under /api, else a redirect to the login page) and a busy host database.
def host_responses(prefix: str) -> dict:
    if prefix == "/api" or prefix.startswith("/api/"):
        login = {401: {"description": "Not logged in (no valid session cookie or bearer token)."}}
    else:
        login = {303: {"description": "Not logged in: redirected to the login page."}}
    busy = {503: {"description": "The host database is busy (no connection within the pool's time-out); "
                                 "try again after the Retry-After seconds.",
                  "headers": {"Retry-After": {"description": "Seconds to wait before trying again.",
                                              "schema": {"type": "integer"}}}}}
    return {**login, **busy}


def create_app(database_url: str | None = None, *, seed: bool = True, seed_chat: bool = False,
               report_usage: bool = False) -> FastAPI:
    """The host app. `seed` fills the sample business domain; `seed_chat` (what `make run` asks for)
    adds a sample NL Chat when there is none. `report_usage` (also asked for by `make run`) starts the usage
    reporter, which sends nothing unless the user agreed to it."""
    @asynccontextmanager
    async def lifespan(_app: FastAPI):
        _setup_database(database_url, seed, seed_chat)
        import_answering_modules()
        _warm_up_answering()
        reporter = _usage_reporter() if report_usage else None
        if reporter is not None:
            reporter.start(host_db.get_engine())
        try:
            yield
        finally:
            if reporter is not None:
                reporter.stop()

    app = FastAPI(title="Corvane", version="0.1.0", lifespan=lifespan)
    from sqlalchemy.exc import TimeoutError as PoolTimeout

    app.add_exception_handler(PoolTimeout, _pool_exhausted)
    app.add_exception_handler(405, _method_not_allowed)
    from fastapi.exceptions import RequestValidationError

    app.add_exception_handler(RequestValidationError, _validation_failed)
    # Every request but the login page, the health check and /ext/ needs a logged-in user.
    app.add_middleware(host_auth.AuthMiddleware)
    # The API tools' calls back into this app go to the base URL of the request they run for.
    try:
        from kestrum.modules.nlp.nlp_agentic_logic import fennick
    except ImportError:
        fennick = None
    if fennick is not None:
        app.add_middleware(fennick.create_base_url_middleware())
    host_auth.add_login_routes(app, host_db.get_engine)

    for module_name, attribute, prefix in OPTIONAL_ROUTERS:
        try:
            module = importlib.import_module(module_name)
        except ImportError:
            continue
        # A module's source folder without its built module imports as an empty namespace package.
        router = getattr(module, attribute, None)
        if router is None:
            continue
        app.include_router(router, prefix=prefix, responses=host_responses(prefix))

    _add_nlchat_pages(app)

    @app.get("/", response_class=HTMLResponse, include_in_schema=False)
    def page_shell(request: Request, lang: str | None = None) -> str:
        token = set_request_locale(lang or resolve_locale_from_accept_language(request.headers.get("accept-language")))
        try:
            return _page(_("Natural Language"), _home_body(request, lang))
        finally:
            reset_request_locale(token)

    @app.get("/health", include_in_schema=False)
    def health() -> dict:
        return {"status": "ok"}

    # The tab icon every page of the host shows (browsers ask for it on their own, signed in or not).
    @app.get("/favicon.ico", include_in_schema=False)
    def favicon():
        from fastapi.responses import Response

        from corvane_framework.favicon import favicon_ico

        return Response(content=favicon_ico(), media_type="image/x-icon",
                        headers={"Cache-Control": "public, max-age=86400"})

    # Stored files: their show page and their raw content.
    @app.get("/file/show/{eid}", response_class=HTMLResponse, include_in_schema=False)
    def file_show_page(eid: int) -> str:
        stored = _load_file(eid)
        title = stored.cw_data_name or f"File {eid}"
        body = (f"<p>{html.escape(stored.cw_description or '')}</p>"
                f'<p><a href="/file/{eid}/content">{html.escape(title)}</a></p>')
        return _page(title, body)

    @app.get("/file/{eid}/content", include_in_schema=False)
    def file_content(eid: int):
        from fastapi.responses import Response

        stored = _load_file(eid)
        if stored.cw_data is None:
            from fastapi import HTTPException

            raise HTTPException(status_code=404, detail="No content")
        return Response(content=stored.cw_data, media_type=stored.cw_data_format or "application/octet-stream")

    # The Plotly browser script, served from the installed plotly package.
    @app.get("/ext/kestrum/plotly.min.js", include_in_schema=False)
    def plotly_script():
        from importlib.resources import files

        from fastapi.responses import Response

        script = files("plotly").joinpath("package_data", "plotly.min.js").read_bytes()
        return Response(content=script, media_type="application/javascript",
                        headers={"Cache-Control": "public, max-age=86400"})

    # An object's show page in a form meant for frames (answer cards embed it); `view` names the
    # view the host would use.
    @app.get("/embedded/{resource}/show/{eid}", response_class=HTMLResponse, include_in_schema=False)
    def embedded_show_page(resource: str, eid: int, view: str | None = None) -> str:
        instance = _load_object(resource, eid)
        view_note = f'<p class="view">{html.escape(view)}</p>' if view else ""
        return f"""<!doctype html>
<html><head><meta charset="utf-8"><title>{html.escape(_title_of(instance))}</title>
<style>body{{font-family:system-ui,sans-serif;margin:0;padding:8px;color:#222}}</style></head>
<body><h2>{html.escape(_title_of(instance))}</h2>{view_note}{_fields_table(instance)}</body></html>"""

    # The pages the engine links model objects to. Routers included above serve their own models'
    # pages first; these generic ones list an object's fields.
    @app.get("/{resource}/show/{eid}", response_class=HTMLResponse, include_in_schema=False)
    def show_page(resource: str, eid: int) -> str:
        instance = _load_object(resource, eid)
        return _page(_title_of(instance), _fields_table(instance) + _suggestion_panel(type(instance), eid))

    @app.get("/admin/{resource}/details/{eid}", response_class=HTMLResponse, include_in_schema=False)
    def admin_details_page(resource: str, eid: int) -> str:
        instance = _load_object(resource, eid)
        return _page(f"{type(instance).__name__} {eid}", _fields_table(instance))

    _add_usage_reporting_routes(app, report_usage)
    _add_admin(app)
    return app


def _serves(app, path: str) -> bool:
    """Whether a route or mount of the app answers `path` (pages of modules that are not installed
    are not linked)."""
    from starlette.routing import Match

    scope = {"type": "http", "path": path, "method": "GET", "root_path": ""}
    return any(route.matches(scope)[0] is Match.FULL for route in app.router.routes)


def _home_body(request: Request, lang: str | None) -> str:
    """The home page: where to ask a question (the NL Chat pages), the admin area for an Admin, the
    API documentation."""
    suffix = f"?lang={html.escape(lang)}" if lang else ""
    app = request.app
    parts = []
    if _serves(app, "/nlchat"):
        parts.append(f"""<p><a id="dw-home-ask" href="/nlchat{suffix}">{html.escape(_("Ask a question"))}</a>:
  {html.escape(_("open an NL Chat, or start a new one, and ask in plain words"))},
  <em>list the invoices of customers in Paris</em></p>""")
    else:
        parts.append(f"<p>{html.escape(_('Ask a question'))}: <em>list the invoices of customers in Paris</em></p>")
    links = []
    if _serves(app, "/nlchat"):
        links.append(f'<li><a href="/nlchat{suffix}">{html.escape(_("NL Chat"))}</a></li>')
    if _serves(app, "/admin/") and host_auth.is_admin(host_auth.current_user(request)):
        links.append(f'<li><a href="/admin/">{html.escape(_("Admin"))}</a></li>')
    links.append(f'<li><a href="/docs">{html.escape(_("API documentation"))}</a></li>')
    parts.append(f'<ul id="dw-home-links">{"".join(links)}</ul>')
    return "\n".join(parts)


def _add_nlchat_pages(app: FastAPI) -> None:
    """The NL Chat pages, when the engine's records are installed."""
    try:
        from corvane_framework.nlchat_pages import add_nlchat_pages
    except ImportError:
        return
    add_nlchat_pages(app)


# Admin views the host adds to its admin area (/admin, Admin role): (module, list attribute).
ADMIN_VIEW_LISTS = [("kestrum.modules.nlp.admin.ismere", "nlp_ismere")]


def _add_admin(app: FastAPI) -> None:
    try:
        from sqladmin import Admin, AuthenticationBackend
    except ImportError:
        return

    class AdminRole(AuthenticationBackend):
        async def authenticate(self, request) -> bool:
            return host_auth.is_admin(host_auth.current_user(request))

    admin = Admin(app, host_db.get_engine, title="Corvane admin", authentication_backend=AdminRole())
    for module_name, attribute in ADMIN_VIEW_LISTS:
        try:
            module = importlib.import_module(module_name)
        except ImportError:
            continue
        for view in getattr(module, attribute):
            admin.add_view(view)


def _model_class(resource: str):
    """The mapped model class whose class name, in lower case, or whose table name is `resource`."""
    from corvane_framework.orm import SQLModel

    by_table = None
    for mapper in SQLModel._registry.mappers:
        if mapper.class_.__name__.lower() == resource:
            return mapper.class_
        if getattr(mapper.class_, "__tablename__", None) == resource:
            by_table = mapper.class_
    return by_table


def _load_file(eid: int):
    from fastapi import HTTPException

    from corvane_framework.keys import get_by_key
    from corvane_framework.models import StoredFile
    from corvane_framework.orm import Session

    with Session(host_db.get_engine(), expire_on_commit=False) as session:
        stored = get_by_key(session, StoredFile, eid)
        if stored is None:
            raise HTTPException(status_code=404, detail="File not found")
        session.expunge(stored)
    return stored


def _load_object(resource: str, eid: int):
    from fastapi import HTTPException

    from corvane_framework.keys import get_by_key
    from corvane_framework.orm import Session

    model = _model_class(resource)
    if model is None:
        raise HTTPException(status_code=404, detail="Unknown resource")
    with Session(host_db.get_engine(), expire_on_commit=False) as session:
        instance = get_by_key(session, model, eid)
        if instance is None:
            raise HTTPException(status_code=404, detail="Object not found")
        session.expunge(instance)
    return instance


def _title_of(instance) -> str:
    from corvane_framework.models import build_model_str_label

    return build_model_str_label(instance) or f"{type(instance).__name__} {getattr(instance, 'eid', '')}"


def _fields_table(instance) -> str:
    from sqlalchemy import inspect

    fields = getattr(type(instance), "model_fields", {})
    rows = []
    for attribute in inspect(type(instance)).column_attrs:
        info = fields.get(attribute.key)
        if info is not None and not info.repr:
            continue  # fields kept out of the record's text form (secrets) are not shown
        value = getattr(instance, attribute.key, None)
        rows.append(f"<tr><th>{html.escape(attribute.key)}</th>"
                    f"<td>{html.escape('' if value is None else str(value))}</td></tr>")
    return f"<table>{''.join(rows)}</table>"


# The "Suggest what to ask" panel of a show page: the object's suggestions (a DB connector's: about its
# own data), each shown as text; hidden while there is nothing to show.
SUGGESTION_PANEL_SCRIPT = r"""
(function () {
  var el = document.getElementById('dw-show-suggestions');
  fetch(el.getAttribute('data-source'), {credentials: 'same-origin'}).then(function (res) {
    if (!res.ok) return;
    return res.json().then(function (d) {
      var items = d.suggestions || [];
      if (!items.length) return;
      var body = el.querySelector('.dw-panel-body');
      items.forEach(function (s) {
        var div = document.createElement('div');
        div.className = 'dw-suggestion';
        div.textContent = String(s.text);
        body.appendChild(div);
      });
      el.hidden = false;
    });
  }).catch(function () {});
})();
"""


def _suggestion_panel(model, eid: int) -> str:
    from urllib.parse import quote

    name = model.__name__
    if name == "DbConnector":
        source = f"/api/kelvane/dbconnector/{eid}/data"
    else:
        source = f"/api/kelvane/object/{quote(name)}/{eid}"
    return (f'<section id="dw-show-suggestions" class="dw-panel" data-source="{html.escape(source)}" hidden>'
            f'<strong>{html.escape(_("Suggest what to ask"))}</strong><div class="dw-panel-body"></div></section>'
            f"<script>{SUGGESTION_PANEL_SCRIPT}</script>")


def _page(title: str, body: str) -> str:
    return f"""<!doctype html>
<html><head><meta charset="utf-8"><title>{html.escape(title)} · Corvane</title>
<style>body{{font-family:system-ui,sans-serif;margin:2rem auto;max-width:60rem;color:#222}}</style></head>
<body><header><h1>{html.escape(title)}</h1></header><main>{body}</main></body></html>"""


def worker_app() -> FastAPI:
    """The app of one of several uvicorn workers (`--workers N`): the database was set up and seeded
    once by the process that started them, each worker only makes sure its tables are there."""
    return create_app(None, seed=False, report_usage=True)


def prepare_workers(database_url: str | None) -> None:
    """What the process that starts several workers does first. Tables, sample data and the sample chat
    are made once, here: each worker then opens its own engine (and pool) on the database. The workers
    inherit the environment, so they share one login signing key: without AUTH_SECRET each would make its
    own, and a login made by one worker would be refused by the others."""
    import os

    if database_url:
        os.environ["CORVANE_DATABASE_URL"] = database_url
    _setup_database(None, seed=True, seed_chat=True)
    host_db.get_engine().dispose()
    host_auth.auth_secret()


# How long a server asked to stop (SIGTERM, Ctrl+C) waits for the requests in progress before it ends
# them and exits: an answer that runs on would otherwise keep the process alive for as long as it runs.
GRACEFUL_SHUTDOWN_SECONDS = 10


def graceful_shutdown_seconds(value: str | None = None) -> int:
    """The graceful-shutdown limit in whole seconds: `value`, else CORVANE_GRACEFUL_SHUTDOWN_SECONDS, else
    GRACEFUL_SHUTDOWN_SECONDS; one that is not a whole number of at least 1 gives the default."""
    import os

    text = value if value is not None else os.environ.get("CORVANE_GRACEFUL_SHUTDOWN_SECONDS")
    try:
        seconds = int(text) if text is not None else GRACEFUL_SHUTDOWN_SECONDS
    except ValueError:
        return GRACEFUL_SHUTDOWN_SECONDS
    return seconds if seconds >= 1 else GRACEFUL_SHUTDOWN_SECONDS


def main() -> None:
    parser = argparse.ArgumentParser(description="Run the Corvane host application.")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=8000)
    parser.add_argument("--database-url", default=None)
    parser.add_argument("--workers", type=int, default=1,
                        help="uvicorn worker processes (more than one: use a PostgreSQL or MariaDB host database)")
    parser.add_argument("--graceful-shutdown-seconds", default=None,
                        help="how long a server asked to stop waits for the requests in progress "
                             f"(default: CORVANE_GRACEFUL_SHUTDOWN_SECONDS or {GRACEFUL_SHUTDOWN_SECONDS})")
    args = parser.parse_args()
    import uvicorn

    limit = graceful_shutdown_seconds(args.graceful_shutdown_seconds)
    if args.workers <= 1:
        uvicorn.run(create_app(args.database_url, seed_chat=True, report_usage=True), host=args.host, port=args.port,
                    timeout_graceful_shutdown=limit)
        return
    prepare_workers(args.database_url)
    uvicorn.run("corvane_framework.app:worker_app", factory=True, host=args.host, port=args.port,
                workers=args.workers, timeout_graceful_shutdown=limit)


if __name__ == "__main__":
    main()
