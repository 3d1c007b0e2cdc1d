"""The one write path of the enrichment file: shape first, the confirmation protocol, byte-identical
backups under free names, one whole file under concurrent writers and under a writer killed mid-write,
and no change at all on any refusal."""
from __future__ import annotations

import errno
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


def hidden(path) -> list[str]:
    """The hidden files beside the enrichment file (the backup's temporaries are such)."""
    return sorted(p.name for p in path.parent.iterdir() if p.name.startswith("."))


@pytest.mark.parametrize("link_error", [pytest.param(getattr(errno, name), id=name)
                                        for name in ("EPERM", "EOPNOTSUPP", "EXDEV")])
def test_without_hard_links_a_backup_takes_its_name_exclusively(pelmar, workdir, monkeypatch, link_error):
    # link() failing as on a file system without hard links: the backup is still made, under a free name.
    monkeypatch.setattr(pelmar, "_backup_link_error", link_error)
    write_settings(workdir)
    write = pelmar._write_connector_schema_overrides_file
    path = overrides_file(workdir, "nolink")
    write("nolink", DOC, False)
    os.utime(path, (1_000_000, 1_000_000))
    os.chmod(path, 0o640)
    kept = {}
    for n in range(3):
        before = path.read_bytes()
        result = write("nolink", {"entity_types": {"n": {"description": str(n)}}}, True)
        assert result["created"] and result["backed_up"]
        kept[result["backup_path"]] = before
    # Within one second the names are <stamp>, <stamp>.1, <stamp>.2: a taken name is never replaced.
    assert sorted(kept) == [str(p) for p in backups(path)]
    assert {name: open(name, "rb").read() for name in kept} == kept
    first = next(name for name, content in kept.items() if content == written_text(DOC).encode("utf-8"))
    assert os.stat(first).st_mtime == 1_000_000 and os.stat(first).st_mode & 0o777 == 0o640
    assert json.loads(path.read_text()) == {"entity_types": {"n": {"description": "2"}}}
    assert hidden(path) == []


def test_what_a_killed_writer_left_is_removed_by_the_next_write(pelmar, workdir):
    write_settings(workdir)
    write = pelmar._write_connector_schema_overrides_file
    path = overrides_file(workdir, "k")
    write("k", DOC, False)
    # What a writer killed while copying the backup or writing the new content leaves beside the file...
    left = [".k.json.bak.Ab12Cd", ".k.json.bak.zzzzzz", ".k.json.0a1b2c3d4e5f.tmp"]
    # ... and hidden files that are none of its.
    others = [".k.json.ABCDEFGHIJKL.tmp", ".k.json.bak.Ab12Cd7", ".keep", ".kk.json.0a1b2c3d4e5f.tmp",
              ".kk.json.bak.Ab12Cd"]
    for name in left + others:
        (path.parent / name).write_text("partial")
    # Unconfirmed, an existing file is only reported: nothing beside it is touched.
    write("k", {}, False)
    assert hidden(path) == sorted(left + others)
    write("k", {}, True)
    assert hidden(path) == sorted(others)
    [backup] = backups(path)
    assert backup.read_bytes() == written_text(DOC).encode("utf-8")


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
    pelmar._backup_link_error = int(sys.argv[1])
    pelmar._write_connector_schema_overrides_file("k", {}, False)  # loads what the write uses; writes nothing
    print("ready", flush=True)
    for n in itertools.count():
        doc = {"entity_types": {"t": {"description": str(n) * 50000}}}
        pelmar._write_connector_schema_overrides_file("k", doc, True)
""")


@pytest.mark.parametrize("link_error", [pytest.param(0, id="links"), pytest.param(errno.EPERM, id="no-links")])
def test_a_writer_killed_mid_write_leaves_a_whole_file(pelmar, workdir, link_error):
    write_settings(workdir)
    path = overrides_file(workdir, "k")
    store_overrides(workdir, "k", {"entity_types": {"t": {"description": "seed"}}})
    rng = random.Random(7)
    for _ in range(6):
        writer = subprocess.Popen([sys.executable, "-c", WRITER, str(link_error)], cwd=workdir, stdout=subprocess.PIPE,
                                  env=os.environ)
        assert writer.stdout.readline().strip() == b"ready"
        time.sleep(rng.uniform(0.05, 0.4))
        writer.send_signal(signal.SIGKILL)
        writer.wait()
        writer.stdout.close()
        description = json.loads(path.read_text(encoding="utf-8"))["entity_types"]["t"]["description"]
        unit = len(description) // 50000
        assert description == "seed" or description == description[:unit] * 50000
    # Backups are put in place once whole: none is ever torn either (an empty one is a name taken by a
    # writer killed before it moved the copy there).
    assert backups(path)
    for backup in backups(path):
        text = backup.read_text(encoding="utf-8")
        assert (link_error and text == "") or json.loads(text)
    # The next backup clears what a killed copy left.
    pelmar._write_connector_schema_overrides_file("k", {}, True)
    assert hidden(path) == []
