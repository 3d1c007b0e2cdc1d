"""The per-file lock registry across processes: os_lock's flock on a sidecar file around a
read-modify-write, and write_atomically's one-step replacement."""
from __future__ import annotations

import json
import os
import signal
import stat
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
MODULE = "kestrum.modules.nlp.platform.file_locks"


@pytest.fixture
def file_locks():
    import importlib

    return importlib.import_module(MODULE)


def _env():
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([str(REPO / "src"), str(REPO / "src" / "layers"), env.get("PYTHONPATH", "")])
    return env


def test_lock_for_keeps_one_thread_lock_per_name(file_locks):
    assert file_locks.lock_for("plans.json") is file_locks.lock_for("plans.json")
    assert file_locks.lock_for("plans.json") is not file_locks.lock_for("other.json")


CYCLES = textwrap.dedent('''
    import json, sys
    from kestrum.modules.nlp.platform import file_locks
    path, worker, cycles = sys.argv[1], sys.argv[2], int(sys.argv[3])
    for i in range(cycles):
        with file_locks.lock_for(path), file_locks.os_lock(path):
            with open(path) as f:
                data = json.load(f)
            data.setdefault(worker, []).append(i)
            data["total"] = data.get("total", 0) + 1
            file_locks.write_atomically(path, json.dumps(data))
''')


def test_processes_changing_one_file_lose_nothing(tmp_path):
    path = tmp_path / "registry.json"
    path.write_text("{}")
    workers = [subprocess.Popen([sys.executable, "-c", CYCLES, str(path), f"w{n}", "50"], env=_env())
               for n in range(4)]
    assert [w.wait(timeout=120) for w in workers] == [0, 0, 0, 0]
    data = json.loads(path.read_text())
    assert data["total"] == 200
    assert all(data[f"w{n}"] == list(range(50)) for n in range(4))
    assert sorted(p.name for p in tmp_path.iterdir()) == ["registry.json", "registry.json.lock"]


def test_os_lock_excludes_another_process_until_released(tmp_path, file_locks):
    path = tmp_path / "plans.json"
    probe = textwrap.dedent('''
        import sys, time
        from kestrum.modules.nlp.platform import file_locks
        started = time.monotonic()
        with file_locks.os_lock(sys.argv[1]):
            print(round(time.monotonic() - started, 2))
    ''')
    with file_locks.os_lock(path) as held:
        assert held.held and held.lock_path == str(path) + ".lock"
        other = subprocess.Popen([sys.executable, "-c", probe, str(path)], env=_env(), stdout=subprocess.PIPE, text=True)
        time.sleep(1.5)
        assert other.poll() is None  # still waiting for the lock
    waited = float(other.communicate(timeout=60)[0])
    assert waited >= 1.0
    assert not held.held


def test_write_atomically_keeps_the_mode_and_cleans_up_on_failure(tmp_path, file_locks):
    path = tmp_path / "plans.json"
    path.write_text("old")
    os.chmod(path, 0o640)
    file_locks.write_atomically(path, "nouveau \u00e9t\u00e9")
    assert path.read_text(encoding="utf-8") == "nouveau \u00e9t\u00e9"
    assert stat.S_IMODE(path.stat().st_mode) == 0o640
    # A target that cannot be replaced (a folder): OSError, the old entry kept, no temporary file left.
    (tmp_path / "folder").mkdir()
    (tmp_path / "folder" / "inside").write_text("x")
    with pytest.raises(OSError):
        file_locks.write_atomically(tmp_path / "folder", "text")
    assert sorted(p.name for p in tmp_path.iterdir()) == ["folder", "plans.json"]
    with pytest.raises(OSError):
        file_locks.write_atomically(tmp_path / "missing" / "plans.json", "text")


KILLED_WRITER = textwrap.dedent('''
    import sys
    from kestrum.modules.nlp.platform import file_locks
    path = sys.argv[1]
    big = "x" * (8 << 20)
    print("ready", flush=True)
    n = 0
    while True:
        n += 1
        file_locks.write_atomically(path, str(n) + ":" + big)
''')


def test_a_writer_killed_mid_write_leaves_the_old_or_the_new_file(tmp_path):
    path = tmp_path / "plans.json"
    path.write_text("0:" + "x" * (8 << 20))
    for delay in (0.05, 0.2, 0.4):
        writer = subprocess.Popen([sys.executable, "-c", KILLED_WRITER, str(path)], env=_env(),
                                  stdout=subprocess.PIPE, text=True)
        assert writer.stdout.readline().strip() == "ready"
        time.sleep(delay)
        writer.send_signal(signal.SIGKILL)
        writer.wait(timeout=30)
        number, _, body = path.read_text().partition(":")
        assert number.isdigit() and body == "x" * (8 << 20)
        for leftover in tmp_path.glob(".plans.json.*.tmp"):
            leftover.unlink()  # a temporary file of the killed write; the target is whole
