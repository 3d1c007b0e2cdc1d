"""The tool list over the real discovery and registry merge: the engine's router and a host module tree
in the working directory become tools, the registry file is written once per build, and each user gets
the tools of his roles."""
from __future__ import annotations

import json
import re
import sys

import pytest

from kestrum.modules.nlp.nlp_agentic_logic import fennick

from api_tools_support import forget_modules, write_host_tree
from tool_list_support import ADMIN, USER, LogRecorder, acting_user

SHOP_API = '''
from fastapi import APIRouter

router = APIRouter()


@router.get("/shop/items")
def list_items(limit: int = 10):
    """Lists the shop's items.

    Output:
      sku (str): the item code
      price (float): its price
    """
    return []


@router.post("/shop/items")
def add_item(sku: str):
    return {}
'''


@pytest.fixture
def real_scan(workdir, monkeypatch):
    write_host_tree(workdir, {"shop": SHOP_API})
    monkeypatch.syspath_prepend(str(workdir))
    forget_modules("app")
    monkeypatch.setattr(fennick, "_API_TOOLS_CACHE", None)
    log = LogRecorder()
    monkeypatch.setattr(fennick, "dw_log", log)
    yield log
    forget_modules("app")


def test_discovered_routes_become_the_tools_of_each_users_roles(real_scan, workdir):
    with acting_user(ADMIN):
        admin_tools = fennick.create_api_tools()
    registry_file = workdir / "config" / "api_tools_registry.json"
    document = json.loads(registry_file.read_text(encoding="utf-8"))
    tools_meta = document["tools"]
    listed = [key for key, entry in tools_meta.items() if entry.get("enabled") and entry.get("status") != "orphaned"]
    # Keys the tool layer refuses as names (a converter's ":" for one) give no tool, one line each.
    wanted = [key for key in listed if re.fullmatch(r"[A-Za-z0-9_-]{1,64}", key)]
    refused = [key for key in listed if key not in wanted]
    assert [t.name for t in admin_tools] == wanted
    assert len([t for t in real_scan.texts() if "not a usable tool name" in t]) == len(refused)
    assert "GET__shop__items" in wanted and "POST__shop__items" in wanted
    assert not any(key.startswith("DELETE__") for key in wanted)  # off by default
    shop = next(t for t in admin_tools if t.name == "GET__shop__items")
    assert (shop.dw_tool_module, shop.output_fields) == ("app.modules.shop", ["sku", "price"])
    assert any(f"extra_prefixes=['app.modules'], cwd={workdir}" in text for text in real_scan.texts())

    stamp = registry_file.stat().st_mtime_ns
    with acting_user(USER):
        user_tools = fennick.create_api_tools()
    with acting_user(None):
        anonymous_tools = fennick.create_api_tools()
    assert registry_file.stat().st_mtime_ns == stamp  # served from the cache
    everyone = [t.name for t in admin_tools if "*" in tools_meta[t.name]["allowed_roles"]]
    assert [t.name for t in user_tools] == everyone == [t.name for t in anonymous_tools]
    assert "POST__shop__items" not in everyone and "GET__shop__items" in everyone


def test_an_administrators_switch_in_the_file_decides_after_a_rebuild(real_scan, workdir):
    with acting_user(ADMIN):
        fennick.create_api_tools()
        registry_file = workdir / "config" / "api_tools_registry.json"
        document = json.loads(registry_file.read_text(encoding="utf-8"))
        document["tools"]["GET__shop__items"]["enabled"] = False
        document["tools"]["POST__shop__items"]["allowed_roles"] = ["*"]
        registry_file.write_text(json.dumps(document, indent=2, ensure_ascii=False), encoding="utf-8")
        assert "GET__shop__items" in [t.name for t in fennick.create_api_tools()]  # cached until refreshed
        fennick.invalidate_api_tools_cache()
        names = [t.name for t in fennick.create_api_tools()]
    assert "GET__shop__items" not in names
    with acting_user(USER):
        assert "POST__shop__items" in [t.name for t in fennick.create_api_tools()]
