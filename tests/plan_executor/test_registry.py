"""Loading the plan registry: the host's copy in the working directory wins whole over the packaged sample,
plans switched off are dropped, and a broken file is logged and gives what was read before the fault."""
from __future__ import annotations

import json
import os

import pytest

from plan_support import REGISTRY, write_registry

PLAN = {"description": "d", "nodes": {}}


@pytest.mark.parametrize("plans, kept", [
    ({"a": {**PLAN, "status": "Inactive"}, "b": PLAN}, ["b"]),
    ({"a": {"status": "inactive"}, "b": {"status": None}, "c": {"status": 3}, "d": {}}, ["a", "b", "c", "d"]),
    ({"z": PLAN, "a": PLAN, "m": {"status": "Active"}}, ["z", "a", "m"]),
])
def test_active_plans_in_file_order(hovand, hlog, workdir, plans, kept):
    write_registry(workdir, plans)
    loaded = hovand.load_plan_registry()
    assert list(loaded) == kept
    assert hlog.lines == []


def test_plans_are_the_parsed_objects(hovand, workdir):
    write_registry(workdir, {"p": {"nodes": {"n": {"id": "n"}}, "extra": [1, 2]}})
    assert hovand.load_plan_registry(REGISTRY) == {"p": {"nodes": {"n": {"id": "n"}}, "extra": [1, 2]}}


@pytest.mark.parametrize("text, message, colour, kept", [
    ("{not json", "❌ Error decoding JSON Plan Registry: Expecting property name enclosed in double quotes: "
                  "line 1 column 2 (char 1)", "RED", []),
    ("", "❌ Error decoding JSON Plan Registry: Expecting value: line 1 column 1 (char 0)", "RED", []),
    ("[1, 2]", "❌ Unexpected error loading Plan Registry: 'list' object has no attribute 'items'", "RED", []),
    ("null", "❌ Unexpected error loading Plan Registry: 'NoneType' object has no attribute 'items'", "RED", []),
    (json.dumps({"a": PLAN, "b": PLAN, "c": "text", "d": PLAN, "e": PLAN}),
     "❌ Unexpected error loading Plan Registry: 'str' object has no attribute 'get'", "RED", ["a", "b"]),
])
def test_a_broken_host_file_is_logged_and_the_sample_not_used(hovand, hlog, workdir, text, message, colour, kept):
    write_registry(workdir, text)
    assert list(hovand.load_plan_registry()) == kept
    assert hlog.lines == [(1, message, colour)]


def test_without_a_host_copy_the_packaged_sample_is_read(hovand, hlog, workdir):
    packaged = os.path.join(os.path.dirname(hovand.__file__), "..", "config", REGISTRY)
    with open(packaged, encoding="utf-8") as f:
        sample = json.load(f)
    expected = [name for name, plan in sample.items() if plan.get("status", "Active") != "Inactive"]
    assert list(hovand.load_plan_registry()) == expected
    assert hlog.lines == []


def test_neither_copy_names_the_packaged_path(hovand, hlog, workdir):
    loaded = hovand.load_plan_registry("no_such_registry.json")
    packaged = os.path.join(os.path.dirname(hovand.__file__), "..", "config", "no_such_registry.json")
    assert loaded == {}
    assert hlog.lines == [(1, f"⚠️ Plan Registry file not found at: {packaged}", "ORANGE")]


def test_a_folder_at_the_host_path_counts_as_the_host_copy(hovand, hlog, workdir):
    (workdir / REGISTRY).mkdir()
    assert hovand.load_plan_registry() == {}
    [(relevance, text, colour)] = hlog.lines
    assert text.startswith("❌ Unexpected error loading Plan Registry: [Errno 21] Is a directory") and colour == "RED"


def test_every_call_reads_the_file_again(hovand, workdir):
    write_registry(workdir, {"a": PLAN})
    assert list(hovand.load_plan_registry()) == ["a"]
    write_registry(workdir, {"a": {"status": "Inactive"}, "b": PLAN})
    assert list(hovand.load_plan_registry()) == ["b"]
