"""The candidate plans over HTTP: list, get, delete, bulk delete and promotion into the registry, and
the candidate recording of the answering engine running beside them."""
from __future__ import annotations

import threading

import pytest

from plan_manager_support import POTENTIAL, REGISTRY, candidates_of, plan, registry_of, write_candidates, \
    write_registry

URL = "/api/potential-plans"


@pytest.fixture
def candidates(api):
    data = {f"get__things_{i:02d}": plan(f"Things {i}") for i in range(30)}
    data["get__orders"] = plan("the ORDER list")
    write_candidates(api.workdir, data)
    return api


def names(response):
    assert response.status_code == 200, response.text
    return [r["name"] for r in response.json()["data"]]


@pytest.mark.parametrize("query, expected, total", [
    ("", [f"get__things_{i:02d}" for i in range(25)], 31),
    ("?_start=25&_end=50", [f"get__things_{i}" for i in range(25, 30)] + ["get__orders"], 31),
    ("?_start=40", [], 31),
    ("?_start=28&_end=-1", ["get__things_28", "get__things_29"], 31),
    ("?search=ORDER", ["get__orders"], 1),
    ("?search=things%201", ["get__things_01"] + [f"get__things_{i}" for i in range(10, 20)], 11),
])
def test_candidate_list(candidates, query, expected, total):
    response = candidates.get(URL + query, headers=candidates.admin)
    assert names(response) == expected and response.json()["total"] == total


def test_get_and_delete(api):
    path = write_candidates(api.workdir, '"A": {"description": "first"},\n"B": {"description": "b"},\n'
                                         '"A": {"description": "later"},\n"odd": 1,')
    assert api.get(URL + "/A", headers=api.admin).json()["description"] == "later"
    assert names(api.get(URL, headers=api.admin)) == ["A", "B"]
    before = path.read_bytes()
    for method, key in [("get", "a"), ("get", "odd"), ("delete", "X")]:
        response = api.request(method, f"{URL}/{key}", headers=api.admin)
        assert (response.status_code, response.json()) == (404, {"detail": "Potential plan not found"})
    assert path.read_bytes() == before
    assert api.delete(URL + "/A", headers=api.admin).json() == {"deleted": "A"}
    assert candidates_of(api.workdir) == {"B": {"description": "b"}, "odd": 1}


def test_bulk_delete(api):
    write_candidates(api.workdir, {"A": plan(), "B": plan(), "C": plan()})
    answer = api.post(URL + "/bulk", json={"keys": ["A", "X", "A", 3, "C"]}, headers=api.admin).json()
    assert answer == {"action": "delete", "affected": ["A", "C"], "count": 2}
    assert list(candidates_of(api.workdir)) == ["B"]
    answer = api.post(URL + "/bulk", json={"keys": ["X"]}, headers=api.admin).json()
    assert answer == {"action": "delete", "affected": [], "count": 0}
    for body in ({}, {"keys": []}, {"keys": None}, {"keys": {"A": 1}}):
        response = api.post(URL + "/bulk", json=body, headers=api.admin)
        assert (response.status_code, response.json()) == (400, {"detail": "keys list is required"})
    assert list(candidates_of(api.workdir)) == ["B"]
    assert api.post(URL + "/bulk", json={"keys": ["B"]}, headers=api.admin).json()["count"] == 1
    assert (api.workdir / POTENTIAL).read_bytes() == b""


def test_promotion_and_its_baseline_sources(api):
    write_registry(api.workdir, {
        "Old": plan("old", agentic_planner_tokens={"input_tokens": 900, "output_tokens": 90}),
        "Kept": plan("kept")})
    write_candidates(api.workdir, {
        "c_full": plan("full one", status="Inactive", full_agentic_tokens={"input_tokens": 5000, "output_tokens": 50}),
        "c_measured": plan("m", full_agentic_tokens={"input_tokens": 1, "output_tokens": 1}, baseline_source="measured"),
        "c_planner": plan("p", agentic_planner_tokens={"input_tokens": 1000, "output_tokens": 100}),
        "c_plain": plan("untouched description")})
    record = api.post(URL + "/c_full/promote", json={"name": "  Full  ", "description": "  New words "},
                      headers=api.admin).json()
    assert (record["name"], record["description"], record["status"], record["baseline_source"]) == (
        "Full", "New words", "Active", "promoted")
    assert api.post(URL + "/c_measured/promote", json={"name": "Measured", "description": "   "},
                    headers=api.admin).json()["baseline_source"] == "measured"
    estimated = api.post(URL + "/c_planner/promote", json={"name": "Planner"}, headers=api.admin).json()
    assert estimated["baseline_source"] == "estimated" and estimated["full_agentic_tokens"]["input_tokens"] > 0
    stored = registry_of(api.workdir)
    assert list(stored) == ["Old", "Kept", "Full", "Measured", "Planner"]
    assert stored["Measured"]["description"] == "m"
    assert stored["Old"]["baseline_source"] == "estimated"  # healed in the same write
    assert stored["Kept"].get("baseline_source") is None
    assert list(candidates_of(api.workdir)) == ["c_plain"]
    assert names(api.get(URL, headers=api.admin)) == ["c_plain"]
    same_but_case = api.post(URL + "/c_plain/promote", json={"name": "kept"}, headers=api.admin)
    assert same_but_case.status_code == 200 and list(registry_of(api.workdir))[-1] == "kept"


@pytest.mark.parametrize("key, body, status, detail", [
    ("c", {"name": "  "}, 400, "name is required"),
    ("c", {}, 400, "name is required"),
    ("c", {"name": ["x"]}, 400, "name must be a string"),
    ("c", {"name": "N", "description": 3}, 400, "description must be a string"),
    ("x", {"name": "N"}, 404, "Potential plan not found"),
    ("c", {"name": "Taken"}, 409, "A registered plan named 'Taken' already exists"),
])
def test_a_refused_promotion_leaves_both_files(api, key, body, status, detail):
    registry = write_registry(api.workdir, {"Taken": plan()})
    potential = write_candidates(api.workdir, {"c": plan("c")})
    before = registry.read_bytes(), potential.read_bytes()
    response = api.post(f"{URL}/{key}/promote", json=body, headers=api.admin)
    assert (response.status_code, response.json()) == (status, {"detail": detail})
    assert (registry.read_bytes(), potential.read_bytes()) == before


def test_two_promotions_of_one_candidate_at_once(api, pelmar):
    write_registry(api.workdir, {})
    write_candidates(api.workdir, {"c": plan("c")})
    answers = []
    barrier = threading.Barrier(2)

    def promote(name):
        barrier.wait()
        answers.append(api.post(URL + "/c/promote", json={"name": name}, headers=api.admin).status_code)

    threads = [threading.Thread(target=promote, args=(n,)) for n in ("One", "Two")]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert sorted(answers) == [200, 404]
    assert len(registry_of(api.workdir)) == 1 and candidates_of(api.workdir) == {}


def test_candidate_recording_beside_deletes_and_promotions_loses_nothing(api, nodrin, monkeypatch):
    monkeypatch.setattr(nodrin, "dw_log", lambda *a, **k: None)
    write_registry(api.workdir, {})
    write_candidates(api.workdir, {f"old_{i}": plan() for i in range(20)})
    errors = []

    def record(n):
        try:
            for i in range(15):
                nodrin.upsert_candidate_plan(f"new_{n}_{i}", plan(f"recorded {n} {i}"))
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append(e)

    def manage():
        for i in range(0, 20, 2):
            api.delete(f"{URL}/old_{i}", headers=api.admin)
            api.post(f"{URL}/old_{i + 1}/promote", json={"name": f"P{i}"}, headers=api.admin)

    threads = [threading.Thread(target=record, args=(n,)) for n in range(3)] + [threading.Thread(target=manage)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors
    assert sorted(candidates_of(api.workdir)) == sorted(f"new_{n}_{i}" for n in range(3) for i in range(15))
    assert len(registry_of(api.workdir)) == 10


def test_a_promotion_into_a_registry_that_does_not_parse_leaves_both_files(api):
    registry = write_registry(api.workdir, '{"Kept": {"description": "half written"')
    potential = write_candidates(api.workdir, {"c": plan("c")})
    before = registry.read_bytes(), potential.read_bytes()
    response = api.post(URL + "/c/promote", json={"name": "New"}, headers=api.admin)
    assert (response.status_code, response.json()) == (
        409, {"detail": f"{REGISTRY} cannot be read or parsed; nothing was changed"})
    assert (registry.read_bytes(), potential.read_bytes()) == before
    assert names(api.get(URL, headers=api.admin)) == ["c"]
