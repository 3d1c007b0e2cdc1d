"""Prints the project's pinned requirements (runtime, test, build and benchmark tools) from pyproject.toml,
or, with --pth DIR [DIR ...], makes the virtual environment import the checkout's folders (src/, then
the platform layers in src/layers/, which come after the installed packages); with --no-deps, the
packages to install without their dependencies."""
import site
import sys
import tomllib
from pathlib import Path

root = Path(__file__).resolve().parent.parent

if len(sys.argv) >= 3 and sys.argv[1] == "--pth":
    target = Path(site.getsitepackages()[0]) / "kestrum-dev.pth"
    target.write_text("".join(d + "\n" for d in sys.argv[2:]), encoding="utf-8")
    sys.exit(0)

document = tomllib.loads((root / "pyproject.toml").read_text(encoding="utf-8"))
if sys.argv[1:] == ["--no-deps"]:
    print("\n".join(document.get("tool", {}).get("kestrum", {}).get("install-without-dependencies", [])))
    sys.exit(0)
project = document["project"]
lines = list(project["dependencies"])
for extra in ("test", "dev", "bench"):
    lines += project.get("optional-dependencies", {}).get(extra, [])
print("\n".join(dict.fromkeys(lines)))
