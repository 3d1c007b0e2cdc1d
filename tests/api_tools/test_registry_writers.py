"""Writers of the registry file at once: threads of one process through the locked load-modify-save,
merges beside them, and a process killed while it saves."""
from __future__ import annotations

import json
import os
import signal
import subprocess
import sys
import textwrap
import threading
import time

from api_tools_support import FENNICK, REGISTRY


def test_eight_threads_of_fifty_updates_lose_nothing(fennick, reg_files, flog):
    host, _ = reg_files
    barrier = threading.Barrier(9)
    errors = []

    def updates(t):
        try:
            barrier.wait()
            for i in range(50):
                def change(doc, t=t, i=i):
                    tools = doc.setdefault("tools", {})
                    tools[f"GET__t{t}_{i}"] = {"path": f"/t{t}/{i}", "summary": "é"}
                    counts = doc.setdefault("counts", {})
                    counts[str(t)] = counts.get(str(t), 0) + 1
                fennick._update_registry(change)
        except Exception as error:  # noqa: BLE001  (reported below)
            errors.append(error)

    def merges():
        try:
            barrier.wait()
            for _ in range(20):
                fennick.load_and_merge_registry({})
        except Exception as error:  # noqa: BLE001
            errors.append(error)

    threads = [threading.Thread(target=updates, args=(t,)) for t in range(8)] + [threading.Thread(target=merges)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert errors == []
    doc = json.loads(host.read_text(encoding="utf-8"))
    assert len(doc["tools"]) == 400 and doc["counts"] == {str(t): 50 for t in range(8)}
    assert sorted(p.name for p in host.parent.iterdir()) == [REGISTRY, REGISTRY + ".lock"]


def test_a_process_killed_while_saving_leaves_the_old_or_the_new_file(fennick, reg_files):
    host, _ = reg_files
    script = textwrap.dedent(f"""
        import sys
        import {FENNICK} as f
        f._registry_paths = lambda: [{str(host)!r}, "/nonexistent/{REGISTRY}"]
        big = "x" * 200000
        n = 0
        print("ready", flush=True)
        while True:
            n += 1
            f._save_registry({{"n": n, "tools": {{"GET__a": {{"description": big}}}}}})
    """)
    for _ in range(3):
        proc = subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE, text=True)
        assert proc.stdout.readline().strip() == "ready"
        deadline = time.monotonic() + 10
        while not host.exists() and time.monotonic() < deadline:
            time.sleep(0.01)
        time.sleep(0.05 + 0.1 * _)
        os.kill(proc.pid, signal.SIGKILL)
        proc.wait()
        proc.stdout.close()
        doc = json.loads(host.read_text(encoding="utf-8"))
        assert doc["n"] >= 1 and len(doc["tools"]["GET__a"]["description"]) == 200000
    for stray in host.parent.iterdir():
        if stray.name.endswith(".tmp"):
            stray.unlink()  # the one a killed save may leave beside the file
