"""The one write path of the enrichment file: shape first, the confirmation protocol, byte-identical
backups under free names, one whole file under concurrent writers and under a writer killed mid-write,
and no change at all on any refusal."""
from __future__ import annotations

import json
import os
import random
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest
from fastapi import HTTPException

from connector_support import backups, overrides_file, store_overrides, write_settings

DOC = {"entity_types": {"t": {"description": "Café"}}, "relations": []}


def written_text(document) -> str:
    return json.dumps(document, indent=2, ensure_ascii=False) + "\n"


def refusal(call) -> tuple[int, str]:
    with pytest.raises(HTTPException) as caught:
        call()
    return caught.value.status_code, caught.value.detail


def test_absent_present_confirmed(pelmar, workdir):
    write = pelmar._write_connector_schema_overrides_file
    write_settings(workdir)
    path = overrides_file(workdir, "sales")
    first = write("sales", DOC, False)
    assert first == {"created": True, "exists": False, "backed_up": False, "path": str(path), "backup_path": None}
    assert list(first) == ["created", "exists", "backed_up", "path", "backup_path"]
    assert path.read_text(encoding="utf-8") == written_text(DOC) and "Café" in path.read_text(encoding="utf-8")
    os.utime(path, (1_000_000, 1_000_000))
    os.chmod(path, 0o640)

    second = write("sales", {"relations": []}, False)
    assert second == {"created": False, "exists": True, "backed_up": False, "path": str(path), "backup_path": None}
    assert path.stat().st_mtime == 1_000_000 and backups(path) == []

    third = write("sales", {"relations": []}, True)
    assert third["created"] and third["exists"] and third["backed_up"]
    [backup] = backups(path)
    assert third["backup_path"] == str(backup)
    suffix = backup.name[len("sales.json.bak."):]
    assert len(suffix) == 14 and suffix.isdigit()
    assert backup.read_bytes() == written_text(DOC).encode("utf-8")
    assert backup.stat().st_mtime == 1_000_000 and backup.stat().st_mode & 0o777 == 0o640
    # The replaced file keeps its permission bits.
    assert path.read_text(encoding="utf-8") == written_text({"relations": []})
    assert path.stat().st_mode & 0o777 == 0o640


def test_a_taken_backup_name_gets_a_number(pelmar, workdir, monkeypatch):
    write_settings(workdir)
    write = pelmar._write_connector_schema_overrides_file
    write("b", {}, True)
    paths = []
    for n in range(3):
        paths.append(write("b", {"entity_types": {"n": {"description": str(n)}}}, True)["backup_path"])
    # Within one second the names are <stamp>, <stamp>.1, <stamp>.2 (or a later stamp).
    assert len(set(paths)) == 3
    path = overrides_file(workdir, "b")
    assert len(backups(path)) == 3
    contents = sorted(json.loads(p.read_text()).get("entity_types", {}).get("n", {}).get("description", "-")
                      for p in backups(path))
    assert contents == ["-", "0", "1"]


@pytest.mark.parametrize("alias, document, settings, expected", [
    ("a", {"bad": 1}, {}, (400, "Unknown top-level key(s): bad")),
    # Shape first: before the folder setting and the alias.
    ("a/b", {"relations": "x"}, {"connector_schema_overrides_dir": ""}, (400, "relations must be a list")),
    ("a/b", {}, {}, (400, "This connector's alias cannot name a schema overrides file")),
    ("..", {}, {}, (400, "This connector's alias cannot name a schema overrides file")),
    ("x\\y", {}, {}, (400, "This connector's alias cannot name a schema overrides file")),
    ("nul\x00x", {}, {}, (400, "This connector's alias cannot name a schema overrides file")),
    ("a", {}, {"connector_schema_overrides_dir": "   "}, (500, "connector_schema_overrides_dir is not configured")),
])
def test_refusals_write_nothing(pelmar, workdir, alias, document, settings, expected):
    write_settings(workdir, settings)
    before = sorted(p.relative_to(workdir) for p in workdir.rglob("*"))
    assert refusal(lambda: pelmar._write_connector_schema_overrides_file(alias, document, True)) == expected
    assert sorted(p.relative_to(workdir) for p in workdir.rglob("*")) == before


def test_an_unparsable_file_is_never_replaced(pelmar, workdir):
    write_settings(workdir)
    path = store_overrides(workdir, "broken", '{"entity_types": {')
    # Unconfirmed, a file written by hand is only reported as there: nothing beside it is made.
    assert pelmar._write_connector_schema_overrides_file("broken", {}, False)["created"] is False
    assert [p.name for p in path.parent.iterdir()] == ["broken.json"]
    assert refusal(lambda: pelmar._write_connector_schema_overrides_file("broken", {}, True)) == \
        (409, "The existing schema overrides file cannot be parsed; fix or remove it first")
    assert path.read_text() == '{"entity_types": {' and backups(path) == []
    # Unconfirmed, it is only reported as there.
    assert pelmar._write_connector_schema_overrides_file("broken", {}, False)["created"] is False


def test_an_absolute_folder_setting_and_missing_parents(pelmar, workdir, tmp_path):
    folder = tmp_path / "elsewhere" / "deep"
    write_settings(workdir, {"connector_schema_overrides_dir": str(folder)})
    result = pelmar._write_connector_schema_overrides_file("x", {}, False)
    assert result["path"] == str(folder / "x.json") and (folder / "x.json").read_text() == "{}\n"


def test_a_directory_at_the_path_counts_as_no_file(pelmar, workdir):
    write_settings(workdir)
    path = overrides_file(workdir, "d")
    path.mkdir(parents=True)
    with pytest.raises(OSError):
        pelmar._write_connector_schema_overrides_file("d", {}, False)
    assert path.is_dir() and backups(path) == []


def test_two_threads_leave_two_backups_and_one_whole_file(pelmar, workdir):
    write_settings(workdir)
    write = pelmar._write_connector_schema_overrides_file
    write("c", {"entity_types": {"seed": {}}}, False)
    documents = [{"entity_types": {f"t{i}": {"description": "x" * 20000}}} for i in range(2)]
    start = threading.Barrier(2)
    errors = []

    def run(doc):
        try:
            start.wait()
            write("c", doc, True)
        except Exception as exc:  # pragma: no cover - reported below
            errors.append(exc)

    threads = [threading.Thread(target=run, args=(d,)) for d in documents]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    path = overrides_file(workdir, "c")
    assert json.loads(path.read_text()) in documents
    kept = [json.loads(p.read_text()) for p in backups(path)]
    assert len(kept) == 2
    # One backup holds the seed, the other the first writer's document.
    assert {"entity_types": {"seed": {}}} in kept and any(k in documents for k in kept)


WRITER = textwrap.dedent("""
    import itertools, sys
    import kestrum.modules.nlp.pelmar as pelmar
    pelmar._write_connector_schema_overrides_file("k", {}, False)  # loads what the write uses; writes nothing
    print("ready", flush=True)
    for n in itertools.count():
        doc = {"entity_types": {"t": {"description": str(n) * 50000}}}
        pelmar._write_connector_schema_overrides_file("k", doc, True)
""")


def test_a_writer_killed_mid_write_leaves_a_whole_file(workdir):
    write_settings(workdir)
    path = overrides_file(workdir, "k")
    store_overrides(workdir, "k", {"entity_types": {"t": {"description": "seed"}}})
    rng = random.Random(7)
    for _ in range(6):
        writer = subprocess.Popen([sys.executable, "-c", WRITER], cwd=workdir, stdout=subprocess.PIPE, env=os.environ)
        assert writer.stdout.readline().strip() == b"ready"
        time.sleep(rng.uniform(0.05, 0.4))
        writer.send_signal(signal.SIGKILL)
        writer.wait()
        writer.stdout.close()
        description = json.loads(path.read_text(encoding="utf-8"))["entity_types"]["t"]["description"]
        unit = len(description) // 50000
        assert description == "seed" or description == description[:unit] * 50000
    # Backups are linked into place once whole: none is ever torn either.
    assert backups(path)
    for backup in backups(path):
        json.loads(backup.read_text(encoding="utf-8"))
