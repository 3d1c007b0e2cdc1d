"""A URL or a document turned into proposed tools: the path and query analysis (beside a plain-Python
transcription on a table of URLs), path-key matching, single-endpoint discovery against the fake
service with its published document and probes, and the OpenAPI document import."""
from __future__ import annotations

import json
import re
from urllib.parse import parse_qsl, unquote, urlsplit

import pytest

from api_tools_admin_support import write_settings
from fake_llm import Reply

KNOWN = {"posts", "post", "users", "user", "comments", "comment", "todos", "todo", "albums", "album", "photos",
         "photo", "articles", "products", "orders", "items", "categories", "tags", "profiles", "settings", "auth",
         "login", "logout", "api", "v1", "v2", "v3", "latest", "search", "upload", "status", "health", "metrics",
         "docs", "admin"}
NUMERIC = re.compile(r"^-?\d+(\.\d+)?$")
UUID = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$", re.IGNORECASE)
DATE = re.compile(r"^\d{4}-\d{2}-\d{2}$")


def classify(segment):
    if NUMERIC.match(segment):
        return ("id", "integer")
    if UUID.match(segment):
        return ("uuid", "string")
    if DATE.match(segment):
        return ("date", "string")
    if segment and segment.isalnum():
        return ("id", "string")
    return (None, "")


def analyze(parsed):
    counters, parts, path_params = {}, [], []
    for raw in (s for s in parsed.path.split("/") if s):
        segment = unquote(raw)
        base, kind = (None, "") if segment.lower() in KNOWN else classify(segment)
        if base is None:
            parts.append(segment)
            continue
        counters[base] = counters.get(base, 0) + 1
        name = base + (f"_{counters[base]}" if counters[base] > 1 else "")
        path_params.append({"name": name, "type": kind, "required": True, "description": "Path parameter: " + base})
        parts.append("{" + name + "}")
    template = "/" + "/".join(parts) + ("/" if parsed.path.endswith("/") else "")
    grouped = {}
    for name, value in parse_qsl(parsed.query):
        grouped.setdefault(name, []).append(value)
    query = []
    for name, values in grouped.items():
        kind = "string"
        if NUMERIC.match(values[0]):
            kind = "integer" if values[0].isdigit() else "float"
        query.append({"name": name, "type": kind, "required": False, "description": "Query parameter: " + name,
                      "default": values[0]})
    return path_params, template, query


URLS = [
    "http://h/users/42", "http://h/api/v1/customers/7/orders/2024-01-31", "http://h/users/5/posts/7/comments/9",
    "http://h/x/123E4567-E89B-12D3-A456-426614174000/a-b/c_d/%20x", "http://h/API/Users/5", "http://h/item/5",
    "http://h/users/42/", "http://h//a//b//", "http://h/", "http://h", "http://h/%E2%82%AC/%C3/%C3%28/%ED%A0%80",
    "http://h/%F0%9F%98%80x/caf\u00e9/%ZZ/%4", "http://h/\u0663\u0664/\u00b2/-1.5/1./.5/1.2.3/x%0A/42%0A",
    "http://h/2024-1-01/\u0661\u0662\u0663\u0664-01-02/%2F/Kelvin/\u212aey",
    "http://h/q?page=2&sort=name&ratio=0.5&offset=-3&flag=&a=1&a=2&b&=v&c=%20+x&d=\u0663&e=42%0A",
    "http://h/q?&&x=1&&y==2&z=%C3", "http://h/a/b?x=1#frag",
]


@pytest.mark.parametrize("url", URLS)
def test_the_analysis_equals_the_plain_python_form(pelmar, url):
    parsed = urlsplit(url)
    path_params, template, query = pelmar._analyze_url_for_params(parsed)
    assert (path_params, template, query) == analyze(parsed)


@pytest.mark.parametrize("segment", ["42", "-1", "1.5", "1.", "\u0663\u0664", "\u00b2", "42\n", "42\n\n", "",
                                     "123e4567-e89b-12d3-a456-426614174000", "2024-01-31", "2024-01-31\n", "a-b",
                                     "abc", "\u00e9t\u00e9", "a b", "\u212a", "\uffff"])
def test_segment_classification(pelmar, segment):
    assert pelmar._classify_segment(segment) == classify(segment)


@pytest.mark.parametrize("key, path, matched", [
    ("/users/{id}", "/users/42", True),
    ("/users/{id}/", "/users/42", False),
    ("/users/{id}", "/users/42/", False),
    ("/users/{id}", "/users/{id}", True),
    ("/users/{id}", "/users/id", True),
    ("/users/{id}", "/users/4/2", False),
    ("/files/{name}.json", "/files/a.b.json", True),
    ("/a.b/{x}", "/aXb/1", False),
    ("/(a+)+$/{x}", "/(a+)+$/1", True),
    ("/{a}{b}", "/x", False),
    ("/{a}{b}", "/xy", True),
    ("/{}/x", "/{}/x", True),
    ("/{a{b}/x", "/q/x", True),
    ("/users", "/users/", True),
])
def test_path_key_matching(pelmar, key, path, matched):
    assert (pelmar._first_matching_path_key([key], path) == 0) is matched
    plain = re.sub(r"\{[^}]+\}", "\x00", key)
    pattern = "[^/]+".join(re.escape(p) for p in plain.split("\x00"))
    expected = (key.rstrip("/") == path.rstrip("/") or key.rstrip("/").replace("{", "").replace("}", "")
                == path.rstrip("/") or re.fullmatch(pattern, path) is not None)
    assert expected is matched


def _discover(client, url, method=None):
    body = {"url": url} if method is None else {"url": url, "http_method": method}
    return client.post("/api/api-tools/discover", json=body, headers=client.admin)


DOCUMENT = {"openapi": "3.0.0", "paths": {
    "/users/{userId}": {"post": {"summary": "Make user", "parameters": [
        {"name": "userId", "in": "path", "required": True, "schema": {"type": "integer"}},
        {"name": "verbose", "in": "query"}, {"$ref": "#/x"}],
        "requestBody": {"content": {"application/json": {"schema": {"type": "object"}}}},
        "responses": {"201": {"content": {"application/json": {"schema": {"type": "array",
                                                                          "items": {"type": "string"}}}}}}}},
}}


def test_discovery_with_a_document_and_probes(client, outside):
    outside.route("GET", "/openapi.json", Reply(200, json=DOCUMENT))
    outside.route("GET", "/users/42", Reply(503, body="down"))
    answer = _discover(client, outside.url + "/users/42?x=1").json()
    assert answer == {
        "http_method": "POST", "path": "/users/{userId}", "base_url": outside.url, "summary": "Make user",
        "description": "Make user",
        "parameters": {"path": [{"name": "userId", "type": "integer", "required": True, "description": ""}],
                       "query": [{"name": "verbose", "type": "string", "required": False, "description": ""},
                                 {"name": "", "type": "string", "required": False, "description": ""}]},
        "request_body": {"description": "", "schema": {"type": "object"}}, "response_type": "array[string]"}
    outside.route("GET", "/users/42", Reply(404, json={"error": 1}, headers={"Allow": "put, get"}))
    answer = _discover(client, outside.url + "/users/42", "get").json()
    assert answer["http_method"] == "POST"  # "GET" occurs in the Allow header
    assert answer["summary"] == answer["description"] == "POST /users/{userId} \u2014 returns object (status 404)"


def test_discovery_without_a_document(client, outside):
    outside.route("GET", "/swagger.json", Reply(302, headers={"location": "/openapi.json"}))
    outside.route("GET", "/items/7/?", Reply(200, body="<html/>", headers={"content-type": "text/html",
                                                                        "allow": "DELETE"}))
    answer = _discover(client, outside.url.removeprefix("http://") + "/items/7/", " patch ").json()
    assert (answer["base_url"], answer["path"], answer["http_method"]) == (outside.url, "/items/{id}/", "DELETE")
    assert answer["summary"] == "DELETE /items/{id}/ \u2014 returns string (status 200)"
    assert list(answer) == ["http_method", "path", "base_url", "summary", "description", "parameters",
                            "request_body", "response_type"]
    assert [r.path for r in outside.requests].count("/openapi.json") == 1  # the redirect was not followed


@pytest.mark.parametrize("body, status, detail", [
    ({}, 400, "url is required"),
    ({"url": "  "}, 400, "url is required"),
    ({"url": "h/x", "http_method": "head"}, 400, "Unsupported HTTP method: HEAD"),
    ({"url": 5}, 400, "url must be text"),
    ({"url": "http://[::1/x"}, 400, "Invalid URL: Invalid IPv6 URL"),
    ({"url": "http://192.0.2.1/x"}, 400, "Outbound address not allowed: http://192.0.2.1:80"),
])
def test_discovery_checks(client, outside, body, status, detail):
    response = client.post("/api/api-tools/discover", json=body, headers=client.admin)
    assert (response.status_code, response.json()) == (status, {"detail": detail})
    assert outside.requests == []


def test_a_document_whose_paths_is_a_list_is_a_bad_gateway(client, outside):
    outside.route("GET", "/openapi.json", Reply(200, json={"swagger": "2.0", "paths": ["/a"]}))
    response = _discover(client, outside.url + "/a")
    assert response.status_code == 502 and response.json()["detail"].startswith("Auto-discovery failed: ")


def _spec(client, data=None, files=None):
    return client.post("/api/api-tools/discover-spec", data=data or {}, files=files, headers=client.admin)


YAML_DOCUMENT = """openapi: 3.0.0
servers: [{url: "https://api.example.test/v1"}]
paths:
  /pets:
    get: {operationId: listPets, summary: List pets}
    post: {summary: Add a pet}
"""


def test_import_of_an_uploaded_document(client, outside):
    answer = _spec(client, data={"spec_url": outside.url + "/never"},
                   files={"file": ("pets.yaml", YAML_DOCUMENT.encode(), "application/yaml")}).json()
    assert answer["source"] == "openapi_spec"
    assert [(o["http_method"], o["path"], o["base_url"]) for o in answer["operations"]] == [
        ("GET", "/pets", "https://api.example.test/v1"), ("POST", "/pets", "https://api.example.test/v1")]
    assert outside.requests == []


def test_import_of_a_downloaded_document_and_the_fallback(client, outside):
    outside.route("GET", "/spec.json", Reply(200, json=DOCUMENT))
    answer = _spec(client, data={"spec_url": outside.url + "/spec.json", "http_method": "DELETE"}).json()
    assert (answer["source"], [o["http_method"] for o in answer["operations"]]) == ("openapi_spec", ["POST"])
    outside.route("GET", "/home-page", Reply(200, body="<html></html>", headers={"content-type": "text/html"}))
    answer = _spec(client, data={"spec_url": " " + outside.url + "/home-page "}).json()
    assert answer["source"] == "heuristic"
    (operation,) = answer["operations"]
    assert (operation["operation_id"], operation["tags"], operation["path"]) == ("/home-page", [], "/home-page")
    assert answer["warnings"][-1] == ("Not a recognized OpenAPI/Swagger spec \u2014 used single-endpoint heuristic "
                                      "discovery instead.")


@pytest.mark.parametrize("data, files, status, detail", [
    ({}, None, 400, "Provide spec_url or upload a file"),
    ({"spec_url": "   "}, None, 400, "Provide spec_url or upload a file"),
    ({}, {"file": ("x.json", b"\xff\xfe{", "application/json")}, 400, "'x.json' is not valid UTF-8 text."),
    ({}, {"file": ("x.json", b"[1, 2]", "application/json")}, 400,
     "'x.json' is not a parseable JSON or YAML OpenAPI/Swagger document."),
    ({"spec_url": "http://192.0.2.1/spec"}, None, 400, "Outbound address not allowed: http://192.0.2.1:80"),
    ({"spec_url": "x", "http_method": "HEAD"}, None, 400, "Unsupported HTTP method: HEAD"),
])
def test_import_checks(client, outside, data, files, status, detail):
    response = _spec(client, data=data, files=files)
    assert (response.status_code, response.json()) == (status, {"detail": detail})


def test_import_limits(client, outside, workdir):
    write_settings(workdir, api_tools_outbound_allow_list=outside.url, api_tools_max_download_bytes=2000)
    response = _spec(client, files={"file": ("big.json", b" " * 2001 + b"{}", "application/json")})
    assert (response.status_code, response.json()) == (413, {"detail": "The uploaded file is larger than 2000 bytes"})
    write_settings(workdir, api_tools_outbound_allow_list=outside.url)
    laughs, previous = "openapi: 3.0.0\na: &a [x, x, x, x, x, x, x, x, x, x]\n", "a"
    for i in range(1, 6):  # aliases of aliases: a million values in a few hundred bytes
        laughs += f"l{i}: &l{i} [" + ", ".join([f"*{previous}"] * 10) + "]\n"
        previous = f"l{i}"
    response = _spec(client, files={"file": ("laughs.yaml", laughs.encode(), "application/yaml")})
    assert (response.status_code, response.json()) == (
        400, {"detail": "The document is too large: more than 200000 nodes"})
    deep = {"openapi": "3.0.0", "x": json.loads("[" * 70 + "]" * 70)}
    response = _spec(client, files={"file": ("deep.json", json.dumps(deep).encode(), "application/json")})
    assert (response.status_code, response.json()) == (
        400, {"detail": "The document is nested too deeply: more than 64 levels"})
    many = {"openapi": "3.0.0", "paths": {f"/p{i}": {"get": {}, "post": {}} for i in range(1001)}}
    answer = _spec(client, files={"file": ("many.json", json.dumps(many).encode(), "application/json")}).json()
    assert len(answer["operations"]) == 2000
    assert answer["warnings"][-1] == ("The document has more than 2000 operations: only the first 2000 were kept and "
                                      "2 were dropped.")
