"""A process killed with SIGKILL while it saves a plan file leaves the old file or the new one, never a
torn one; and who may call the plan manager's routes."""
from __future__ import annotations

import json
import os
import random
import signal
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import pytest

from plan_manager_support import POTENTIAL, REGISTRY

REPO = Path(__file__).resolve().parents[2]

WRITER = textwrap.dedent("""
    import sys
    import kestrum.modules.nlp.pelmar as pelmar
    versions = [{f"plan {i}": {"description": "x" * 2000, "status": "Active", "n": v, "nodes": {str(j): {"tool": "t"} for j in range(50)}}
                 for i in range(40)} for v in range(2)]
    save = pelmar._save_registry if sys.argv[1] == "registry" else pelmar._save_potential_plans
    save(versions[1])  # a whole file first: a kill before any save would leave nothing to read back
    print("ready", flush=True)
    n = 0
    while True:
        save(versions[n % 2])
        n += 1
""")


@pytest.mark.parametrize("which, name", [("registry", REGISTRY), ("candidates", POTENTIAL)])
def test_a_killed_writer_leaves_a_whole_file(pelmar, workdir, which, name):
    env = dict(os.environ, PYTHONPATH=str(REPO / "src"))
    versions = [{f"plan {i}": {"description": "x" * 2000, "status": "Active", "n": v, "nodes": {str(j): {"tool": "t"} for j in range(50)}}
                 for i in range(40)} for v in range(2)]
    rng = random.Random(7)
    for _ in range(6):
        process = subprocess.Popen([sys.executable, "-c", WRITER, which], cwd=workdir, env=env,
                                   stdout=subprocess.PIPE, text=True)
        assert process.stdout.readline().strip() == "ready"
        time.sleep(rng.uniform(0.05, 0.3))
        process.send_signal(signal.SIGKILL)
        process.wait()
        process.stdout.close()
        read = pelmar._load_registry() if which == "registry" else pelmar._parse_potential_plans()
        assert read in versions
        leftovers = [f for f in os.listdir(workdir) if f.endswith(".tmp")]
        for f in leftovers:  # a temporary file of the killed process: never the target
            os.remove(workdir / f)
    assert (workdir / name).exists()


ROUTES = [("get", "/api/arvell", None), ("post", "/api/deterministic-plans/auto-detect-mappings", {}),
          ("post", "/api/deterministic-plans/tool-params", {}), ("get", "/api/deterministic-plans", None),
          ("get", "/api/deterministic-plans/llm-status", None), ("get", "/api/deterministic-plans/P", None),
          ("post", "/api/deterministic-plans", {}), ("put", "/api/deterministic-plans/P", {}),
          ("delete", "/api/deterministic-plans/P", None), ("post", "/api/deterministic-plans/bulk", {}),
          ("get", "/api/potential-plans", None), ("get", "/api/potential-plans/P", None),
          ("delete", "/api/potential-plans/P", None), ("post", "/api/potential-plans/bulk", {}),
          ("post", "/api/potential-plans/P/promote", {})]


@pytest.mark.parametrize("method, url, body", ROUTES)
def test_anonymous_401_user_403_admin_answered(api, method, url, body, monkeypatch, pelmar, tmp_path):
    monkeypatch.setattr(pelmar, "_nl_tools_paths", lambda: [str(tmp_path / "none.csv")])
    monkeypatch.setitem(sys.modules, "kestrum.modules.nlp.nlp_agentic_logic.fennick", None)
    assert api.request(method, url, json=body).status_code == 401
    assert api.request(method, url, json=body, headers=api.reader).status_code == 403
    answered = api.request(method, url, json=body, headers=api.admin)
    assert answered.status_code in (200, 400, 404), answered.text
    assert "Not implemented" not in answered.text
    assert json.loads(answered.text)
