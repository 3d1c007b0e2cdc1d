"""Helpers of the API-tools registry tests: the module, a recording log, registry files in a folder of
the test's own, and small routers and host module trees to discover."""
from __future__ import annotations

import importlib
import json
import sys
import textwrap
from pathlib import Path

FENNICK = "kestrum.modules.nlp.nlp_agentic_logic.fennick"
REGISTRY = "api_tools_registry.json"


def fennick_module():
    return importlib.import_module(FENNICK)


class ColourLog:
    """Stands in for fennick's dw_log: every line with its relevance, text and colour."""

    def __init__(self):
        self.lines: list[tuple[int, str, str | None]] = []

    def __call__(self, relevance, *values, **kwargs):
        self.lines.append((relevance, " ".join(str(v) for v in values), kwargs.get("text_color")))

    def texts(self) -> list[str]:
        return [line[1] for line in self.lines]

    def matching(self, fragment: str) -> list[tuple[int, str, str | None]]:
        return [line for line in self.lines if fragment in line[1]]


def python_dump(document) -> bytes:
    """The registry file's bytes as the host's reference writer makes them."""
    return json.dumps(document, indent=2, ensure_ascii=False).encode("utf-8")


def read_json(path: Path):
    return json.loads(path.read_text(encoding="utf-8"))


def write_host_tree(root: Path, packages: dict[str, str], base: str = "app/modules") -> None:
    """Writes a host module tree under `root`: base/<package>/api.py for each (package, source) pair, with
    the package initialisers."""
    root.mkdir(parents=True, exist_ok=True)
    folder = root
    for part in base.split("/"):
        folder = folder / part
        folder.mkdir(exist_ok=True)
        (folder / "__init__.py").touch()
    for package, source in packages.items():
        (folder / package).mkdir(exist_ok=True)
        (folder / package / "__init__.py").touch()
        (folder / package / "api.py").write_text(textwrap.dedent(source), encoding="utf-8")


def forget_modules(prefix: str) -> None:
    """Drops every loaded module of the dotted prefix (a host tree of another test's folder)."""
    for name in list(sys.modules):
        if name == prefix or name.startswith(prefix + "."):
            del sys.modules[name]
    importlib.invalidate_caches()
