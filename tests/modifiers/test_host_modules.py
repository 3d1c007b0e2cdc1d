"""Module ids, the discovery of the package's and the host's modules, and their labels."""
from __future__ import annotations

import os
import sys
from pathlib import Path

import pytest

import kestrum.modules


# The package's own module packages, as the discovery must list them first.
OWN = sorted(f"kestrum.modules.{entry.name}" for folder in kestrum.modules.__path__
             for entry in Path(folder).iterdir()
             if (entry / "__init__.py").is_file() and not entry.name.startswith("_"))


def make_tree(base, prefix, packages=(), plain=(), bare=()):
    """A host package tree: `prefix` (dotted) with sub-packages, plain module files and folders
    without an initialiser."""
    folder = base
    folder.mkdir(parents=True, exist_ok=True)
    for part in prefix.split("."):
        folder = folder / part
        folder.mkdir(exist_ok=True)
        (folder / "__init__.py").touch()
    for name in packages:
        (folder / name).mkdir()
        (folder / name / "__init__.py").touch()
    for name in plain:
        (folder / f"{name}.py").touch()
    for name in bare:
        (folder / name).mkdir()
    return folder


@pytest.mark.parametrize("path, expected", [
    ("kestrum.modules.nlp.nlp_chat_logic.wendle", "kestrum.modules.nlp"),
    ("app.modules.sales.models", "app.modules.sales"),
    ("app.modules.sales", "app.modules.sales"),
    ("app.models", "app.models"),
    ("", ""),
    (None, None),
])
def test_canonical_module_id(wendle, path, expected):
    assert wendle.canonical_module_id(path) == expected


def test_only_the_package_modules_without_a_host(wendle, host_tree):
    assert {"kestrum.modules.business_rules", "kestrum.modules.nlp", "kestrum.modules.pageconfig"} <= set(OWN)
    saved = list(sys.path)
    assert wendle._iter_module_prefixes() == OWN
    assert sys.path == saved


def test_extra_prefixes_from_the_environment(wendle, host_tree, monkeypatch, dw_log):
    make_tree(host_tree, "app.modules", packages=["sales", "crm_API", "_private"], plain=["helpers"], bare=["static"])
    make_tree(host_tree, "crm.modules", packages=["leads"])
    monkeypatch.setenv("KESTRUM_EXTRA_MODULE_PREFIXES", " app.modules, ,crm.modules ,,nosuch.modules,app.modules")
    ids = wendle._iter_module_prefixes()
    assert ids == OWN + ["app.modules.crm_API", "app.modules.sales", "crm.modules.leads",
                         "app.modules.crm_API", "app.modules.sales"]
    assert [line for line in dw_log.texts()] == [
        "wendle: failed to scan nosuch.modules: No module named 'nosuch'"]
    listed = wendle.list_available_modules()
    assert [m["id"] for m in listed] == sorted(set(ids))
    assert {"id": "app.modules.crm_API", "label": "Crm Api"} in listed
    assert list(listed[0]) == ["id", "label"]


def test_the_variable_turns_auto_detection_off(wendle, host_tree, monkeypatch):
    make_tree(host_tree, "app.modules", packages=["sales"])
    make_tree(host_tree, "crm.modules", packages=["leads"])
    monkeypatch.setenv("KESTRUM_EXTRA_MODULE_PREFIXES", "crm.modules")
    assert wendle._iter_module_prefixes() == OWN + ["crm.modules.leads"]


def test_backend_detection_puts_both_folders_first(wendle, host_tree):
    make_tree(host_tree / "backend", "app.modules", packages=["sales"])
    cwd, backend = os.getcwd(), os.path.join(os.getcwd(), "backend")
    assert wendle._iter_module_prefixes() == OWN + ["app.modules.sales"]
    assert sys.path[:2] == [backend, cwd]
    wendle._iter_module_prefixes()
    assert sys.path.count(cwd) == 1 and sys.path.count(backend) == 1


def test_the_host_app_wins_over_an_installed_namesake(wendle, host_tree, tmp_path):
    decoy = tmp_path / "site"
    make_tree(decoy, "app.modules", packages=["decoy_module"])
    sys.path.append(str(decoy))
    make_tree(host_tree, "app.modules", packages=["sales"])
    assert wendle._iter_module_prefixes() == OWN + ["app.modules.sales"]
    assert sys.modules["app"].__file__.startswith(str(host_tree))


def test_a_prefix_naming_a_plain_module_adds_nothing(wendle, host_tree, monkeypatch, dw_log):
    (host_tree / "crm.py").touch()
    monkeypatch.setenv("KESTRUM_EXTRA_MODULE_PREFIXES", "crm")
    assert wendle._iter_module_prefixes() == OWN
    assert dw_log.calls == []


@pytest.mark.parametrize("module_id, label", [
    ("kestrum.modules.business_rules", "Business Rules"),
    ("app.modules.crm_API", "Crm Api"),
    ("app.modules.crm2go", "Crm2Go"),
    ("sales", "Sales"),
    ("app.modules.élan_vital", "Élan Vital"),
])
def test_labels(wendle, module_id, label):
    assert wendle._module_label(module_id) == label


def test_labels_go_through_the_translation_at_call_time(wendle, monkeypatch):
    monkeypatch.setattr(wendle, "_", lambda text: {"Business Rules": "Règles métier"}.get(text, text))
    assert wendle._module_label("kestrum.modules.business_rules") == "Règles métier"
