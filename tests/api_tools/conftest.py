"""Fixtures of the API-tools registry tests: fennick, a recording log bound into it, and the registry's two
files in the test's own folders."""
from __future__ import annotations

import sys

import pytest

from api_tools_support import REGISTRY, ColourLog, fennick_module, forget_modules


@pytest.fixture
def fennick():
    return fennick_module()


@pytest.fixture
def flog(fennick, monkeypatch):
    recorder = ColourLog()
    monkeypatch.setattr(fennick, "dw_log", recorder)
    return recorder


@pytest.fixture
def reg_files(fennick, workdir, tmp_path, monkeypatch):
    """The host file (under the working directory's config/) and a packaged copy of the test's own."""
    host = workdir / "config" / REGISTRY
    packaged = tmp_path / "package" / "config" / REGISTRY
    monkeypatch.setattr(fennick, "_registry_paths", lambda: [str(host), str(packaged)])
    return host, packaged


@pytest.fixture
def clean_host_modules(monkeypatch):
    """Leaves sys.path and the host's app.modules packages as they were."""
    monkeypatch.setattr(sys, "path", list(sys.path))
    monkeypatch.delenv("KESTRUM_EXTRA_MODULE_PREFIXES", raising=False)
    forget_modules("app")
    yield
    forget_modules("app")
