"""Every file the README and the docs name resolves: relative Markdown links, and backticked paths that
look like files of the tree. A renamed or removed file breaks this test until its docs follow it.

A backticked text is taken for a path when it is one word with a "/" in it, or ends in an extension of
the tree's sources. It is judged relative to the repository root and to the doc's own folder. Texts that
name no file of the tree are left alone: URL paths ("/api/..."), home or variable paths ("~/", "$HF_HOME"),
patterns and placeholders ("*.cpp", "<alias>.json"), module names (`kestrum.modules.nlp.platform`), and the
files the app writes at run time outside the tree (a path whose first folder is not in the tree, or is one
that git ignores, such as `run/` or `config/`)."""
from __future__ import annotations

import re
import subprocess
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]

# Extensions of files that only the tree holds: a bare name ending in one of them must resolve too.
SOURCE_EXTENSIONS = {".py", ".cpp", ".hpp", ".h", ".cmake", ".md", ".toml"}
# Any other name counts only with a "/" in it: a bare `corvane.db` or `dw_config.ini` is a file the app
# or its host keeps, named without saying where.
NOT_A_PATH = re.compile(r"[\s<>{}*?\[\]()=,;'\"|@`]|://")
FENCE = re.compile(r"^\s*(```|~~~)")
CODE_SPAN = re.compile(r"(`+)(.+?)\1")
LINK = re.compile(r"!?\[[^\]]*\]\(([^)\s]+)(?:\s+\"[^\"]*\")?\)")


def _doc_files(repo: Path) -> list[Path]:
    docs = [repo / "README.md"]
    docs += sorted((repo / "docs").glob("**/*.md")) if (repo / "docs").is_dir() else []
    return [d for d in docs if d.is_file()]


def _prose_lines(text: str):
    """The lines outside fenced code blocks, with their numbers."""
    fenced = False
    for number, line in enumerate(text.splitlines(), 1):
        if FENCE.match(line):
            fenced = not fenced
            continue
        if not fenced:
            yield number, line


def _looks_like_path(text: str) -> bool:
    if not text or text[0] in "/~$%-" or NOT_A_PATH.search(text):
        return False
    return "/" in text or Path(text).suffix in SOURCE_EXTENSIONS


class _Tree:
    def __init__(self, repo: Path):
        self.repo = repo.resolve()
        self._ignored: dict[Path, bool] = {}

    def ignored(self, path: Path) -> bool:
        if path not in self._ignored:
            done = subprocess.run(["git", "-C", str(self.repo), "check-ignore", "-q", str(path)],
                                  capture_output=True)
            assert done.returncode in (0, 1), done.stderr.decode()
            self._ignored[path] = done.returncode == 0
        return self._ignored[path]

    def claims_tree(self, base: Path, text: str) -> bool:
        """Whether `text`, read from `base`, names a place inside the tree: its first step is a tracked
        file or folder there (so a missing file there is a broken reference, not a run-time file)."""
        target = (base / text).resolve()
        try:
            relative = target.relative_to(self.repo)
        except ValueError:
            return False                                   # outside the clone: the host's own folders
        if not text.startswith("../"):
            first = base.resolve() / Path(text).parts[0]
        else:
            if not relative.parts:
                return False
            first = self.repo / relative.parts[0]
        return first.exists() and not self.ignored(first)

    def broken_path(self, doc: Path, text: str) -> bool:
        text = text[2:] if text.startswith("./") else text
        bases = [self.repo, doc.parent.resolve()]
        if any((base / text.rstrip("/")).exists() for base in bases):
            return False
        if "/" not in text:                                # a bare name: a source file that is nowhere
            return Path(text).suffix in SOURCE_EXTENSIONS
        return any(self.claims_tree(base, text) for base in bases)

    def broken_link(self, doc: Path, target: str) -> bool:
        if re.match(r"^[a-zA-Z][a-zA-Z0-9+.-]*:", target) or target.startswith(("#", "/")):
            return False                                   # a URL, an anchor of the page, a URL path
        path = target.split("#", 1)[0]
        return not (doc.parent / path).exists()


def broken_references(repo: Path) -> list[str]:
    tree = _Tree(repo)
    broken = []
    for doc in _doc_files(repo):
        name = doc.relative_to(repo)
        for number, line in _prose_lines(doc.read_text(encoding="utf-8")):
            for target in LINK.findall(line):
                if tree.broken_link(doc, target):
                    broken.append(f"{name}:{number}: link ({target})")
            for _, span in CODE_SPAN.findall(line):
                span = span.strip()
                if _looks_like_path(span) and tree.broken_path(doc, span):
                    broken.append(f"{name}:{number}: path `{span}`")
    return broken


def test_readme_and_docs_name_only_files_that_exist():
    assert (REPO / "docs").is_dir()
    assert broken_references(REPO) == []


@pytest.fixture
def small_tree(tmp_path):
    """A repository of a few files, with an ignored run-time folder and docs beside the README."""
    subprocess.run(["git", "init", "-q", str(tmp_path)], check=True)
    (tmp_path / ".gitignore").write_text("/run/\n")
    (tmp_path / "src" / "pkg").mkdir(parents=True)
    (tmp_path / "src" / "pkg" / "core.cpp").write_text("")
    (tmp_path / "bench").mkdir()
    (tmp_path / "bench" / "bench_x.py").write_text("")
    (tmp_path / "run").mkdir()
    (tmp_path / "docs").mkdir()
    (tmp_path / "docs" / "parser.md").write_text("# Parser\n")
    return tmp_path


@pytest.mark.parametrize("line, broken", [
    # files that exist, from the root and from the doc's folder, as paths and links
    ("`src/pkg/core.cpp`, `src/pkg/`, `bench/bench_x.py`, [parser](docs/parser.md#top)", False),
    # a renamed file, a missing folder of the tree, a missing link, a bare source name nowhere
    ("`src/pkg/core_old.cpp`", True),
    ("`bench/gone/`", True),
    ("[parser](docs/parse.md)", True),
    ("`core.cpp`", True),
    # not files of the tree: URL paths, run-time files, host folders, patterns, modules, settings, URLs
    ("`/api/nlchat/{eid}`, `/admin`, `run/corvane.db`, `config/synonyms/x.csv`, `../config/`", False),
    ("`src/pkg/*.cpp`, `<alias>.json`, `kestrum.modules.nlp`, `[nlp] answer_via_llm`, `corvane.db`", False),
    ("`~/.cache/kestrum`, `$HF_HOME/hub`, `app/modules`, [site](https://example.org/a.md), [top](#x)", False),
    ("```\nsrc/missing.cpp `src/missing.cpp`\n```", False),
])
def test_what_counts_as_a_broken_reference(small_tree, line, broken):
    (small_tree / "README.md").write_text(f"# Title\n\n{line}\n")
    assert bool(broken_references(small_tree)) is broken, broken_references(small_tree)


def test_a_doc_reads_paths_from_its_own_folder(small_tree):
    (small_tree / "README.md").write_text("# Title\n")
    (small_tree / "docs" / "memory.md").write_text("See [the parser](parser.md), `../src/pkg/core.cpp`, "
                                                   "`parser.md`, [the root](../README.md).\n")
    assert broken_references(small_tree) == []
    (small_tree / "docs" / "memory.md").write_text("See [the parser](../parser.md) and `../src/core.cpp`.\n")
    assert broken_references(small_tree) == [
        "docs/memory.md:1: link (../parser.md)", "docs/memory.md:1: path `../src/core.cpp`"]
