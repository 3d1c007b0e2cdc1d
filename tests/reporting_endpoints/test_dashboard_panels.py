"""The dashboard's chart panels and the seeding of a tab with them in views_preferences.json: grid
placement, what stays as read, refused bodies, and files that are never replaced."""
from __future__ import annotations

import json

import pytest

from reporting_support import (HEX24, as_written, dashboard_tabs, positions, prefs_path, read_prefs, snapshot, tab,
                               write_prefs)

MODELS = ["kestrum:chart:confidence-by-month", "kestrum:chart:confidence-by-method-type",
          "kestrum:chart:confidence-by-plan", "kestrum:chart:confidence-by-database",
          "kestrum:chart:confidence-by-database-method-type", "kestrum:chart:confidence-by-database-method",
          "kestrum:chart:nl-analytical-savings-by-month", "kestrum:chart:nl-analytical-savings-by-action-type",
          "kestrum:chart:deterministic-savings-by-month", "kestrum:chart:deterministic-savings-by-plan"]
BY_MONTH, BY_PLAN = MODELS[0], MODELS[2]
CELL_KEYS = ["id", "model", "source_type", "chart_url", "chart_title", "row", "col", "view_type", "html_style",
             "min_width", "max_width", "min_height", "max_height"]


def seed(client, body):
    return client.post("/api/dashboard-seed-charts", json=body, headers=client.admin)


def test_the_panel_catalogue(client, pelmar):
    response = client.get("/api/dashboard-chart-panels", headers=client.reader)
    assert response.status_code == 200
    panels = response.json()["panels"]
    assert [p["model"] for p in panels] == MODELS
    assert all(list(p) == ["model", "chart_title", "chart_url", "source_type", "source_page"] for p in panels)
    assert {p["source_type"] for p in panels} == {"plotly_chart"}
    assert [p["source_page"] for p in panels] == ["/answers-calvet"] * 6 + ["/nl-analytical-queries-reporting"] * 2 + [
        "/deterministic-plans?tab=savings"] * 2
    assert panels[4]["chart_title"] == "Answers Confidence by DB \u00d7 Method Type"
    assert panels == pelmar._DASHBOARD_CHART_PANELS
    assert not prefs_path().exists()


def test_a_fresh_seed_fills_two_columns_and_a_repeat_adds_nothing(client, pelmar):
    response = seed(client, {})
    assert response.status_code == 200
    assert list(response.json().items()) == [("status", "ok"), ("tab_name", "Kestrum Reporting"), ("added", 10),
                                             ("total_cells_in_tab", 10)]
    document = read_prefs()
    assert list(document) == ["user:all"] and list(document["user:all"]) == ["__dashboard__"]
    [made] = dashboard_tabs(document)
    assert list(made) == ["id", "name", "module", "cells"] and HEX24.match(made["id"])
    assert (made["name"], made["module"]) == ("Kestrum Reporting", "dashboard")
    assert positions(made["cells"]) == [(m, i // 2, i % 2) for i, m in enumerate(MODELS)]
    panels = {p["model"]: p for p in pelmar._DASHBOARD_CHART_PANELS}
    for cell in made["cells"]:
        assert list(cell) == CELL_KEYS and HEX24.match(cell["id"])
        panel = panels[cell["model"]]
        assert (cell["source_type"], cell["chart_url"], cell["chart_title"]) == (
            "plotly_chart", panel["chart_url"], panel["chart_title"])
        assert [cell[k] for k in CELL_KEYS[7:]] == [None, "", None, None, None, None]
    ids = [made["id"]] + [c["id"] for c in made["cells"]]
    assert len(set(ids)) == 11
    text = prefs_path().read_text(encoding="utf-8")
    assert text == as_written(document)

    again = seed(client, {"panel_models": None})
    assert again.json() == {"status": "ok", "tab_name": "Kestrum Reporting", "added": 0, "total_cells_in_tab": 10}
    assert prefs_path().read_text(encoding="utf-8") == text


def cell(model, row, col=0, **extra):
    return {"model": model, "row": row, "col": col, **extra}


# (tabs already stored, body, expected answer (added, total), expected cells of the target tab, the tab's index)
SEEDS = [
    pytest.param([tab("Kestrum Reporting", [cell("res.partner", 0), cell("res.users", 3, 0)])],
                 {"panel_models": [BY_PLAN, MODELS[1], MODELS[3]]}, (3, 5),
                 [("res.partner", 0, 0), ("res.users", 3, 0), (BY_PLAN, 4, 0), (MODELS[1], 4, 1), (MODELS[3], 5, 0)],
                 0, id="below-the-largest-row-even-with-a-free-column"),
    pytest.param([], {"panel_models": [BY_PLAN, "kestrum:chart:nope", BY_MONTH]}, (2, 2),
                 [(BY_PLAN, 0, 0), (BY_MONTH, 0, 1)], 0, id="outside-the-catalogue-ignored"),
    pytest.param([], {"panel_models": [BY_PLAN, None, BY_PLAN, BY_MONTH]}, (2, 2),
                 [(BY_PLAN, 0, 0), (BY_MONTH, 0, 1)], 0, id="a-model-twice-once"),
    pytest.param([tab("Mine", [cell(BY_PLAN, 2, 1, id="x")])],
                 {"tab_name": "Mine", "panel_models": [BY_PLAN, BY_MONTH]},
                 (1, 2), [(BY_PLAN, 2, 1), (BY_MONTH, 3, 0)], 0, id="a-model-already-on-the-tab-takes-no-place"),
    pytest.param([tab("Mine", [{"id": "no-model-no-row"}])], {"tab_name": "Mine", "panel_models": [BY_MONTH]},
                 (1, 2), None, 0, id="absent-row-counts-zero"),
    pytest.param([tab("Mine")], {"tab_name": "", "panel_models": [BY_MONTH]}, (1, 1), [(BY_MONTH, 0, 0)], 1,
                 id="an-empty-name-is-a-name"),
    pytest.param([tab("Sales")], {"tab_name": " sales", "panel_models": [BY_MONTH]}, (1, 1), [(BY_MONTH, 0, 0)], 1,
                 id="names-match-exactly"),
    pytest.param([{"id": "b" * 24, "name": "Bare"}], {"tab_name": "Bare", "panel_models": [BY_MONTH]}, (1, 1),
                 [(BY_MONTH, 0, 0)], 0, id="a-tab-without-cells"),
    pytest.param([{"id": "c" * 24, "cells": []}], {"tab_name": "", "panel_models": [BY_MONTH]}, (1, 1),
                 [(BY_MONTH, 0, 0)], 1, id="a-tab-without-a-name-is-not-the-empty-name"),
    pytest.param([tab(7), tab("7")], {"tab_name": "7", "panel_models": [BY_MONTH]}, (1, 1),
                 [(BY_MONTH, 0, 0)], 1, id="a-number-name-is-not-its-text"),
]


@pytest.mark.parametrize("stored, body, answer, expected, index", SEEDS)
def test_seeding_a_stored_tab(client, stored, body, answer, expected, index):
    write_prefs({"user:all": {"__dashboard__": {"tabs": stored}}})
    response = seed(client, body)
    assert response.status_code == 200
    got = response.json()
    assert (got["added"], got["total_cells_in_tab"]) == answer
    tabs = dashboard_tabs()
    target = tabs[index]
    assert got["tab_name"] == target["name"] == body.get("tab_name", "Kestrum Reporting")
    if expected is not None:
        assert positions(target["cells"]) == expected
    else:
        assert [(c.get("model"), c.get("row"), c.get("col")) for c in target["cells"]][-1] == (BY_MONTH, 1, 0)
    assert tabs[:len(stored)] == [t if i != index else tabs[i] for i, t in enumerate(stored)]
    assert len(tabs) == len(stored) + (index == len(stored))


def test_everything_else_in_the_document_stays_as_read(client):
    document = {
        "user:ann": {"__dashboard__": {"tabs": [tab("Ann's")]}, "res.partner": {"ListView": {"columns": ["név"]}}},
        "user:all": {
            "sale.order": {"KanbanView": {"group_by": "état"}},
            "__dashboard__": {"zoom": 2, "tabs": [
                tab("Résumé", [cell("res.partner", 1, extra_key="ü")], colour="vert"),
                {"name": "Kestrum Reporting", "id": "d" * 24, "cells": [], "module": "dashboard", "pinned": True},
            ], "theme": "dark"},
            "__answers_calvet__": {"ReportingLayoutGrid": {"cells": []}},
        },
        "z-last": [1, 2.5, None, True, "ø"],
    }
    path = write_prefs(document)
    response = seed(client, {"panel_models": [BY_MONTH]})
    assert response.json()["total_cells_in_tab"] == 1
    text = path.read_text(encoding="utf-8")
    after = json.loads(text)
    new_cells = after["user:all"]["__dashboard__"]["tabs"][1].pop("cells")
    document["user:all"]["__dashboard__"]["tabs"][1].pop("cells")
    assert after == document
    assert json.dumps(after) == json.dumps(document)  # key order too
    assert text == as_written(json.loads(text))
    assert positions(new_cells) == [(BY_MONTH, 0, 0)]
    assert "Résumé" in text and "\\u" not in text and text.endswith("}\n") and '\n  "user:all"' in text


def test_a_document_without_the_scope_gets_it_after_its_keys(client):
    write_prefs({"user:bob": {"x": {}}})
    seed(client, {"panel_models": [BY_MONTH]})
    document = read_prefs()
    assert list(document) == ["user:bob", "user:all"]
    write_prefs({"user:all": {"first": {}}})
    seed(client, {"panel_models": [BY_MONTH]})
    assert list(read_prefs()["user:all"]) == ["first", "__dashboard__"]
    write_prefs({"user:all": {"__dashboard__": {"zoom": 1}}})
    seed(client, {"panel_models": [BY_MONTH]})
    assert list(read_prefs()["user:all"]["__dashboard__"]) == ["zoom", "tabs"]


@pytest.mark.parametrize("body, detail", [
    ({"tab_name": 5}, "tab_name must be a string"),
    ({"tab_name": None}, "tab_name must be a string"),
    ({"tab_name": ["Sales"]}, "tab_name must be a string"),
    ({"panel_models": "kestrum:chart:confidence-by-month"}, "panel_models must be a list of texts"),
    ({"panel_models": {"a": 1}}, "panel_models must be a list of texts"),
    ({"panel_models": [BY_MONTH, 3]}, "panel_models must be a list of texts"),
    ({"panel_models": [True]}, "panel_models must be a list of texts"),
    ({"panel_models": [[BY_MONTH]]}, "panel_models must be a list of texts"),
    ({"panel_models": ["kestrum:chart:nope", None]}, "No matching chart panels found"),
    ({"panel_models": ["KESTRUM:CHART:CONFIDENCE-BY-MONTH"]}, "No matching chart panels found"),
])
def test_refused_bodies_read_and_write_nothing(client, body, detail):
    response = seed(client, body)
    assert (response.status_code, response.json()) == (400, {"detail": detail})
    assert not prefs_path().exists()
    path = write_prefs({"user:all": {}})
    before = snapshot(path)
    assert seed(client, body).status_code == 400
    assert snapshot(path) == before


def test_a_tab_name_longer_than_a_request_may_store_is_refused(client):
    response = seed(client, {"tab_name": "x" * 201})
    assert (response.status_code, response.json()) == (422, {"detail": "a tab name may be at most 200 characters long"})
    assert not prefs_path().exists()
    assert seed(client, {"tab_name": "x" * 200}).json()["tab_name"] == "x" * 200


@pytest.mark.parametrize("body", [[], "tabs", 3, None])
def test_a_body_that_is_not_an_object_is_the_frameworks_422(client, body):
    response = client.post("/api/dashboard-seed-charts", json=body, headers=client.admin)
    assert response.status_code == 422
    assert not prefs_path().exists()


# Files that exist but do not read as the document, or whose entries on the way are not of its shapes.
UNUSABLE = [
    pytest.param(b"{\"user:all\": {", id="truncated"),
    pytest.param(b"", id="empty"),
    pytest.param(b"\xff\xfe{}", id="not-utf-8"),
    pytest.param(b"\xef\xbb\xbf{}", id="byte-order-mark"),
    pytest.param(b"{\"a\": NaN, \"b\": [1,]}", id="trailing-comma"),
    pytest.param(b"[]", id="top-level-list"),
    pytest.param(b"{\"user:all\": []}", id="scope-list"),
    pytest.param(b"{\"user:all\": null}", id="scope-null"),
    pytest.param(b"{\"user:all\": {\"__dashboard__\": \"tabs\"}}", id="dashboard-text"),
    pytest.param(b"{\"user:all\": {\"__dashboard__\": {\"tabs\": {}}}}", id="tabs-object"),
    pytest.param(b"{\"user:all\": {\"__dashboard__\": {\"tabs\": [\"Sales\"]}}}", id="tab-text"),
    pytest.param(b"{\"user:all\": {\"__dashboard__\": {\"tabs\": [{\"name\": \"Kestrum Reporting\", \"cells\": 3}]}}}",
                 id="cells-number"),
    pytest.param(b"{\"user:all\": {\"__dashboard__\": {\"tabs\": [{\"name\": \"Kestrum Reporting\", "
                 b"\"cells\": [1]}]}}}",
                 id="cell-number"),
    pytest.param(b"{\"user:all\": {\"__dashboard__\": {\"tabs\": [{\"name\": \"Kestrum Reporting\", "
                 b"\"cells\": [{\"row\": \"3\"}]}]}}}", id="row-text"),
    pytest.param(b"{\"user:all\": {\"__dashboard__\": {\"tabs\": [{\"name\": \"Kestrum Reporting\", "
                 b"\"cells\": [{\"row\": 1.0}]}]}}}", id="row-float"),
    pytest.param(b"{\"user:all\": {\"__dashboard__\": {\"tabs\": [{\"name\": \"Kestrum Reporting\", "
                 b"\"cells\": [{\"row\": true}]}]}}}", id="row-boolean"),
]


@pytest.mark.parametrize("content", UNUSABLE)
def test_an_unusable_file_is_never_replaced(client, content):
    path = prefs_path()
    path.write_bytes(content)
    before = snapshot(path)
    response = seed(client, {})
    assert response.status_code == 409
    assert response.json() == {"detail": "views_preferences.json cannot be read or parsed; nothing was changed"}
    assert snapshot(path) == before
    assert sorted(p.name for p in path.parent.iterdir() if p.name != "views_preferences.json.lock") == [path.name]


def test_a_folder_in_the_files_place_is_unusable(client):
    prefs_path().mkdir()
    assert seed(client, {}).status_code == 409
    assert prefs_path().is_dir()


def test_a_file_another_writer_left_is_read_whole(client):
    """A file with CRLF line ends, any indentation and big integers: read as JSON, written back in the
    document's own layout with its values kept."""
    raw = '{\r\n\t"user:all": {"n": 123456789012345678901234567890, "f": 1e400, "g": -0.0}\r\n}'
    prefs_path().write_text(raw, encoding="utf-8", newline="")
    assert seed(client, {"panel_models": [BY_MONTH]}).status_code == 200
    text = prefs_path().read_text(encoding="utf-8")
    assert '"n": 123456789012345678901234567890' in text and '"f": Infinity' in text and '"g": -0.0' in text
