"""Hand-made tools created over HTTP, one at a time and in bulk: generated keys and their suffixes,
defaults, explicit keys, the checks of the payload, and the agents' tool cache."""
from __future__ import annotations

import re

import pytest

from api_tools_admin_support import hand_made

CREATE_ANSWER_KEYS = ["tool_key", "http_method", "path", "base_url", "summary", "description", "module", "enabled",
                      "allowed_roles", "parameters", "request_body", "response_type", "output_fields", "auth",
                      "requires_configuration", "source", "first_discovered", "status"]


def test_generated_keys_take_the_first_free_suffix(client, registry):
    keys = [client.post("/api/api-tools", json={"http_method": "get", "path": "/orders/{order_id}/"},
                        headers=client.admin).json()["tool_key"] for _ in range(3)]
    assert keys == ["GET__orders__order_id", "GET__orders__order_id_2", "GET__orders__order_id_3"]
    assert list(registry.tools()) == keys
    assert len(registry.cache_drops) == 3


@pytest.mark.parametrize("payload, key", [
    ({"http_method": "post", "path": "/"}, "POST"),
    ({"http_method": "post", "path": ""}, "POST"),
    ({"path": "HTTPS://api.example.test/v1/items"}, "GET__api.example.test__v1__items"),
    ({"tool_key": "", "http_method": "delete", "path": "/a"}, "DELETE__a"),
    ({"tool_key": None, "path": "/a"}, "GET__a"),
    ({"tool_key": "my/own", "path": "/a"}, "my/own"),
])
def test_keys(client, registry, payload, key):
    assert client.post("/api/api-tools", json=payload, headers=client.admin).json()["tool_key"] == key


def test_the_created_entry_and_the_answer(client, registry):
    response = client.post("/api/api-tools", json={"path": "/rows", "allowed_roles": [1, "admin"], "base_url": "",
                                                   "operation_id": "ignored", "http_method": "delete"},
                           headers=client.admin)
    answer = response.json()
    assert list(answer) == CREATE_ANSWER_KEYS
    assert (answer["http_method"], answer["base_url"], answer["allowed_roles"]) == ("DELETE", None, ["1", "admin"])
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?\+00:00", answer["first_discovered"])
    stored = registry.tools()["DELETE__rows"]
    assert list(stored) == ["tool_key", "http_method", "path", "summary", "description", "module", "enabled",
                            "allowed_roles", "parameters", "request_body", "response_type", "output_fields", "auth",
                            "requires_configuration", "source", "source_file", "source_type", "first_discovered",
                            "status"]
    assert stored["parameters"] == {"path": [], "query": []} and stored["enabled"] is False
    plain = client.post("/api/api-tools", json={}, headers=client.admin).json()
    assert (plain["tool_key"], plain["allowed_roles"], plain["path"]) == ("GET", ["*"], "/")


def test_a_taken_explicit_key_is_refused_and_the_entry_kept(client, registry):
    registry.store({"K": hand_made("K", summary="old")})
    response = client.post("/api/api-tools", json={"tool_key": "K", "summary": "new"}, headers=client.admin)
    assert (response.status_code, response.json()) == (409, {"detail": "Tool 'K' already exists"})
    assert registry.tools()["K"]["summary"] == "old"


@pytest.mark.parametrize("payload, detail", [
    ({"http_method": "HEAD"}, "Unsupported HTTP method: HEAD"),
    ({"http_method": None}, "http_method must be text"),
    ({"path": 7}, "path must be text"),
    ({"base_url": {"a": 1}}, "base_url must be text"),
    ({"enabled": "yes"}, "enabled must be true or false"),
    ({"allowed_roles": "Admin"}, "allowed_roles must be a list"),
    ({"parameters": [1]},
     "parameters must be an object whose path, query and body members are lists of parameter objects"),
    ({"tool_key": 5}, "tool_key must be text"),
])
def test_malformed_payloads(client, registry, payload, detail):
    response = client.post("/api/api-tools", json=payload, headers=client.admin)
    assert (response.status_code, response.json()) == (400, {"detail": detail})
    assert not registry.path.exists()


def test_bulk_creation(client, registry):
    registry.store({"K": hand_made("K")})
    operations = [{"http_method": "GET", "path": "/a", "operation_id": "x", "tags": []},
                  {"tool_key": "K"},
                  {"http_method": "GET", "path": "/a"},
                  {"tool_key": "N", "path": "/n"},
                  {"tool_key": "N"},
                  {"http_method": "TRACE", "path": "/t"},
                  "not an object",
                  {"path": "/p", "parameters": {"query": {}}}]
    answer = client.post("/api/api-tools/bulk-create", json={"operations": operations}, headers=client.admin).json()
    assert answer["created"] == ["GET__a", "GET__a_2", "N"]
    assert answer["skipped"] == [{"tool_key": "K", "reason": "already exists"}, {"tool_key": "N", "reason": "already exists"}]
    assert [e["detail"] for e in answer["errors"]] == [
        "Unsupported HTTP method: TRACE", "an operation must be an object",
        "parameters must be an object whose path, query and body members are lists of parameter objects"]
    assert all(e["tool_key"] is None for e in answer["errors"])
    assert list(registry.tools()) == ["K", "GET__a", "GET__a_2", "N"]
    assert len(registry.cache_drops) == 1


def test_bulk_creation_that_creates_nothing_writes_nothing(client, registry):
    for body, status, detail in [({}, 400, "operations list is required"),
                                 ({"operations": []}, 400, "operations list is required"),
                                 ({"operations": {"a": 1}}, 400, "operations must be a list")]:
        response = client.post("/api/api-tools/bulk-create", json=body, headers=client.admin)
        assert (response.status_code, response.json()) == (status, {"detail": detail})
    registry.store({"K": hand_made("K")})
    before = registry.path.read_bytes()
    answer = client.post("/api/api-tools/bulk-create", json={"operations": [{"tool_key": "K"}]},
                         headers=client.admin).json()
    assert answer == {"created": [], "skipped": [{"tool_key": "K", "reason": "already exists"}], "errors": []}
    assert registry.path.read_bytes() == before and not registry.cache_drops


def test_without_any_registry_file_the_host_file_holds_the_tools_and_the_stamp(client, registry):
    client.post("/api/api-tools", json={"path": "/x"}, headers=client.admin)
    import json

    assert list(json.loads(registry.path.read_text(encoding="utf-8"))) == ["tools", "updated_at"]
