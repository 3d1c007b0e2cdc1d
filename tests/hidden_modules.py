"""A module hidden from the import system for a test: a meta path finder, put first, that refuses the
module's own file as if it were not installed. A copy of the module put in another folder of its
package (a test's stand-in) is still found there, and an entry in sys.modules still wins."""
from __future__ import annotations

import importlib
import importlib.machinery
import sys


class RefusingFinder:
    def __init__(self, fullname: str):
        self.fullname = fullname
        package = importlib.import_module(fullname.rpartition(".")[0])
        self.own_folders = list(package.__path__)

    def find_spec(self, fullname, path=None, target=None):
        if fullname != self.fullname:
            return None
        others = [folder for folder in (path or []) if folder not in self.own_folders]
        spec = importlib.machinery.PathFinder.find_spec(fullname, others) if others else None
        if spec is not None:
            return spec
        raise ModuleNotFoundError(f"No module named {fullname!r}", name=fullname)


def hide_module(monkeypatch, fullname: str) -> RefusingFinder:
    """Takes the module out of sys.modules and refuses its import until the test ends."""
    finder = RefusingFinder(fullname)
    # The package's attribute for the module comes back after the test too (a stand-in imported during
    # the test replaces it).
    package_name, _, leaf = fullname.rpartition(".")
    package = sys.modules[package_name]
    if hasattr(package, leaf):
        monkeypatch.setattr(package, leaf, getattr(package, leaf))
    else:
        monkeypatch.setattr(package, leaf, None, raising=False)
        monkeypatch.delattr(package, leaf)
    monkeypatch.setitem(sys.modules, fullname, None)
    monkeypatch.delitem(sys.modules, fullname)
    monkeypatch.setattr(sys, "meta_path", [finder, *sys.meta_path])
    return finder
