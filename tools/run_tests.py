"""Runs the test suite as `make test` does: the tests spread over worker processes (pytest-xdist), then
the tests marked `serial` (they measure time or load, and would measure the other workers) one after the
other in a pass of their own. Arguments are pytest's (a folder, a file, `-k ...`): both passes get them.

    tools/run_tests.py [--jobs N] [pytest arguments ...]

--jobs N (or $JOBS): how many workers; by default as many as the machine has cores, bounded by its free
memory (a worker with its database servers and browser takes about 1.5 GB). Tests marked
`xdist_group(name)` run on one worker together (their costly module fixture is built once). With one worker the whole
selection runs in one plain pass, in file order. The last line printed counts both passes."""
from __future__ import annotations

import os
import re
import subprocess
import sys

WORKER_MEMORY = 1.5 * (1 << 30)
_SUMMARY = re.compile(r"(\d+) (passed|failed|errors?|skipped|xfailed|xpassed)\b")


def default_jobs() -> int:
    cores = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else (os.cpu_count() or 1)
    try:
        with open("/proc/meminfo") as meminfo:
            fields = dict(line.split(":", 1) for line in meminfo)
        available = int(fields["MemAvailable"].split()[0]) * 1024
        cores = min(cores, max(1, int(available // WORKER_MEMORY)))
    except (OSError, KeyError, ValueError):
        pass
    return max(1, cores)


def run(argv: list[str]) -> tuple[int, dict[str, int]]:
    """Runs pytest with `argv`, echoing its output, and returns its status and its closing counts."""
    counts: dict[str, int] = {}
    last = ""
    with subprocess.Popen([sys.executable, "-m", "pytest", *argv], stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, text=True, errors="replace", bufsize=1) as proc:
        for line in proc.stdout:
            sys.stdout.write(line)
            if line.strip():
                last = line
    for number, word in _SUMMARY.findall(last):
        word = "errors" if word.startswith("error") else word
        counts[word] = counts.get(word, 0) + int(number)
    return proc.returncode, counts


def main(args: list[str]) -> int:
    jobs = os.environ.get("JOBS") or ""
    if args[:1] == ["--jobs"]:
        jobs, args = args[1], args[2:]
    jobs = int(jobs) if jobs.strip() else default_jobs()
    if jobs <= 1 or any("::" in arg for arg in args):  # named tests run as named, in one plain pass
        passes = [list(args)]
    else:
        print(f"running the tests on {jobs} workers, then the serial ones alone", flush=True)
        passes = [["-n", str(jobs), "--dist", "loadgroup", "-m", "not serial", *args], ["-m", "serial", *args]]
    statuses, total = [], {}
    for argv in passes:
        status, counts = run(argv)
        statuses.append(status)
        for word, number in counts.items():
            total[word] = total.get(word, 0) + number
    # pytest's 5 is "no test selected": one pass may select none of a part of the suite.
    ran = [s for s in statuses if s != 5]
    status = 5 if not ran else max(ran)
    print(f"tests: {total.get('passed', 0)} passed, {total.get('failed', 0) + total.get('errors', 0)} failed"
          + (f", {total['skipped']} skipped" if total.get("skipped") else ""))
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
