"""The registry file: its two places, reading (missing, packaged copy, unreadable, undecodable), the
byte-exact indented writing with its UTC stamp, and the load for an update."""
from __future__ import annotations

import json
import os
import re
from datetime import datetime, timezone
from pathlib import Path

import pytest

from api_tools_support import REGISTRY, python_dump, read_json


def test_paths_are_the_working_directory_first_then_the_package(fennick, workdir):
    host, packaged = fennick._registry_paths()
    assert host == os.path.join(str(workdir), "config", REGISTRY)
    module_folder = os.path.dirname(os.path.realpath(fennick.__file__))
    assert packaged == os.path.join(os.path.dirname(module_folder), "config", REGISTRY)
    assert packaged.endswith(os.path.join("modules", "nlp", "config", REGISTRY))
    # The packaged copy is the empty document.
    assert read_json(Path(packaged)) == {"schema_version": "1.0", "sources": {}, "tools": {}}
    assert not (workdir / "config").exists()


def test_missing_files_read_empty_and_the_first_save_makes_the_folders(fennick, reg_files, flog):
    host, _ = reg_files
    first = fennick._load_registry()
    assert first == {} and fennick._load_registry() is not first
    doc = {"tools": {}}
    assert fennick._save_registry(doc) is None
    assert list(doc) == ["tools", "updated_at"]
    assert host.read_bytes() == python_dump(doc)
    assert flog.lines == []


def test_packaged_copy_is_read_until_the_host_file_exists(fennick, reg_files):
    host, packaged = reg_files
    packaged.parent.mkdir(parents=True)
    packaged.write_text(json.dumps({"tools": {"GET__a": {"path": "/a"}}}), encoding="utf-8")
    doc = fennick._load_registry()
    assert doc == {"tools": {"GET__a": {"path": "/a"}}}
    doc["tools"]["GET__b"] = {}
    fennick._save_registry(doc)
    assert set(read_json(host)["tools"]) == {"GET__a", "GET__b"}
    packaged.write_text(json.dumps({"tools": {}}), encoding="utf-8")
    assert set(fennick._load_registry()["tools"]) == {"GET__a", "GET__b"}
    assert "updated_at" not in read_json(packaged)


@pytest.mark.parametrize("content", [b'{"tools": {', b"", b"[1, 2", b'{"a": 1} x'])
def test_unparsable_host_file_reads_empty_without_the_packaged_copy(fennick, reg_files, flog, content):
    host, packaged = reg_files
    host.parent.mkdir(parents=True)
    host.write_bytes(content)
    packaged.parent.mkdir(parents=True)
    packaged.write_text('{"tools": {"GET__x": {}}}', encoding="utf-8")
    assert fennick._load_registry() == {}
    [(relevance, text, _)] = flog.lines
    assert relevance == 1 and text.startswith(f"fennick: failed to load registry from {host}: ")
    try:
        json.loads(content.decode())
    except json.JSONDecodeError as error:
        assert text.endswith(str(error))
    with pytest.raises(ValueError, match="cannot be read"):
        fennick._load_registry_for_update()
    assert host.read_bytes() == content


def test_a_folder_in_the_host_files_place_reads_empty(fennick, reg_files, flog):
    host, _ = reg_files
    host.mkdir(parents=True)
    assert fennick._load_registry() == {}
    assert flog.matching("failed to load registry from")
    with pytest.raises(ValueError):
        fennick._load_registry_for_update()


def test_bytes_that_are_not_utf8_reach_the_caller(fennick, reg_files, flog):
    host, _ = reg_files
    host.parent.mkdir(parents=True)
    host.write_bytes(b'{"summary": "caf\xe9"}')
    with pytest.raises(UnicodeDecodeError):
        fennick._load_registry()
    assert flog.lines == []
    with pytest.raises(ValueError):
        fennick._load_registry_for_update()


def test_any_json_value_is_returned_unchanged(fennick, reg_files):
    host, _ = reg_files
    host.parent.mkdir(parents=True)
    host.write_text("[1, 2.5, null]", encoding="utf-8")
    assert fennick._load_registry() == [1, 2.5, None]
    assert fennick._load_registry_for_update() == [1, 2.5, None]


def test_save_is_byte_exact_json_dumps_indent_2(fennick, reg_files):
    host, _ = reg_files
    doc = {
        "schema_version": "1.0",
        "sources": {},
        "tools": {
            "GET__café": {"summary": "Liste des entrées — 日本 🚀", "parameters": {"path": [], "query": [
                {"name": "n", "type": "int", "required": False, "default": 10},
                {"name": "x", "type": "float", "required": False, "default": 0.1},
                {"name": "y", "type": "float", "required": False, "default": 1e-07}]},
                "request_body": None, "enabled": True, "roles": [], "nested": [[], {}, [1, [2]]],
                "escapes": "tab\there \"quoted\" back\\slash \x01 \u2028"}},
        "b": 12345678901234567890,
    }
    fennick._save_registry(doc)
    data = host.read_bytes()
    assert data == python_dump(doc)
    assert not data.endswith(b"\n") and "日本".encode() in data
    # Saving again changes only the stamp; a loaded mapping keeps the file's order, the stamp in place.
    loaded = fennick._load_registry()
    assert list(loaded) == ["schema_version", "sources", "tools", "b", "updated_at"]
    fennick._save_registry(loaded)
    again = host.read_bytes()
    assert re.sub(rb'"updated_at": "[^"]*"', b"", again) == re.sub(rb'"updated_at": "[^"]*"', b"", data)
    assert list(read_json(host)) == ["schema_version", "sources", "tools", "b", "updated_at"]


def test_updated_at_is_an_aware_utc_isoformat(fennick, reg_files, monkeypatch):
    doc = {}
    before = datetime.now(timezone.utc)
    fennick._save_registry(doc)
    stamp = doc["updated_at"]
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?\+00:00", stamp)
    assert before <= datetime.fromisoformat(stamp) <= datetime.now(timezone.utc)
    # isoformat() itself: a stamp on a whole second has no fraction.
    assert datetime(2026, 1, 2, 3, 4, 5, tzinfo=timezone.utc).isoformat() == "2026-01-02T03:04:05+00:00"


def test_save_keeps_the_files_mode_and_leaves_no_temporary_file(fennick, reg_files):
    host, _ = reg_files
    fennick._save_registry({"tools": {}})
    os.chmod(host, 0o640)
    fennick._save_registry({"tools": {"a": {}}})
    assert os.stat(host).st_mode & 0o777 == 0o640
    assert sorted(p.name for p in host.parent.iterdir()) == [REGISTRY]


def test_save_failures_reach_the_caller_with_the_stamp_set(fennick, reg_files):
    host, _ = reg_files
    host.parent.parent.joinpath("config").write_text("a file where the folder should be")
    doc = {}
    with pytest.raises(OSError):
        fennick._save_registry(doc)
    host.parent.unlink()
    with pytest.raises(TypeError):
        fennick._save_registry({"x": object()})
    with pytest.raises(UnicodeEncodeError):
        fennick._save_registry({"bad": "\ud800"})
    assert not host.exists()


def test_update_registry_changes_and_saves_under_the_lock(fennick, reg_files):
    host, _ = reg_files
    held = []

    def change(doc):
        held.append(fennick._REGISTRY_LOCK.locked())
        doc.setdefault("tools", {})["GET__a"] = {"path": "/a"}
        return "ignored"

    saved = fennick._update_registry(change)
    assert held == [True] and not fennick._REGISTRY_LOCK.locked()
    assert saved["tools"] == {"GET__a": {"path": "/a"}} and read_json(host) == saved
    # An unreadable host file is refused and left as it is; the change does not run.
    host.write_bytes(b"{broken")
    with pytest.raises(ValueError):
        fennick._update_registry(lambda doc: held.append("ran"))
    assert host.read_bytes() == b"{broken" and held == [True]
    # An error of the change saves nothing and releases the lock.
    host.write_text('{"tools": {}}', encoding="utf-8")
    with pytest.raises(KeyError):
        fennick._update_registry(lambda doc: doc["missing"])
    assert host.read_text() == '{"tools": {}}' and not fennick._REGISTRY_LOCK.locked()
