"""The shipped catalogue: reading the file anew on each call, filters, lookup, categories, and the
catalogue that ships with the package."""
from __future__ import annotations

import json
import os

import pytest

from api_tools_support import ColourLog
from openapi_support import dunmere_module


@pytest.fixture
def dunmere():
    return dunmere_module()


@pytest.fixture
def dlog(dunmere, monkeypatch):
    recorder = ColourLog()
    monkeypatch.setattr(dunmere, "dw_log", recorder)
    return recorder


@pytest.fixture
def catalogue(dunmere, tmp_path, monkeypatch):
    """A catalogue file of the test's own; call it with the candidates (or raw text) to write."""
    path = tmp_path / "config" / "pre_configured_dunmere.json"
    monkeypatch.setattr(dunmere, "_shipped_catalog_path", lambda: str(path))

    def write(content):
        path.parent.mkdir(parents=True, exist_ok=True)
        text = content if isinstance(content, str) else json.dumps(content)
        path.write_text(text, encoding="utf-8")
        return path

    write.path = path
    return write


CANDIDATES = [
    {"tool_key": "weather_now", "summary": "Current weather", "category": "Weather", "source_type": "external_api"},
    {"tool_key": "fx_rates", "summary": "Exchange rates", "description": "ECB reference RATES", "category": "Finance",
     "source_type": "external_api"},
    {"tool_key": "emails", "summary": "Find e-mail addresses", "category": "Text", "source_type": "builtin"},
    {"tool_key": "untyped", "description": "no source type, no category"},
    {"tool_key": "fx_rates", "summary": "A second fx_rates", "category": "finance"},
]


def test_shipped_path_is_beside_the_packaged_registry(dunmere):
    path = dunmere._shipped_catalog_path()
    here = os.path.realpath(dunmere.__file__)
    assert path == os.path.join(os.path.dirname(os.path.dirname(here)), "config", "pre_configured_dunmere.json")


def test_the_shipped_catalogue(dunmere, dlog):
    candidates = dunmere.load_shipped_candidates()
    keys = [c["tool_key"] for c in candidates]
    assert len(keys) == len(set(keys))
    builtins = {c["tool_key"] for c in candidates if c.get("source_type") == "builtin"}
    import kestrum.modules.nlp.nlp_agentic_logic.ulvane as ulvane

    assert builtins == set(ulvane.BUILTIN_EXECUTORS)
    assert all(c.get("executor") == "builtin" for c in candidates if c["tool_key"] in builtins)
    assert any(c.get("requires_configuration") for c in candidates)
    for c in candidates:
        assert set(c["parameters"]) == {"path", "query", "body"}
        assert all(c["base_url"].startswith("https://") for c in candidates if c["source_type"] == "external_api")
    assert dlog.lines == [(0, f"dunmere: loaded {len(candidates)} candidates from shipped catalog", None)]


def test_missing_catalogue(dunmere, dlog, catalogue):
    assert dunmere.load_candidates() == []
    assert dunmere.get_candidate("x") is None
    assert dunmere.get_candidate_categories() == []
    assert dlog.lines == [(1, f"dunmere: shipped catalog not found at {catalogue.path}", None)] * 3


@pytest.mark.parametrize(
    "text, line",
    [
        ("{}", "dunmere: loaded 0 candidates from shipped catalog"),
        ('{"candidates": [], "other": 1}', "dunmere: loaded 0 candidates from shipped catalog"),
        ('{"candidates": [', "dunmere: failed to parse shipped catalog: Expecting value: line 1 column 17 (char 16)"),
        ("[]", "dunmere: failed to parse shipped catalog: the top level is not an object"),
        ('{"candidates": {"a": 1}}', "dunmere: failed to parse shipped catalog: 'candidates' is not an array"),
    ],
)
def test_empty_and_unreadable_catalogues(dunmere, dlog, catalogue, text, line):
    catalogue(text)
    assert dunmere.load_shipped_candidates() == []
    assert [l[1] for l in dlog.lines] == [line]


def test_folder_in_the_files_place(dunmere, dlog, catalogue):
    catalogue.path.mkdir(parents=True)
    assert dunmere.load_shipped_candidates() == []
    assert dlog.texts()[0].startswith("dunmere: failed to parse shipped catalog: [Errno 21]")


def test_non_mapping_candidates_are_left_out(dunmere, dlog, catalogue):
    catalogue({"candidates": [1, "x", None, {"tool_key": "a"}, ["b"]]})
    assert dunmere.load_shipped_candidates() == [{"tool_key": "a"}]
    assert dlog.texts() == ["dunmere: loaded 1 candidates from shipped catalog"]


@pytest.mark.parametrize(
    "filters, keys",
    [
        ({}, ["weather_now", "fx_rates", "emails", "untyped", "fx_rates"]),
        ({"search": "", "category": "", "source_type": ""}, ["weather_now", "fx_rates", "emails", "untyped", "fx_rates"]),
        ({"search": "WEATHER"}, ["weather_now"]),
        ({"search": "rat"}, ["fx_rates", "fx_rates"]),  # a fragment of a word, in the key
        ({"search": "reference rates"}, ["fx_rates"]),  # in the description, case-blind
        ({"search": "source"}, ["untyped"]),
        ({"category": "Finance"}, ["fx_rates"]),
        ({"category": "finance"}, ["fx_rates"]),
        ({"category": "weather"}, []),
        ({"source_type": "builtin"}, ["emails"]),
        ({"source_type": "external_api", "search": "fx", "category": "Finance"}, ["fx_rates"]),
        ({"source_type": "external_api", "search": "fx", "category": "finance"}, []),
        ({"search": None, "category": None, "source_type": None}, ["weather_now", "fx_rates", "emails", "untyped", "fx_rates"]),
    ],
)
def test_filters(dunmere, dlog, catalogue, filters, keys):
    catalogue({"candidates": CANDIDATES})
    found = dunmere.load_candidates(**filters)
    assert [c["tool_key"] for c in found] == keys
    assert len(dlog.lines) == 1


def test_unicode_search_is_lower_cased_as_text(dunmere, dlog, catalogue):
    catalogue({"candidates": [{"tool_key": "k", "summary": "Ärger mit ΣΟΦΙΑ"}]})
    assert [c["tool_key"] for c in dunmere.load_candidates(search="äRGER")] == ["k"]
    assert [c["tool_key"] for c in dunmere.load_candidates(search="ΣΟΦΙΑ")] == ["k"]
    assert dunmere.load_candidates(search="ärger mit σοφιας") == []


def test_lookup(dunmere, dlog, catalogue):
    catalogue({"candidates": CANDIDATES})
    assert dunmere.get_candidate("fx_rates")["summary"] == "Exchange rates"
    assert dunmere.get_candidate("FX_RATES") is None
    assert dunmere.get_candidate("nothing") is None


def test_results_are_fresh_objects(dunmere, dlog, catalogue):
    catalogue({"candidates": CANDIDATES})
    first = dunmere.get_candidate("weather_now")
    first["summary"] = "changed"
    dunmere.load_candidates()[0]["tool_key"] = "changed"
    assert dunmere.get_candidate("weather_now")["summary"] == "Current weather"


def test_file_read_anew(dunmere, dlog, catalogue):
    catalogue({"candidates": CANDIDATES[:1]})
    assert len(dunmere.load_candidates()) == 1
    catalogue({"candidates": CANDIDATES})
    assert len(dunmere.load_candidates()) == 5


def test_categories(dunmere, dlog, catalogue):
    categories = ["b", "A", "a", "", None, "b"]
    catalogue({"candidates": [{"tool_key": str(i), "category": c} for i, c in enumerate(categories)]
               + [{"tool_key": "none"}]})
    assert dunmere.get_candidate_categories() == ["A", "a", "b"]


def test_candidate_type(dunmere):
    t = dunmere.CandidateApiTool
    assert t.__required_keys__ == frozenset({"tool_key"})
    assert "requires_configuration" in t.__optional_keys__ and "return_direct" in t.__optional_keys__
    assert t(tool_key="k") == {"tool_key": "k"}
