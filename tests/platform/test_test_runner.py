"""The test runner's own shortcuts (tools/run_tests.py): the test modules rewritten ahead are the ones
pytest reads and explain a failed assert as pytest's own import does, and the parallel pass names every
file of the serial tests it leaves out, which the serial pass then collects alone."""
from __future__ import annotations

import importlib.util
import os
import subprocess
import sys
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
_spec = importlib.util.spec_from_file_location("run_tests", REPO / "tools" / "run_tests.py")
run_tests = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(run_tests)


def pytest_in(folder: Path, *args: str, **env: str) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, "-m", "pytest", "-p", "no:cacheprovider", *args],
                          cwd=folder, capture_output=True, text=True, timeout=300,
                          env={**os.environ, "PYTHONDONTWRITEBYTECODE": "1", **env})


def test_a_module_rewritten_ahead_is_read_and_explains_its_failure(tmp_path):
    module = tmp_path / "test_sums.py"
    module.write_text("def test_sum():\n    values = [1, 2]\n    assert sum(values) == 4\n")
    assert run_tests.rewrite_share([str(module)]) == 1
    assert run_tests.rewrite_share([str(module)]) == 0  # current: left as it is
    (cached,) = (tmp_path / "__pycache__").glob("test_sums.*pytest*.pyc")
    before = cached.stat().st_mtime_ns

    done = pytest_in(tmp_path, "--rootdir", str(tmp_path), "test_sums.py")
    assert done.returncode == 1
    assert "assert 3 == 4" in done.stdout and "where 3 = sum([1, 2])" in done.stdout, done.stdout
    assert cached.stat().st_mtime_ns == before  # read, not written again

    # A changed module is rewritten again.
    module.write_text("def test_sum():\n    assert sum([2, 2]) == 4\n")
    assert run_tests.rewrite_share([str(module)]) == 1
    assert pytest_in(tmp_path, "--rootdir", str(tmp_path), "test_sums.py").returncode == 0


def test_the_parallel_pass_names_every_file_of_the_serial_tests_it_leaves_out(tmp_path):
    record = tmp_path / "serial-files"
    left_out = pytest_in(REPO, "--collect-only", "-q", "-m", "not serial", "tests/host",
                         KESTRUM_SERIAL_FILES_RECORD=str(record))
    assert left_out.returncode == 0, left_out.stdout[-2000:]
    serial = pytest_in(REPO, "--collect-only", "-q", "-m", "serial", "tests/host")
    assert serial.returncode == 0, serial.stdout[-2000:]
    files = {str(REPO / line.split("::", 1)[0]) for line in serial.stdout.splitlines() if "::" in line}
    assert files and run_tests.recorded_files(str(record)) == sorted(files)
    assert run_tests.recorded_files(str(tmp_path / "none")) is None


@pytest.mark.parametrize("tmpdir_set, free, available, jobs, taken", [
    (False, 8 << 30, 24 << 30, 15, True),
    (True, 8 << 30, 24 << 30, 15, False),     # a temporary folder chosen is kept
    (False, 1 << 30, 24 << 30, 15, False),    # the memory file system is too small
    (False, 8 << 30, 16 << 30, 15, False),    # the workers need the memory themselves
    (False, 8 << 30, None, 2, False),         # free memory unknown
])
def test_the_tests_temporary_files_go_to_memory_only_where_they_fit(tmp_path, monkeypatch, tmpdir_set, free,
                                                                     available, jobs, taken):
    class Folder:
        f_bavail, f_frsize = free // 4096, 4096

    if tmpdir_set:
        monkeypatch.setenv("TMPDIR", str(tmp_path))
    else:
        monkeypatch.delenv("TMPDIR", raising=False)
    monkeypatch.setattr(run_tests, "MEMORY_FOLDER", str(tmp_path))
    monkeypatch.setattr(run_tests.os, "statvfs", lambda path: Folder())
    monkeypatch.setattr(run_tests, "available_memory", lambda: available)
    assert run_tests.memory_temp_parent(jobs) == (str(tmp_path) if taken else None)
