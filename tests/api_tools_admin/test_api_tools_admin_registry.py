"""The registry administered over HTTP: listing with search and paging after the discovery merge, the
detail, the partial and full updates with their checks and the configuration gate, and a registry file
that cannot be parsed left as it is."""
from __future__ import annotations

import pytest

from api_tools_admin_support import DISCOVERED, hand_made, promoted

LISTING_KEYS = ["tool_key", "http_method", "path", "base_url", "summary", "description", "module", "source_file",
                "source", "enabled", "allowed_roles", "status", "parameters", "request_body", "response_type",
                "output_fields", "first_discovered", "auth", "requires_configuration", "base_url_placeholder"]


def _seven(registry):
    registry.store({f"T{i}": hand_made(f"T{i}", path=f"/things/{i}") for i in range(5)})


@pytest.mark.parametrize("query, keys", [
    ("", ["GET__nlchat__nl_chat_eid", "DELETE__nlchat__nl_chat_eid", "T0", "T1", "T2", "T3", "T4"]),
    ("?_start=-3", ["T2", "T3", "T4"]),
    ("?_start=5&_end=2", []),
    ("?_start=10", []),
    ("?_start=1&_end=-4", ["DELETE__nlchat__nl_chat_eid", "T0"]),
    ("?_start=-100&_end=2", ["GET__nlchat__nl_chat_eid", "DELETE__nlchat__nl_chat_eid"]),
])
def test_paging_over_seven_tools(client, registry, query, keys):
    _seven(registry)
    answer = client.get("/api/api-tools" + query, headers=client.admin).json()
    assert answer["total"] == 7
    assert [r["tool_key"] for r in answer["data"]] == keys


def test_search_reads_the_key_and_the_path_only_and_records_have_the_defaults(client, registry):
    registry.store({"X": {"path": "/other", "description": "mentions nlchat"}, "Y": hand_made("Y", path="/NLChat/all")})
    answer = client.get("/api/api-tools?search=NLCHAT", headers=client.admin).json()
    assert [r["tool_key"] for r in answer["data"]] == ["GET__nlchat__nl_chat_eid", "DELETE__nlchat__nl_chat_eid", "Y"]
    everything = client.get("/api/api-tools", headers=client.admin).json()["data"]
    bare = next(r for r in everything if r["tool_key"] == "X")
    assert list(bare) == LISTING_KEYS
    assert bare == {**dict.fromkeys(LISTING_KEYS, ""), "tool_key": "X", "path": "/other",
                    "description": "mentions nlchat", "source": "auto-discovered", "enabled": False,
                    "allowed_roles": [], "status": "active", "parameters": {}, "request_body": None,
                    "response_type": "object", "output_fields": [], "auth": None, "requires_configuration": False,
                    "base_url_placeholder": None, "first_discovered": bare["first_discovered"]}
    # The merge wrote the registry, with the discovered tools in it.
    assert list(registry.tools())[:2] == list(DISCOVERED)


def test_detail_of_keys_with_slashes(client, registry):
    registry.store({"ext/a/b": hand_made("ext/a/b")})
    assert client.get("/api/api-tools/ext/a/b", headers=client.admin).json()["tool_key"] == "ext/a/b"
    response = client.get("/api/api-tools/missing", headers=client.admin)
    assert (response.status_code, response.json()) == (404, {"detail": "Tool 'missing' not found"})


@pytest.mark.parametrize("body, status, detail", [
    ({"enabled": "false"}, 400, "enabled must be true or false"),
    ({"enabled": 1}, 400, "enabled must be true or false"),
    ({"allowed_roles": "Admin"}, 400, "allowed_roles must be a list"),
])
def test_patch_refuses_values_of_the_wrong_kind_and_writes_nothing(client, registry, body, status, detail):
    registry.store({"T": hand_made("T")})
    before = registry.path.read_bytes()
    response = client.patch("/api/api-tools/T", json=body, headers=client.admin)
    assert (response.status_code, response.json()) == (status, {"detail": detail})
    assert registry.path.read_bytes() == before


def test_patch_switches_and_sets_roles_and_drops_the_tool_cache(client, registry):
    registry.store({"a/T": hand_made("a/T")})
    response = client.patch("/api/api-tools/a/T", json={"enabled": True, "allowed_roles": [1, "Admin"], "path": "/x"},
                            headers=client.admin)
    assert response.json() == {"tool_key": "a/T", "enabled": True, "allowed_roles": ["1", "Admin"]}
    stored = registry.tools()["a/T"]
    assert (stored["enabled"], stored["allowed_roles"], stored["path"]) == (True, ["1", "Admin"], "/a/t")
    assert registry.cache_drops
    # A discovered tool keeps the switch across later merges.
    client.patch("/api/api-tools/GET__nlchat__nl_chat_eid", json={"enabled": False}, headers=client.admin)
    listed = client.get("/api/api-tools/GET__nlchat__nl_chat_eid", headers=client.admin).json()
    assert listed["enabled"] is False
    assert client.patch("/api/api-tools/nope", json={}, headers=client.admin).status_code == 404


def test_the_configuration_gate_on_patch_put_and_bulk(client, registry):
    placeholder = "https://YOUR-HOST.example"
    registry.store({"P": promoted("P", placeholder), "Q": promoted("Q", placeholder)})
    gate_text = ("This tool requires configuration before it can be enabled. Update 'base_url' away from its "
                 f"placeholder value ('{placeholder}') first.")
    for call in (lambda: client.patch("/api/api-tools/P", json={"enabled": True}, headers=client.admin),
                 lambda: client.put("/api/api-tools/P", json={"enabled": True}, headers=client.admin)):
        response = call()
        assert (response.status_code, response.json()) == (400, {"detail": gate_text})
    assert registry.tools()["P"]["enabled"] is False
    bulk = client.post("/api/api-tools/bulk", json={"action": "enable", "keys": ["P", "gone", "Q"]},
                       headers=client.admin).json()
    assert bulk == {"action": "enable", "affected": [], "blocked": ["P", "Q"], "count": 0}
    response = client.put("/api/api-tools/P", json={"enabled": True, "base_url": "https://real.example"},
                          headers=client.admin)
    assert response.status_code == 200
    assert (registry.tools()["P"]["enabled"], registry.tools()["P"]["base_url"]) == (True, "https://real.example")
    bulk = client.post("/api/api-tools/bulk", json={"action": "disable", "keys": ["P", "Q"]},
                       headers=client.admin).json()
    assert bulk == {"action": "disable", "affected": ["P", "Q"], "blocked": [], "count": 2}


def test_put_full_update(client, registry):
    registry.store({"T": {**hand_made("T"), "timeout": 5}})
    drops = len(registry.cache_drops)
    response = client.put("/api/api-tools/T", json={"base_url": "", "allowed_roles": ["Admin", 2], "summary": "S",
                                                     "source": "x", "status": "orphaned", "timeout": 1,
                                                     "http_method": "post"}, headers=client.admin)
    assert response.status_code == 200
    answer = response.json()
    assert list(answer) == ["tool_key", "http_method", "path", "summary", "description", "module", "enabled",
                            "allowed_roles", "parameters", "request_body", "response_type", "output_fields",
                            "base_url", "auth", "source", "first_discovered", "status"]
    assert (answer["base_url"], answer["allowed_roles"], answer["summary"]) == (None, ["Admin", "2"], "S")
    stored = registry.tools()["T"]
    assert "base_url" not in stored
    assert (stored["source"], stored["status"], stored["timeout"]) == ("manually_added", "active", 5)
    assert len(registry.cache_drops) == drops + 1


@pytest.mark.parametrize("body, detail", [
    ({"http_method": "HEAD"}, "Unsupported HTTP method: HEAD"),
    ({"http_method": 5}, "http_method must be text"),
    ({"path": ["/x"]}, "path must be text"),
    ({"base_url": 3}, "base_url must be text"),
    ({"enabled": None}, "enabled must be true or false"),
    ({"allowed_roles": "Admin"}, "allowed_roles must be a list"),
    ({"parameters": {"path": "id"}},
     "parameters must be an object whose path, query and body members are lists of parameter objects"),
])
def test_put_refuses_malformed_fields(client, registry, body, detail):
    registry.store({"T": hand_made("T")})
    before = registry.path.read_bytes()
    response = client.put("/api/api-tools/T", json=body, headers=client.admin)
    assert (response.status_code, response.json()) == (400, {"detail": detail})
    assert registry.path.read_bytes() == before


def test_put_on_a_discovered_tool_takes_only_the_switch_and_the_roles(client, registry):
    client.get("/api/api-tools", headers=client.admin)  # merged into the file
    key = "GET__nlchat__nl_chat_eid"
    current = client.get(f"/api/api-tools/{key}", headers=client.admin).json()
    response = client.put(f"/api/api-tools/{key}", json={"path": "/elsewhere", "summary": "Mine", "enabled": False},
                          headers=client.admin)
    assert response.status_code == 400
    assert response.json()["detail"].endswith("cannot change: path, summary")
    # The console sends the record back as it got it: unchanged fields pass.
    echo = {k: current[k] for k in ("http_method", "path", "summary", "base_url", "enabled")}
    response = client.put(f"/api/api-tools/{key}", json={**echo, "enabled": False, "allowed_roles": ["Admin"]},
                          headers=client.admin)
    assert response.status_code == 200, response.text
    assert registry.tools()[key]["enabled"] is False


def test_a_registry_file_that_cannot_be_parsed_is_never_written_over(client, registry):
    registry.path.parent.mkdir(parents=True, exist_ok=True)
    registry.path.write_text("{not json", encoding="utf-8")
    calls = [("GET", "/api-tools", None), ("GET", "/api-tools/T", None), ("PATCH", "/api-tools/T", {}),
             ("PUT", "/api-tools/T", {}), ("POST", "/api-tools", {"path": "/x"}),
             ("POST", "/api-tools/bulk-create", {"operations": [{"path": "/x"}]}), ("DELETE", "/api-tools/T", None),
             ("POST", "/api-tools/bulk", {"action": "disable", "keys": ["T"]}), ("POST", "/api-tools/refresh", None),
             ("POST", "/api-tools-candidates/promote", {"tool_keys": ["x"]})]
    for method, path, body in calls:
        response = client.request(method, "/api" + path, json=body, headers=client.admin)
        assert (response.status_code, response.json()) == (
            409, {"detail": "api_tools_registry.json cannot be read or parsed; nothing was changed"}), path
    assert registry.path.read_text(encoding="utf-8") == "{not json"
    assert {p.name for p in registry.path.parent.iterdir()} <= {"api_tools_registry.json", "api_tools_registry.json.lock"}
