"""The registered plans over HTTP: list (search, slices), get, llm-status, create, update (rename),
delete and the bulk actions, with the condition check."""
from __future__ import annotations

import json

import pytest

from plan_manager_support import REGISTRY, node, plan, registry_of, write_registry

URL = "/api/deterministic-plans"


@pytest.fixture
def many(api):
    registry = {f"plan {i:02d}": plan(f"Description {i}", status="Inactive" if i % 2 else "Active")
                for i in range(30)}
    registry["Orders by customer"] = plan("lists ORDERS of a customer")
    registry["odd"] = [1]  # an entry that is no object
    write_registry(api.workdir, registry)
    return api


def names(response):
    assert response.status_code == 200, response.text
    return [r["name"] for r in response.json()["data"]]


@pytest.mark.parametrize("query, expected, total", [
    ("", [f"plan {i:02d}" for i in range(25)], 31),
    ("?_start=25&_end=50", ["plan 25", "plan 26", "plan 27", "plan 28", "plan 29", "Orders by customer"], 31),
    ("?_start=10&_end=5", [], 31),
    ("?_start=-2&_end=100", ["plan 29", "Orders by customer"], 31),
    ("?_end=-30", ["plan 00"], 31),
    ("?search=PLAN%202", [f"plan {i}" for i in range(20, 30)], 10),
    ("?search=orders", ["Orders by customer"], 1),
    ("?search=description%207", ["plan 07"], 1),
    ("?search=%20plan", [], 0),
    ("?search=", [f"plan {i:02d}" for i in range(25)], 31),
])
def test_list_searches_then_slices(many, query, expected, total):
    response = many.get(URL + query, headers=many.admin)
    assert names(response) == expected and response.json()["total"] == total


def test_a_description_that_is_no_text_is_searched_as_empty(api):
    write_registry(api.workdir, {"n1": plan(None), "n2": plan(12), "n3": plan("twelve")})
    assert names(api.get(URL + "?search=12", headers=api.admin)) == []
    assert names(api.get(URL + "?search=n", headers=api.admin)) == ["n1", "n2", "n3"]


def test_without_a_host_file_the_sample_is_listed(api, pelmar):
    with open(pelmar._sample_registry_path(), encoding="utf-8") as f:
        sample = json.load(f)
    assert names(api.get(URL, headers=api.admin)) == list(sample)
    first = next(iter(sample))
    assert api.get(f"{URL}/{first}", headers=api.admin).json()["status"] == sample[first]["status"]


def test_get_is_exact_and_llm_status_is_never_a_plan(api, monkeypatch):
    import kestrum.modules.nlp.nlp_chat_logic.sorvik as sorvik

    # No chat model of an earlier test kept: no LLM is configured here.
    for name in ("chat_llm", "_chat_llm_got_api_key"):
        monkeypatch.delitem(sorvik.__dict__, name, raising=False)
    write_registry(api.workdir, {"llm-status": plan("shadowed"), "Case": plan(status="Inactive"), "odd": "x"})
    assert api.get(URL + "/llm-status", headers=api.admin).json() == {"llm_available": False}
    assert api.get(URL + "/Case", headers=api.admin).json()["status"] == "Inactive"
    for key in ("case", "odd", "Case "):
        response = api.get(f"{URL}/{key}", headers=api.admin)
        assert (response.status_code, response.json()) == (404, {"detail": "Plan not found"})


def test_llm_status_with_the_fake_llm(api, llm_hosts, monkeypatch):
    import kestrum.modules.nlp.nlp_chat_logic.sorvik as sorvik

    for name in ("chat_llm", "_chat_llm_got_api_key"):
        monkeypatch.delitem(sorvik.__dict__, name, raising=False)
    monkeypatch.setenv("OPENAI_API_KEY", "k")
    (api.workdir / "dw_config.ini").write_text("[LLM]\nllm_type = openai\nllm_model = gpt-test\n", encoding="utf-8")
    assert api.get(URL + "/llm-status", headers=api.admin).json() == {"llm_available": True}
    for name in ("chat_llm", "_chat_llm_got_api_key"):
        sorvik.__dict__.pop(name, None)


def test_create_stores_four_members_under_the_trimmed_name(api, pelmar):
    write_registry(api.workdir, {"First": plan()})
    nodes = {"A": node("get__a", "B"), "B": node("get__b")}
    body = {"name": "  New plan  ", "description": "d", "status": "Inactive", "start_node": "A", "nodes": nodes,
            "full_agentic_tokens": {"input_tokens": 1, "output_tokens": 1}, "id": "ignored"}
    record = api.post(URL, json=body, headers=api.admin).json()
    assert record == pelmar._plan_to_record("New plan", {"description": "d", "status": "Inactive",
                                                         "start_node": "A", "nodes": nodes})
    stored = registry_of(api.workdir)
    assert list(stored) == ["First", "New plan"]
    assert list(stored["New plan"]) == ["description", "status", "start_node", "nodes"]
    again = api.post(URL, json={"name": "New plan "}, headers=api.admin)
    assert (again.status_code, again.json()) == (409, {"detail": "A plan named 'New plan' already exists"})
    bare = api.post(URL, json={"name": "Bare", "nodes": []}, headers=api.admin).json()
    assert registry_of(api.workdir)["Bare"] == {"description": "", "status": "Active", "start_node": "", "nodes": {}}
    assert bare["steps"] == []


def test_the_first_create_writes_the_sample_plus_the_plan(api, pelmar):
    with open(pelmar._sample_registry_path(), encoding="utf-8") as f:
        sample = json.load(f)
    assert api.post(URL, json={"name": "Mine"}, headers=api.admin).status_code == 200
    assert list(registry_of(api.workdir)) == [*sample, "Mine"]


@pytest.mark.parametrize("body, status, detail", [
    ({"name": "   "}, 400, "name is required"),
    ({}, 400, "name is required"),
    ({"name": None}, 400, "name is required"),
    ({"name": 5}, 400, "name must be a string"),
    ({"name": "N", "nodes": ["A"]}, 400, "nodes must be an object"),
    ({"name": "N", "nodes": "text"}, 400, "nodes must be an object"),
    ({"name": "N", "nodes": {"s1": node("t", paths=[{"condition": "x >", "target": "s2"}])}}, 400,
     "Invalid condition on step 's1' \u2192 's2': "),
    ({"name": "N", "nodes": {"s1": node("t", paths=[{"condition": "import os"}])}}, 400,
     "Invalid condition on step 's1' \u2192 'None': "),
    ({"name": "N", "nodes": {"s1": node("t", paths=[{"condition": 7, "target": "x"}])}}, 400,
     "Invalid condition on step 's1' \u2192 'x': a condition must be text"),
    ({"name": "N", "nodes": {"s1": node("t", paths=[{"condition": "a ==", "target": "first"}]),
                             "s2": node("t", paths=[{"condition": "b ==", "target": "second"}])}}, 400,
     "Invalid condition on step 's1' \u2192 'first': "),
])
def test_create_refusals_write_nothing(api, body, status, detail):
    path = write_registry(api.workdir, {"Keep": plan()})
    before = path.read_bytes()
    response = api.post(URL, json=body, headers=api.admin)
    assert response.status_code == status and response.json()["detail"].startswith(detail), response.text
    assert path.read_bytes() == before


def test_conditions_that_are_skipped(pelmar):
    pelmar._validate_plan_conditions(["not", "a", "map"])
    pelmar._validate_plan_conditions({"a": [], "b": {"transitions": "text"}, "c": {"transitions": {"paths": [
        ["list"], {"condition": "   "}, {"condition": ""}, {"condition": None}, {"condition": "x > 1"}]}}})


def test_without_the_validator_every_condition_passes(api, pelmar, monkeypatch):
    monkeypatch.setattr(pelmar, "validate_expression", None)
    body = {"name": "N", "nodes": {"s1": node("t", paths=[{"condition": "x >", "target": "s2"}])}}
    assert api.post(URL, json=body, headers=api.admin).status_code == 200


def test_update_applies_members_renames_and_keeps_baselines(api):
    write_registry(api.workdir, {"A": plan("a", full_agentic_tokens={"input_tokens": 3, "output_tokens": 4},
                                           baseline_source="measured", extra=1), "B": plan("b")})
    response = api.put(URL + "/A", json={"description": None, "status": "Inactive", "nodes": "ignored",
                                         "name": "  Z  "}, headers=api.admin)
    record = response.json()
    assert record["name"] == "Z" and record["description"] is None and record["status"] == "Inactive"
    stored = registry_of(api.workdir)
    assert list(stored) == ["B", "Z"]
    assert stored["Z"]["nodes"] == plan()["nodes"] and stored["Z"]["extra"] == 1
    assert stored["Z"]["baseline_source"] == "measured" and record["full_agentic_tokens"]["input_tokens"] == 3
    for name in ("Z", "", "   "):
        assert api.put(URL + "/Z", json={"name": name}, headers=api.admin).json()["name"] == "Z"
    assert list(registry_of(api.workdir)) == ["B", "Z"]
    taken = api.put(URL + "/Z", json={"name": "B", "status": "Active"}, headers=api.admin)
    assert (taken.status_code, taken.json()) == (409, {"detail": "A plan named 'B' already exists"})
    assert registry_of(api.workdir)["Z"]["status"] == "Inactive"
    new_nodes = {"X": node("get__x")}
    assert api.put(URL + "/Z", json={"nodes": new_nodes}, headers=api.admin).json()["steps"][0]["id"] == "X"
    bad = api.put(URL + "/Z", json={"nodes": {"X": node("t", paths=[{"condition": "(", "target": "X"}])}},
                  headers=api.admin)
    assert bad.status_code == 400 and registry_of(api.workdir)["Z"]["nodes"] == new_nodes


def test_update_and_delete_of_missing_plans(api):
    path = write_registry(api.workdir, {"A": plan(), "odd": 3})
    before = path.read_bytes()
    for method, key in [("put", "a"), ("put", "odd"), ("delete", "a")]:
        response = api.request(method, f"{URL}/{key}", json={"name": "x"} if method == "put" else None,
                               headers=api.admin)
        assert (response.status_code, response.json()) == (404, {"detail": "Plan not found"})
    assert path.read_bytes() == before
    assert api.delete(URL + "/odd", headers=api.admin).json() == {"deleted": "odd"}
    assert api.delete(URL + "/A", headers=api.admin).json() == {"deleted": "A"}
    assert registry_of(api.workdir) == {}


@pytest.mark.parametrize("body, detail", [
    ({"action": "enable", "keys": []}, "action must be activate, deactivate, or delete"),
    ({"keys": ["A"]}, "action must be activate, deactivate, or delete"),
    ({"action": "delete"}, "keys list is required"),
    ({"action": "delete", "keys": []}, "keys list is required"),
    ({"action": "delete", "keys": None}, "keys list is required"),
    ({"action": "delete", "keys": "A"}, "keys list is required"),
])
def test_bulk_refusals(api, body, detail):
    path = write_registry(api.workdir, {"A": plan()})
    before = path.read_bytes()
    response = api.post(URL + "/bulk", json=body, headers=api.admin)
    assert (response.status_code, response.json()) == (400, {"detail": detail})
    assert path.read_bytes() == before


@pytest.mark.parametrize("action, affected, remaining", [
    ("activate", ["A", "A"], {"A": "Active", "odd": None}),
    ("deactivate", ["A", "A"], {"A": "Inactive", "odd": None}),
    ("delete", ["A"], {"odd": None}),
])
def test_bulk_actions(api, action, affected, remaining):
    write_registry(api.workdir, {"A": plan(status="Inactive" if action == "activate" else "Active"), "odd": [2]})
    body = {"action": action, "keys": ["A", "X", 5, "A"]}
    answer = api.post(URL + "/bulk", json=body, headers=api.admin).json()
    assert answer == {"action": action, "affected": affected, "count": len(affected)}
    stored = registry_of(api.workdir)
    assert {k: v["status"] if isinstance(v, dict) else None for k, v in stored.items()} == remaining


def test_bulk_without_a_match_writes_the_registry_back(api):
    write_registry(api.workdir, {"A": {"description": "no status"}})
    answer = api.post(URL + "/bulk", json={"action": "delete", "keys": ["X"]}, headers=api.admin).json()
    assert answer == {"action": "delete", "affected": [], "count": 0}
    assert registry_of(api.workdir) == {"A": {"description": "no status", "status": "Active"}}


def test_a_body_that_is_no_object_and_bad_windows_are_422(api):
    assert api.post(URL, json=[1], headers=api.admin).status_code == 422
    assert api.get(URL + "?_start=x", headers=api.admin).status_code == 422
    assert not (api.workdir / REGISTRY).exists()
