"""Prints the project's pinned requirements (runtime, test, build and benchmark tools) from pyproject.toml,
or, with --pth DIR [DIR ...], makes the virtual environment import the checkout's folders (src/, then
the platform layers in src/layers/, which come after the installed packages); with --no-deps, the
packages to install without their dependencies. tools/install_requirements.py reads the same lists."""
import site
import sys
import tomllib
from pathlib import Path

root = Path(__file__).resolve().parent.parent


def project_settings() -> dict:
    """pyproject.toml, read."""
    return tomllib.loads((root / "pyproject.toml").read_text(encoding="utf-8"))


def own_settings(document: dict) -> dict:
    """The project's own table, `[tool.kestrum]`."""
    return document.get("tool", {}).get("kestrum", {})


def pinned_requirements(document: dict) -> list[str]:
    project = document["project"]
    lines = list(project["dependencies"])
    for extra in ("test", "dev", "bench"):
        lines += project.get("optional-dependencies", {}).get(extra, [])
    return list(dict.fromkeys(lines))


def without_dependencies(document: dict) -> list[str]:
    return list(own_settings(document).get("install-without-dependencies", []))


if __name__ == "__main__":
    if len(sys.argv) >= 3 and sys.argv[1] == "--pth":
        target = Path(site.getsitepackages()[0]) / "kestrum-dev.pth"
        target.write_text("".join(d + "\n" for d in sys.argv[2:]), encoding="utf-8")
        sys.exit(0)
    document = project_settings()
    print("\n".join(without_dependencies(document) if sys.argv[1:] == ["--no-deps"]
                    else pinned_requirements(document)))
