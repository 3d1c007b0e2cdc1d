"""Fixtures of the dates, main attribute and cause-effect tests."""
from __future__ import annotations

import importlib

import pytest

from dates_support import MiniGraph, StepRset, TdStep


@pytest.fixture
def tamberl():
    return importlib.import_module("kestrum.modules.nlp.platform.tamberl")


@pytest.fixture
def graph():
    return MiniGraph()


@pytest.fixture
def steps():
    """Three entities and a result set linking 11 <- 12 <- 13."""
    entities = {eid: TdStep(eid=eid, name=f"Step {eid}") for eid in (11, 12, 13)}
    return StepRset([(11, None), (12, 11), (13, 12)], entities)
