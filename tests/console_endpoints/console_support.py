"""Helpers of the console tests."""
from __future__ import annotations

import configparser
import os
import subprocess
import sys
import textwrap
import time
from pathlib import Path

SECRET = "console-tests-signing-key-long-enough-for-hs256"
REPO = Path(__file__).resolve().parents[2]


def read_ini(path) -> configparser.ConfigParser:
    parser = configparser.ConfigParser(interpolation=None)
    parser.read(path, encoding="utf-8")
    return parser


def ini_dict(path) -> dict:
    parser = read_ini(path)
    return {s: dict(parser.items(s, raw=True)) for s in parser.sections()}


def kill_while_saving(workdir: Path, loop_body: str, check, *, rounds: int = 4, settle: float = 0.25):
    """Starts a child process (working directory `workdir`) that runs `loop_body` in an endless loop (it
    sees `i`, the round, and `pelmar`; it runs once before the kills start), kills it with SIGKILL at varying moments and calls check() after
    each kill; returns how many saves the children reported."""
    script = textwrap.dedent("""
        import sys, types
        import kestrum.modules.nlp.pelmar as pelmar
        i = 0
        def once(i):
        {body}
        once(0)  # the first save loads what the saves need
        sys.stdout.write("ready\\n"); sys.stdout.flush()
        while True:
            once(i)
            i += 1
            if i % 5 == 0:
                sys.stdout.write("saved %d\\n" % i); sys.stdout.flush()
    """).replace("{body}", textwrap.indent(textwrap.dedent(loop_body), "    "))
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([str(REPO / "src"), str(REPO / "src" / "layers"), env.get("PYTHONPATH", "")])
    saved = 0
    for round_ in range(rounds):
        child = subprocess.Popen([sys.executable, "-c", script], cwd=workdir, env=env, stdout=subprocess.PIPE,
                                 stderr=subprocess.DEVNULL, text=True)
        try:
            assert child.stdout.readline().strip() == "ready"
            time.sleep(settle + 0.07 * round_)
        finally:
            child.kill()
            out, _ = child.communicate()
        saved += out.count("saved")
        check()
    return saved
