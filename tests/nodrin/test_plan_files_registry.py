"""The plan registry file: where it lies, the sample fallback, reading, the written bytes, the atomic
replacement and a broken host file kept aside before a writer replaces it."""
from __future__ import annotations

import json
import os
import stat
from pathlib import Path

import pytest

from nodrin_support import REGISTRY, write_registry

PLAN = {"description": "Liste des clients é", "start_node": "a",
        "nodes": {"a": {"id": "a", "tool": "t", "purpose": "Execute t", "transitions": {"default": "__end__", "paths": []}}}}


def test_paths_follow_the_working_directory(nodrin, plan_dir, tmp_path, monkeypatch):
    assert nodrin.registry_path() == os.path.join(str(plan_dir), REGISTRY)
    assert nodrin.potential_path() == os.path.join(str(plan_dir), "potential_deterministic_plans.txt")
    other = tmp_path / "other"
    other.mkdir()
    write_registry(other, {"p": {"status": "Inactive"}})
    write_registry(plan_dir, {"q": {}})
    assert list(nodrin.load_registry()) == ["q"]
    monkeypatch.chdir(other)
    assert nodrin.registry_path() == os.path.join(str(other), REGISTRY)
    assert nodrin.load_registry() == {"p": {"status": "Inactive"}}


def test_sample_path_is_the_packaged_config_file(nodrin):
    path = nodrin.sample_registry_path()
    assert path == os.path.join(os.path.dirname(nodrin.__file__), "..", "config", REGISTRY)
    sample = json.loads(Path(path).read_text(encoding="utf-8"))
    assert sample and all(plan["status"] == "Inactive" for plan in sample.values())


def test_no_host_file_reads_the_sample_unchanged(nodrin, plan_dir):
    before = Path(nodrin.sample_registry_path()).read_bytes()
    registry = nodrin.load_registry()
    assert registry == json.loads(before)
    assert all(plan["status"] == "Inactive" for plan in registry.values())
    registry.clear()  # a fresh mapping per call
    assert nodrin.load_registry()
    assert Path(nodrin.sample_registry_path()).read_bytes() == before
    assert not (plan_dir / REGISTRY).exists()


def test_sample_plans_without_status_read_active(nodrin, plan_dir, tmp_path, monkeypatch):
    package = tmp_path / "pkg" / "agentic"
    (tmp_path / "pkg" / "config").mkdir(parents=True)
    package.mkdir()
    (tmp_path / "pkg" / "config" / REGISTRY).write_text('{"a": {"description": "x"}, "b": [1]}', encoding="utf-8")
    monkeypatch.setattr(nodrin, "__file__", str(package / "nodrin.so"))
    assert nodrin.load_registry() == {"a": {"description": "x", "status": "Active"}, "b": [1]}
    monkeypatch.setattr(nodrin, "__file__", str(tmp_path / "nowhere" / "nodrin.so"))
    assert nodrin.load_registry() == {}


@pytest.mark.parametrize("content", [
    "{", "", "[1, 2]", "null", "7", '{"a": 1} {}', '{"a": 1,}', "\ufeff{}", b"{\"a\": \"\xff\"}", '{"a": NaN',
], ids=["brace", "empty", "list", "null", "number", "extra", "trailing-comma", "bom", "not-utf8", "cut"])
def test_broken_host_file_reads_empty_without_the_sample(nodrin, plan_dir, content, dw_log):
    path = plan_dir / REGISTRY
    path.write_bytes(content if isinstance(content, bytes) else content.encode("utf-8"))
    assert nodrin.load_registry() == {}
    assert dw_log.calls == []
    assert path.read_bytes() == (content if isinstance(content, bytes) else content.encode("utf-8"))


def test_host_file_statuses_and_other_values(nodrin, plan_dir):
    (plan_dir / REGISTRY).write_text(
        '{"a": {"status": "Inactive"}, "b": {"x": 1}, "c": [1], "d": 3, "b": {"y": 2}}', encoding="utf-8")
    registry = nodrin.load_registry()
    # A key twice keeps the last value at the first position (json.loads).
    assert list(registry) == ["a", "b", "c", "d"]
    assert registry == {"a": {"status": "Inactive"}, "b": {"y": 2, "status": "Active"}, "c": [1], "d": 3}
    assert list(registry["b"]) == ["y", "status"]
    (plan_dir / REGISTRY).write_text("{}", encoding="utf-8")
    assert nodrin.load_registry() == {}


def test_save_writes_json_dumps_bytes_atomically(nodrin, plan_dir):
    data = {"Plan é": PLAN, "Zweiter 🧭": {"description": 'quote " and ", }', "nodes": {}, "list": [],
                                          "n": [1, 2.5, -0.0, 1e16, None, True]}}
    nodrin.save_registry(data)
    raw = (plan_dir / REGISTRY).read_bytes()
    assert raw == json.dumps(data, indent=4, ensure_ascii=False).encode("utf-8")
    assert "é".encode() in raw and b"\\u" not in raw and not raw.endswith(b"\n")
    assert [p.name for p in plan_dir.iterdir()] == [REGISTRY]
    back = nodrin.load_registry()
    assert back["Zweiter 🧭"]["description"] == 'quote " and ", }'


def test_save_keeps_permission_bits(nodrin, plan_dir):
    path = plan_dir / REGISTRY
    write_registry(plan_dir, {})
    os.chmod(path, 0o640)
    nodrin.save_registry({"a": {}})
    assert stat.S_IMODE(path.stat().st_mode) == 0o640
    os.chmod(path, 0o604)
    nodrin.save_registry({"b": {}})
    assert stat.S_IMODE(path.stat().st_mode) == 0o604


@pytest.mark.parametrize("data, error", [
    ([{"a": 1}], TypeError),
    ("text", TypeError),
    ({"a": {"b": object()}}, TypeError),
    ({"a": {(1, 2): 1}}, TypeError),
    ({"a": {1, 2}}, TypeError),
])
def test_save_refuses_what_json_cannot_hold_and_writes_nothing(nodrin, plan_dir, data, error):
    write_registry(plan_dir, {"old": {}})
    before = (plan_dir / REGISTRY).read_bytes()
    with pytest.raises(error):
        nodrin.save_registry(data)
    assert (plan_dir / REGISTRY).read_bytes() == before
    assert [p.name for p in plan_dir.iterdir() if p.name.endswith(".tmp")] == []


def test_save_errors_match_json(nodrin, plan_dir):
    circular = {"a": []}
    circular["a"].append(circular)
    for data in ({"a": object()}, {"a": {(1,): 2}}, circular):
        with pytest.raises(Exception) as ours:
            nodrin.save_registry(data)
        with pytest.raises(Exception) as theirs:
            json.dumps(data, indent=4, ensure_ascii=False)
        assert type(ours.value) is type(theirs.value) and str(ours.value) == str(theirs.value)
    with pytest.raises(UnicodeEncodeError):
        nodrin.save_registry({"a": "\ud800"})
    assert not (plan_dir / REGISTRY).exists()


def test_failed_replace_removes_its_temporary_file(nodrin, plan_dir):
    (plan_dir / REGISTRY).mkdir()  # the rename over a folder fails
    with pytest.raises(OSError):
        nodrin.save_registry({"a": {}})
    assert [p.name for p in plan_dir.iterdir() if p.name.endswith(".tmp")] == []


def test_broken_host_file_is_kept_aside_before_a_save(nodrin, plan_dir, dw_log):
    path = plan_dir / REGISTRY
    path.write_text('{"hand": "edited",', encoding="utf-8")
    assert nodrin.load_registry() == {}
    nodrin.save_registry({"new": {}})
    assert json.loads(path.read_text(encoding="utf-8")) == {"new": {}}
    kept = [p for p in plan_dir.iterdir() if p.name.startswith(REGISTRY + ".broken-")]
    assert len(kept) == 1 and kept[0].read_text(encoding="utf-8") == '{"hand": "edited",'
    assert kept[0].name[len(REGISTRY + ".broken-"):].endswith("Z")
    warnings = [line for line in dw_log.lines if line[1].startswith("⚠️")]
    assert len(warnings) == 1 and kept[0].name in warnings[0][1] and warnings[0][2] == "YELLOW"
    # A second broken file in the same second gets its own name; a sound file is replaced silently.
    path.write_text("[]", encoding="utf-8")
    nodrin.save_registry({"newer": {}})
    assert len([p for p in plan_dir.iterdir() if ".broken-" in p.name]) == 2
    nodrin.save_registry({"newest": {}})
    assert len([p for p in plan_dir.iterdir() if ".broken-" in p.name]) == 2
    assert len([t for t in dw_log.texts() if t.startswith("⚠️")]) == 2


@pytest.mark.parametrize("args, expected", [
    ((None, 7.9), (0, 7)), (("12", 0), (12, 0)), ((0, ""), (0, 0)), ((True, 3), (1, 3)), ((" 5 ", 41.7), (5, 41)),
])
def test_tokens_block(nodrin, args, expected):
    block = nodrin._tokens_block(*args)
    assert block == {"input_tokens": expected[0], "output_tokens": expected[1]}
    assert list(block) == ["input_tokens", "output_tokens"] and all(type(v) is int for v in block.values())


@pytest.mark.parametrize("bad", ["7.0", "x", [1], float("nan")])
def test_tokens_block_without_integer_conversion_raises(nodrin, bad):
    with pytest.raises((ValueError, TypeError)):
        nodrin._tokens_block(bad, 0)
