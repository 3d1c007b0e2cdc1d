"""The discovery entry: which module trees are scanned and in what order (package, argument, environment,
the host's app.modules in the working directory or its backend folder), the module search path, failing
prefixes, the host's key winning, and whole scans merged into the registry file."""
from __future__ import annotations

import os
import shutil
import sys

import pytest

from api_tools_support import forget_modules, read_json, write_host_tree

HOST_API = '''
from fastapi import APIRouter
router = APIRouter()

@router.get("/journeys")
def journeys():
    return []

@router.post("/journeys/{journey_key}/start")
def start(journey_key: str):
    return {}
'''

OVERRIDE_API = '''
from fastapi import APIRouter
router = APIRouter()

@router.get("/deterministic-plans", summary="the host's own")
def plans():
    return []
'''


@pytest.fixture
def scans(fennick, monkeypatch):
    """Records the module prefixes handed to the per-package scan (which then finds nothing)."""
    seen = []

    def record(prefix):
        seen.append(prefix)
        return {}

    monkeypatch.setattr(fennick, "_discover_tools_from_module", record)
    return seen


def own_packages():
    import pkgutil

    import kestrum.modules

    return [f"kestrum.modules.{m.name}" for m in pkgutil.iter_modules(kestrum.modules.__path__)
            if m.ispkg and not m.name.startswith("_")]


def test_without_a_host_only_the_package_is_scanned(fennick, workdir, scans, clean_host_modules, flog):
    before = list(sys.path)
    assert fennick.discover_api_tools_metadata() == {}
    assert scans == own_packages() and "kestrum.modules.nlp" in scans
    assert sys.path == before and flog.lines == []


def test_environment_prefixes_are_split_and_failures_logged(fennick, workdir, scans, clean_host_modules, flog,
                                                            monkeypatch):
    monkeypatch.setenv("KESTRUM_EXTRA_MODULE_PREFIXES", " fentest_one.mods , ,fentest_two.mods,")
    write_host_tree(workdir, {"x": HOST_API})  # not looked for: prefixes are known
    fennick.discover_api_tools_metadata()
    assert scans == own_packages()
    assert [t for _, t, _ in flog.lines] == [
        "fennick: failed to scan fentest_one.mods: No module named 'fentest_one'",
        "fennick: failed to scan fentest_two.mods: No module named 'fentest_two'"]
    assert flog.lines[0][0] == 1


def test_argument_prefixes_come_first_without_duplicates(fennick, workdir, tmp_path, scans, clean_host_modules,
                                                         monkeypatch):
    for name in ("fentest_arg", "fentest_env"):
        write_host_tree(tmp_path / "trees", {"pkg": HOST_API}, base=f"{name}/mods")
    monkeypatch.syspath_prepend(str(tmp_path / "trees"))
    monkeypatch.setenv("KESTRUM_EXTRA_MODULE_PREFIXES", "fentest_env.mods,fentest_arg.mods")
    write_host_tree(workdir, {"x": HOST_API})
    fennick.discover_api_tools_metadata(["fentest_arg.mods"])
    assert scans[len(own_packages()):] == ["fentest_arg.mods.pkg", "fentest_env.mods.pkg"]
    forget_modules("fentest_arg")
    forget_modules("fentest_env")


def test_a_plain_module_prefix_contributes_nothing(fennick, workdir, scans, clean_host_modules, flog):
    fennick.discover_api_tools_metadata(["json.decoder", "os"])
    assert scans == own_packages() and flog.lines == []


@pytest.mark.parametrize("base", ["app/modules", "backend/app/modules"])
def test_host_layouts_put_their_folders_on_the_search_path(fennick, workdir, scans, clean_host_modules, base):
    (workdir / "backend").mkdir()
    write_host_tree(workdir / base.removesuffix("app/modules"), {"journeys": HOST_API, "_private": "", "plain": ""})
    (workdir / base / "loose.py").write_text("")
    fennick.discover_api_tools_metadata()
    assert scans[len(own_packages()):] == ["app.modules.journeys", "app.modules.plain"]
    assert sys.path[:2] == [os.path.join(str(workdir), "backend"), str(workdir)]
    fennick.discover_api_tools_metadata()
    assert sys.path.count(str(workdir)) == 1


def test_host_routes_are_discovered_and_win_over_the_packages(fennick, workdir, clean_host_modules, flog):
    write_host_tree(workdir, {"journeys": HOST_API, "plans": OVERRIDE_API})
    tools = fennick.discover_api_tools_metadata()
    journeys = tools["GET__journeys"]
    assert (journeys["module"], journeys["source_file"]) == ("app.modules.journeys", "api")
    assert "journey_key" in journeys["output_fields"]
    assert tools["GET__deterministic-plans"]["summary"] == "the host's own"
    assert tools["GET__deterministic-plans"]["module"] == "app.modules.plans"
    # The package's other entries are there, in the package's order, before the host's new keys.
    keys = list(tools)
    assert keys.index("GET__deterministic-plans") < keys.index("GET__journeys")
    assert any(t["module"] == "kestrum.modules.nlp" for t in tools.values())


def test_scans_merged_into_the_file_follow_the_code_on_disk(fennick, workdir, reg_files, clean_host_modules):
    host, _ = reg_files
    write_host_tree(workdir, {"journeys": HOST_API})
    doc = fennick.load_and_merge_registry(fennick.discover_api_tools_metadata())
    assert doc["tools"]["POST__journeys__journey_key__start"]["allowed_roles"] == ["Admin"]
    doc["tools"]["POST__journeys__journey_key__start"]["allowed_roles"] = ["Admin", "Planner"]
    doc["tools"]["GET__journeys"]["enabled"] = False
    fennick._save_registry(doc)
    # The route removed, its file still there: kept, active.
    (workdir / "app/modules/journeys/api.py").write_text(HOST_API.split("@router.post")[0])
    forget_modules("app")
    doc = fennick.load_and_merge_registry(fennick.discover_api_tools_metadata())
    start = doc["tools"]["POST__journeys__journey_key__start"]
    assert start["status"] == "active" and start["allowed_roles"] == ["Admin", "Planner"]
    # The file gone (a new process): orphaned; the whole package gone: orphaned too.
    (workdir / "app/modules/journeys/api.py").unlink()
    forget_modules("app")
    doc = fennick.load_and_merge_registry(fennick.discover_api_tools_metadata())
    assert doc["tools"]["GET__journeys"]["status"] == "orphaned"
    shutil.rmtree(workdir / "app/modules/journeys")
    forget_modules("app")
    loaded = set(sys.modules)
    doc = fennick.load_and_merge_registry(fennick.discover_api_tools_metadata())
    assert doc["tools"]["GET__journeys"]["status"] == "orphaned"
    assert not any(name.startswith("app.modules.journeys") for name in set(sys.modules) - loaded)
    # Back again: active, with the switches set before.
    write_host_tree(workdir, {"journeys": HOST_API})
    forget_modules("app")
    doc = fennick.load_and_merge_registry(fennick.discover_api_tools_metadata())
    assert doc["tools"]["GET__journeys"]["status"] == "active" and doc["tools"]["GET__journeys"]["enabled"] is False
    assert read_json(host) == doc


def test_discovered_paths_are_served_by_the_host_app_below_its_api_prefix(fennick, workdir, reg_files,
                                                                          clean_host_modules):
    from fastapi.testclient import TestClient
    from corvane_framework.app import create_app

    app = create_app(f"sqlite:///{workdir / 'host.db'}", seed=False)
    with TestClient(app) as client:
        doc = fennick.load_and_merge_registry(fennick.discover_api_tools_metadata())
        # The app keeps the routers it includes as entries of their own (collected as tested elsewhere).
        served = {(method, prefix + route.path) for route, prefix in fennick._collect_routes(app.router)
                  for method in route.methods}
        engine = [t for t in doc["tools"].values() if t["module"] == "kestrum.modules.nlp"]
        assert len(engine) > 100
        missing = [t["path"] for t in engine if (t["http_method"], "/api" + t["path"]) not in served]
        assert missing == []
        # A discovered list route answers through the app at that address.
        listing = doc["tools"]["GET__deterministic-plans"]
        assert listing["enabled"] and listing["allowed_roles"] == ["*"]
        assert client.get("/api" + listing["path"]).status_code in (200, 401, 403)
