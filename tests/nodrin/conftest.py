"""Fixtures of the nodrin tests: the module, a recording dw_log bound into it, settings read from a
working directory of the test's own, and the two plan files there."""
from __future__ import annotations

import configparser

import pytest

from nodrin_support import NODRIN, POTENTIAL, REGISTRY, registry_of, write_registry  # noqa: F401


@pytest.fixture
def nodrin():
    import importlib

    return importlib.import_module(NODRIN)


class ColourLog:
    """Stands in for nodrin's dw_log: every call, with its text and colour."""

    def __init__(self):
        self.calls: list[tuple] = []
        self.lines: list[tuple[int, str, str | None]] = []

    def __call__(self, relevance, *values, **kwargs):
        self.calls.append((relevance, *values))
        self.lines.append((relevance, " ".join(str(v) for v in values), kwargs.get("text_color")))

    def texts(self) -> list[str]:
        return [line[1] for line in self.lines]

    def contains(self, fragment: str) -> bool:
        return any(fragment in t for t in self.texts())


@pytest.fixture
def dw_log(nodrin, monkeypatch):
    recorder = ColourLog()
    monkeypatch.setattr(nodrin, "dw_log", recorder)
    return recorder


@pytest.fixture
def settings(nodrin, monkeypatch):
    """The settings nodrin obtains: an empty parser whose section nlp a test fills."""
    parser = configparser.ConfigParser()
    parser.add_section("nlp")
    monkeypatch.setattr(nodrin, "dw_obtain_config", lambda: parser)
    return parser["nlp"]


@pytest.fixture
def plan_dir(workdir, settings):
    """The host's working directory with neither plan file, and no settings."""
    return workdir

