"""The candidate catalogue over HTTP: listing with filters, one candidate, categories, promotion into
the registry, and a catalogue module that cannot be loaded."""
from __future__ import annotations

import importlib
import json
import sys

import pytest

DUNMERE = "kestrum.modules.nlp.nlp_agentic_logic.dunmere"

CANDIDATES = [
    {"tool_key": "weather/today", "summary": "Today's weather", "description": "", "category": "b",
     "source_type": "external_api", "base_url": "https://api.weather.example", "path": "/today"},
    {"tool_key": "geo", "summary": "Geocoding", "description": "WEATHER stations too", "category": "",
     "source_type": "builtin"},
    {"tool_key": "rates", "summary": "Exchange rates", "category": "A", "source_type": "external_api",
     "requires_configuration": True, "base_url": "https://YOUR-KEY.example"},
    {"tool_key": "news", "summary": "News", "category": "b", "source_type": "external_api"},
]


@pytest.fixture
def catalogue(tmp_path, monkeypatch):
    dunmere = importlib.import_module(DUNMERE)
    path = tmp_path / "catalogue" / "pre_configured_dunmere.json"
    path.parent.mkdir()
    path.write_text(json.dumps({"candidates": CANDIDATES}), encoding="utf-8")
    monkeypatch.setattr(dunmere, "_shipped_catalog_path", lambda: str(path))
    return path


@pytest.mark.parametrize("query, keys", [
    ("", ["weather/today", "geo", "rates", "news"]),
    ("?search=", ["weather/today", "geo", "rates", "news"]),
    ("?search=WEATHER", ["weather/today", "geo"]),
    ("?search=weather&category=b", ["weather/today"]),
    ("?category=B", []),
    ("?source_type=builtin", ["geo"]),
])
def test_listing(client, catalogue, query, keys):
    answer = client.get("/api/api-tools-candidates" + query, headers=client.admin).json()
    assert [c["tool_key"] for c in answer["data"]] == keys and answer["total"] == len(keys)


def test_one_candidate_and_the_categories(client, catalogue):
    assert client.get("/api/api-tools-candidates/weather/today", headers=client.admin).json() == CANDIDATES[0]
    response = client.get("/api/api-tools-candidates/nope", headers=client.admin)
    assert (response.status_code, response.json()) == (404, {"detail": "Candidate 'nope' not found"})
    assert client.get("/api/api-tools-candidates/categories", headers=client.admin).json() == {"categories": ["A", "b"]}


def test_promotion(client, catalogue, registry):
    answer = client.post("/api/api-tools-candidates/promote", json={"tool_keys": ["rates", "news", "nope", "news"]},
                         headers=client.admin).json()
    assert answer == {"promoted": ["rates", "news", "news"], "skipped": [], "not_found": ["nope"]}
    stored = registry.tools()
    assert stored["rates"]["enabled"] is False and stored["rates"]["base_url_placeholder"] == "https://YOUR-KEY.example"
    assert stored["news"]["enabled"] is True
    again = client.post("/api/api-tools-candidates/promote", json={"tool_keys": ["news"]}, headers=client.admin).json()
    assert again == {"promoted": [], "skipped": ["news"], "not_found": []}
    # Enabling the promoted tool waits for its address.
    assert client.patch("/api/api-tools/rates", json={"enabled": True}, headers=client.admin).status_code == 400


@pytest.mark.parametrize("body, detail", [
    ({}, "tool_keys list is required"),
    ({"tool_keys": None}, "tool_keys list is required"),
    ({"tool_keys": []}, "tool_keys list is required"),
    ({"tool_keys": "news"}, "tool_keys must be a list"),
    ({"tool_keys": [1]}, "tool_keys must be a list of texts"),
])
def test_promotion_checks(client, catalogue, registry, body, detail):
    response = client.post("/api/api-tools-candidates/promote", json=body, headers=client.admin)
    assert (response.status_code, response.json()) == (400, {"detail": detail})
    assert not registry.path.exists()


def test_a_catalogue_module_that_cannot_be_loaded(client, monkeypatch):
    monkeypatch.setitem(sys.modules, DUNMERE, None)
    for path in ("", "/categories", "/x"):
        response = client.get("/api/api-tools-candidates" + path, headers=client.admin)
        assert (response.status_code, response.json()) == (500, {"detail": "Candidate API tools module not available"})
