"""The module-to-models map, its cache and the schema filter by modules (each scenario in a fresh
interpreter: its host models must not join this process's model registry)."""
from __future__ import annotations

import subprocess
import sys
from pathlib import Path

import pytest

PROBE = Path(__file__).with_name("module_map_probe.py")


@pytest.mark.parametrize("scenario", ["map", "cache", "filter"])
def test_module_map(scenario, tmp_path):
    run = subprocess.run([sys.executable, str(PROBE), scenario, str(tmp_path)], cwd=tmp_path,
                         capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr[-3000:]
    assert run.stdout.strip().endswith("scenario passed")
