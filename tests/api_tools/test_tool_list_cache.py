"""The API tool list: discovery and merge on a cache miss, the process-wide cache, the role filter of the
acting user, and the timeout and documented output fields of a tool."""
from __future__ import annotations

import math
import threading

import pytest

from kestrum.modules.nlp.nlp_agentic_logic import fennick

from tool_list_support import ADMIN, USER, LogRecorder, acting_user


def _entry(method="GET", enabled=True, roles=("*",), **extra):
    return {"http_method": method, "path": "/x", "description": "", "module": "kestrum.modules.nlp",
            "enabled": enabled, "allowed_roles": list(roles), **extra}


REGISTRY = {
    "GET__a": _entry(),
    "POST__a": _entry("POST", roles=("Admin",)),
    "DELETE__a__id": _entry("DELETE", enabled=False, roles=("Admin",)),
    "GET__gone": _entry(status="orphaned"),
    "GET__gone_off": _entry(enabled=False, status="orphaned"),
    "GET__nameless": {"http_method": "GET", "path": "/n", "allowed_roles": ["*"]},
    "GET__users": _entry(roles=("User", "Admin")),
}


class Scan:
    """Stand-in discovery and merge, counting their runs."""

    def __init__(self, tools):
        self.tools = tools
        self.prefixes = []
        self.merged = []

    def discover(self, extra_module_prefixes=None):
        self.prefixes.append(extra_module_prefixes)
        return {"discovered": True}

    def merge(self, discovered):
        self.merged.append(discovered)
        return {"version": 1, "tools": self.tools}


@pytest.fixture
def scan(monkeypatch, workdir):
    s = Scan(dict(REGISTRY))
    monkeypatch.setattr(fennick, "discover_api_tools_metadata", s.discover, raising=False)
    monkeypatch.setattr(fennick, "load_and_merge_registry", s.merge, raising=False)
    monkeypatch.setattr(fennick, "_API_TOOLS_CACHE", None)
    log = LogRecorder()
    monkeypatch.setattr(fennick, "dw_log", log)
    s.log = log
    return s


def _names(tools):
    return [t.name for t in tools]


def test_build_skips_disabled_and_orphaned_and_logs_the_counts(scan, workdir):
    with acting_user(ADMIN):
        tools = fennick.create_api_tools()
    assert _names(tools) == ["GET__a", "POST__a", "GET__users"]
    assert scan.prefixes == [None]
    assert scan.log.texts() == [
        f"fennick: create_api_tools() called, extra_prefixes=[], cwd={workdir}",
        "fennick: total=7 enabled=3 orphaned=2 disabled=3",
        "fennick: 3 API tools enabled out of 7 discovered",
    ]
    assert all(relevance == 0 for relevance, _ in scan.log.calls)


def test_empty_registry_gives_an_empty_cached_list(scan, monkeypatch):
    scan.tools = {}
    assert fennick.create_api_tools() == []
    assert scan.log.texts()[1:] == ["fennick: total=0 enabled=0 orphaned=0 disabled=0",
                                    "fennick: 0 API tools enabled out of 0 discovered"]
    assert fennick._API_TOOLS_CACHE == []
    monkeypatch.setattr(fennick, "load_and_merge_registry", lambda d: {})
    assert fennick.create_api_tools(force_refresh=True) == []


def test_cache_serves_copies_until_refreshed_or_invalidated(scan):
    with acting_user(ADMIN):
        first = fennick.create_api_tools()
        lines = len(scan.log.calls)
        second = fennick.create_api_tools()
        assert second == first and second is not first and second is not fennick._API_TOOLS_CACHE
        assert all(a is b for a, b in zip(first, second))
        assert len(scan.merged) == 1 and len(scan.log.calls) == lines

        refreshed = fennick.create_api_tools(force_refresh=True)
        assert len(scan.merged) == 2 and refreshed[0] is not first[0]
        assert fennick.create_api_tools()[0] is refreshed[0]

        fennick.invalidate_api_tools_cache()
        assert fennick._API_TOOLS_CACHE is None
        rebuilt = fennick.create_api_tools()
        assert len(scan.merged) == 3 and rebuilt[0] is not refreshed[0]


@pytest.mark.parametrize("user, expected", [
    (ADMIN, ["GET__a", "POST__a", "GET__users"]),
    (USER, ["GET__a", "GET__users"]),
    ({"username": "carol", "roles": []}, ["GET__a"]),
    (None, ["GET__a"]),
])
def test_role_filter_of_the_acting_user(scan, user, expected):
    with acting_user(user):
        assert _names(fennick.create_api_tools()) == expected  # built now
        assert _names(fennick.create_api_tools()) == expected  # from the cache
    assert len(fennick._API_TOOLS_CACHE) == 3  # the cache holds every built tool, for every user


def test_allowed_roles_are_kept_on_tools_whose_builder_sets_none(scan, monkeypatch):
    class Bare:
        def __init__(self, key):
            self.name = key

    monkeypatch.setattr(fennick, "_build_langchain_tool", lambda key, meta: Bare(key))
    with acting_user(USER):
        tools = fennick.create_api_tools()
    assert _names(tools) == ["GET__a", "GET__users"]
    built = fennick._API_TOOLS_CACHE
    assert built[1].dw_tool_allowed_roles == ["Admin"]
    assert built[1].dw_tool_allowed_roles is not REGISTRY["POST__a"]["allowed_roles"]


def test_builder_returning_none_leaves_the_entry_out(scan, monkeypatch):
    monkeypatch.setattr(fennick, "_build_langchain_tool", lambda key, meta: None)
    assert fennick.create_api_tools() == []
    assert scan.log.texts()[1] == "fennick: total=7 enabled=0 orphaned=2 disabled=3"


def test_failed_build_raises_and_keeps_the_previous_cache(scan, monkeypatch):
    with acting_user(ADMIN):
        before = fennick.create_api_tools()

    def broken(key, meta):
        raise RuntimeError("boom")

    monkeypatch.setattr(fennick, "_build_langchain_tool", broken)
    with pytest.raises(RuntimeError, match="boom"):
        fennick.create_api_tools(force_refresh=True)
    assert fennick._API_TOOLS_CACHE == before


@pytest.mark.parametrize("folders, passed, expected", [
    ([], None, None),
    (["app/modules"], None, ["app.modules"]),
    (["backend/app/modules"], None, ["app.modules"]),
    (["app/modules", "backend/app/modules"], ["x.mods"], ["x.mods", "app.modules"]),
    (["backend/app/modules"], ["app.modules"], ["app.modules"]),
    ([], ["x.mods"], ["x.mods"]),
])
def test_host_module_prefix(scan, workdir, folders, passed, expected):
    for folder in folders:
        (workdir / folder).mkdir(parents=True)
    fennick.create_api_tools(passed)
    assert scan.prefixes == [expected]
    if passed is not None:
        assert passed == expected  # the caller's list is the one extended
    shown = "[" + ", ".join(repr(p) for p in (expected or [])) + "]"
    assert scan.log.texts()[0] == f"fennick: create_api_tools() called, extra_prefixes={shown}, cwd={workdir}"


def test_concurrent_builders_each_get_their_own_list(scan):
    results, errors = [], []

    def run():
        try:
            results.append(fennick.create_api_tools(force_refresh=True))
        except Exception as exc:  # pragma: no cover - shown on failure
            errors.append(exc)

    threads = [threading.Thread(target=run) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors and len(results) == 8
    assert len({id(r) for r in results}) == 8
    cached = fennick._API_TOOLS_CACHE
    assert len(cached) == 3  # one build's full list, whichever finished last
    assert any(all(any(t is c for c in cached) for t in r) for r in results)


def test_builder_marks_the_tool():
    meta = {"description": "Rows.\nOutput:\n  id (int): the key\n", "module": "app.modules.shop",
            "allowed_roles": ["Admin"]}
    tool = fennick._build_langchain_tool("GET__rows", meta)
    assert (tool.name, tool.dw_tool_module, tool.output_fields, tool.dw_tool_allowed_roles) == (
        "GET__rows", "app.modules.shop", ["id"], ["Admin"])
    assert tool.dw_tool_allowed_roles is not meta["allowed_roles"]
    bare = fennick._build_langchain_tool("GET__x", {"output_fields": []})
    assert bare.dw_tool_module == "" and not hasattr(bare, "output_fields")


@pytest.mark.parametrize("timeout, expected", [
    (30, 30.0), ("30", 30.0), (" 12.5 ", 12.5), (2.5, 2.5), (True, 1.0),
    (None, 60.0), (0, 60.0), (-5, 60.0), ("abc", 60.0), ([30], 60.0), (float("nan"), 60.0),
    ("nan", 60.0), (10 ** 400, 60.0), ("inf", math.inf),
])
def test_tool_timeout_seconds(workdir, timeout, expected):
    meta = {} if timeout is None else {"timeout": timeout}
    assert fennick._tool_timeout_seconds(meta) == expected


def test_tool_timeout_default_follows_the_setting(workdir):
    (workdir / "dw_config.ini").write_text("[nlp]\napi_tool_timeout_seconds = 15\n", encoding="utf-8")
    assert fennick._tool_timeout_seconds({"timeout": "zero"}) == 15.0
    assert fennick._tool_timeout_seconds({"timeout": 3}) == 3.0


@pytest.mark.parametrize("description, expected", [
    ("Lists orders.\nOutput:\n  id (int): key\n  name (str): label\n  id (int): again\n", ["id", "name"]),
    ("Lists orders.\nOutput: a list of orders with their totals.", []),
    ("Sums. OUTPUT : total (float): the sum", ["total"]),
    ("Rowoutput: rate (float): per second", ["rate"]),
    ("output:\n\n\n   count (int): rows\n  tags (list[str]): labels\n  owner.name (str): x", ["count"]),
    ("id (int): before the section\nOutput:\n", []),
    ("", []),
    (None, []),
])
def test_parse_output_fields_from_description(description, expected):
    assert fennick._parse_output_fields_from_description(description) == expected


def test_roles_kept_on_a_langchain_tool(scan, monkeypatch):
    tools_module = pytest.importorskip("langchain_core.tools")
    built = {}

    def build(key, meta):
        built[key] = tools_module.StructuredTool.from_function(func=lambda: "", name=key, description="d")
        return built[key]

    monkeypatch.setattr(fennick, "_build_langchain_tool", build)
    with acting_user(USER):
        assert _names(fennick.create_api_tools()) == ["GET__a", "GET__users"]
    assert built["POST__a"].dw_tool_allowed_roles == ["Admin"]
