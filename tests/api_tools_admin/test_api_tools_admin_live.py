"""The live tool test over HTTP against the fake service on 127.0.0.1: the confirmation gate, URL
building and parameter values, the answer's forms, the outbound check, the body cap and the service
token that only the application itself receives."""
from __future__ import annotations

import json
import socket
import time

import jwt
import pytest

from api_tools_admin_support import SECRET, write_settings
from fake_llm import Reply


def _test(client, **body):
    return client.post("/api/api-tools/test", json=body, headers=client.admin)


@pytest.mark.parametrize("confirm", [None, False, 0, "false", "true", 1, {}])
def test_mutations_wait_for_a_json_true(client, outside, confirm):
    body = {"http_method": "post", "path": "/items/{id}", "base_url": outside.url + "/", "request_body": {"a": 1}}
    if confirm is not None:
        body["confirm_mutation"] = confirm
    answer = _test(client, **body).json()
    url = outside.url + "/items/{id}"
    assert answer == {"status": "warning", "http_status": None, "headers": {}, "body": "", "body_parsed": None,
                      "duration_ms": 0, "url": url,
                      "warning": f"This is a POST request \u2014 a mutating operation. Confirm to send a live POST "
                                 f"to:\n\n{url}"}
    assert outside.requests == []


def test_a_confirmed_delete_goes_without_a_body(client, outside):
    outside.route("DELETE", "/items/7", Reply(200, json={"gone": 7}))
    answer = _test(client, http_method="DELETE", path="items/{id}", base_url=outside.url, confirm_mutation=True,
                   request_body={"ignored": True}, parameters={"path": [{"name": "id", "default": 7}]}).json()
    assert (answer["status"], answer["http_status"], answer["body_parsed"]) == ("success", 200, {"gone": 7})
    assert answer["warning"] == "A DELETE request was sent \u2014 data may have been removed."
    assert outside.last("/items").body == b""
    confirmed = _test(client, http_method="PATCH", path="/p", base_url=outside.url, confirm_mutation=True,
                      request_body={"x": 1}).json()
    assert outside.last("/p").json == {"x": 1} and confirmed["http_status"] == 404


def test_parameters_headers_and_the_answer(client, outside):
    outside.route("GET", "/rows/.*", Reply(200, json={"ok": True}, headers={"X-Twice": "a", "Cache-Control": "no"}))
    params = {"path": [{"name": "pk", "default": "a b/c"}, {"name": "zero", "default": 0}],
              "query": [{"name": "q", "default": "x y"}, {"name": "q", "default": 2}, {"name": "off", "default": ""},
                        {"name": "f", "default": False}]}
    answer = _test(client, path="/rows/{pk}/{zero}", base_url=outside.url, parameters=params).json()
    assert answer["url"] == outside.url + "/rows/a%20b%2Fc/{zero}"
    request = outside.last("/rows")
    assert request.path == "/rows/a%20b%2Fc/%7Bzero%7D" and request.query == {"q": "2"}
    assert "authorization" not in request.headers
    assert list(answer) == ["status", "http_status", "headers", "body", "body_parsed", "duration_ms", "warning", "url"]
    assert answer["headers"]["cache-control"] == "no" and answer["headers"]["content-type"] == "application/json"
    assert answer["warning"] is None and isinstance(answer["duration_ms"], int)


def test_long_bodies_errors_and_redirects(client, outside):
    document = {"text": "x" * 60000}
    outside.route("GET", "/long", Reply(200, json=document))
    outside.route("GET", "/moved", Reply(302, body="", headers={"location": "/elsewhere"}))
    outside.route("GET", "/nan", Reply(200, body="NaN", headers={"content-type": "application/json"}))
    long = _test(client, path="/long", base_url=outside.url).json()
    assert len(long["body"]) == 50000 and long["body_parsed"] == document
    missing = _test(client, path="/missing", base_url=outside.url).json()
    assert (missing["status"], missing["http_status"]) == ("error", 404)
    moved = _test(client, path="/moved", base_url=outside.url).json()
    assert (moved["status"], moved["http_status"], moved["headers"]["location"]) == ("success", 302, "/elsewhere")
    assert [r.path for r in outside.requests].count("/elsewhere") == 0
    assert _test(client, path="/nan", base_url=outside.url).json()["body_parsed"] is None


def test_failures_are_answers(client, fake_llm, workdir, pelmar, monkeypatch):
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        closed = f"http://127.0.0.1:{s.getsockname()[1]}"
    fake_llm.route("GET", "/slow", Reply(200, json={}, delay=1.0))
    fake_llm.route("GET", "/big", Reply(200, body="y" * 5000))
    write_settings(workdir, api_tools_outbound_allow_list=f"{fake_llm.url}, {closed}",
                   api_tools_max_download_bytes=4096)
    refused = _test(client, path="/x", base_url=closed).json()
    assert refused["status"] == "error" and refused["error"] == f"Connection refused \u2014 {closed}/x"
    assert list(refused) == ["status", "http_status", "headers", "body", "body_parsed", "duration_ms", "warning",
                             "error", "url"]
    monkeypatch.setattr(pelmar, "_API_TOOL_TEST_TIMEOUT_SECONDS", 0.2)
    slow = _test(client, path="/slow", base_url=fake_llm.url).json()
    assert slow["error"] == f"Request timed out after 0.2s \u2014 {fake_llm.url}/slow"
    big = _test(client, path="/big", base_url=fake_llm.url).json()
    assert big["status"] == "error" and "larger than 4096 bytes" in big["error"]


def test_addresses_outside_the_allow_list_get_no_request(client, fake_llm, workdir):
    write_settings(workdir)
    port = fake_llm.url.rsplit(":", 1)[1]
    for base in (fake_llm.url, f"http://user:pw@127.0.0.1:{port}", "http://{host}"):
        response = _test(client, path="/x", base_url=base, parameters={"path": [{"name": "host", "default": "a.b"}]})
        assert response.status_code == 400 and response.json()["detail"].startswith("Outbound address not allowed: ")
    assert fake_llm.requests == []


def test_the_application_itself_gets_the_acting_users_token(client, fake_llm, workdir, fennick, monkeypatch):
    write_settings(workdir, api_tools_self_base_url=fake_llm.url)
    fake_llm.route("GET", "/api/who", Reply(200, json={"me": True}))
    answer = _test(client, path="/who").json()
    assert answer["url"] == fake_llm.url + "/api/who" and answer["http_status"] == 200
    token = fake_llm.last("/api/who").headers["authorization"].removeprefix("Bearer ")
    claims = jwt.decode(token, SECRET, algorithms=["HS256"])
    assert (claims["username"], claims["roles"]) == ("alice", ["Admin"])
    assert 290 <= claims["exp"] - time.time() <= 301
    monkeypatch.setattr(fennick, "_get_service_token", lambda: None)  # no secret, no token
    assert _test(client, path="/who").json()["http_status"] == 200
    assert "authorization" not in fake_llm.last("/api/who").headers


@pytest.mark.parametrize("body, detail", [
    ({}, "path is required"),
    ({"path": "   "}, "path is required"),
    ({"path": "/x", "http_method": "HEAD"}, "Unsupported HTTP method: HEAD"),
    ({"path": "/x", "http_method": "  "}, "Unsupported HTTP method: "),
    ({"path": 5}, "path must be text"),
    ({"path": "/x", "base_url": ["a"]}, "base_url must be text"),
    ({"path": "/x", "http_method": 1}, "http_method must be text"),
    ({"path": "/x", "parameters": {"path": "id"}},
     "parameters must be an object whose path, query and body members are lists of parameter objects"),
    ({"path": "/x/{p}", "parameters": {"path": [{"name": "p", "default": ".."}]}}, "invalid path value for 'p'"),
])
def test_request_checks(client, outside, body, detail):
    response = _test(client, **body)
    assert (response.status_code, response.json()) == (400, {"detail": detail})
    assert outside.requests == []


def test_method_normalisation(client, outside):
    assert _test(client, path="/a", http_method=" post ", base_url=outside.url).json()["status"] == "warning"
    outside.route("GET", "/a", Reply(200, json=[]))
    assert _test(client, path="/a", http_method=None, base_url=outside.url).json()["body_parsed"] == []


def test_configuration_gate(pelmar):
    entry = {"requires_configuration": True, "base_url_placeholder": "https://P"}
    assert pelmar._configuration_gate_error(entry, "https://P").startswith("This tool requires configuration")
    assert pelmar._configuration_gate_error(entry, "https://P/") is None
    assert pelmar._configuration_gate_error({**entry, "requires_configuration": False}, "https://P") is None
    assert pelmar._configuration_gate_error({"requires_configuration": True}, "") is None
    assert pelmar._mutation_note("GET") is None
    assert pelmar._mutation_note("PUT") == "A PUT request was sent \u2014 data may have been replaced."


def test_a_self_call_on_the_running_app_passes_as_the_caller(client, workdir, fennick, monkeypatch):
    from api_tools_admin_support import served

    with served(client.app) as base:
        write_settings(workdir, api_tools_self_base_url=base)
        answer = _test(client, path="/api-tools/check-usage/GET__x").json()
        assert (answer["url"], answer["http_status"]) == (base + "/api/api-tools/check-usage/GET__x", 200)
        assert answer["body_parsed"] == {"tool_key": "GET__x", "used_by": []}
        monkeypatch.setattr(fennick, "_get_service_token", lambda: None)
        assert _test(client, path="/api-tools/check-usage/GET__x").json()["http_status"] == 401
