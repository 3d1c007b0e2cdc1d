"""The plan files under concurrent writers: threads of one process, a holder of the plan manager's
lock, another process holding the file's process lock, and writers killed at random."""
from __future__ import annotations

import importlib
import json
import os
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from nodrin_support import POTENTIAL, REGISTRY
from test_plan_files_candidates import plain_parse


def test_both_locks_are_the_plan_managers_own(nodrin):
    from kestrum.modules.nlp.platform import file_locks

    pelmar = importlib.import_module("kestrum.modules.nlp.pelmar")
    assert nodrin._POTENTIAL_LOCK is pelmar._POTENTIAL_LOCK is file_locks.lock_for(POTENTIAL)
    assert nodrin._REGISTRY_LOCK is pelmar._REGISTRY_LOCK is file_locks.lock_for(REGISTRY)
    assert type(nodrin._POTENTIAL_LOCK) is type(threading.Lock())


def test_eight_threads_of_upserts_lose_nothing(nodrin, plan_dir, dw_log):
    barrier = threading.Barrier(8)
    errors = []

    def work(t):
        try:
            barrier.wait()
            for i in range(25):
                nodrin.upsert_candidate_plan(f"t{t}-{i}", {"description": f"thread {t} é"},
                                             token_key="full_agentic_tokens", input_tokens=i, output_tokens=t)
                nodrin.upsert_candidate_plan("shared", {}, token_key=f"block_{t}", input_tokens=i + 1)
        except Exception as error:  # noqa: BLE001  (reported below)
            errors.append(error)

    threads = [threading.Thread(target=work, args=(t,)) for t in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert errors == []
    plans = nodrin.parse_potential_plans()
    assert len(plans) == 201
    for t in range(8):
        for i in range(25):
            assert plans[f"t{t}-{i}"]["full_agentic_tokens"] == {"input_tokens": i, "output_tokens": t}
        assert plans["shared"][f"block_{t}"] == {"input_tokens": 25, "output_tokens": 0}
    assert len(dw_log.calls) == 400
    assert [p.name for p in plan_dir.iterdir() if p.name.endswith(".tmp") or ".broken-" in p.name] == []


def test_a_holder_of_the_plan_managers_lock_blocks_an_upsert(nodrin, plan_dir):
    pelmar = importlib.import_module("kestrum.modules.nlp.pelmar")
    done = threading.Event()

    def upsert():
        nodrin.upsert_candidate_plan("k", {"description": "d"})
        done.set()

    with pelmar._POTENTIAL_LOCK:
        thread = threading.Thread(target=upsert)
        thread.start()
        assert not done.wait(0.3)
        assert not (plan_dir / POTENTIAL).exists()
    thread.join(5)
    assert done.is_set() and nodrin.parse_potential_plans() == {"k": {"description": "d"}}


def test_another_process_holding_the_file_lock_blocks_an_upsert(nodrin, plan_dir):
    holder = subprocess.Popen([sys.executable, "-c", textwrap.dedent(f"""
        import sys, time
        from kestrum.modules.nlp.platform import file_locks
        with file_locks.os_lock({str(plan_dir / POTENTIAL)!r}):
            print("held", flush=True)
            time.sleep(0.6)
    """)], stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline().strip() == "held"
        started = time.monotonic()
        nodrin.upsert_candidate_plan("k", {"description": "d"})
        assert time.monotonic() - started > 0.3
    finally:
        holder.wait(10)
    assert nodrin.parse_potential_plans() == {"k": {"description": "d"}}


KILLER = r"""
import json, os, random, signal, sys, time
sys.path[:0] = {paths!r}
import kestrum.modules.nlp.nlp_agentic_logic.nodrin as nodrin
from test_plan_files_candidates import plain_parse

os.chdir({folder!r})
nodrin.dw_log = lambda *a, **k: None

def registry(n):
    return {{f"plan {{i}} é": {{"description": "x" * 200 + str(n), "status": "Active", "gen": n,
             "nodes": {{f"s{{j}}": {{"id": f"s{{j}}", "tool": "t", "transitions": {{"default": "__end__", "paths": []}}}}
                       for j in range(4)}}}} for i in range(150)}}

def check():
    data = json.loads(open({registry!r}, encoding="utf-8").read())
    gen = next(iter(data.values()))["gen"]
    assert data == registry(gen), "torn registry"
    text = open({potential!r}, encoding="utf-8").read()
    plans = plain_parse(text)
    assert plans and plans == nodrin.parse_potential_plans(), "torn candidates"
    assert all(v["description"] == "d" * 300 for v in plans.values())
    return gen, len(plans)

nodrin.save_registry(registry(0))
nodrin.upsert_candidate_plan("k0", {{"description": "d" * 300}}, token_key="full_agentic_tokens", input_tokens=0)
seen = set()
for kill in range(100):
    pid = os.fork()
    if pid == 0:
        # Each writer counts on from a range of its own, so that a state tells which writer left it
        # (on a busy machine a writer may manage only a save or two before its kill).
        n = kill * 1000
        while True:
            n += 1
            nodrin.save_registry(registry(n))
            nodrin.upsert_candidate_plan(f"k{{n % 40}}", {{"description": "d" * 300}},
                                         token_key="full_agentic_tokens", input_tokens=n)
    time.sleep(random.uniform(0.002, 0.06))
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
    seen.add(check())
broken = [name for name in os.listdir(".") if ".broken-" in name]
print(json.dumps({{"kills": 100, "states": len(seen), "broken": broken}}))
"""


def test_writers_killed_at_random_leave_whole_files(tmp_path):
    folder = tmp_path / "killed"
    folder.mkdir()
    here = os.path.dirname(os.path.abspath(__file__))
    code = KILLER.format(paths=[here, *sys.path], folder=str(folder), registry=str(folder / REGISTRY),
                         potential=str(folder / POTENTIAL))
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=600)
    assert result.returncode == 0, result.stderr[-3000:]
    report = json.loads(result.stdout.strip().splitlines()[-1])
    assert report["kills"] == 100 and report["broken"] == []
    assert report["states"] > 5  # the kills landed at many different points


def test_import_in_a_fresh_interpreter_loads_nothing_heavy_and_touches_no_file(tmp_path):
    folder = tmp_path / "fresh"
    folder.mkdir()
    result = subprocess.run([sys.executable, "-c", textwrap.dedent("""
        import sys
        events = []

        def hook(event, args):
            if event == "open":
                events.append(str(args[0]))
            elif event.startswith(("socket.", "sqlite3.", "subprocess.", "os.system")):
                events.append(event)

        sys.addaudithook(hook)
        import kestrum.modules.nlp.nlp_agentic_logic.nodrin as nodrin
        code = (".py", ".pyc", ".so", "__pycache__")
        print([e for e in events if not e.endswith(code)])
        print(sorted(m for m in ("pandas", "plotly", "sqlalchemy", "sqlmodel") if m in sys.modules))
        print(nodrin.EXECUTION_MODE_MERRIT, type(nodrin._POTENTIAL_LOCK).__name__)
    """)], capture_output=True, text=True, timeout=120, cwd=folder)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split("\n")[:3] == ["[]", "[]", "merrit lock"]
    assert list(folder.iterdir()) == []


def test_readers_and_whole_file_writers_take_no_lock(nodrin, plan_dir):
    # Callers hold the file's lock around load, change and save: these must not take it again.
    with nodrin._REGISTRY_LOCK:
        nodrin.save_registry({"a": {}})
        assert nodrin.load_registry() == {"a": {"status": "Active"}}
    with nodrin._POTENTIAL_LOCK:
        nodrin.save_potential_plans({"k": {}})
        assert nodrin.parse_potential_plans() == {"k": {}}
    assert not (plan_dir / (POTENTIAL + ".lock")).exists()
