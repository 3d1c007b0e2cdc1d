"""Names that would clash when a module's files are compiled together.

The build compiles each module's .cpp files in batches (one translation unit a batch), and which files
share a batch follows their sizes, so it moves as files grow. A helper of file scope with internal
linkage (in an unnamed namespace, or `static`) is then only safe when no other file of the same module
defines one of the same name: two such helpers compile apart and fail together. This reads every folder
of sources and prints each name that two of its files define at file scope with internal linkage.

Usage: python tools/unity_names.py [src folder]; exits 1 when a name is defined twice.
"""
from __future__ import annotations

import re
import sys
from collections import defaultdict
from pathlib import Path

_COMMENT_OR_TEXT = re.compile(
    r'//[^\n]*|/\*.*?\*/|R"(?P<delim>[^(\s]*)\(.*?\)(?P=delim)"|"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'',
    re.S,
)
_TYPE_HEAD = re.compile(r"\b(?:struct|class|union|enum(?:\s+class|\s+struct)?)\s+(\w+)")
_KEYWORDS = {"if", "for", "while", "switch", "return", "sizeof", "decltype", "alignof", "operator"}


def _blanked(text: str) -> str:
    """The source with comments and literals replaced by spaces (their line breaks kept)."""
    return _COMMENT_OR_TEXT.sub(lambda m: re.sub(r"[^\n]", " ", m.group(0)), text)


def _name_of(head: str, opens_body: bool) -> str | None:
    """The name a file-scope statement defines: a type's, a function's or a variable's."""
    head = re.sub(r"\s+", " ", head).strip()
    if not head or head.startswith(("using ", "namespace ", "extern ", "friend ", "typedef ", "#")):
        return None
    head = re.sub(r"^template ?<.*?> ?", "", head)
    typed = _TYPE_HEAD.match(head)
    if typed and "(" not in head[: typed.end()]:
        return typed.group(1) if opens_body or head[typed.end() :].strip() else None  # not a forward declaration
    paren = head.find("(")
    equals = head.find("=")
    if paren >= 0 and (equals < 0 or paren < equals):
        if not opens_body:
            return None  # a declaration: only definitions clash
        before = head[:paren].rstrip()
        m = re.search(r"(~?\w+)$", before)
        if not m or m.group(1) in _KEYWORDS or "::" in before[-len(m.group(1)) - 2 :]:
            return None
        return m.group(1)
    m = re.search(r"(\w+)\s*(?:\[[^\]]*\]\s*)*(?:=|\{|$)", head if equals < 0 else head[:equals])
    return m.group(1) if m else None


def _scoped(stack: list[str], name: str) -> str:
    """`name` qualified by the named namespaces it is defined in."""
    return "::".join([kind[3:] for kind in stack if kind.startswith("ns:")] + [name])


def internal_names(text: str) -> set[str]:
    """The names `text` defines at file scope with internal linkage."""
    src = _blanked(text)
    src = "\n".join("" if line.lstrip().startswith("#") else line for line in src.split("\n"))
    names: set[str] = set()
    stack: list[str] = []  # one entry an open brace: "anon", "ns:<name>" or "body"
    start = 0
    i = 0
    while i < len(src):
        ch = src[i]
        at_file_scope = all(kind != "body" for kind in stack)
        if ch == "{":
            head = src[start:i]
            flat = re.sub(r"\s+", " ", head).strip()
            if at_file_scope and re.fullmatch(r"(?:inline )?namespace(?: [\w:]+)?", flat):
                stack.append("anon" if flat.endswith("namespace") else "ns:" + flat.rsplit(" ", 1)[1])
            else:
                if at_file_scope and ("anon" in stack or flat.startswith("static ")):
                    name = _name_of(head, True)
                    if name:
                        names.add(_scoped(stack, name))
                stack.append("body")
            start = i + 1
        elif ch == "}":
            if stack:
                stack.pop()
            start = i + 1
        elif ch == ";" and at_file_scope:
            head = src[start:i]
            flat = re.sub(r"\s+", " ", head).strip()
            if "anon" in stack or flat.startswith("static "):
                name = _name_of(head, False)
                if name:
                    names.add(_scoped(stack, name))
            start = i + 1
        i += 1
    return names


def clashes(root: Path) -> dict[tuple[str, str], list[str]]:
    """(folder, name) -> the files of that folder defining `name` with internal linkage, for names two
    or more files define."""
    found: dict[tuple[str, str], list[str]] = defaultdict(list)
    for path in sorted(root.rglob("*.cpp")):
        for name in internal_names(path.read_text(encoding="utf-8")):
            found[(str(path.parent.relative_to(root)), name)].append(path.name)
    return {key: files for key, files in found.items() if len(files) > 1}


def main(argv: list[str]) -> int:
    root = Path(argv[1]) if len(argv) > 1 else Path(__file__).resolve().parent.parent / "src"
    found = clashes(root)
    for (folder, name), files in sorted(found.items()):
        print(f"{folder}: {name} is defined with internal linkage in {', '.join(files)}")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
