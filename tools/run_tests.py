"""Runs the test suite as `make test` does: the tests spread over worker processes (pytest-xdist), then
the tests marked `serial` (they measure time or load, and would measure the other workers) one after the
other in a pass of their own. Arguments are pytest's (a folder, a file, `-k ...`): both passes get them.

    tools/run_tests.py [--jobs N] [pytest arguments ...]

--jobs N (or $JOBS): how many workers; by default as many as the machine has cores, bounded by its free
memory (a worker with its database servers and browser takes about 1.5 GB). Tests marked
`xdist_group(name)` run on one worker together (their costly module fixture is built once). With one worker the whole
selection runs in one plain pass, in file order. The last line printed counts both passes.

The test modules are rewritten ahead, and the test processes keep compiled modules (see
rewrite_test_modules and environment_of_tests); the serial pass collects the files of the serial tests alone."""
from __future__ import annotations

import contextlib
import os
import re
import subprocess
import sys
import tempfile
from concurrent.futures import ProcessPoolExecutor
from pathlib import Path

WORKER_MEMORY = 1.5 * (1 << 30)
TESTS = Path(__file__).resolve().parent.parent / "tests"
_SUMMARY = re.compile(r"(\d+) (passed|failed|errors?|skipped|xfailed|xpassed)\b")


# Room the tests' temporary files need in memory at their peak, with a wide margin (a passed test's
# tmp_path is removed when it ends: about 250 MB on 15 workers), and a worker's own peak beside them.
TEMP_ROOM = 2 << 30
WORKER_PEAK = 1.25 * (1 << 30)
MEMORY_FOLDER = "/dev/shm"


def available_memory() -> int | None:
    try:
        with open("/proc/meminfo") as meminfo:
            fields = dict(line.split(":", 1) for line in meminfo)
        return int(fields["MemAvailable"].split()[0]) * 1024
    except (OSError, KeyError, ValueError):
        return None


def default_jobs() -> int:
    cores = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else (os.cpu_count() or 1)
    available = available_memory()
    if available is not None:
        cores = min(cores, max(1, int(available // WORKER_MEMORY)))
    return max(1, cores)


def memory_temp_parent(jobs: int) -> str | None:
    """The memory file system the tests' temporary files go to, or None for the usual temporary folder.
    A run writes gigabytes of short-lived files (host databases made and dropped by the thousand); on
    the disk the workers wait on its write-back. Taken only when $TMPDIR is not set (a folder chosen
    is kept) and the memory beside `jobs` workers holds them."""
    if os.environ.get("TMPDIR"):
        return None
    try:
        folder = os.statvfs(MEMORY_FOLDER)
    except OSError:
        return None
    available = available_memory()
    if (not os.access(MEMORY_FOLDER, os.W_OK | os.X_OK) or folder.f_bavail * folder.f_frsize < TEMP_ROOM
            or available is None or available < jobs * WORKER_PEAK + TEMP_ROOM):
        return None
    return MEMORY_FOLDER


def environment_of_tests(**extra: str) -> dict[str, str]:
    """The environment of the test processes: this one's, with compiled modules kept. Each worker, and
    every Python process a test starts, would otherwise compile the project's modules and rewrite the
    test modules' asserts again (tens of seconds of each worker's collection); kept, they are made once
    into the __pycache__ folders (ignored by git) and read from there."""
    env = {name: value for name, value in os.environ.items() if name != "PYTHONDONTWRITEBYTECODE"}
    env.update(extra)
    return env


def rewrite_share(paths: list[str]) -> int:
    """Writes pytest's rewritten form (its asserts explained) of each test module of `paths` into its
    __pycache__, as pytest's import does, unless a current one is there; returns how many it wrote."""
    import types

    from _pytest.assertion import rewrite

    state = types.SimpleNamespace(trace=lambda message: None)
    written = 0
    for name in paths:
        path = Path(name)
        pyc = rewrite.get_cache_dir(path) / (path.name[:-3] + rewrite.PYC_TAIL)
        if rewrite._read_pyc(path, pyc) is not None:
            continue
        if not rewrite.try_makedirs(pyc.parent):
            continue
        source_hash, code = rewrite._rewrite_test(path, None)
        written += bool(rewrite._write_pyc(state, code, source_hash, pyc))
    return written


def rewrite_test_modules(jobs: int) -> None:
    """The test modules rewritten ahead, in `jobs` processes: every xdist worker imports every module
    while it collects, and at once, so each would rewrite them all itself. Only a cache: whatever fails
    here is left to pytest's own import."""
    import tomllib

    with open(TESTS.parent / "pyproject.toml", "rb") as project:
        options = tomllib.load(project).get("tool", {}).get("pytest", {}).get("ini_options", {})
    if str(options.get("enable_assertion_pass_hook", "false")).lower() in ("true", "1"):
        return  # rewritten with the hook's calls: left to pytest, which reads its settings
    modules = sorted(str(p) for p in TESTS.rglob("*.py") if p.name.startswith("test_") or p.name == "conftest.py")
    try:
        with ProcessPoolExecutor(max_workers=jobs) as pool:
            list(pool.map(rewrite_share, [modules[i::jobs] for i in range(jobs)]))
    except Exception as error:  # noqa: BLE001  (a cache: pytest rewrites what is not there)
        print(f"test modules not rewritten ahead: {error!r}", flush=True)


def names_paths(args: list[str]) -> bool:
    """True when the pytest arguments name test files or folders of their own."""
    return any(not arg.startswith("-") and os.path.exists(arg.split("::", 1)[0]) for arg in args)


def recorded_files(record: str) -> list[str] | None:
    try:
        with open(record, encoding="utf-8") as listed:
            return [line for line in listed.read().splitlines() if line]
    except OSError:
        return None


def run(argv: list[str], env: dict[str, str]) -> tuple[int, dict[str, int]]:
    """Runs pytest with `argv`, echoing its output, and returns its status and its closing counts."""
    counts: dict[str, int] = {}
    last = ""
    with subprocess.Popen([sys.executable, "-m", "pytest", *argv], stdout=subprocess.PIPE, env=env,
                          stderr=subprocess.STDOUT, text=True, errors="replace", bufsize=1) as proc:
        for line in proc.stdout:
            sys.stdout.write(line)
            if line.strip():
                last = line
    for number, word in _SUMMARY.findall(last):
        word = "errors" if word.startswith("error") else word
        counts[word] = counts.get(word, 0) + int(number)
    return proc.returncode, counts


def run_passes(args: list[str], jobs: int, add) -> None:
    if jobs <= 1 or any("::" in arg for arg in args):  # named tests run as named, in one plain pass
        add(*run(list(args), environment_of_tests()))
        return
    print(f"running the tests on {jobs} workers, then the serial ones alone", flush=True)
    rewrite_test_modules(jobs)
    with tempfile.TemporaryDirectory(prefix="kestrum-serial-") as folder:
        # The parallel pass names the files of the serial tests it leaves out (tests/conftest.py):
        # unless the arguments name paths, the serial pass collects those files alone.
        record = os.path.join(folder, "serial-files")
        add(*run(["-n", str(jobs), "--dist", "loadgroup", "-m", "not serial", *args],
                 environment_of_tests(KESTRUM_SERIAL_FILES_RECORD=record)))
        files = None if names_paths(args) else recorded_files(record)
    add(*run(["-m", "serial", *args, *(files or [])], environment_of_tests()))


def main(args: list[str]) -> int:
    jobs = os.environ.get("JOBS") or ""
    if args[:1] == ["--jobs"]:
        jobs, args = args[1], args[2:]
    jobs = int(jobs) if jobs.strip() else default_jobs()
    statuses, total = [], {}

    def add(status: int, counts: dict[str, int]) -> None:
        statuses.append(status)
        for word, number in counts.items():
            total[word] = total.get(word, 0) + number

    in_memory = memory_temp_parent(jobs)
    with (tempfile.TemporaryDirectory(prefix="kestrum-tests-", dir=in_memory, ignore_cleanup_errors=True)
          if in_memory else contextlib.nullcontext()) as temp:
        if temp:
            # The rights of /tmp: tests run steps as other users (the servers' own, nobody). The database
            # servers' folders stay on the disk: they are large and live for the whole run.
            os.chmod(temp, 0o1777)
            os.environ.update(TMPDIR=temp, KESTRUM_TEST_SERVER_TMPDIR=tempfile.gettempdir())
        run_passes(args, jobs, add)
    # pytest's 5 is "no test selected": one pass may select none of a part of the suite.
    ran = [s for s in statuses if s != 5]
    status = 5 if not ran else max(ran)
    print(f"tests: {total.get('passed', 0)} passed, {total.get('failed', 0) + total.get('errors', 0)} failed"
          + (f", {total['skipped']} skipped" if total.get("skipped") else ""))
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
