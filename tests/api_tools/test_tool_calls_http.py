"""API tool calls over HTTP against servers on 127.0.0.1: names and placeholders, query and body,
statuses, timeouts, the outbound address check, the size cap and the service token."""
from __future__ import annotations

import json

import pytest

from tool_calls_support import Recorder, served, write_settings
from tool_list_support import acting_user

SECRET = "tool-calls-tests-signing-key-of-32-bytes-or-more"


@pytest.fixture
def self_server(workdir, monkeypatch):
    """A recording server standing for the application itself (self-calls go there, without prefix)."""
    monkeypatch.setenv("KESTRUM_API_PREFIX", "")
    with Recorder() as server:
        write_settings(workdir, api_tools_self_base_url=server.base)
        yield server


@pytest.fixture
def outside(workdir, self_server):
    """A second recording server, an allowed outside origin."""
    with Recorder() as server:
        write_settings(workdir, api_tools_self_base_url=self_server.base, api_tools_outbound_allow_list=server.base)
        yield server


def _tool(fennick, method="GET", path="/echo", params=None, **meta):
    entry = {"http_method": method, "path": path, "parameters": params or {}, **meta}
    return fennick._build_langchain_tool("T_call", entry)


@pytest.mark.parametrize("path, expected", [
    ("/status/399", "status 399"),
    ("/status/400", "[TOOL_ERROR 400] status 400"),
    ("/status/404/empty", "[TOOL_ERROR 404] "),
    ("/status/204", ""),
    ("/latin1", "caf\u00e9"),
])
def test_statuses_and_bodies(fennick, self_server, path, expected):
    assert _tool(fennick, path=path).invoke({}) == expected


def test_get_sends_path_and_query_only_and_drops_undeclared(fennick, self_server):
    params = {"path": [{"name": "pk"}], "query": [{"name": "q"}]}
    tool = _tool(fennick, path="/rows/{pk}", params=params)
    tool.func(pk="a/b?c#d%e", q="x y", extra="dropped")
    seen = self_server.last()
    assert seen["path"] == "/rows/a%2Fb%3Fc%23d%25e" and seen["query"] == [("q", "x y")] and seen["body"] == b""
    tool.func(pk=5)
    assert self_server.last()["path"] == "/rows/5" and self_server.last()["raw_query"] == ""


def test_post_sends_undeclared_arguments_in_the_body_and_nothing_when_empty(fennick, self_server):
    params = {"path": [{"name": "pk"}], "query": [{"name": "q"}], "body": [{"name": "b"}]}
    tool = _tool(fennick, method="POST", path="/rows/{pk}", params=params)
    tool.func(pk=True)
    seen = self_server.last()
    assert (seen["path"], seen["raw_query"], seen["body"]) == ("/rows/True", "", b"")
    tool.func(b=1, pk="7", q="z", undeclared=[1, 2])
    seen = self_server.last()
    assert seen["path"] == "/rows/7" and seen["query"] == [("q", "z")]
    assert json.loads(seen["body"]) == {"b": 1, "undeclared": [1, 2]}


def test_lower_case_get_counts_as_a_method_with_a_body(fennick, self_server):
    _tool(fennick, method="get", params={"body": [{"name": "b"}]}).func(b=1)
    seen = self_server.last()
    assert seen["method"] == "GET" and json.loads(seen["body"]) == {"b": 1}


def test_registry_names_are_sent_for_sanitised_arguments(fennick, self_server):
    params = {"path": [{"name": "_pk"}], "query": [{"name": "_id"}, {"name": "id"}]}
    tool = _tool(fennick, path="/r/{_pk}", params=params)
    tool.invoke({"pk": "3", "id": "9"})
    seen = self_server.last()
    assert seen["path"] == "/r/3" and seen["query"] == [("_id", "9")]  # "id" itself is not in the map


def test_placeholders_left_alone(fennick, self_server):
    params = {"path": [{"name": "tool_key"}, {"name": "a"}]}
    tool = _tool(fennick, method="POST", path="/t/{tool_key:path}/{a}/{b}/{missing}", params=params)
    tool.func(tool_key="k", a="1", b="2")
    seen = self_server.last()
    assert seen["path"] == "/t/%7Btool_key:path%7D/1/%7Bb%7D/%7Bmissing%7D"
    assert json.loads(seen["body"]) == {"b": "2"}  # not a declared path parameter: body


@pytest.mark.parametrize("value", ["", ".", ".."])
def test_a_path_value_that_would_reroute_is_refused_before_sending(fennick, self_server, value):
    tool = _tool(fennick, path="/rows/{pk}/detail", params={"path": [{"name": "pk"}]})
    assert tool.func(pk=value) == (
        f"[TOOL_ERROR] Error calling GET {self_server.base}/rows/{{pk}}/detail: invalid path value for 'pk'")
    assert self_server.requests == []


def test_a_timeout_is_marker_text(fennick, self_server):
    text = _tool(fennick, path="/slow", timeout=0.3).invoke({})
    assert text.startswith(f"[TOOL_ERROR] Error calling GET {self_server.base}/slow: ")
    assert "timed out" in text


def test_connection_refused_and_unencodable_body(fennick, workdir, monkeypatch):
    from tool_calls_support import free_port

    monkeypatch.setenv("KESTRUM_API_PREFIX", "")
    base = f"http://127.0.0.1:{free_port()}"
    write_settings(workdir, api_tools_self_base_url=base)
    assert _tool(fennick, path="/x").invoke({}).startswith(f"[TOOL_ERROR] Error calling GET {base}/x: ")
    text = _tool(fennick, method="POST", path="/x").func(b=object())
    assert text.startswith(f"[TOOL_ERROR] Error calling POST {base}/x: ") and "JSON serializable" in text


def test_the_body_cap(fennick, workdir, self_server):
    write_settings(workdir, api_tools_self_base_url=self_server.base, api_tools_max_download_bytes=1000)
    assert _tool(fennick, path="/big/1000").invoke({}) == "x" * 1000
    assert _tool(fennick, path="/big/1001").invoke({}) == (
        f"[TOOL_ERROR] Error calling GET {self_server.base}/big/1001: Response body larger than 1000 bytes")


def test_redirects_are_not_followed(fennick, self_server):
    assert _tool(fennick, path="/status/302").invoke({}) == "status 302"
    assert len(self_server.requests) == 1


def test_outbound_origins(fennick, workdir, self_server, outside, monkeypatch):
    monkeypatch.setenv("AUTH_SECRET", SECRET)
    # An allowed outside origin: called, never with the token.
    assert json.loads(_tool(fennick, base_url=outside.base).invoke({}))["path"] == "/echo"
    assert "authorization" not in outside.last()["headers"]
    # The application's own origin named as base_url: called, without the token.
    _tool(fennick, base_url=self_server.base).invoke({})
    assert "authorization" not in self_server.last()["headers"]
    # Self-calls carry the token.
    _tool(fennick).invoke({})
    assert self_server.last()["headers"]["authorization"].startswith("Bearer ")
    # Same host, other port, or user info in front: the origin compared is the one sent.
    port = int(outside.base.rsplit(":", 1)[1])
    for url, origin in [(f"http://127.0.0.1:{port + 1}", f"http://127.0.0.1:{port + 1}"),
                        ("https://api.example.org", "https://api.example.org:443"),
                        (f"http://user:pw@localhost:{port}", f"http://localhost:{port}")]:
        before = len(outside.requests) + len(self_server.requests)
        assert _tool(fennick, base_url=url).invoke({}) == (
            f"[TOOL_ERROR] Error calling GET {url}/echo: Outbound address not allowed: {origin}")
        assert len(outside.requests) + len(self_server.requests) == before


@pytest.mark.parametrize("own_base, path, partner_called", [
    # user info in front of the partner's host (the own address becomes "user:password"): refused
    (None, "@{partner}/echo", False),
    # a port written after an own address that has none: the partner is called, without the token
    ("http://127.0.0.1", ":{port}/echo", True),
])
def test_the_token_goes_only_to_the_origin_actually_requested(fennick, workdir, self_server, outside, monkeypatch,
                                                              own_base, path, partner_called):
    monkeypatch.setenv("AUTH_SECRET", SECRET)
    own = own_base or self_server.base
    write_settings(workdir, api_tools_self_base_url=own, api_tools_outbound_allow_list=outside.base)
    partner = outside.base.split("://", 1)[1]
    text = _tool(fennick, path=path.format(partner=partner, port=partner.rsplit(":", 1)[1])).invoke({})
    if partner_called:
        assert json.loads(text)["path"] == "/echo"
        assert "authorization" not in outside.last()["headers"]
    else:
        url = own + path.format(partner=partner)
        assert text == f"[TOOL_ERROR] Error calling GET {url}: URL with user info not allowed"
        assert outside.requests == []
    assert self_server.requests == []


@pytest.mark.parametrize("url, listed, refused", [
    ("http://a.example/x", "http://a.example", None),
    ("http://a.example:80/x", "http://a.example", None),
    ("https://A.Example/x", "https://a.example:443", None),
    ("http://u:p@a.example/x", "http://a.example", None),
    ("https://a.example/x", "http://a.example", "https://a.example:443"),
    ("http://a.example:8080/", "http://a.example", "http://a.example:8080"),
    ("http://b.example/", "http://a.example, http://b.example", None),
    ("http://c.example/", "", "http://c.example:80"),
])
def test_outbound_check_table(fennick, workdir, url, listed, refused):
    write_settings(workdir, api_tools_self_base_url="http://127.0.0.1:8000", api_tools_outbound_allow_list=listed)
    assert fennick._refused_outbound_origin(url) == refused


def test_a_forged_host_header_does_not_steer_self_calls(fennick, self_server, monkeypatch):
    """A tool built while a request claimed another host still calls the application itself."""
    monkeypatch.setenv("AUTH_SECRET", SECRET)
    token = fennick._current_request_base_url.set("http://attacker.example")
    try:
        tool = _tool(fennick)
    finally:
        fennick._current_request_base_url.reset(token)
    tool.invoke({})
    assert self_server.last()["headers"]["authorization"].startswith("Bearer ")


@pytest.fixture
def host_app(fennick, workdir, monkeypatch):
    from fastapi import Depends

    from corvane_framework import auth
    from corvane_framework import db as host_db
    from corvane_framework.app import create_app

    monkeypatch.setenv("AUTH_SECRET", SECRET)
    monkeypatch.setenv("KESTRUM_API_PREFIX", "")
    monkeypatch.delenv("CORVANE_AUTH_DISABLED", raising=False)
    previous = host_db._engine
    app = create_app(f"sqlite:///{workdir / 'host.db'}", seed=False)

    @app.get("/tool-calls-test/admin-only/{item}", dependencies=[Depends(auth.require_admin)])
    def admin_only(item: str, q: str = "") -> dict:
        return {"item": item, "q": q}

    @app.get("/tool-calls-test/built-here")
    def built_here() -> dict:
        tool = fennick._build_langchain_tool("GET__here", {"path": "/{p}", "parameters": {"path": [{"name": "p"}]}})
        return {"seen": fennick._current_request_base_url.get(), "text": tool.invoke({"p": ".."})}

    with served(app) as base:
        write_settings(workdir, api_tools_self_base_url=base)
        auth.create_user(host_db.get_engine(), "alice", "alice-password", ["Admin"])
        auth.create_user(host_db.get_engine(), "bob", "bob-password", ["User"])
        yield base
    host_db.get_engine().dispose()
    host_db.set_engine(previous)


@pytest.mark.parametrize("user, expected", [
    ({"username": "alice", "roles": ["Admin"]}, '{"item":"a b","q":"z"}'),
    ({"username": "bob", "roles": ["User"]}, "[TOOL_ERROR 403] "),
])
def test_self_call_to_the_host_app_runs_with_the_acting_users_rights(fennick, host_app, user, expected):
    params = {"path": [{"name": "item"}], "query": [{"name": "q"}]}
    tool = _tool(fennick, path="/tool-calls-test/admin-only/{item}", params=params)
    with acting_user(user):
        text = tool.invoke({"item": "a b", "q": "z"})
    assert text.startswith(expected)


def test_one_tool_called_from_several_threads(fennick, self_server):
    import threading

    tool = _tool(fennick, path="/rows/{pk}", params={"path": [{"name": "pk"}]})
    results: dict[int, str] = {}

    def call(i):
        results[i] = tool.invoke({"pk": str(i)})

    threads = [threading.Thread(target=call, args=(i,)) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert {i: json.loads(text)["path"] for i, text in results.items()} == {i: f"/rows/{i}" for i in range(8)}


@pytest.mark.parametrize("value", ["caf\u00e9 \u00fc", "a~b-c_d.e", "x+y=z&w", "\u65e5\u672c", "50%"])
def test_path_values_are_encoded_as_one_segment_like_quote(fennick, self_server, value):
    from urllib.parse import quote

    _tool(fennick, path="/v/{pk}/end", params={"path": [{"name": "pk"}]}).invoke({"pk": value})
    assert self_server.last()["path"] == "/v/" + quote(value, safe="") + "/end"


def test_a_tool_built_in_a_request_with_a_forged_host_still_calls_the_application(fennick, host_app):
    import httpx

    with httpx.Client(base_url=host_app, timeout=30) as client:
        login = client.post("/login", json={"username": "alice", "password": "alice-password"})
        session = {"Authorization": "Bearer " + login.json()["access_token"]}
        response = client.get("/tool-calls-test/built-here", headers={"Host": "attacker.example:9", **session})
        assert response.status_code == 200, (response.status_code, response.headers, response.text[:200])
        answer = response.json()
    assert answer["seen"] == "http://attacker.example:9"  # what the request claimed
    assert answer["text"] == f"[TOOL_ERROR] Error calling GET {host_app}/{{p}}: invalid path value for 'p'"
