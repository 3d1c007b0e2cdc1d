"""Promotion of catalogue candidates into the active registry: the entry's members, what is promoted,
skipped or not found, when the registry is written and the tool cache dropped, and the registry file kept
whole under concurrent writers and a killed process."""
from __future__ import annotations

import json
import os
import re
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from api_tools_support import ColourLog, read_json
from openapi_support import dunmere_module

FULL = {
    "tool_key": "full", "summary": "S", "description": "D", "category": "C", "source_type": "builtin",
    "http_method": "POST", "path": "/p", "base_url": "https://svc.test", "module": "m",
    "requires_configuration": "yes", "allowed_roles": ["Admin"], "parameters": {"query": []},
    "request_body": {"type": "object"}, "response_type": "array", "output_fields": ["a"], "auth": {"k": 1},
    "executor": "builtin", "return_direct": True, "extra": "not copied",
}
CATALOGUE = [
    {"tool_key": "A", "summary": "catalogue A"},
    {"tool_key": "B"},
    FULL,
    {"tool_key": "nulls", "http_method": None, "executor": "", "return_direct": False, "requires_configuration": 0,
     "base_url": None},
    {"tool_key": "B", "summary": "the later B"},
]
ORDER = ["tool_key", "http_method", "path", "base_url", "summary", "description", "module", "enabled",
         "allowed_roles", "parameters", "request_body", "response_type", "output_fields", "source", "source_file",
         "source_type", "first_discovered", "status", "auth", "requires_configuration"]
STAMP = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?\+00:00$")


@pytest.fixture
def dunmere():
    return dunmere_module()


@pytest.fixture
def dlog(dunmere, monkeypatch):
    recorder = ColourLog()
    monkeypatch.setattr(dunmere, "dw_log", recorder)
    return recorder


@pytest.fixture
def catalogue(dunmere, tmp_path, monkeypatch):
    path = tmp_path / "shipped" / "pre_configured_dunmere.json"
    path.parent.mkdir()
    path.write_text(json.dumps({"candidates": CATALOGUE}), encoding="utf-8")
    monkeypatch.setattr(dunmere, "_shipped_catalog_path", lambda: str(path))
    return path


@pytest.fixture
def cache(fennick, monkeypatch):
    """A built-tool cache that promotion either keeps or drops."""
    marker = ["built tools"]
    monkeypatch.setattr(fennick, "_API_TOOLS_CACHE", marker)
    return marker


def registry_with_a(host):
    host.parent.mkdir(parents=True, exist_ok=True)
    document = {"tools": {"A": {"tool_key": "A", "summary": "registry A"}}, "sources": {"x": 1},
                "schema_version": "1.0", "updated_at": "2020-01-01T00:00:00+00:00"}
    host.write_text(json.dumps(document, indent=2), encoding="utf-8")
    return document


def test_promoted_skipped_not_found(dunmere, dlog, catalogue, reg_files, cache, fennick):
    host, _ = reg_files
    registry_with_a(host)
    result = dunmere.promote_candidates(["nope", "A", "B", "Z"])
    assert list(result) == ["promoted", "skipped", "not_found"]
    assert result == {"promoted": ["B"], "skipped": ["A"], "not_found": ["nope", "Z"]}
    saved = read_json(host)
    assert saved["tools"]["A"] == {"tool_key": "A", "summary": "registry A"}
    assert saved["tools"]["B"]["summary"] == "the later B"  # the later of two candidates of one key
    assert saved["sources"] == {"x": 1} and saved["updated_at"] != "2020-01-01T00:00:00+00:00"
    assert fennick._API_TOOLS_CACHE is None
    assert dlog.texts() == ["dunmere: loaded 5 candidates from shipped catalog",
                            "dunmere: promoted=1 skipped=1 not_found=2"]


def test_entry_members_in_order(dunmere, dlog, catalogue, reg_files, cache):
    host, _ = reg_files
    dunmere.promote_candidates(["full", "nulls", "A"])
    tools = read_json(host)["tools"]
    full, nulls, a = tools["full"], tools["nulls"], tools["A"]
    assert list(full) == ORDER + ["executor", "return_direct", "base_url_placeholder"]
    assert STAMP.match(full["first_discovered"])
    del full["first_discovered"]
    assert full == {
        "tool_key": "full", "http_method": "POST", "path": "/p", "base_url": "https://svc.test", "summary": "S",
        "description": "D", "module": "m", "enabled": False, "allowed_roles": ["Admin"],
        "parameters": {"query": []}, "request_body": {"type": "object"}, "response_type": "array",
        "output_fields": ["a"], "source": "pre_configured_promoted", "source_file": "pre_configured_dunmere.json",
        "source_type": "builtin", "status": "active", "auth": {"k": 1}, "requires_configuration": True,
        "executor": "builtin", "return_direct": True, "base_url_placeholder": "https://svc.test",
    }
    # null kept, empty executor left out, false return_direct kept, zero is no configuration
    assert list(nulls) == ORDER + ["return_direct"]
    assert (nulls["http_method"], nulls["base_url"], nulls["return_direct"]) == (None, None, False)
    assert (nulls["enabled"], nulls["requires_configuration"]) == (True, False)
    assert list(a) == ORDER
    assert {k: a[k] for k in ("http_method", "path", "base_url", "description", "module", "allowed_roles",
                              "parameters", "request_body", "response_type", "output_fields", "source_type",
                              "auth")} == {
        "http_method": "GET", "path": "/", "base_url": "", "description": "", "module": "",
        "allowed_roles": ["*"], "parameters": {}, "request_body": None, "response_type": "object",
        "output_fields": [], "source_type": "external_api", "auth": None}


def test_into_an_empty_registry(dunmere, dlog, catalogue, reg_files, cache):
    host, packaged = reg_files
    assert not host.exists() and not packaged.exists()
    assert dunmere.promote_candidates(["A"])["promoted"] == ["A"]
    saved = read_json(host)
    assert list(saved)[:3] == ["tools", "sources", "schema_version"]
    assert (list(saved["tools"]), saved["sources"], saved["schema_version"]) == (["A"], {}, "1.0")


@pytest.mark.parametrize("keys", [[], ["A", "A"], ["zz"], ["A", "nope"]])
def test_nothing_promoted_writes_nothing_and_keeps_the_cache(dunmere, dlog, catalogue, reg_files, cache, fennick,
                                                               keys):
    host, _ = reg_files
    registry_with_a(host)
    before = host.read_bytes()
    result = dunmere.promote_candidates(keys)
    assert result["promoted"] == []
    assert result["skipped"] == [k for k in keys if k == "A"]
    assert host.read_bytes() == before
    assert fennick._API_TOOLS_CACHE is cache
    assert dlog.texts()[-1] == f"dunmere: promoted=0 skipped={len(result['skipped'])} not_found={len(result['not_found'])}"


def test_a_key_twice_is_promoted_twice(dunmere, dlog, catalogue, reg_files, cache):
    host, _ = reg_files
    assert dunmere.promote_candidates(["B", "nope", "B"]) == {"promoted": ["B", "B"], "skipped": [],
                                                              "not_found": ["nope"]}
    assert list(read_json(host)["tools"]) == ["B"]


def test_a_key_only_in_the_registry_is_not_found(dunmere, dlog, catalogue, reg_files, cache):
    host, _ = reg_files
    host.parent.mkdir(parents=True)
    host.write_text(json.dumps({"tools": {"only_here": {}}}), encoding="utf-8")
    assert dunmere.promote_candidates(["only_here", None]) == {"promoted": [], "skipped": [],
                                                               "not_found": ["only_here", None]}


def test_bad_input(dunmere, dlog, catalogue, reg_files, cache, fennick):
    host, _ = reg_files
    registry_with_a(host)
    before = host.read_bytes()
    with pytest.raises(TypeError):
        dunmere.promote_candidates(["B", 7])
    assert host.read_bytes() == before and fennick._API_TOOLS_CACHE is cache
    assert dunmere._CANDIDATES_LOCK.acquire(blocking=False)
    dunmere._CANDIDATES_LOCK.release()

    catalogue.write_text(json.dumps({"candidates": [{"summary": "no key"}]}), encoding="utf-8")
    calls = []
    original = fennick._load_registry_for_update
    with pytest.MonkeyPatch.context() as mp:
        mp.setattr(fennick, "_load_registry_for_update", lambda: calls.append(1) or original())
        with pytest.raises(KeyError):
            dunmere.promote_candidates(["B"])
    assert calls == []


def test_an_unparsable_host_file_is_refused_and_kept(dunmere, dlog, catalogue, reg_files, cache, fennick):
    host, packaged = reg_files
    host.parent.mkdir(parents=True)
    host.write_bytes(b'{"tools": {"A": ')
    packaged.parent.mkdir(parents=True)
    packaged.write_text(json.dumps({"tools": {}}), encoding="utf-8")
    with pytest.raises(ValueError):
        dunmere.promote_candidates(["B"])
    assert host.read_bytes() == b'{"tools": {"A": '
    assert fennick._API_TOOLS_CACHE is cache
    assert not any("promoted=" in t for t in dlog.texts())


def test_missing_catalogue_reports_every_key_not_found(dunmere, dlog, catalogue, reg_files, cache):
    catalogue.unlink()
    assert dunmere.promote_candidates(["A", "B"]) == {"promoted": [], "skipped": [], "not_found": ["A", "B"]}
    assert not reg_files[0].exists()


def test_active_registry_helpers(dunmere, dlog, reg_files, fennick):
    host, packaged = reg_files
    packaged.parent.mkdir(parents=True)
    packaged.write_text(json.dumps({"tools": {"p": {}}}), encoding="utf-8")
    assert dunmere._load_active_registry() == {"tools": {"p": {}}}
    dunmere._save_active_registry({"tools": {"h": {}}})
    assert read_json(host)["tools"] == {"h": {}}
    assert dunmere._load_active_registry()["tools"] == {"h": {}}
    assert not hasattr(dunmere, "_registry_path")


def test_promotion_and_merge_on_two_threads_keep_both(dunmere, dlog, catalogue, reg_files, cache, fennick):
    host, _ = reg_files
    registry_with_a(host)
    keys = [f"t{i}" for i in range(30)]
    catalogue.write_text(json.dumps({"candidates": [{"tool_key": k} for k in keys]}), encoding="utf-8")

    def promote():
        for k in keys:
            dunmere.promote_candidates([k])

    def merge():
        for i in range(30):
            fennick._update_registry(lambda r, i=i: r["sources"].__setitem__(f"s{i}", i))

    threads = [threading.Thread(target=promote), threading.Thread(target=merge)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    saved = read_json(host)
    assert set(keys) <= set(saved["tools"]) and {f"s{i}" for i in range(30)} <= set(saved["sources"])


KILL_LOOP = textwrap.dedent(
    """
    import json, sys
    import kestrum.modules.nlp.nlp_agentic_logic.dunmere as dunmere
    import kestrum.modules.nlp.nlp_agentic_logic.fennick as fennick
    host, catalogue = sys.argv[1], sys.argv[2]
    fennick._registry_paths = lambda: [host, host + ".packaged"]
    dunmere._shipped_catalog_path = lambda: catalogue
    dunmere.dw_log = lambda *a, **k: None
    fennick.dw_log = lambda *a, **k: None
    i = 0
    while True:
        fennick._update_registry(lambda r: r.get("tools", {}).clear())
        dunmere.promote_candidates([f"t{j}" for j in range(200)])
        i += 1
        if i == 1:
            print("looping", flush=True)
    """
)


def test_kill_during_promotion_leaves_a_registry_that_parses(tmp_path):
    host = tmp_path / "config" / "api_tools_registry.json"
    shipped = tmp_path / "pre_configured_dunmere.json"
    shipped.write_text(json.dumps({"candidates": [{"tool_key": f"t{j}", "description": "x" * 200}
                                                  for j in range(200)]}), encoding="utf-8")
    script = tmp_path / "loop.py"
    script.write_text(KILL_LOOP, encoding="utf-8")
    for delay in (0.05, 0.13, 0.31):
        proc = subprocess.Popen([sys.executable, str(script), str(host), str(shipped)], stdout=subprocess.PIPE,
                                env=dict(os.environ))
        assert proc.stdout.readline().strip() == b"looping"
        time.sleep(delay)
        proc.send_signal(signal.SIGKILL)
        proc.wait()
        document = json.loads(host.read_text(encoding="utf-8"))
        assert isinstance(document["tools"], dict)
