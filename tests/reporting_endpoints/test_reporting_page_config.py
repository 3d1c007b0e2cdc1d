"""The reporting pages' grid configuration: the static answer, and the layout entry seeded once into the
view preferences (never completed, overwritten or written over an unusable file)."""
from __future__ import annotations

import json

import pytest

from reporting_support import age, as_written, prefs_path, read_prefs, snapshot, write_prefs

PAGES = ["__answers_calvet__", "__nl_analytical_queries_reporting__", "__deterministic_plans_savings__"]
NULL_SIZES = {"html_style": "", "min_width": None, "max_width": None, "min_height": None, "max_height": None}

# Each page's cells: (id, row, col, chart_url, chart_title).
GRIDS = {
    "__answers_calvet__": [
        ("confidence-by-month", 0, 0, "/api/nl-answers-confidence-by-month-chart", "By Month"),
        ("confidence-by-method-type", 0, 1, "/api/nl-answers-confidence-by-method-type-chart",
         "By Answering Method Type"),
        ("confidence-by-plan", 1, 0, "/api/nl-answers-confidence-by-plan-chart", "By Deterministic Plan"),
        ("confidence-by-database", 1, 1, "/api/nl-answers-confidence-by-database-chart", "By Database"),
        ("confidence-by-database-method-type", 2, 0, "/api/nl-answers-confidence-by-database-method-type-chart",
         "By DB x Method Type"),
        ("confidence-by-database-method", 2, 1, "/api/nl-answers-confidence-by-database-method-chart",
         "By DB x Answering Method"),
    ],
    "__nl_analytical_queries_reporting__": [
        ("nl-savings-by-month", 0, 0, "/api/nl-analytical-queries-savings-by-month-chart", "By Month"),
        ("nl-savings-by-action-type", 0, 1, "/api/nl-analytical-queries-savings-by-action-type-chart",
         "By Action Type"),
    ],
    "__deterministic_plans_savings__": [
        ("det-savings-by-month", 0, 0, "/api/deterministic-plans-savings-chart", "By Month"),
        ("det-savings-by-plan", 0, 1, "/api/deterministic-plans-savings-by-plan-chart", "By Plan"),
    ],
}


def cells_of(page):
    return [{"id": i, **NULL_SIZES, "row": r, "col": c} for i, r, c, _u, _t in GRIDS[page]]


def expected_answer(page):
    return {"page": page, "chart_meta": {i: {"chart_url": u, "chart_title": t} for i, _r, _c, u, t in GRIDS[page]},
            "preferences": cells_of(page)}


def config(client, page):
    return client.get("/api/reporting-page-config", params={"page": page}, headers=client.reader)


@pytest.mark.parametrize("page", PAGES)
def test_a_first_visit_seeds_the_grid_and_a_second_reads_only(client, page):
    response = config(client, page)
    assert response.status_code == 200
    answer = json.loads(response.text)
    assert answer == expected_answer(page)
    assert list(answer) == ["page", "chart_meta", "preferences"]
    assert [list(c) for c in answer["preferences"]] == [
        ["id", "html_style", "min_width", "max_width", "min_height", "max_height", "row", "col"]] * len(GRIDS[page])
    assert list(answer["chart_meta"]) == [g[0] for g in GRIDS[page]]
    path = prefs_path()
    assert path.read_text(encoding="utf-8") == as_written(
        {"user:all": {page: {"ReportingLayoutGrid": {"cells": cells_of(page)}}}})

    age(path)
    before = snapshot(path)
    assert json.loads(config(client, page).text) == answer
    assert snapshot(path) == before


@pytest.mark.parametrize("stored", [
    {"ReportingLayoutGrid": {"cells": []}},
    {"ReportingLayoutGrid": {"cells": [{"id": "mine", "row": 9, "col": 3}]}},
    {"ReportingLayoutGrid": None},
    {"ReportingLayoutGrid": "anything", "OtherLayout": {"x": 1}},
])
def test_an_existing_grid_entry_is_left_alone(client, stored):
    page = "__deterministic_plans_savings__"
    path = write_prefs({"user:all": {page: stored}})
    age(path)
    before = snapshot(path)
    response = config(client, page)
    assert response.json()["preferences"] == cells_of(page)
    assert snapshot(path) == before


def test_other_entries_stay_and_new_keys_come_after_them(client):
    document = {
        "user:ann": {"__answers_calvet__": {"ReportingLayoutGrid": {"cells": ["ann's"]}}},
        "user:all": {
            "__dashboard__": {"tabs": [{"id": "a" * 24, "name": "Ventas é", "module": "dashboard", "cells": []}]},
            "__answers_calvet__": {"ListView": {"sort": "año"}},
        },
    }
    path = write_prefs(document)
    config(client, "__answers_calvet__")
    config(client, "__nl_analytical_queries_reporting__")
    after = read_prefs()
    assert list(after) == ["user:ann", "user:all"]
    assert list(after["user:all"]) == ["__dashboard__", "__answers_calvet__", "__nl_analytical_queries_reporting__"]
    assert list(after["user:all"]["__answers_calvet__"]) == ["ListView", "ReportingLayoutGrid"]
    assert after["user:ann"] == document["user:ann"]
    assert after["user:all"]["__dashboard__"] == document["user:all"]["__dashboard__"]
    text = path.read_text(encoding="utf-8")
    assert "Ventas é" in text and "año" in text and text == as_written(after)


@pytest.mark.parametrize("page", ["__Answers_Calvet__", "__dashboard__", "", " __answers_calvet__", "answers-calvet",
                                  "__deterministic_plans_savings__\u00a0"])
def test_an_unknown_page_is_a_400_that_writes_nothing(client, page):
    response = config(client, page)
    assert (response.status_code, response.json()) == (400, {"detail": "Unknown reporting page: " + page})
    assert not prefs_path().exists()


def test_a_missing_page_is_the_frameworks_422(client):
    response = client.get("/api/reporting-page-config", headers=client.reader)
    assert response.status_code == 422 and not prefs_path().exists()


@pytest.mark.parametrize("content", [
    b"{\"user:all\": ", b"\x80\x81", b"[]", b"\"text\"", b"{\"user:all\": []}", b"{\"user:all\": null}",
    b"{\"user:all\": {\"__answers_calvet__\": [1]}}", b"{\"user:all\": {\"__answers_calvet__\": 3}}",
])
def test_an_unusable_file_gets_the_static_answer_and_is_not_written(client, content):
    path = prefs_path()
    path.write_bytes(content)
    age(path)
    before = snapshot(path)
    response = config(client, "__answers_calvet__")
    assert response.status_code == 200 and response.json() == expected_answer("__answers_calvet__")
    assert snapshot(path) == before


def test_the_tables_are_what_the_answer_carries(client, pelmar):
    for page in PAGES:
        assert config(client, page).json() == {"page": page, "chart_meta": pelmar._PAGE_CHART_META[page],
                                               "preferences": pelmar._PAGE_CHART_CELLS[page]}
    assert pelmar._PREFS_LAYOUT_TYPE == "ReportingLayoutGrid"
