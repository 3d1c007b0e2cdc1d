"""Single-endpoint discovery's plain cores beside plain-Python forms of the same rules, results checked
equal first:

- the path and query analysis of 10,000 split endpoint URLs (segment decoding, known words, numeric, UUID,
  date and alphanumeric segments, numbered parameter names, form-encoded queries and their value types),
  against urllib.parse (unquote, parse_qsl) and `re`; goal at least 1.5x, in microseconds per URL;
- the matching of 200 endpoint paths against the path keys of a 2,000-path document (exact, brace-free,
  then each placeholder standing for one segment with the key's literal parts escaped), against a loop
  over the keys with `re` and escaped literal parts; goal at least 5x, in microseconds per path.

Not a test. Run with `make bench` (or `.venv/bin/python bench/bench_api_tool_discovery.py [runs]`, default 20)."""
from __future__ import annotations

import os
import random
import re
import sys
from urllib.parse import parse_qsl, unquote, urlsplit

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import runner  # noqa: E402

PELMAR = "kestrum.modules.nlp.pelmar"
URLS = 10_000
DOCUMENT_PATHS = 2_000
PATHS = 200

KNOWN = frozenset({"posts", "post", "users", "user", "comments", "comment", "todos", "todo", "albums", "album",
                   "photos", "photo", "articles", "products", "orders", "items", "categories", "tags", "profiles",
                   "settings", "auth", "login", "logout", "api", "v1", "v2", "v3", "latest", "search", "upload",
                   "status", "health", "metrics", "docs", "admin"})
NUMERIC = re.compile(r"^-?\d+(\.\d+)?$")
UUID = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$", re.IGNORECASE)
DATE = re.compile(r"^\d{4}-\d{2}-\d{2}$")
PLACEHOLDER = re.compile(r"\{[^}]+\}")


# ---- the plain-Python forms ---------------------------------------------------------------------------

def classify(segment):
    if NUMERIC.match(segment):
        return "id", "integer"
    if UUID.match(segment):
        return "uuid", "string"
    if DATE.match(segment):
        return "date", "string"
    if segment and segment.isalnum():
        return "id", "string"
    return None, ""


def analyze(parsed):
    counters, parts, path_params = {}, [], []
    for raw in parsed.path.split("/"):
        if not raw:
            continue
        segment = unquote(raw)
        base, kind = (None, "") if segment.lower() in KNOWN else classify(segment)
        if base is None:
            parts.append(segment)
            continue
        counters[base] = counters.get(base, 0) + 1
        name = base + (f"_{counters[base]}" if counters[base] > 1 else "")
        path_params.append({"name": name, "type": kind, "required": True, "description": "Path parameter: " + base})
        parts.append("{" + name + "}")
    template = "/" + "/".join(parts) + ("/" if parsed.path.endswith("/") else "")
    grouped = {}
    for name, value in parse_qsl(parsed.query):
        grouped.setdefault(name, []).append(value)
    query = []
    for name, values in grouped.items():
        kind = "string"
        if NUMERIC.match(values[0]):
            kind = "integer" if values[0].isdigit() else "float"
        query.append({"name": name, "type": kind, "required": False, "description": "Query parameter: " + name,
                      "default": values[0]})
    return path_params, template, query


def key_matches(key, path):
    trimmed = path.rstrip("/")
    if key.rstrip("/") == trimmed:
        return True
    if key.rstrip("/").replace("{", "").replace("}", "") == trimmed:
        return True
    pattern = "[^/]+".join(re.escape(piece) for piece in PLACEHOLDER.split(key))
    return re.fullmatch(pattern, path) is not None


def first_matching_key(keys, path):
    for i, key in enumerate(keys):
        if key_matches(key, path):
            return i
    return None


# ---- the inputs ---------------------------------------------------------------------------------------

def endpoint_urls(n, rng):
    words = ["users", "Orders", "customers", "caf%C3%A9", "a-b", "v2", "items", "report_x", "%E2%82%AC", "Docs"]
    urls = []
    for i in range(n):
        segments = []
        for _ in range(rng.randint(1, 6)):
            kind = rng.random()
            if kind < 0.4:
                segments.append(rng.choice(words))
            elif kind < 0.6:
                segments.append(str(rng.randint(-50, 100000)))
            elif kind < 0.7:
                segments.append(f"{rng.getrandbits(32):08x}-{rng.getrandbits(16):04x}-4abc-8def-{rng.getrandbits(48):012X}")
            elif kind < 0.8:
                segments.append(f"2024-{rng.randint(1, 12):02d}-{rng.randint(1, 28):02d}")
            else:
                segments.append(f"{rng.random():.3f}")
        query = "&".join(f"{rng.choice(['page', 'sort', 'q', 'ratio', 'flag'])}="
                         f"{rng.choice(['2', 'name', '0.5', '-3', '', 'a+b', '%20x'])}" for _ in range(rng.randint(0, 4)))
        urls.append(f"https://api{i % 7}.example.test/" + "/".join(segments) + ("/" if i % 5 == 0 else "")
                    + (f"?{query}" if query else ""))
    return urls


def document_keys(n):
    return [f"/resource{i}/{{id}}/items/{{item_id}}" + ("/" if i % 3 == 0 else "") for i in range(n)]


def endpoint_paths(n, rng, keys):
    paths = []
    for i in range(n):
        if i % 4 == 3:
            paths.append(f"/unknown{i}/1/items/2")  # matches no key: every key is tried
        else:
            paths.append(f"/resource{rng.randrange(len(keys))}/{rng.randint(1, 999)}/items/{rng.randint(1, 99)}")
    return paths


def main(runs: int) -> int:
    import importlib

    pelmar = importlib.import_module(PELMAR)
    rng = random.Random(20261219)
    split = [urlsplit(u) for u in endpoint_urls(URLS, rng)]
    keys = document_keys(DOCUMENT_PATHS)
    paths = endpoint_paths(PATHS, rng, keys)
    analysed = runner.measure(
        f"path and query analysis of {URLS} endpoint URLs",
        {"pelmar": lambda: [pelmar._analyze_url_for_params(p) for p in split],
         "plain Python": lambda: [analyze(p) for p in split]},
        runs, unit="us", per=URLS, per_unit="URL", goal=runner.Goal(at_least=1.5), what="analyses")
    matched = runner.measure(
        f"{PATHS} endpoint paths matched against a {DOCUMENT_PATHS}-path document",
        {"pelmar": lambda: [pelmar._first_matching_path_key(keys, p) for p in paths],
         "plain Python (re)": lambda: [first_matching_key(keys, p) for p in paths]},
        max(3, runs // 4), unit="us", per=PATHS, per_unit="path", goal=runner.Goal(at_least=5), what="matches")
    return 0 if analysed is not None and matched is not None else 1


if __name__ == "__main__":
    runner.main(main, 20)
