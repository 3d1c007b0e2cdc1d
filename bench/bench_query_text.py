"""Cost of parse_query_sections on a long command: the native form against the same operation in
plain Python with a regex-based word splitter, measured side by side in one run.

Run with `make bench`, which measures the Release build."""
from __future__ import annotations

import re
import statistics
import time

import runner
from kestrum.modules.nlp.platform import tamberl

_PAD = re.compile(r"([(),])")
_WS = re.compile(r"\s+")
_ANY_LIKE = ["GROUPBY", "ORDERBY", "LIMIT", "WHERE", "WITH", "HAVING", "UNION"]
_TABLE = [
    ("DISTINCT", 0, False, ["ANY"]), ("ANY", 0, False, _ANY_LIKE), ("SET", 0, False, _ANY_LIKE),
    ("DELETE", 0, False, _ANY_LIKE), ("INSERT", 0, False, _ANY_LIKE),
    ("GROUPBY", 0, False, ["ORDERBY", "LIMIT", "WHERE", "WITH", "HAVING", "UNION"]),
    ("ORDERBY", 0, False, ["LIMIT", "WHERE", "WITH", "HAVING", "UNION"]),
    ("LIMIT", 0, False, ["WHERE", "WITH", "HAVING", "UNION"]), ("WHERE", 0, False, ["WITH", "HAVING", "UNION"]),
    ("EXISTS", 0, True, [")"]), ("WITH", 0, False, ["BEING"]), ("BEING", 0, False, ["HAVING"]),
    ("HAVING", 0, False, ["UNION"]), ("UNION", 0, False, [")"]),
]


def _clause_text(words):
    text = " ".join(words).replace(" ( ", "(").replace(" ) ", ")").replace(" , ", ",").replace(",", "\n,")
    for kw in ("BEING", "UNION", "EXISTS", "WHERE", "GROUPBY", "ORDERBY"):
        text = text.replace(kw, "\n" + kw)
    return text


def _clauses(words, uppers, keyword, offset, separately, delimiters):
    delimiters = set(delimiters)
    level, previous, target = 0, "", offset
    in_section = closed = collecting = False
    clause, last = [], None
    n = len(words)
    for i, word in enumerate(words):
        up = uppers[i]
        if previous == "(":
            level += 1
        if word == ")":
            level -= 1
        if level == 0:
            if separately:
                if previous == ",":
                    collecting = True
                elif collecting:
                    pass
            if up == keyword:
                clause, collecting, closed, in_section = [], False, False, True
        if in_section and level >= target:
            if up not in delimiters:
                if not (up == keyword and separately):
                    clause.append(word)
            elif word == ")":
                clause.append(word)
        if level == 0 and (up in delimiters or i == n - 1) and not closed:
            if clause:
                last = _clause_text(clause)
            collecting, in_section, closed = False, False, True
        previous = up
    return last


def python_parse_query_sections(rql_string):
    words = [w for w in _WS.split(_PAD.sub(r" \1 ", rql_string.strip())) if w]
    uppers = [w.upper() for w in words]
    return {kw: _clauses(words, uppers, kw, off, sep, dl) for kw, off, sep, dl in _TABLE}


def long_command(conditions):
    lines = ["DISTINCT Any X, N, P", "GROUPBY X, N", "ORDERBY N", "LIMIT 100", "WHERE X is Item,"]
    for i in range(conditions):
        lines.append(f"  X attr_{i} A{i},")
        lines.append(f"  NOT EXISTS(X vendor V{i}, V{i} name 'vendor {i}', V{i} rank (R{i} + 1)),")
    lines.append("  X price P")
    lines.append("WITH V BEING (Any V WHERE V is Vendor, V name 'a')")
    return "\n".join(lines)


def best_of(fn, arg, repeats):
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        fn(arg)
        times.append(time.perf_counter() - start)
    return min(times), statistics.median(times)


def main():
    command = long_command(1500)
    line_count = command.count("\n") + 1
    if not runner.check_equal({"native": lambda: tamberl.parse_query_sections(command),
                               "python": lambda: python_parse_query_sections(command)}, what="sections"):
        return 1
    repeats = 7
    native_best, native_median = best_of(tamberl.parse_query_sections, command, repeats)
    python_best, python_median = best_of(python_parse_query_sections, command, repeats)
    print(f"parse_query_sections on a command of {line_count} lines ({len(command)} characters), best of {repeats}:")
    print(f"  native (C++)                : {native_best * 1e3:9.2f} ms  (median {native_median * 1e3:.2f} ms)")
    print(f"  reference, plain Python (re): {python_best * 1e3:9.2f} ms  (median {python_median * 1e3:.2f} ms)")
    print(f"  ratio reference / native: {python_best / native_best:.1f}x"
          f"  ({len(command.encode()) / native_best / 1e6:.0f} MB/s native)")
    runner.record(f"parse_query_sections, {line_count} lines, best of {repeats}", f"{native_best * 1e3:.2f} ms",
                  python_best / native_best)
    return 0


if __name__ == "__main__":
    runner.main(main)
