"""The savings report module of a native answer's badge numbers, when it is not installed: the import
system is asked again only once something it would look at has changed."""
from __future__ import annotations

import importlib.abc
import importlib.util
import sys
import types

import pytest

from hidden_modules import hide_module

VARRICK = "kestrum.modules.nlp.nlp_agentic_logic.varrick"
PACKAGE = "kestrum.modules.nlp.nlp_agentic_logic"
ENTRIES = [{"svo_name": "t", "schema_name": "E", "schema_label": "L", "match_probability": 80}]
SOURCE = "SAVINGS_ELIGIBLE_ACTIONS = frozenset({'query'})\n\ndef get_estimate_for_action(action):\n    return (7, 3)\n"


class _CountingFinder:
    """A meta path finder that finds nothing and counts the lookups of the savings module."""

    def __init__(self):
        self.lookups = 0

    def find_spec(self, fullname, path=None, target=None):
        if fullname == VARRICK:
            self.lookups += 1
        return None


def _enter_sys_modules(env):
    module = types.ModuleType(VARRICK)
    exec(SOURCE, module.__dict__)
    env["monkeypatch"].setitem(sys.modules, VARRICK, module)


def _add_finder(env):
    class Loader(importlib.abc.Loader):
        def create_module(self, spec):
            return None

        def exec_module(self, module):
            exec(SOURCE, module.__dict__)

    class Finder:
        def find_spec(self, fullname, path=None, target=None):
            return importlib.util.spec_from_loader(fullname, Loader()) if fullname == VARRICK else None

    env["monkeypatch"].setattr(sys, "meta_path", [Finder(), *sys.meta_path])


def _put_module_in_a_package_folder(env):
    folder = env["tmp_path"] / "more"
    folder.mkdir()
    (folder / "varrick.py").write_text(SOURCE)
    package = sys.modules[PACKAGE]
    env["monkeypatch"].setattr(package, "__path__", [*package.__path__, str(folder)])


@pytest.mark.parametrize("change", [None, _enter_sys_modules, _add_finder, _put_module_in_a_package_folder])
def test_a_missing_savings_module_is_looked_for_again_only_when_it_could_be_found(sorvik, tmp_path, monkeypatch,
                                                                                   change):
    # Absent at the start (the installed one hidden), and absent again after the test whatever it imported.
    hide_module(monkeypatch, VARRICK)  # the installed module is not there for these tests
    monkeypatch.setattr(sorvik, "_missing_modules", {})
    counting = _CountingFinder()
    monkeypatch.setattr(sys, "meta_path", [counting, *sys.meta_path])
    badge = sorvik.compute_native_answer_badge_metrics
    assert badge(0.0, ENTRIES, "query") == (0.8, 0, 0, 0, 0)
    assert badge(0.0, ENTRIES, "query") == (0.8, 0, 0, 0, 0)
    assert "Tokens Saved" not in sorvik._compose_database_reference_content(None, 0.0, ENTRIES, "query")
    # Only the first look asked the import system: nothing it would look at had changed since.
    assert counting.lookups == 1 and VARRICK in sorvik._missing_modules
    if change is None:
        return
    change({"tmp_path": tmp_path, "monkeypatch": monkeypatch})
    assert badge(0.0, ENTRIES, "query") == (0.8, 7, 3, 0, 0)
    assert badge(0.0, ENTRIES, "insert") == (0.8, 0, 0, 0, 0)


def test_a_savings_module_failing_inside_is_not_taken_for_missing(sorvik, tmp_path, monkeypatch):
    folder = tmp_path / "more"
    folder.mkdir()
    (folder / "varrick.py").write_text("import kestrum_no_such_dependency\n")
    package = sys.modules[PACKAGE]
    hide_module(monkeypatch, VARRICK)  # the installed module is not there for these tests
    monkeypatch.setattr(package, "__path__", [*package.__path__, str(folder)])
    monkeypatch.setattr(sorvik, "_missing_modules", {})
    # Its own missing dependency reads as no savings, as before, but the module itself is not kept
    # as missing: it is imported again at the next call.
    assert sorvik.compute_native_answer_badge_metrics(0.0, ENTRIES, "query") == (0.8, 0, 0, 0, 0)
    assert sorvik._missing_modules == {}
    (folder / "varrick.py").write_text(SOURCE)
    importlib.invalidate_caches()
    assert sorvik.compute_native_answer_badge_metrics(0.0, ENTRIES, "query") == (0.8, 7, 3, 0, 0)


@pytest.mark.parametrize("change, found_in_the_same_answer", [
    (_put_module_in_a_package_folder, False),  # the folders are looked at once per answer
    (_enter_sys_modules, True),                # sys.modules is read at every call
])
def test_inside_an_answer_the_folders_are_looked_at_once(sorvik, tmp_path, monkeypatch, change,
                                                         found_in_the_same_answer):
    from kestrum.modules.nlp.platform import tamberl
    hide_module(monkeypatch, VARRICK)  # the installed module is not there for these tests
    monkeypatch.setattr(sorvik, "_missing_modules", {})
    badge = sorvik.compute_native_answer_badge_metrics
    assert badge(0.0, ENTRIES, "query") == (0.8, 0, 0, 0, 0)  # kept as missing outside an answer
    token = tamberl._begin_settings_answer()
    try:
        assert badge(0.0, ENTRIES, "query") == (0.8, 0, 0, 0, 0)
        change({"tmp_path": tmp_path, "monkeypatch": monkeypatch})
        assert badge(0.0, ENTRIES, "query") == ((0.8, 7, 3, 0, 0) if found_in_the_same_answer else (0.8, 0, 0, 0, 0))
    finally:
        tamberl._dw_config_answer_var.reset(token)
    token = tamberl._begin_settings_answer()
    try:
        assert badge(0.0, ENTRIES, "query") == (0.8, 7, 3, 0, 0)  # the next answer finds it
    finally:
        tamberl._dw_config_answer_var.reset(token)


def test_inside_an_answer_a_reset_record_looks_again(sorvik, monkeypatch):
    from kestrum.modules.nlp.platform import tamberl
    hide_module(monkeypatch, VARRICK)  # the installed module is not there for these tests
    monkeypatch.setattr(sorvik, "_missing_modules", {})
    counting = _CountingFinder()
    monkeypatch.setattr(sys, "meta_path", [counting, *sys.meta_path])
    token = tamberl._begin_settings_answer()
    try:
        for _ in range(2):
            assert sorvik.compute_native_answer_badge_metrics(0.0, ENTRIES, "query") == (0.8, 0, 0, 0, 0)
        assert counting.lookups == 1
        sorvik._missing_modules = {}
        assert sorvik.compute_native_answer_badge_metrics(0.0, ENTRIES, "query") == (0.8, 0, 0, 0, 0)
        assert counting.lookups == 2
    finally:
        tamberl._dw_config_answer_var.reset(token)
