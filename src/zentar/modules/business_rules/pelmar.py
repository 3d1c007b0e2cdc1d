"""Business rules API: the rules store, a JSON file of the host (config/business_rules/business_rules.json
under the working directory), read and written whole."""
from __future__ import annotations

import json
import os
import threading
from pathlib import Path

__all__ = ["STORE_FILE", "_load", "_save", "_rules_list", "add_rule"]

STORE_FILE = Path("config") / "business_rules" / "business_rules.json"

_lock = threading.Lock()


def _store_path() -> Path:
    return Path(os.getcwd()) / STORE_FILE


def _load() -> dict:
    """The store: {"rules": {rule id: rule}}; an empty one when there is no file yet."""
    path = _store_path()
    if not path.exists():
        return {"rules": {}}
    store = json.loads(path.read_text(encoding="utf-8"))
    if not isinstance(store, dict):
        raise ValueError(f"{path} holds no JSON object")
    store.setdefault("rules", {})
    return store


def _save(store: dict) -> None:
    path = _store_path()
    path.parent.mkdir(parents=True, exist_ok=True)
    temporary = path.with_name(path.name + ".tmp")
    temporary.write_text(json.dumps(store, indent=2, ensure_ascii=False), encoding="utf-8")
    os.replace(temporary, path)


def _rules_list(store: dict) -> list[dict]:
    """The rules of a store, in the order they were added (a list store is taken as it is)."""
    rules = store.get("rules", {})
    if isinstance(rules, dict):
        return list(rules.values())
    return list(rules)


def add_rule(rule_id: str, expression: str, *, active: bool = True) -> dict:
    """Adds (or replaces) one rule and saves the store."""
    with _lock:
        store = _load()
        rule = {"id": rule_id, "expression": expression, "active": active}
        store["rules"][rule_id] = rule
        _save(store)
        return rule
