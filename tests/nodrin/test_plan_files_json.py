"""The plan files' JSON against Python's json: random documents written by both writers give the same
bytes, and random texts read by both readers give the same values (or are refused by both)."""
from __future__ import annotations

import json
import math
import random
import struct

import pytest

from nodrin_support import POTENTIAL, REGISTRY
from test_plan_files_candidates import fragments, plain_parse

ALPHABET = ("abcXYZ 019,}]{[\"\\/\n\r\t\b\f\x00\x1f\x7f\x80\x9f\xa0é\u2011\u2028\ufeff\uffff"
            "\U0001f9ed\U0010ffff#:")


def random_text(rng, size=8):
    return "".join(rng.choice(ALPHABET) for _ in range(rng.randint(0, size)))


def random_float(rng):
    kind = rng.random()
    if kind < 0.3:
        return struct.unpack("<d", struct.pack("<Q", rng.getrandbits(64)))[0]
    if kind < 0.5:
        return rng.choice([0.0, -0.0, 1e16, 1e15, 1e-4, 1e-5, 0.1, 123456789.125, 5e-324, 1.7976931348623157e308,
                           float("inf"), -float("inf"), float("nan"), 2.5, 1e22, 9007199254740993.0])
    return rng.uniform(-1e6, 1e6) * 10 ** rng.randint(-30, 30)


def random_value(rng, depth=0):
    kind = rng.randint(0, 9 if depth < 4 else 5)
    if kind == 0:
        return random_text(rng)
    if kind == 1:
        return rng.choice([None, True, False])
    if kind == 2:
        return rng.randint(-2**70, 2**70) if rng.random() < 0.3 else rng.randint(-1000, 1000)
    if kind == 3:
        return random_float(rng)
    if kind in (4, 5):
        return random_text(rng, 20)
    if kind in (6, 7):
        return {random_text(rng): random_value(rng, depth + 1) for _ in range(rng.randint(0, 4))}
    if kind == 8:
        return [random_value(rng, depth + 1) for _ in range(rng.randint(0, 4))]
    return tuple(random_value(rng, depth + 1) for _ in range(rng.randint(0, 3)))


def document(rng):
    doc = {random_text(rng): random_value(rng) for _ in range(rng.randint(0, 6))}
    if rng.random() < 0.3:
        doc.update({1: "int key", 2.5: "float key", True: "bool key", None: "none key", -7: [], "": {}})
    return doc


def same(a, b):
    """Equal values, NaN equal to NaN and -0.0 told from 0.0."""
    if isinstance(a, float) and isinstance(b, float):
        return (math.isnan(a) and math.isnan(b)) or (a == b and math.copysign(1, a) == math.copysign(1, b))
    if isinstance(a, dict) and isinstance(b, dict):
        return list(a) == list(b) and all(same(a[k], b[k]) for k in a)
    if isinstance(a, list) and isinstance(b, list):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    return type(a) is type(b) and a == b


@pytest.mark.parametrize("seed", range(6))
def test_written_bytes_match_json_dumps(nodrin, plan_dir, seed):
    rng = random.Random(seed)
    for _ in range(60):
        doc = document(rng)
        try:
            expected = json.dumps(doc, indent=4, ensure_ascii=False).encode("utf-8")
        except UnicodeEncodeError:
            continue
        nodrin.save_registry(doc)
        assert (plan_dir / REGISTRY).read_bytes() == expected
        nodrin.save_potential_plans(doc)
        assert (plan_dir / POTENTIAL).read_bytes() == fragments(doc).encode("ascii")


def test_surrogates_are_escaped_in_fragments_and_refused_in_the_registry(nodrin, plan_dir):
    doc = {"lone \ud800": ["\udfff", "pair \ud83e\udded"]}
    nodrin.save_potential_plans(doc)
    assert (plan_dir / POTENTIAL).read_bytes() == fragments(doc).encode("ascii")
    assert nodrin.parse_potential_plans() == json.loads(json.dumps(doc)) == {"lone \ud800": ["\udfff", "pair 🧭"]}
    with pytest.raises(UnicodeEncodeError):
        nodrin.save_registry(doc)


def test_floats_are_written_as_repr(nodrin, plan_dir):
    rng = random.Random(7)
    values = [random_float(rng) for _ in range(3000)]
    nodrin.save_registry({"v": values})
    assert (plan_dir / REGISTRY).read_bytes() == json.dumps({"v": values}, indent=4).encode()
    back = nodrin.load_registry()["v"]
    assert same(back, json.loads(json.dumps(values)))


TEXTS = ['{"a": 1}', ' \n{"a": [1, 2.0, -0, -0.0, 1E5, 1e-2, 2e+3, 0.5]}\t', '{"a": "\\u00e9\\u00E9\\/"}',
         '{"a": 1.}', '{"a": .5}', '{"a": 01}', '{"a": -}', '{"a": 1e}', '{"a": +1}', '{"a": "\\x41"}',
         '{"a": "\\u12"}', '{"a": "tab\tinside"}', '{"a": NaN, "b": Infinity, "c": -Infinity}', '{"a": -NaN}',
         '{"a": nul}', '{"a": true false}', '{"a" 1}', '{1: 2}', '{"a": 1,}', '{"a": [1,]}', '{"a": {}}  x',
         '{"a": "\\ud800\\u0041"}', '{"a": "\\udc00\\ud800"}', '{"a": "\\ud83e\\udded"}', '{"a": 1e999, "b": -1e999}',
         '{"a": 1e-999}', '{"a": 123456789012345678901234567890}', '{"a": [[[[[]]]]], "b": [{}, {"c": null}]}',
         '{"a": "x", "a": "y", "b": 1, "a": "z"}', '{"é": "\u2028"}', '{"a": "unterminated}', '{}', '{ }', '']


@pytest.mark.parametrize("text", TEXTS)
def test_reading_matches_json_loads(nodrin, plan_dir, text):
    (plan_dir / REGISTRY).write_text(text, encoding="utf-8")
    try:
        expected = json.loads(text)
        if not isinstance(expected, dict):
            expected = {}
    except ValueError:
        expected = {}
    for plan in expected.values() if isinstance(expected, dict) else ():
        if isinstance(plan, dict) and "status" not in plan:
            plan["status"] = "Active"
    assert same(nodrin.load_registry(), expected)
    body = text.strip()[1:-1] if text.strip().startswith("{") else text
    (plan_dir / POTENTIAL).write_text(body, encoding="utf-8")
    assert same(nodrin.parse_potential_plans(), plain_parse(body))


@pytest.mark.parametrize("seed", range(4))
def test_random_documents_read_back(nodrin, plan_dir, seed):
    rng = random.Random(100 + seed)
    for _ in range(40):
        doc = {random_text(rng): random_value(rng) for _ in range(rng.randint(1, 5))}
        nodrin.save_potential_plans(doc)
        text = (plan_dir / POTENTIAL).read_text(encoding="ascii")
        assert same(nodrin.parse_potential_plans(), plain_parse(text))
        assert same(nodrin.parse_potential_plans(), json.loads(json.dumps(doc)))
