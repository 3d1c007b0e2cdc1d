"""The host application: a FastAPI app on the host database with the sample business domain, the
page shell and the Natural Language pages of the installed Kestrum modules."""
from __future__ import annotations

import argparse
import html
import importlib
from contextlib import asynccontextmanager

from fastapi import FastAPI, Request
from fastapi.responses import HTMLResponse

from corvane_framework import db as host_db
from corvane_framework.utils.orrin import _, reset_request_locale, resolve_locale_from_accept_language, set_request_locale

# Routers the host includes when the modules that declare them are installed: (module, attribute).
OPTIONAL_ROUTERS = [
    ("kestrum.modules.nlp.pelmar", "router"),
    ("kestrum.modules.nlp.views.brastel", "router"),
]


def _setup_database(database_url: str | None, seed: bool) -> None:
    from sqlalchemy import create_engine

    import kestrum.modules.nlp.models  # noqa: F401  (the engine's records)
    from corvane_framework import sample_data
    from corvane_framework.orm import SQLModel

    engine = create_engine(database_url or host_db.database_url_from_environment())
    host_db.set_engine(engine)
    SQLModel.metadata.create_all(engine)
    if seed:
        sample_data.seed(engine)


def create_app(database_url: str | None = None, *, seed: bool = True) -> FastAPI:
    @asynccontextmanager
    async def lifespan(_app: FastAPI):
        _setup_database(database_url, seed)
        yield

    app = FastAPI(title="Corvane", version="0.1.0", lifespan=lifespan)

    for module_name, attribute in OPTIONAL_ROUTERS:
        try:
            module = importlib.import_module(module_name)
        except ImportError:
            continue
        app.include_router(getattr(module, attribute))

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

    return app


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

    uvicorn.run(create_app(args.database_url), host=args.host, port=args.port)


if __name__ == "__main__":
    main()
