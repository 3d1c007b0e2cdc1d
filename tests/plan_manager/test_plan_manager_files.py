"""The plan manager's two files: where they lie, what reads as what, the bytes written, the shared
locks, and that a file which does not parse is never written over."""
from __future__ import annotations

import json
import os
import stat

import pytest

from plan_manager_support import POTENTIAL, REGISTRY, candidates_of, plan, registry_of, write_candidates, \
    write_registry


def test_paths_follow_the_working_directory(pelmar, workdir, tmp_path, monkeypatch):
    assert pelmar._registry_path() == str(workdir / REGISTRY)
    assert pelmar._potential_path() == str(workdir / POTENTIAL)
    sample = pelmar._sample_registry_path()
    assert sample == os.path.join(os.path.dirname(os.path.abspath(pelmar.__file__)), "config", REGISTRY)
    other = tmp_path / "other"
    other.mkdir()
    monkeypatch.chdir(other)
    assert pelmar._registry_path() == str(other / REGISTRY)


def test_locks_are_the_shared_per_file_locks(pelmar, nodrin):
    from kestrum.modules.nlp.platform import file_locks

    assert pelmar._REGISTRY_LOCK is nodrin._REGISTRY_LOCK is file_locks.lock_for(REGISTRY)
    assert pelmar._POTENTIAL_LOCK is nodrin._POTENTIAL_LOCK is file_locks.lock_for(POTENTIAL)


def test_sample_shows_until_the_first_save_shadows_it(pelmar, workdir):
    with open(pelmar._sample_registry_path(), encoding="utf-8") as f:
        sample = json.load(f)
    assert len(sample) >= 2 and list(pelmar._load_registry()) == list(sample)
    first, *rest = sample
    registry = pelmar._load_registry()
    del registry[first]
    pelmar._save_registry(registry)
    assert list(pelmar._load_registry()) == rest
    write_registry(workdir, {})
    assert pelmar._load_registry() == {}
    os.remove(workdir / REGISTRY)
    assert list(pelmar._load_registry()) == list(sample)


@pytest.mark.parametrize("text", ["{", "[1, 2]", "\"text\"", "{\"a\": 1,}", b"\xff\xfe{}"])
def test_a_registry_that_does_not_read_reads_empty_once_logged_and_refuses_changes(pelmar, api, dw_log, text):
    path = api.workdir / REGISTRY
    path.write_bytes(text if isinstance(text, bytes) else text.encode())
    before = path.read_bytes()
    assert pelmar._load_registry() == {}
    assert [c[0] for c in dw_log.calls if "cannot be read or parsed" in str(c)] == [1]
    assert api.get("/api/deterministic-plans", headers=api.admin).json() == {"data": [], "total": 0}
    assert api.get("/api/deterministic-plans/Orders of one customer", headers=api.admin).status_code == 404
    detail = {"detail": f"{REGISTRY} cannot be read or parsed; nothing was changed"}
    for method, url, body in [("post", "/api/deterministic-plans", {"name": "N"}),
                              ("put", "/api/deterministic-plans/N", {}),
                              ("delete", "/api/deterministic-plans/N", None),
                              ("post", "/api/deterministic-plans/bulk", {"action": "delete", "keys": ["N"]})]:
        response = api.request(method, url, json=body, headers=api.admin)
        assert (response.status_code, response.json()) == (409, detail), (method, url)
    assert path.read_bytes() == before
    assert sorted(os.listdir(api.workdir)) == sorted([REGISTRY, REGISTRY + ".lock"])


def test_a_candidate_file_that_does_not_read_refuses_every_writer(pelmar, api):
    write_registry(api.workdir, {})
    path = write_candidates(api.workdir, '"A": {"nodes": {}}, "B": [')
    before = path.read_bytes()
    assert api.get("/api/potential-plans", headers=api.admin).json() == {"data": [], "total": 0}
    detail = {"detail": f"{POTENTIAL} cannot be read or parsed; nothing was changed"}
    for method, url, body in [("delete", "/api/potential-plans/A", None),
                              ("post", "/api/potential-plans/bulk", {"keys": ["A"]}),
                              ("post", "/api/potential-plans/A/promote", {"name": "A"})]:
        response = api.request(method, url, json=body, headers=api.admin)
        assert (response.status_code, response.json()) == (409, detail), url
    assert path.read_bytes() == before
    assert registry_of(api.workdir) == {}


def test_registry_reading_duplicates_status_and_entries_that_are_no_objects(pelmar, workdir):
    write_registry(workdir, '{"A": {"description": "first"}, "B": [1], "A": {"description": "second"}, '
                            '"C": {"status": "Inactive"}}')
    assert pelmar._load_registry() == {"A": {"description": "second", "status": "Active"}, "B": [1],
                                       "C": {"status": "Inactive"}}
    pelmar._save_registry(pelmar._load_registry())
    assert registry_of(workdir)["A"] == {"description": "second", "status": "Active"}


def test_golden_bytes_of_both_files_and_their_round_trip(pelmar, workdir):
    data = {"Café ☕": {"description": "Liste des commandes, 🧭 \"quoted\"\n", "status": "Active", "start_node": "",
                       "nodes": {}, "score": 0.1, "big": 10 ** 30, "empty": [], "none": None, "flag": True},
            "B": {"x": 1e300, "y": -0.0, "status": "Inactive"}}
    pelmar._save_registry(data)
    assert (workdir / REGISTRY).read_bytes() == json.dumps(data, indent=4, ensure_ascii=False).encode()
    pelmar._save_potential_plans(data)
    expected = "\n".join(json.dumps({k: v}, indent=4).strip().lstrip("{").rstrip("}") + "," for k, v in data.items())
    assert (workdir / POTENTIAL).read_bytes() == expected.encode("ascii")
    assert pelmar._load_registry() == data and list(pelmar._load_registry()) == list(data)
    assert pelmar._parse_potential_plans() == data and list(pelmar._parse_potential_plans()) == list(data)
    pelmar._save_potential_plans({})
    assert (workdir / POTENTIAL).read_bytes() == b"" and pelmar._parse_potential_plans() == {}


def test_candidate_text_comments_trailing_commas_duplicates_and_commas_in_strings(pelmar, workdir):
    write_candidates(workdir, "# recorded by the engine\r\n"
                              '"A": {"description": "one, }", "nodes": {"n": [1, 2, ], }, },\n'
                              "   # another comment\n\n"
                              '"B": {"description": "b, }"},\r'
                              '"A": {"description": "again, ]", "list": [ ,]},\n')
    assert pelmar._parse_potential_plans() == {"A": {"description": "again, ]", "list": []}, "B": {"description": "b, }"}}
    pelmar._save_potential_plans(pelmar._parse_potential_plans())
    text = (workdir / POTENTIAL).read_text()
    assert "#" not in text and text.count('"A"') == 1
    assert candidates_of(workdir)["A"]["description"] == "again, ]"


def test_a_write_keeps_the_mode_and_leaves_no_temporary_file(pelmar, workdir):
    path = write_registry(workdir, {})
    os.chmod(path, 0o640)
    pelmar._save_registry({"A": plan()})
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o640
    with pytest.raises(TypeError):
        pelmar._save_registry({"A": {1, 2}})
    assert registry_of(workdir) == {"A": plan()}
    assert os.listdir(workdir) == [REGISTRY]


@pytest.mark.parametrize("value", [
    "\"\\/\b\f\n\r\t\x00\x1f\x7f", "\u2028\u00e9\ufeff", "\U0001f9ed\U00010000", 0.1, 1e16, 1.5e-7, -0.0, 1e300,
    float("nan"), float("inf"), -float("inf"), 10 ** 40, -(2 ** 63), 0, True, None, [], {}, [[]], {"": {}},
    {"nested": [1, "two", {"3": [None]}]},
])
def test_both_writers_are_byte_exact_with_json_dumps(pelmar, workdir, value):
    data = {"plan é": {"value": value}, "": value}
    pelmar._save_registry(data)
    assert (workdir / REGISTRY).read_bytes() == json.dumps(data, indent=4, ensure_ascii=False).encode()
    pelmar._save_potential_plans(data)
    expected = "\n".join(json.dumps({k: v}, indent=4).strip().lstrip("{").rstrip("}") + "," for k, v in data.items())
    assert (workdir / POTENTIAL).read_bytes() == expected.encode()
