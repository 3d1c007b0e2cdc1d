"""Helpers of the settings tests: writing ini files and running Python in a subprocess."""
from __future__ import annotations

import os
import subprocess
import sys
import textwrap
from pathlib import Path

SRC = Path(__file__).resolve().parents[2] / "src"


def write_ini(path: Path, text: str, mtime: float | None = None) -> Path:
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(textwrap.dedent(text), encoding="utf-8")
    if mtime is not None:
        os.utime(path, (mtime, mtime))
    return path


def run_python(code: str, cwd: Path, env: dict | None = None, extra_path: tuple = ()) -> subprocess.CompletedProcess:
    """Runs `code` in a fresh interpreter (nothing imported yet) with the source tree on its path."""
    full_env = {k: v for k, v in os.environ.items() if not k.startswith(("CORVANE_", "LLM_PROVIDER"))}
    full_env["PYTHONPATH"] = os.pathsep.join([*map(str, extra_path), str(SRC)])
    full_env.update(env or {})
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], cwd=cwd, env=full_env,
                          capture_output=True, text=True, timeout=60)
