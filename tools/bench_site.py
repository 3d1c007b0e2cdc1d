"""Lays out the folder the benchmarks import from: a copy of the Python sources of src/ (without the
Dev build's modules) and a sitecustomize that keeps the checkout's own src/ folders off the path.

Usage: tools/bench_site.py SITE. `make bench` then installs the Release modules into SITE and runs
every benchmark with PYTHONPATH=SITE, so the packages, their modules and the platform layers (after
the installed packages, as in the wheel) all come from the optimised build."""
import shutil
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
SRC = ROOT / "src"
PACKAGES = ("kestrum", "corvane_framework", "zentar")
SKIP = shutil.ignore_patterns("*.so", "*.pyd", "*.cpp", "*.hpp", "*.h", "__pycache__", "*.pyc")

SITECUSTOMIZE = '''"""Benchmark path: this folder first, the platform layers after the installed packages, and the
checkout's src/ folders (with their Dev-build modules) not at all."""
import os
import sys

_here = os.path.dirname(os.path.abspath(__file__))
_dev = {os.path.realpath(p) for p in (%(src)r, %(layers)r)}
sys.path[:] = [p for p in sys.path if not p or os.path.realpath(p) not in _dev]
sys.path.append(os.path.join(_here, "kestrum_layers"))
'''


def main(site: Path) -> None:
    if site.exists():
        shutil.rmtree(site)
    site.mkdir(parents=True)
    for name in PACKAGES:
        shutil.copytree(SRC / name, site / name, ignore=SKIP)
    (site / "sitecustomize.py").write_text(
        SITECUSTOMIZE % {"src": str(SRC), "layers": str(SRC / "layers")}, encoding="utf-8")


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    main(Path(sys.argv[1]).resolve())
