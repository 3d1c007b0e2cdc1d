"""The enabled-tool list, dropping the built tools and the registry refresh."""
from __future__ import annotations

import threading

import pytest


@pytest.fixture
def registry(fennick, monkeypatch, workdir):
    """The registry the merge returns (a dict the test changes), and the scans made."""
    state = {"doc": {"tools": {}}, "scans": [], "merges": 0}

    def discover(extra_module_prefixes=None):
        state["scans"].append(extra_module_prefixes)
        return []

    def merge(discovered):
        state["merges"] += 1
        return state["doc"]

    monkeypatch.setattr(fennick, "discover_api_tools_metadata", discover)
    monkeypatch.setattr(fennick, "load_and_merge_registry", merge)
    fennick.invalidate_api_tools_cache()
    yield state
    fennick.invalidate_api_tools_cache()


def test_enabled_tools_listing(fennick, registry):
    registry["doc"] = {"tools": {
        "z_last": {"enabled": True, "description": "Z"},
        "orphan": {"enabled": True, "status": "orphaned", "description": "gone"},
        "off": {"enabled": False, "status": "active"},
        "unset": {"description": "no enabled member"},
        "bare": {"enabled": 1},
        "a_first": {"enabled": True, "status": "active", "description": None},
    }}
    assert fennick.get_enabled_tools_metadata(["app.extra"]) == [
        {"name": "z_last", "description": "Z", "source": "api-tool"},
        {"name": "bare", "description": "", "source": "api-tool"},
        {"name": "a_first", "description": "", "source": "api-tool"},
    ]
    assert registry["scans"] == [["app.extra"]] and registry["merges"] == 1
    assert [list(r) for r in fennick.get_enabled_tools_metadata()] == [["name", "description", "source"]] * 3


@pytest.mark.parametrize("doc", [{"tools": {}}, {}])
def test_no_tools_lists_nothing(fennick, registry, doc):
    registry["doc"] = doc
    assert fennick.get_enabled_tools_metadata() == []


def test_listing_keeps_the_cache_and_refresh_drops_it(fennick, registry):
    registry["doc"] = {"tools": {"one": {"enabled": True, "allowed_roles": ["*"]}}}
    first = fennick.create_api_tools()
    assert [t.name for t in first] == ["one"]
    registry["doc"] = {"tools": {"one": {"enabled": True, "allowed_roles": ["*"]},
                                 "two": {"enabled": True, "allowed_roles": ["*"]}}}
    assert [r["name"] for r in fennick.get_enabled_tools_metadata()] == ["one", "two"]
    again = fennick.create_api_tools()
    assert [t.name for t in again] == ["one"] and again[0] is first[0]  # still the cached tools
    assert fennick.refresh_registry() is registry["doc"]
    assert fennick._API_TOOLS_CACHE is None
    rebuilt = fennick.create_api_tools()
    assert [t.name for t in rebuilt] == ["one", "two"] and rebuilt[0] is not first[0]


def test_a_failing_merge_in_refresh_leaves_the_cache(fennick, registry, monkeypatch):
    registry["doc"] = {"tools": {"one": {"enabled": True, "allowed_roles": ["*"]}}}
    fennick.create_api_tools()
    cached = fennick._API_TOOLS_CACHE

    def broken(discovered):
        raise OSError("read-only registry")

    monkeypatch.setattr(fennick, "load_and_merge_registry", broken)
    with pytest.raises(OSError, match="read-only registry"):
        fennick.refresh_registry()
    assert fennick._API_TOOLS_CACHE is cached


def test_invalidate_twice_and_under_contention(fennick, registry):
    fennick.invalidate_api_tools_cache()
    fennick.invalidate_api_tools_cache()
    assert fennick._API_TOOLS_CACHE is None
    registry["doc"] = {"tools": {"one": {"enabled": True, "allowed_roles": ["*"]}}}
    errors = []

    def worker(i):
        try:
            for _ in range(20):
                fennick.create_api_tools() if i % 2 else fennick.invalidate_api_tools_cache()
        except Exception as exc:  # pragma: no cover - reported below
            errors.append(exc)

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors
    assert not fennick._API_TOOLS_CACHE_LOCK.locked()
    assert type(fennick._API_TOOLS_CACHE_LOCK) is type(threading.Lock())
