"""Deletion with the plan usage check, the usage check itself, bulk switching and the refresh."""
from __future__ import annotations

import json

import pytest

from api_tools_admin_support import hand_made


@pytest.fixture
def plans(workdir):
    def write(document, name="deterministic_plan_registry.json"):
        text = document if isinstance(document, str) else json.dumps(document)
        (workdir / name).write_text(text, encoding="utf-8")
    return write


def _plan(*tools):
    return {"nodes": {f"n{i}": ({"tool": t} if t else {"action": "x"}) for i, t in enumerate(tools)}}


def test_a_tool_a_plan_calls_is_not_deleted(client, registry, plans):
    registry.store({"H": hand_made("H")})
    plans({"Orders": _plan("H", "H"), "Other": _plan(None, "X"), "Inactive": {"status": "Inactive", **_plan("H")}})
    response = client.delete("/api/api-tools/H", headers=client.admin)
    assert response.status_code == 409
    assert response.json() == {"detail": {"message": "Cannot delete: tool used by deterministic plans.",
                                          "used_by": ["Orders", "Inactive"]}}
    assert "H" in registry.tools()
    usage = client.get("/api/api-tools/check-usage/H", headers=client.admin).json()
    assert usage == {"tool_key": "H", "used_by": ["Orders", "Inactive"]}


def test_deletion(client, registry, plans):
    registry.store({"a/H": hand_made("a/H"), "P": hand_made("P", source="pre_configured_promoted"), "N": {"path": "/n"},
                    "M": {"source": "auto-discovered"}})
    plans({"Orders": _plan("X")})
    drops = len(registry.cache_drops)
    assert client.delete("/api/api-tools/a/H", headers=client.admin).json() == {"deleted": "a/H"}
    assert client.delete("/api/api-tools/P", headers=client.admin).json() == {"deleted": "P"}
    assert list(registry.tools()) == ["N", "M"]
    assert len(registry.cache_drops) == drops + 2
    before = registry.path.read_bytes()
    for key in ("N", "M"):
        response = client.delete(f"/api/api-tools/{key}", headers=client.admin)
        assert (response.status_code, response.json()) == (
            400, {"detail": "Auto-discovered tools cannot be deleted. Disable them instead."})
    response = client.delete("/api/api-tools/GET__nlchat__nl_chat_eid", headers=client.admin)
    assert (response.status_code, response.json()) == (404, {"detail": "Tool 'GET__nlchat__nl_chat_eid' not found"})
    assert registry.path.read_bytes() == before


@pytest.mark.parametrize("host_file, used_by", [
    (None, ["Sample"]),
    ("{broken", ["Sample"]),
    ([1, 2], ["Sample"]),
    ({"Mine": {"nodes": {"a": {"tool": "T"}}}}, ["Mine"]),
    ({"Clean": {"nodes": {}}}, []),
    ({"First": _plan("T"), "Bad": {"nodes": ["x"]}, "Later": _plan("T")}, ["First", "Sample"]),
])
def test_the_usage_scan_reads_the_first_readable_plan_file(client, registry, plans, pelmar, tmp_path, monkeypatch,
                                                           host_file, used_by):
    sample = tmp_path / "sample.json"
    sample.write_text(json.dumps({"Sample": _plan("T")}), encoding="utf-8")
    monkeypatch.setattr(pelmar, "_sample_registry_path", lambda: str(sample), raising=False)
    if host_file is not None:
        plans(host_file)
    answer = client.get("/api/api-tools/check-usage/T", headers=client.admin).json()
    assert answer == {"tool_key": "T", "used_by": used_by}


@pytest.mark.parametrize("body, detail", [
    ({"action": "Enable", "keys": ["a"]}, "action must be 'enable' or 'disable'"),
    ({"keys": ["a"]}, "action must be 'enable' or 'disable'"),
    ({"action": "enable"}, "keys list is required"),
    ({"action": "enable", "keys": []}, "keys list is required"),
    ({"action": "enable", "keys": "abc"}, "keys must be a list"),
    ({"action": "disable", "keys": [{"a": 1}]}, "keys must be a list of texts"),
])
def test_bulk_update_checks(client, registry, body, detail):
    response = client.post("/api/api-tools/bulk", json=body, headers=client.admin)
    assert (response.status_code, response.json()) == (400, {"detail": detail})
    assert not registry.path.exists()


def test_bulk_update_switches_discovered_and_stored_tools(client, registry):
    registry.store({"H": hand_made("H")})
    answer = client.post("/api/api-tools/bulk", json={"action": "enable", "keys": ["H", "nope", "DELETE__nlchat__nl_chat_eid", "H"]},
                         headers=client.admin).json()
    assert answer == {"action": "enable", "affected": ["H", "DELETE__nlchat__nl_chat_eid", "H"], "blocked": [], "count": 3}
    tools = registry.tools()
    assert tools["H"]["enabled"] is True and tools["DELETE__nlchat__nl_chat_eid"]["enabled"] is True
    assert registry.cache_drops
    answer = client.post("/api/api-tools/bulk", json={"action": "disable", "keys": ["nope"]}, headers=client.admin).json()
    assert answer["count"] == 0


def test_refresh(client, registry):
    registry.store({"H": hand_made("H")})
    drops = len(registry.cache_drops)
    answer = client.post("/api/api-tools/refresh", headers=client.admin).json()
    stored = json.loads(registry.path.read_text(encoding="utf-8"))
    assert answer == {"status": "ok", "tool_count": 3, "updated_at": stored["updated_at"]}
    assert len(registry.cache_drops) == drops + 1


def test_registry_functions_that_cannot_be_loaded(client, registry, fennick, monkeypatch):
    def missing(*args, **kwargs):
        raise ImportError("no registry")

    monkeypatch.setattr(fennick, "discover_api_tools_metadata", missing)
    monkeypatch.setattr(fennick, "refresh_registry", missing)
    assert client.get("/api/api-tools", headers=client.admin).json() == {"data": [], "total": 0}
    for method, path, body, detail in [("GET", "/api-tools/x", None, "API tools not available"),
                                       ("PATCH", "/api-tools/x", {}, "API tools not available"),
                                       ("POST", "/api-tools/bulk", {"action": "enable", "keys": ["x"]},
                                        "API tools not available"),
                                       ("POST", "/api-tools/refresh", None, "API tools discovery not available")]:
        response = client.request(method, "/api" + path, json=body, headers=client.admin)
        assert (response.status_code, response.json()) == (404, {"detail": detail})
