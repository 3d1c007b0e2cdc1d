"""Cost of the API router's endpoint objects, and of loading the router.

1. Requests per second through the web framework of three endpoint objects (a path integer; the
   query trio search/_start/_end; a JSON body with a database session) beside the same routes
   declared as Python functions, 5,000 calls each, interleaved in one run.
2. Import time of pelmar beside a plain Python module that declares the same 106 routes (same
   signatures, CRUD sub-routers and tables), each in fresh interpreters.

Run with `make bench` (or `.venv/bin/python bench/bench_router.py`)."""

import inspect
import json
import os
import statistics
import subprocess
import sys
import tempfile
import textwrap
import time
import typing

import runner

CALLS = 5000
ROUNDS = 25


# ---------------------------------------------------------------------------------------------
# 1. Requests per second


def build_apps():
    from fastapi import Depends, FastAPI, Query

    import kestrum.modules.nlp.pelmar as pelmar
    from corvane_framework.db import get_session
    from corvane_framework.orm import Session

    def get_item(item_id: int):
        return {"id": item_id}

    def search(search: typing.Optional[str] = Query(None), _start: int = Query(0, alias="_start"),
               _end: int = Query(25, alias="_end")):
        return {"search": search, "window": [_start, _end]}

    def save(body: dict, session: Session = Depends(get_session)):
        return {"keys": sorted(body), "session": type(session).__name__}

    reference, native = FastAPI(), FastAPI()
    routes = [("GET", "/items/{item_id}", get_item), ("GET", "/search", search), ("POST", "/save", save)]
    for method, path, func in routes:
        reference.add_api_route(path, func, methods=[method])
        endpoint = pelmar._Endpoint(func.__name__, func)
        endpoint.__name__ = func.__name__
        endpoint.__doc__ = "Bench route."
        endpoint.__signature__ = inspect.signature(func)
        native.add_api_route(path, endpoint, methods=[method])
    return reference, native


REQUESTS = [
    ("path int", "GET", "/items/41", None),
    ("query trio", "GET", "/search?search=inv&_start=5&_end=30", None),
    ("body and session", "POST", "/save", {"b": 1, "a": [1, 2]}),
]


def bench_requests() -> list[tuple[str, float, float]]:
    """Requests go through the whole ASGI application in one event loop (httpx's ASGI transport):
    routing, validation, the worker-thread hop of a plain handler and the JSON answer."""
    import asyncio

    import httpx
    from sqlalchemy import create_engine

    from corvane_framework import db as host_db

    host_db.set_engine(create_engine("sqlite://"))
    reference_app, native_app = build_apps()

    async def run():
        async with httpx.AsyncClient(transport=httpx.ASGITransport(app=reference_app), base_url="http://bench") as a, \
                httpx.AsyncClient(transport=httpx.ASGITransport(app=native_app), base_url="http://bench") as b:
            return await run_requests(a, b)

    return asyncio.run(run())


async def run_requests(reference, native) -> list[tuple[str, float, float]]:
    results = []
    for label, method, url, body in REQUESTS:
        a = await reference.request(method, url, json=body)
        b = await native.request(method, url, json=body)
        if a.status_code != 200 or a.json() != b.json():
            raise SystemExit(f"{label}: results differ: {a.text} / {b.text}")
        times = {"python": 0.0, "native": 0.0}
        per_round = CALLS // ROUNDS
        for _ in range(ROUNDS):
            for name, client in (("python", reference), ("native", native)):
                start = time.perf_counter()
                for _ in range(per_round):
                    await client.request(method, url, json=body)
                times[name] += time.perf_counter() - start
        results.append((label, CALLS / times["python"], CALLS / times["native"]))
    return results


# ---------------------------------------------------------------------------------------------
# 2. Import time


def render_default(value) -> str:
    from fastapi import params

    if value is inspect.Parameter.empty:
        return ""
    if isinstance(value, params.Depends):
        return " = Depends(get_session)"
    if isinstance(value, (params.Query, params.Form, params.File)):
        kind = type(value).__name__
        from pydantic_core import PydanticUndefined

        args = ["..." if value.default in (..., PydanticUndefined) else repr(value.default)]
        if value.alias:
            args.append(f"alias={value.alias!r}")
        if value.description:
            args.append(f"description={value.description!r}")
        for item in value.metadata:
            for key in ("ge", "le", "min_length", "pattern"):
                if hasattr(item, key):
                    args.append(f"{key}={getattr(item, key)!r}")
        return f" = {kind}({', '.join(args)})"
    return f" = {value!r}"


def render_annotation(annotation) -> str:
    args = typing.get_args(annotation)
    if args:
        inner = [a for a in args if a is not type(None)][0]
        return f"Optional[{inner.__name__}]"
    return annotation.__name__


def python_module_source() -> str:
    """A plain Python module declaring the same router: imports, CRUD sub-routers, the 106 handlers
    with their signatures and access, and the tables from the same JSON text."""
    import kestrum.modules.nlp.pelmar as pelmar

    data_file = os.path.join(os.path.dirname(__file__), "..", "src", "kestrum", "modules", "nlp", "pelmar", "tables.json")
    with open(data_file, encoding="utf-8") as f:
        tables = f.read()
    lines = [textwrap.dedent("""\
        import csv, json, os, re, tempfile, threading
        from collections import OrderedDict
        from pathlib import Path
        from typing import Optional
        from fastapi import APIRouter, Depends, File, Form, HTTPException, Query, Request, UploadFile
        from fastapi.responses import StreamingResponse
        from pydantic import BaseModel, field_validator
        from corvane_framework.orm import Session, select
        from corvane_framework.crud import create_crud_router
        from corvane_framework.db import get_session
        from corvane_framework.utils.orrin import set_request_locale, reset_request_locale, resolve_locale_from_accept_language, _
        from corvane_framework.utils.dremont import dw_log
        from corvane_framework.auth import require_user, require_admin
        from kestrum.modules.nlp.models import NLChat, NLSentence, has_nl_sentence, is_interpreted_as, connects_via_db_connection, nlsentence_is_limited_to
        try:
            from zentar.modules.business_rules.expressions import validate_expression, ExpressionError
        except ImportError:
            validate_expression, ExpressionError = None, Exception
        from kestrum.modules.nlp.platform.tamberl import dw_obtain_config, dw_obtain_model_by_name
        from kestrum.modules.nlp.faldor import get_nlchat_custom_view_content, get_nlchat_custom_view_content_stream, get_nlsentence_custom_view_content
        from kestrum.modules.nlp.platform.file_locks import lock_for
        router = APIRouter()
        for _model in (has_nl_sentence, is_interpreted_as, connects_via_db_connection):
            router.include_router(create_crud_router(_model))
        NLCHAT_TO_NLSENTENCE_FIELD_MAP = OrderedDict(%r)
        _SUPPORTED_LANGUAGES = frozenset({"en", "es"})
        _REGISTRY_LOCK = lock_for("deterministic_plan_registry.json")
        _POTENTIAL_LOCK = lock_for("potential_deterministic_plans.txt")
        _DATA = json.loads(%r)
        _AI_CONFIG_KEYS = _DATA["ai_config_keys"]
        _CLASSIFICATION_FILES = {k: (v[0], v[1], tuple(v[2])) for k, v in _DATA["classification_files"].items()}
        _KNOWN_RESOURCES = frozenset(_DATA["known_resources"])
        _API_TOOL_CREATE_FIELDS = tuple(_DATA["api_tool_create_fields"])
        for _name, _pattern, _flag in _DATA["patterns"]:
            globals()[_name] = re.compile(_pattern, getattr(re, _flag) if _flag else 0)
        """) % (list(pelmar.NLCHAT_TO_NLSENTENCE_FIELD_MAP.items()), tables)]
    for route in pelmar.router.routes:
        if not hasattr(route, "methods"):
            continue
        endpoint = route.endpoint
        name = route.name
        parameters = ", ".join(f"{p.name}: {render_annotation(p.annotation)}{render_default(p.default)}"
                               for p in inspect.signature(endpoint).parameters.values())
        prefix = "async def" if inspect.iscoroutinefunction(endpoint) else "def"
        dependency = route.dependencies[0].dependency.__name__
        extra = ""
        if route.status_code:
            extra += f", status_code={route.status_code}"
        if route.summary:
            extra += ", summary=_('Test database connection')"
        lines.append(f"{prefix} {name}({parameters}):\n    {(endpoint.__doc__ or '')!r}\n"
                     f"    raise HTTPException(501, 'Not implemented yet: {name}')\n"
                     f"router.add_api_route({route.path!r}, {name}, methods={sorted(route.methods)!r}, "
                     f"tags={route.tags!r}, dependencies=[Depends({dependency})]{extra})\n")
    return "\n".join(lines)


PRELOAD = ("import fastapi, fastapi.responses, pydantic, python_multipart, corvane_framework.crud, corvane_framework.auth, "
           "kestrum.modules.nlp.models, kestrum.modules.nlp.platform.tamberl, kestrum.modules.nlp.faldor, "
           "zentar.modules.business_rules.expressions, kestrum.modules.nlp.platform.file_locks, "
           "csv, json, os, re, tempfile, threading, pathlib, collections, inspect, typing")


def import_time(module: str, path) -> float:
    code = (f"import sys, time\n{PRELOAD}\n"
            + (f"sys.path.insert(0, {path!r})\n" if path else "")
            + f"t = time.perf_counter()\nimport {module} as m\nprint(time.perf_counter() - t, len(m.router.routes))\n")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout.split()
    if out[1] != "109":
        raise SystemExit(f"{module}: {out[1]} top-level routes")
    return float(out[0])


def bench_import() -> tuple[float, float]:
    with tempfile.TemporaryDirectory() as folder:
        with open(os.path.join(folder, "router_in_python.py"), "w", encoding="utf-8") as f:
            f.write(python_module_source())
        native, python = [], []
        for _ in range(9):
            python.append(import_time("router_in_python", folder))
            native.append(import_time("kestrum.modules.nlp.pelmar", None))
    return statistics.median(python), statistics.median(native)


def main() -> int:
    try:
        requests = bench_requests()
        python_import, native_import = bench_import()
    except subprocess.CalledProcessError as error:
        print(error.stderr, file=sys.stderr)
        return 1
    print(f"Requests per second through the framework, {CALLS} calls each (higher is better):")
    for label, python_rps, native_rps in requests:
        print(f"  {label:18s} python functions {python_rps:8.0f}/s   endpoint objects {native_rps:8.0f}/s"
              f"   ratio {native_rps / python_rps:.3f}x")
        runner.record(f"{label.strip()}, requests per second through endpoint objects", f"{native_rps:.0f}/s",
                      native_rps / python_rps)
    print(f"Import of the router, median of 9 fresh interpreters (lower is better):")
    print(f"  python module {python_import * 1000:7.1f} ms   pelmar {native_import * 1000:7.1f} ms"
          f"   ratio {native_import / python_import:.3f}x")
    runner.record("import of the router (python module's time over pelmar's)", f"{native_import * 1000:.1f} ms",
                  python_import / native_import)
    return 0


if __name__ == "__main__":
    runner.main(main)
