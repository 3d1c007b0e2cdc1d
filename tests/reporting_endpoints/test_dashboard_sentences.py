"""A chat's sentences pinned to named dashboard tabs: the chat's listing, tab lookup regardless of case and
surrounding blanks, one row per new sentence, refused bodies, and the query on each host database."""
from __future__ import annotations

import pytest

from reporting_support import (HEX24, as_written, dashboard_tabs, positions, prefs_path, read_prefs, snapshot, tab,
                               write_prefs)

SALES = [5, 7, 9]


@pytest.fixture(scope="module")
def sentences(app):
    """Sentences 5, 7 and 9 (titled), in one chat listed in the order 9, 5, 7 of its links."""
    from corvane_framework.orm import Session
    from kestrum.modules.nlp.models import NLChat, NLSentence, has_nl_sentence

    with Session(app.engine) as session:
        chat = NLChat(nl_chat_name="sales chat")
        session.add(chat)
        for eid, name, text in [(9, None, "\n  Revenue by month\nthen more"), (5, "Top customers", "who buys most"),
                                (7, None, "")]:
            session.add(NLSentence(eid=eid, nl_sentence_name=name, nl_sentence=text))
        empty = NLChat(nl_chat_name="empty")
        session.add(empty)
        session.flush()
        for eid in (9, 5, 7):
            session.add(has_nl_sentence(eid_from=chat.eid, eid_to=eid))
        session.commit()
        return {"chat": chat.eid, "empty": empty.eid,
                "titles": {5: "Top customers", 7: "NLSentence #7", 9: "Revenue by month"}}


def pin(client, eids, names, **extra):
    return client.post("/api/nlsentence/add-to-dashboard", json={"sentence_eids": eids, "tab_names": names, **extra},
                       headers=client.reader)


def model(eid):
    return f"kestrum:nlsentence:{eid}"


def test_the_chats_sentences_for_the_picker(client, sentences):
    response = client.get(f"/api/nlchat/{sentences['chat']}/dashboard-sentences", headers=client.reader)
    assert response.status_code == 200
    assert response.json() == {"sentences": [{"eid": e, "title": sentences["titles"][e]} for e in (5, 7, 9)]}
    assert all(list(s) == ["eid", "title"] for s in response.json()["sentences"])
    assert client.get(f"/api/nlchat/{sentences['empty']}/dashboard-sentences",
                      headers=client.reader).json() == {"sentences": []}
    for missing in (999999, 2 ** 63, -1):
        response = client.get(f"/api/nlchat/{missing}/dashboard-sentences", headers=client.reader)
        assert (response.status_code, response.json()) == (404, {"detail": "NLChat not found"})
    assert not prefs_path().exists()


def test_pinning_to_a_tab_found_by_case_and_blanks(client, sentences, dw_log):
    first = pin(client, [5, 7], ["Sales"])
    assert first.status_code == 200
    assert list(first.json().items()) == [("status", "ok"), ("results", [
        {"tab_name": "Sales", "added": 2, "total_cells_in_tab": 2}])]
    [sales] = dashboard_tabs()
    assert (sales["name"], sales["module"], list(sales)) == ("Sales", "dashboard", ["id", "name", "module", "cells"])
    assert positions(sales["cells"]) == [(model(5), 0, 0), (model(7), 1, 0)]
    first_cell = sales["cells"][0]
    assert list(first_cell) == ["id", "model", "source_type", "chart_url", "chart_title", "row", "col", "view_type",
                                "html_style", "min_width", "max_width", "min_height", "max_height"]
    assert HEX24.match(first_cell["id"]) and first_cell["source_type"] == "plotly_chart"
    assert (first_cell["chart_url"], first_cell["chart_title"]) == ("/api/nlsentence/5/chart", "Top customers")
    assert [first_cell[k] for k in ("view_type", "html_style", "min_width", "max_height")] == [None, "", None, None]

    second = pin(client, [9], [" sales "])
    assert second.json()["results"] == [{"tab_name": "Sales", "added": 1, "total_cells_in_tab": 3}]
    assert positions(dashboard_tabs()[0]["cells"])[-1] == (model(9), 2, 0)
    assert dashboard_tabs()[0]["cells"][-1]["chart_title"] == "Revenue by month"

    path = prefs_path()
    text = path.read_text(encoding="utf-8")
    third = pin(client, [5, 9], ["SALES"])
    assert third.json()["results"] == [{"tab_name": "Sales", "added": 0, "total_cells_in_tab": 3}]
    assert path.read_text(encoding="utf-8") == text and len(dashboard_tabs()) == 1

    assert dw_log.texts()[-3:] == [
        "add_nlsentences_to_dashboard: sentence_eids=[5, 7] results=[{'tab_name': 'Sales', 'added': 2, "
        "'total_cells_in_tab': 2}]",
        "add_nlsentences_to_dashboard: sentence_eids=[9] results=[{'tab_name': 'Sales', 'added': 1, "
        "'total_cells_in_tab': 3}]",
        "add_nlsentences_to_dashboard: sentence_eids=[5, 9] results=[{'tab_name': 'Sales', 'added': 0, "
        "'total_cells_in_tab': 3}]",
    ]
    assert all(call[0] == 1 and len(call) == 2 for call in dw_log.calls[-3:])


def test_sentences_go_below_the_seeded_charts(client, sentences):
    client.post("/api/dashboard-seed-charts", json={}, headers=client.admin)  # rows 0 to 4, two columns
    response = pin(client, [7, 5], ["kestrum reporting"])
    assert response.json()["results"] == [{"tab_name": "Kestrum Reporting", "added": 2, "total_cells_in_tab": 12}]
    assert positions(dashboard_tabs()[0]["cells"])[-2:] == [(model(7), 5, 0), (model(5), 6, 0)]


# (stored tabs, eids, names, results, cells of each named tab afterwards)
PINS = [
    pytest.param([], SALES[:1], ["Sales", "", "  ", 42, None, "Ops"],
                 [("Sales", 1, 1), ("Ops", 1, 1)], None, id="blank-and-non-text-names-dropped"),
    pytest.param([], [5, 5, 7, 5], ["Sales"], [("Sales", 2, 2)], None, id="an-eid-twice-once"),
    pytest.param([], [5], ["Sales", "sales", "\u3000SALES\t"], [("Sales", 1, 1), ("Sales", 0, 1), ("Sales", 0, 1)],
                 None, id="a-tab-named-twice"),
    pytest.param([], [5, 404, None, 7, 2 ** 70, -3], ["Sales"], [("Sales", 2, 2)], None, id="only-existing-eids"),
    pytest.param([], [5.0, 7.9], ["Sales"], [("Sales", 2, 2)], None, id="numbers-taken-as-integers"),
    pytest.param([tab("  Sales Team "), tab("sales")], [9], ["SALES TEAM"], [("  Sales Team ", 1, 1)], None,
                 id="stored-names-are-stripped-to-compare"),
    pytest.param([tab("STRASSE"), tab("Straße")], [9], ["straße"], [("Straße", 1, 1)], None,
                 id="lower-case-not-case-folding"),
    pytest.param([tab("\u0130stanbul")], [9], ["i\u0307stanbul"], [("\u0130stanbul", 1, 1)], None,
                 id="full-lower-case-mapping"),
    pytest.param([{"id": "x" * 24, "cells": []}, tab(12)], [9], ["Ops"], [("Ops", 1, 1)], None,
                 id="nameless-and-number-named-tabs-never-match"),
    pytest.param([], [5] * 48 + [7, 9], [f"Tab {i}" for i in range(19)] + ["  " + "x" * 200 + " "],
                 [(f"Tab {i}", 3, 3) for i in range(19)] + [("x" * 200, 3, 3)], None, id="the-most-one-request-may-add"),
    pytest.param([tab("Sales", [{"model": "kestrum:chart:confidence-by-month", "row": 4, "col": 1},
                                {"model": model(7), "row": 1}])], [7, 9], ["Sales"], [("Sales", 1, 3)],
                 [("kestrum:chart:confidence-by-month", 4, 1), (model(7), 1, 0), (model(9), 5, 0)],
                 id="below-the-largest-row-and-not-twice"),
]


@pytest.mark.parametrize("stored, eids, names, results, cells", PINS)
def test_pinning_cases(client, sentences, stored, eids, names, results, cells):
    if stored:
        write_prefs({"user:all": {"__dashboard__": {"tabs": stored}}})
    response = pin(client, eids, names)
    assert response.status_code == 200, response.text
    got = [(r["tab_name"], r["added"], r["total_cells_in_tab"]) for r in response.json()["results"]]
    assert got == results
    tabs = dashboard_tabs()
    assert [(t.get("id"), t.get("name")) for t in tabs[:len(stored)]] == [(t.get("id"), t.get("name")) for t in stored]
    if cells is not None:
        assert [(c.get("model"), c.get("row"), c.get("col", 0)) for c in tabs[0]["cells"]] == cells
    created = tabs[len(stored):]
    assert all(t["module"] == "dashboard" and HEX24.match(t["id"]) for t in created)
    assert prefs_path().read_text(encoding="utf-8") == as_written(read_prefs())  # non-ASCII names as they are


@pytest.mark.parametrize("body, status, detail", [
    ({}, 400, "sentence_eids and tab_names are required"),
    ({"sentence_eids": None, "tab_names": None}, 400, "sentence_eids and tab_names are required"),
    ({"sentence_eids": [], "tab_names": ["Sales"]}, 400, "sentence_eids and tab_names are required"),
    ({"sentence_eids": [5], "tab_names": []}, 400, "sentence_eids and tab_names are required"),
    ({"sentence_eids": [5], "tab_names": ["", " \n", 3, None, ["Sales"]]}, 400,
     "sentence_eids and tab_names are required"),
    ({"sentence_eids": "5", "tab_names": ["Sales"]}, 400, "sentence_eids must be a list of integers"),
    ({"sentence_eids": 5, "tab_names": ["Sales"]}, 400, "sentence_eids must be a list of integers"),
    ({"sentence_eids": ["5"], "tab_names": ["Sales"]}, 400, "sentence_eids must be a list of integers"),
    ({"sentence_eids": [True], "tab_names": ["Sales"]}, 400, "sentence_eids must be a list of integers"),
    ({"sentence_eids": [5, {"eid": 7}], "tab_names": ["Sales"]}, 400, "sentence_eids must be a list of integers"),
    ({"sentence_eids": [5], "tab_names": "Sales"}, 400, "tab_names must be a list"),
    ({"sentence_eids": [5], "tab_names": {"Sales": 1}}, 400, "tab_names must be a list"),
    ({"sentence_eids": [5] * 51, "tab_names": ["Sales"]}, 422, "sentence_eids may hold at most 50 entries"),
    ({"sentence_eids": [5], "tab_names": ["Sales"] * 21}, 422, "tab_names may hold at most 20 entries"),
    ({"sentence_eids": [5], "tab_names": ["", 3, None] * 7}, 422, "tab_names may hold at most 20 entries"),
    ({"sentence_eids": [5], "tab_names": ["Sales", "x" * 201]}, 422, "a tab name may be at most 200 characters long"),
    ({"sentence_eids": [404, 405, None], "tab_names": ["Sales"]}, 404, "No matching NL Sentences found"),
    ({"sentence_eids": [2 ** 64, -2 ** 63 - 1], "tab_names": ["Sales"]}, 404, "No matching NL Sentences found"),
])
def test_refused_bodies_read_and_write_nothing(client, sentences, body, status, detail):
    path = write_prefs({"user:all": {"__dashboard__": {"tabs": [tab("Sales")]}}})
    before = snapshot(path)
    response = client.post("/api/nlsentence/add-to-dashboard", json=body, headers=client.reader)
    assert (response.status_code, response.json()) == (status, {"detail": detail})
    assert snapshot(path) == before


def test_a_body_that_is_not_an_object_is_the_frameworks_422(client, sentences):
    response = client.post("/api/nlsentence/add-to-dashboard", json=[5], headers=client.reader)
    assert response.status_code == 422 and not prefs_path().exists()


@pytest.mark.parametrize("content", [b"{\"user:all\": [", b"{\"user:all\": {\"__dashboard__\": {\"tabs\": [null]}}}",
                                     b"{\"user:all\": {\"__dashboard__\": {\"tabs\": [{\"name\": \"Sales\", "
                                     b"\"cells\": [{\"row\": null}]}]}}}"])
def test_an_unusable_file_is_never_replaced(client, sentences, content, dw_log):
    path = prefs_path()
    path.write_bytes(content)
    before = snapshot(path)
    response = pin(client, [5], ["Sales"])
    assert response.status_code == 409
    assert response.json()["detail"] == "views_preferences.json cannot be read or parsed; nothing was changed"
    assert snapshot(path) == before
    assert not dw_log.contains("add_nlsentences_to_dashboard")


def test_a_failing_title_leaves_the_file_as_it_was(client, sentences, monkeypatch):
    from kestrum.modules.nlp.models import NLSentence

    path = write_prefs({"user:all": {"__dashboard__": {"tabs": [tab("Sales")]}}})
    before = snapshot(path)

    def broken(self):
        raise RuntimeError("no title")

    monkeypatch.setattr(NLSentence, "dc_title", broken)
    assert pin(client, [5, 7], ["Sales", "Ops"]).status_code == 500
    assert snapshot(path) == before
    assert read_prefs() == {"user:all": {"__dashboard__": {"tabs": [tab("Sales")]}}}
