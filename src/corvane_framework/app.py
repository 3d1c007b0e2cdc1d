"""The host application: a FastAPI app on the host database with the sample business domain, the
page shell and the Natural Language pages of the installed Kestrum modules."""
from __future__ import annotations

import argparse
import html
import importlib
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
]


def _ensure_engine_columns() -> None:
    for module_name, attribute in ENGINE_COLUMN_GUARDS:
        try:
            module = importlib.import_module(module_name)
        except ImportError:
            continue
        getattr(module, attribute)()


def create_app(database_url: str | None = None, *, seed: bool = True, seed_chat: bool = False) -> FastAPI:
    """The host app. `seed` fills the sample business domain; `seed_chat` (what `make run` asks for)
    adds a sample NL Chat when there is none."""
    @asynccontextmanager
    async def lifespan(_app: FastAPI):
        _setup_database(database_url, seed, seed_chat)
        yield

    app = FastAPI(title="Corvane", version="0.1.0", lifespan=lifespan)
    # Every request but the login page, the health check and /ext/ needs a logged-in user.
    app.add_middleware(host_auth.AuthMiddleware)
    host_auth.add_login_routes(app, host_db.get_engine)

    for module_name, attribute, prefix in OPTIONAL_ROUTERS:
        try:
            module = importlib.import_module(module_name)
        except ImportError:
            continue
        app.include_router(getattr(module, attribute), prefix=prefix)

    _add_nlchat_pages(app)

    @app.get("/", response_class=HTMLResponse, include_in_schema=False)
    def page_shell(request: Request, lang: str | None = None) -> str:
        token = set_request_locale(lang or resolve_locale_from_accept_language(request.headers.get("accept-language")))
        try:
            return _page(_("Natural Language"), f"""
              <p>{html.escape(_("Ask a question"))}: <em>list the invoices of customers in Paris</em></p>
              <ul><li><a href="/docs">API documentation</a></li></ul>""")
        finally:
            reset_request_locale(token)

    @app.get("/health", include_in_schema=False)
    def health() -> dict:
        return {"status": "ok"}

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
        return _page(_title_of(instance), _fields_table(instance))

    @app.get("/admin/{resource}/details/{eid}", response_class=HTMLResponse, include_in_schema=False)
    def admin_details_page(resource: str, eid: int) -> str:
        instance = _load_object(resource, eid)
        return _page(f"{type(instance).__name__} {eid}", _fields_table(instance))

    _add_admin(app)
    return app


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

    from corvane_framework.models import StoredFile
    from corvane_framework.orm import Session

    with Session(host_db.get_engine(), expire_on_commit=False) as session:
        stored = session.get(StoredFile, eid)
        if stored is None:
            raise HTTPException(status_code=404, detail="File not found")
        session.expunge(stored)
    return stored


def _load_object(resource: str, eid: int):
    from fastapi import HTTPException

    from corvane_framework.orm import Session

    model = _model_class(resource)
    if model is None:
        raise HTTPException(status_code=404, detail="Unknown resource")
    with Session(host_db.get_engine(), expire_on_commit=False) as session:
        instance = session.get(model, eid)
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


def _page(title: str, body: str) -> str:
    return f"""<!doctype html>
<html><head><meta charset="utf-8"><title>{html.escape(title)} · Corvane</title>
<style>body{{font-family:system-ui,sans-serif;margin:2rem auto;max-width:60rem;color:#222}}</style></head>
<body><header><h1>{html.escape(title)}</h1></header><main>{body}</main></body></html>"""


def main() -> None:
    parser = argparse.ArgumentParser(description="Run the Corvane host application.")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=8000)
    parser.add_argument("--database-url", default=None)
    args = parser.parse_args()
    import uvicorn

    uvicorn.run(create_app(args.database_url, seed_chat=True), host=args.host, port=args.port)


if __name__ == "__main__":
    main()
