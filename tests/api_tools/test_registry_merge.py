"""The merge of a scan into the registry: switches that survive, fields rebuilt from discovery, tools only
the file knows (active or orphaned, nothing imported), the document's top-level keys, bad documents, and
an unreadable file set aside."""
from __future__ import annotations

import json
import sys

import pytest

from api_tools_support import python_dump, read_json

DISCOVERED_FIELDS = ["http_method", "path", "summary", "description", "parameters", "request_body",
                     "response_type", "output_fields", "module", "source_file", "source", "enabled",
                     "allowed_roles"]


def found(method="GET", path="/items", enabled=True, roles=("*",), module="kestrum.modules.nlp",
          source_file="pelmar", description=None):
    return {"http_method": method, "path": path, "summary": f"{method} {path}",
            "description": description or f"{method} {path}",
            "parameters": {"path": [], "query": [], "body": []}, "request_body": None,
            "response_type": "object", "output_fields": [], "module": module, "source_file": source_file,
            "source": "auto-discovered", "enabled": enabled, "allowed_roles": list(roles)}


def test_first_merge_writes_the_whole_document(fennick, reg_files, flog):
    host, _ = reg_files
    doc = fennick.load_and_merge_registry({"GET__items": found(), "DELETE__items": found("DELETE", enabled=False)})
    assert list(doc) == ["schema_version", "sources", "tools", "updated_at"]
    assert doc["schema_version"] == "1.0" and doc["sources"] == {}
    for entry in doc["tools"].values():
        assert list(entry) == DISCOVERED_FIELDS + ["first_discovered", "status"]
        assert entry["status"] == "active" and entry["first_discovered"] <= doc["updated_at"]
    assert doc["tools"]["GET__items"]["first_discovered"] == doc["tools"]["DELETE__items"]["first_discovered"]
    assert host.read_bytes() == python_dump(doc)
    assert flog.matching("fennick: merge done, total=2 orphaned=0")[0][0] == 0


def test_switches_survive_and_discovery_rebuilds_the_rest(fennick):
    persisted = {"tools": {"GET__items": {
        **found(description="edited by hand"), "enabled": False, "allowed_roles": ["Sales"],
        "first_discovered": "2020-01-01T00:00:00+00:00", "status": "orphaned", "timeout": "12.5",
        "extra": "dropped", "tool_key": "GET__items"}}}
    before = json.dumps(persisted)
    discovered = {"GET__items": found(description="from discovery")}
    merged = fennick._merge_discovered_with_persisted(discovered, persisted)
    entry = merged["GET__items"]
    assert list(entry) == DISCOVERED_FIELDS + ["first_discovered", "status", "timeout"]
    assert (entry["enabled"], entry["allowed_roles"], entry["first_discovered"], entry["timeout"]) == (
        False, ["Sales"], "2020-01-01T00:00:00+00:00", "12.5")
    assert entry["description"] == "from discovery" and entry["status"] == "active"
    assert json.dumps(persisted) == before
    assert discovered["GET__items"]["enabled"] is True and "status" not in discovered["GET__items"]
    # The roles of a new entry are its own list; a null timeout is not carried.
    merged = fennick._merge_discovered_with_persisted(
        discovered, {"tools": {"GET__items": {"timeout": None, "enabled": None}}})
    assert "timeout" not in merged["GET__items"] and merged["GET__items"]["enabled"] is None
    assert merged["GET__items"]["allowed_roles"] == ["*"]
    assert merged["GET__items"]["allowed_roles"] is not discovered["GET__items"]["allowed_roles"]


def test_hand_made_tool_with_a_discovered_key_becomes_the_discovered_tool(fennick):
    hand = {"tool_key": "POST__items", "http_method": "POST", "path": "/items", "base_url": "https://x",
            "source": "manually_added", "source_type": "external_api", "enabled": True,
            "allowed_roles": ["Admin", "Sales"], "first_discovered": "2021-05-05T05:05:05+00:00", "timeout": 3}
    merged = fennick._merge_discovered_with_persisted(
        {"POST__items": found("POST", roles=("Admin",))}, {"tools": {"POST__items": hand}})
    entry = merged["POST__items"]
    assert entry["source"] == "auto-discovered" and "base_url" not in entry and "tool_key" not in entry
    assert (entry["allowed_roles"], entry["timeout"]) == (["Admin", "Sales"], 3)


ORPHAN_CASES = [
    # (module, source_file, status): the package's own pelmar exists, a file that is gone does not,
    # an empty module or file never orphans, and modules outside the scanned prefixes are never asked.
    ("kestrum.modules.nlp", "pelmar", "active"),
    ("kestrum.modules.nlp", "api", "orphaned"),
    ("kestrum.modules.gone_package", "api", "orphaned"),
    ("kestrum.modules", "nlp", "active"),
    ("", "api", "active"),
    ("kestrum.modules.nlp", "", "active"),
    ("os", "path", "active"),
    ("kestrum.modules.nlp.models", "api", "orphaned"),
    ("some.outside.service", "api", "active"),
    ("app.modules.journeys", "api", "orphaned"),
]


@pytest.mark.parametrize("module, source_file, status", ORPHAN_CASES)
def test_tools_only_the_file_knows(fennick, module, source_file, status, flog):
    loaded = set(sys.modules)
    persisted = {"tools": {"GET__gone": {"module": module, "source_file": source_file, "path": "/gone",
                                         "enabled": True}}}
    merged = fennick._merge_discovered_with_persisted({}, persisted, module_prefixes=["app.modules"])
    assert merged["GET__gone"] == {**persisted["tools"]["GET__gone"], "status": status}
    assert set(sys.modules) == loaded
    assert flog.matching(f"total=1 orphaned={int(status == 'orphaned')}")


def test_status_keeps_its_place_and_discovered_tools_come_first(fennick):
    persisted = {"tools": {
        "GET__old": {"status": "orphaned", "module": "", "path": "/old", "enabled": True},
        "GET__items": {"enabled": False}}}
    merged = fennick._merge_discovered_with_persisted({"GET__items": found()}, persisted)
    assert list(merged) == ["GET__items", "GET__old"]
    assert list(merged["GET__old"]) == ["status", "module", "path", "enabled"]
    assert merged["GET__old"]["status"] == "active"


def test_orphan_returns_to_active_with_its_switches(fennick, reg_files):
    discovered = {"GET__items": found(module="kestrum.modules.nlp", source_file="api")}
    doc = fennick.load_and_merge_registry(discovered)
    doc["tools"]["GET__items"]["enabled"] = False
    fennick._save_registry(doc)
    doc = fennick.load_and_merge_registry({})
    assert doc["tools"]["GET__items"]["status"] == "orphaned"
    doc = fennick.load_and_merge_registry(discovered)
    assert doc["tools"]["GET__items"]["status"] == "active" and doc["tools"]["GET__items"]["enabled"] is False


BAD_DOCUMENTS = [
    ({"tools": []}, {"GET__items": found()}),
    ({"tools": {"GET__items": "not an entry"}}, {"GET__items": found()}),
    ({"tools": {"GET__other": 7}}, {}),
    ([1, 2], {}),
]


@pytest.mark.parametrize("document, discovered", BAD_DOCUMENTS)
def test_a_document_or_entry_that_is_no_object_raises_and_nothing_is_saved(fennick, reg_files, document,
                                                                           discovered):
    host, _ = reg_files
    host.parent.mkdir(parents=True)
    host.write_text(json.dumps(document), encoding="utf-8")
    with pytest.raises(TypeError):
        fennick.load_and_merge_registry(discovered)
    assert read_json(host) == document and not fennick._REGISTRY_LOCK.locked()


def test_a_discovered_entry_without_its_switches_raises(fennick, reg_files):
    host, _ = reg_files
    entry = found()
    del entry["allowed_roles"]
    with pytest.raises(KeyError):
        fennick.load_and_merge_registry({"GET__items": entry})
    assert not host.exists()


@pytest.mark.parametrize("content", [b"{not json", b'{"tools": {"a": caf\xe9}}'])
def test_unreadable_file_is_set_aside_byte_for_byte_before_the_merge_is_written(fennick, reg_files, flog,
                                                                                content):
    host, _ = reg_files
    host.parent.mkdir(parents=True)
    host.write_bytes(content)
    doc = fennick.load_and_merge_registry({"GET__items": found()})
    assert read_json(host) == doc and list(doc["tools"]) == ["GET__items"]
    [aside] = [p for p in host.parent.iterdir() if ".broken-" in p.name]
    assert aside.name.startswith(host.name + ".broken-") and aside.read_bytes() == content
    [(relevance, text, colour)] = flog.matching("could not be read")
    assert (relevance, colour) == (1, "YELLOW") and str(host) in text and str(aside) in text
    # A second unreadable file gets a name of its own.
    host.write_bytes(content)
    fennick.load_and_merge_registry({})
    assert len([p for p in host.parent.iterdir() if ".broken-" in p.name]) == 2


def test_a_failing_merge_leaves_an_unreadable_file_in_place(fennick, reg_files):
    host, _ = reg_files
    host.parent.mkdir(parents=True)
    host.write_bytes(b"{not json")
    with pytest.raises(KeyError):
        fennick.load_and_merge_registry({"GET__items": {"path": "/items"}})
    assert host.read_bytes() == b"{not json"
    assert [p.name for p in host.parent.iterdir() if ".broken-" in p.name] == []


def test_existing_top_level_values_are_kept(fennick, reg_files):
    host, _ = reg_files
    host.parent.mkdir(parents=True)
    host.write_text(json.dumps({"updated_at": "old", "schema_version": "0.9", "sources": {"x": 1}, "tools": {}}))
    doc = fennick.load_and_merge_registry({})
    assert list(doc) == ["updated_at", "schema_version", "sources", "tools"]
    assert doc["schema_version"] == "0.9" and doc["sources"] == {"x": 1} and doc["updated_at"] != "old"
