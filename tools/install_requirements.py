"""Installs the project's pinned requirements (tools/requirements.py) into the running virtual environment,
then the packages installed without their dependencies.

The installs go through uv (pinned in pyproject.toml, `[tool.kestrum] installer`), which fetches and
unpacks the wheels in parallel: on a fresh machine the environment takes seconds instead of minutes. uv
is told what pip's own configuration tells pip (`pip config list`: its indexes, find-links folders,
constraints, certificate bundle and time-out), and picks a version across all of them as pip does, so
both install the same packages. Where the configuration holds an option that changes what pip installs
and has no counterpart here, where uv cannot be installed, or where its install fails, the step runs
with pip, as before.

    tools/install_requirements.py
"""
from __future__ import annotations

import os
import re
import shlex
import subprocess
import sys
import tempfile
from pathlib import Path
from urllib.parse import unquote, urlparse

ROOT = Path(__file__).resolve().parent.parent

# pip options that change nothing of what is installed (output, prompts, the pip cache, its checks).
NEUTRAL = {"disable-pip-version-check", "no-python-version-warning", "root-user-action", "progress-bar",
           "quiet", "verbose", "no-color", "no-input", "cache-dir", "no-cache-dir", "retries", "log"}
# pip options that name where packages come from, given to uv as they are (several values each).
SOURCES = ("index-url", "extra-index-url", "find-links", "constraint")
TRANSLATED = {*SOURCES, "cert", "default-timeout", "timeout"}
_LINE = re.compile(r"^(?P<where>[^.]*)\.(?P<option>[a-z0-9-]+)='(?P<value>.*)'$")


def pinned() -> tuple[list[str], list[str], str | None]:
    """(requirements, packages without dependencies, the installer's requirement) from pyproject.toml,
    as tools/requirements.py lists them."""
    sys.path.insert(0, str(ROOT / "tools"))
    try:
        import requirements
    finally:
        sys.path.pop(0)
    document = requirements.project_settings()
    return (requirements.pinned_requirements(document), requirements.without_dependencies(document),
            requirements.own_settings(document).get("installer"))


def pip_configuration(listing: str) -> dict[str, str]:
    """pip's effective option values from `pip config list`: a section's `install` value over its
    `global` one, an environment variable's over both (pip's own order)."""
    rank = {"global": 0, "install": 1, ":env:": 2}
    chosen: dict[str, tuple[int, str]] = {}
    for line in listing.splitlines():
        match = _LINE.match(line.strip())
        if not match or match["where"] not in rank:
            continue
        level = rank[match["where"]]
        if level >= chosen.get(match["option"], (-1, ""))[0]:
            chosen[match["option"]] = (level, match["value"])
    return {option: value for option, (_, value) in chosen.items()}


def _local_path(location: str) -> str | None:
    if location.startswith("file:"):
        return unquote(urlparse(location).path)
    if "://" not in location:
        return location
    return None


def uv_options(configuration: dict[str, str]) -> tuple[list[str], dict[str, str]] | None:
    """uv's arguments and environment for pip's configuration, or None when it holds an option that
    changes what pip installs and is not translated here. A local index or folder that is not there is
    left out, as pip leaves it out (with a warning)."""
    if set(configuration) - NEUTRAL - TRANSLATED:
        return None
    args: list[str] = []
    for option in SOURCES:
        for location in configuration.get(option, "").split():
            path = _local_path(location)
            if path is not None and option != "constraint" and not os.path.exists(path):
                continue
            args += [f"--{option}", location]
    env: dict[str, str] = {}
    if configuration.get("cert"):
        env["SSL_CERT_FILE"] = configuration["cert"]
    timeout = configuration.get("default-timeout") or configuration.get("timeout")
    if timeout:
        env["UV_HTTP_TIMEOUT"] = str(int(float(timeout)))
    return args, env


def run(command: list[str], env: dict[str, str] | None = None) -> bool:
    return subprocess.run(command, env=None if env is None else {**os.environ, **env}).returncode == 0


def install(uv: str | None, options, requirements: list[str], no_deps: bool) -> None:
    """One step's packages, through uv when there is one (pip when it fails), else through pip."""
    with tempfile.NamedTemporaryFile("w", suffix=".txt", delete=False) as listed:
        listed.write("\n".join(requirements) + "\n")
    try:
        flags = ["--no-deps"] if no_deps else []
        if uv is not None:
            args, env = options
            command = [uv, "pip", "install", "--quiet", "--python", sys.executable, "--compile-bytecode",
                       "--index-strategy", "unsafe-best-match", "--link-mode", "copy", *args, *flags,
                       "-r", listed.name]
            if run(command, {"UV_PYTHON_DOWNLOADS": "never", **env}):
                return
            print("uv could not install the requirements: installing them with pip", flush=True)
        command = [sys.executable, "-m", "pip", "install", "-q", *flags, "-r", listed.name]
        if not run(command):
            sys.exit(f"installing the requirements failed: {shlex.join(command)}")
    finally:
        os.unlink(listed.name)


def main() -> int:
    requirements, without_dependencies, installer = pinned()
    uv = None
    configuration = pip_configuration(subprocess.run([sys.executable, "-m", "pip", "config", "list"],
                                                     capture_output=True, text=True).stdout)
    options = uv_options(configuration)
    if installer and options is not None:
        if run([sys.executable, "-m", "pip", "install", "-q", installer]):
            found = Path(sys.executable).with_name("uv")
            uv = str(found) if found.exists() else None
    elif installer:
        print("pip's configuration holds options uv is not given here: installing with pip", flush=True)
    for packages, no_deps in ((requirements, False), (without_dependencies, True)):
        if packages:
            install(uv, options, packages, no_deps)
    return 0


if __name__ == "__main__":
    sys.exit(main())
