"""A worker killed (SIGKILL) in the middle of partial updates and bulk switching leaves the registry
file either as it was or as a later cycle wrote it, never torn."""
from __future__ import annotations

import json
import os
import signal
import subprocess
import sys
import textwrap
import time

WORKER = textwrap.dedent("""
    import sys
    host, packaged = sys.argv[1], sys.argv[2]
    import kestrum.modules.nlp.nlp_agentic_logic.fennick as fennick
    fennick._registry_paths = lambda: [host, packaged]
    fennick.discover_api_tools_metadata = lambda extra_module_prefixes=None: {}
    import kestrum.modules.nlp.pelmar as pelmar
    patch = pelmar._ENDPOINTS["update_api_tool"].implementation
    bulk = pelmar._ENDPOINTS["bulk_update_api_tools"].implementation
    keys = [f"T{i}" for i in range(300)]
    print("ready", flush=True)
    i = 0
    while True:
        patch("T0", {"enabled": i % 2 == 0, "allowed_roles": [str(i)]})
        bulk({"action": "enable" if i % 2 else "disable", "keys": keys})
        i += 1
""")


def test_killed_writers_leave_whole_files(workdir, tmp_path):
    host = workdir / "config" / "api_tools_registry.json"
    host.parent.mkdir()
    tools = {f"T{i}": {"tool_key": f"T{i}", "source": "manually_added", "description": "d" * 200} for i in range(300)}
    host.write_text(json.dumps({"schema_version": "1.0", "sources": {}, "tools": tools}), encoding="utf-8")
    for attempt in range(3):
        worker = subprocess.Popen([sys.executable, "-c", WORKER, str(host), str(tmp_path / "none.json")],
                                  stdout=subprocess.PIPE, cwd=workdir)
        try:
            assert worker.stdout.readline().strip() == b"ready"
            time.sleep(0.3 + 0.2 * attempt)
        finally:
            os.kill(worker.pid, signal.SIGKILL)
            worker.wait()
        document = json.loads(host.read_text(encoding="utf-8"))
        assert sorted(document["tools"]) == sorted(tools)
        assert "updated_at" in document
