"""The OpenAPI importer's operation extraction over a generated document of 2,000 operations (400 paths of
five methods; path, query, header and cookie parameters, path-level parameters, JSON and form bodies,
object, array and $ref responses), beside a plain-Python transcription of the same walk on the same
objects, results and warnings checked equal first. Goal: at least 1.5x, in microseconds per operation.

Not a test. Run with `make bench` (or `.venv/bin/python bench/bench_openapi_import.py [runs]`, default 30)."""
from __future__ import annotations

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import runner  # noqa: E402

BELCROFT = "kestrum.modules.nlp.nlp_agentic_logic.belcroft"
METHODS = ("get", "post", "put", "patch", "delete")
OPERATIONS = 2000


def document(paths: int = OPERATIONS // len(METHODS)) -> dict:
    items = {}
    for i in range(paths):
        fields = {f"field_{j}": {"type": "string"} for j in range(8, 0, -1)}
        item = {"parameters": [{"name": "id", "in": "path", "required": True, "schema": {"type": "integer"}}]}
        if i % 7 == 0:
            item["parameters"].append({"name": "X-Tenant", "in": "header"})
        for k, method in enumerate(METHODS):
            op = {
                "summary": f"{method} thing {i}" if k % 2 else "",
                "description": "" if k % 3 else f"Does {method} on thing {i}",
                "tags": [f"group{i % 10}"],
                "parameters": [
                    {"name": "limit", "in": "query", "schema": {"type": "integer"}, "description": "page size"},
                    {"name": "q", "in": "query", "required": k == 0},
                    {"$ref": "#/components/parameters/Sort"},
                    {"name": "session", "in": "cookie"} if i % 11 == 0 else {"name": "offset", "in": "query",
                                                                              "type": "integer"},
                ],
                "responses": {"200": {"description": "ok", "content": {"application/json": {"schema": (
                    {"type": "array", "items": {"properties": fields}} if k == 0 else
                    {"$ref": "#/components/schemas/Thing"} if k == 4 else
                    {"type": "object", "properties": fields})}}}},
            }
            if i % 5 == 0:
                op["operationId"] = f"{method}Thing{i}"
            if method in ("post", "put", "patch"):
                op["requestBody"] = {"description": "the thing", "content": (
                    {"application/json": {"schema": {"type": "object", "properties": fields}}} if i % 3 else
                    {"application/x-www-form-urlencoded": {"schema": {"type": "object"}}} if i % 2 else
                    {"text/plain": {}})}
            item[method] = op
        items[f"/things{i}/{{id}}"] = item
    return {"openapi": "3.0.3", "servers": [{"url": "/api/v1"}], "paths": items}


# ---- the plain-Python transcription -------------------------------------------------------------------

def resolve_base_url(spec, hint):
    servers = spec.get("servers")
    if isinstance(servers, list) and servers and isinstance(servers[0], dict):
        url = servers[0].get("url")
        if isinstance(url, str) and url:
            if url.startswith("http://") or url.startswith("https://"):
                return url.rstrip("/")
            if hint:
                return hint.rstrip("/") + "/" + url.lstrip("/")
            return url.rstrip("/")
    return hint.rstrip("/")


def build_operation(path, method, op, shared, base_url, warnings):
    m = method.upper()
    where = f"{m} {path}"
    summary = op.get("summary") or ""
    description = op.get("description") or summary
    params = []
    if shared:
        params.extend(shared)
    own = op.get("parameters")
    if own:
        params.extend(own)
    path_params, query_params = [], []
    for p in params:
        if not isinstance(p, dict):
            continue
        name = p.get("name")
        if not name:
            continue
        loc = p.get("in")
        if loc != "path" and loc != "query":
            if loc == "header" or loc == "cookie":
                warnings.append(f"{where}: '{name}' is a {loc} parameter \u2014 unsupported section, add it manually "
                                "if needed.")
            continue
        ptype = None
        schema = p.get("schema")
        if schema:
            ptype = schema.get("type")
        ptype = ptype or p.get("type") or "string"
        entry = {"name": name, "type": ptype, "required": loc == "path" or bool(p.get("required", False)),
                 "description": p.get("description", "")}
        (path_params if loc == "path" else query_params).append(entry)
    request_body = None
    body = op.get("requestBody")
    if isinstance(body, dict):
        content = body.get("content", {})
        media = content.get("application/json")
        if not media:
            media = next(iter(content.values()), None) if content else None
        if media and "schema" in media:
            request_body = {"description": body.get("description", ""), "schema": media["schema"]}
        elif content:
            warnings.append(f"{where}: request body content-type is not JSON \u2014 schema skipped.")
    response_type, output_fields = "object", []
    responses = op.get("responses") or {}
    success = responses.get("200") or responses.get("201") or responses.get("default")
    if isinstance(success, dict) and "content" in success:
        js = success["content"].get("application/json")
        if js and "schema" in js:
            schema = js["schema"]
            stype = schema.get("type", "object")
            if stype == "array":
                response_type = "array"
                items = schema.get("items") or {}
                output_fields = sorted(items.get("properties") or {})
            elif "$ref" in schema:
                warnings.append(f"{where}: response schema uses an unresolved $ref \u2014 output fields skipped, "
                                "add them manually if needed.")
            else:
                response_type = stype
                output_fields = sorted(schema.get("properties") or {})
    return {"operation_id": op.get("operationId") or f"{method}_{path}", "tags": op.get("tags", []),
            "http_method": m, "path": path, "base_url": base_url, "summary": summary or where,
            "description": description or where, "parameters": {"path": path_params, "query": query_params},
            "request_body": request_body, "response_type": response_type, "output_fields": output_fields}


def parse_openapi_operations(spec, base_url_hint=""):
    warnings, records = [], []
    paths = spec.get("paths")
    if not paths:
        warnings.append("Spec has no 'paths' section \u2014 nothing to import.")
        paths = {}
    elif not isinstance(paths, dict):
        warnings.append("Spec 'paths' is not an object \u2014 nothing to import.")
        paths = {}
    base_url = resolve_base_url(spec, base_url_hint)
    for path, item in paths.items():
        if not isinstance(item, dict):
            continue
        shared = item.get("parameters") or []
        for method in METHODS:
            op = item.get(method)
            if not isinstance(op, dict):
                continue
            try:
                records.append(build_operation(path, method, op, shared, base_url, warnings))
            except Exception as exc:
                warnings.append(f"Skipped {method.upper()} {path}: {exc}")
    return records, warnings


def main(runs: int) -> int:
    import importlib

    belcroft = importlib.import_module(BELCROFT)
    spec = document()
    hint = "https://things.example.test"
    records, _ = belcroft.parse_openapi_operations(spec, hint)
    assert len(records) == OPERATIONS
    times = runner.measure(f"operation records of a {OPERATIONS}-operation document",
                           {"belcroft": lambda: belcroft.parse_openapi_operations(spec, hint),
                            "plain Python": lambda: parse_openapi_operations(spec, hint)},
                           runs, unit="us", per=OPERATIONS, per_unit="operation", goal=runner.Goal(at_least=1.5),
                           what="records or warnings")
    return 0 if times is not None else 1


if __name__ == "__main__":
    runner.main(main, 30)
