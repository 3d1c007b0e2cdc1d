"""The candidate-plans file: the fragment layout, reading with comment lines and trailing commas,
the upsert's merge under the candidate lock, and a broken file kept aside."""
from __future__ import annotations

import json
import re

import pytest

from nodrin_support import POTENTIAL


def fragments(data) -> str:
    """The appended-fragment layout, as the plain form writes it."""
    parts = []
    for key, plan in data.items():
        text = json.dumps({key: plan}, indent=4).strip().lstrip("{").rstrip("}")
        parts.append(text + ",")
    return "\n".join(parts)


def plain_parse(text: str) -> dict:
    """The plain reading: comment lines dropped, braces around, trailing commas outside strings removed."""
    kept = [line for line in text.split("\n") if not line.strip().startswith("#")]
    body = "{" + "\n".join(kept) + "}"
    body = re.sub(r'("(?:[^"\\]|\\.)*")|,(\s*[}\]])', lambda m: m.group(1) or m.group(2), body)
    try:
        value = json.loads(body)
    except ValueError:
        return {}
    return value if isinstance(value, dict) else {}


GOLDEN = {
    "Café plan": {"description": "Résumé é, then a comma before a brace: \", }\" and \",]\"",
                  "start_node": "s", "nodes": {"s": {"id": "s", "tool": "t", "transitions": {"default": "__end__",
                                                                                           "paths": []}}}},
    "🧭 compass": {"description": "non-BMP 🧭 and \u2011 and \x7f and \t tab", "nodes": {},
                   "full_agentic_tokens": {"input_tokens": 3, "output_tokens": 4}, "odd": [1.5, -2, None, False, []]},
}


def test_golden_round_trip(nodrin, plan_dir):
    nodrin.save_potential_plans(GOLDEN)
    raw = (plan_dir / POTENTIAL).read_bytes()
    assert raw == fragments(GOLDEN).encode("ascii")
    text = raw.decode("ascii")
    assert text.startswith('\n    "Caf\\u00e9 plan": {\n        ')
    assert "\\ud83e\\udded" in text and "\\u2011" in text and "\\u007f" in text
    assert text.endswith("\n    }\n,") and not text.endswith("\n")
    lines = text.split("\n")
    assert lines[0] == "" and lines[-1] == "," and lines[-2] == "    }"
    assert nodrin.parse_potential_plans() == GOLDEN
    assert list(nodrin.parse_potential_plans()) == list(GOLDEN)


def test_hand_written_file(nodrin, plan_dir):
    (plan_dir / POTENTIAL).write_text(
        '"a": {"description": "first, }", "nodes": {}},\n'
        '   # a comment line, with "quotes" and a brace }\n'
        '"b": {"list": [1, 2, ], "inner": {"x": 1, }, },\n', encoding="utf-8")
    assert nodrin.parse_potential_plans() == {"a": {"description": "first, }", "nodes": {}},
                                              "b": {"list": [1, 2], "inner": {"x": 1}}}


@pytest.mark.parametrize("text", [
    "", "\n\n", "# only a comment\n\n  # another", '"a": 1,\n"a": 2,', '"a": {"d": "x,]"},\r\n# c\r"b": [1,],',
    '\u00a0# a comment after a no-break space\n"a": 1', '"a": "\\"", "b": "\\\\",', '"a": [,]', '"a": 1,,',
    '"a": {}}', '"a": "unterminated', '"a": NaN, "b": -Infinity, "c": 1e400, "d": 12345678901234567890123,',
    '"a": "\\ud800 lone", "b": "\\ud83e\\udded",', '"x": 1\u2028, "y": 2',
], ids=["empty", "blank", "comments", "twice", "crlf", "nbsp-comment", "escapes", "empty-list-comma",
        "double-comma", "extra-brace", "unterminated", "numbers", "surrogates", "line-separator"])
def test_reading_matches_the_plain_form(nodrin, plan_dir, text):
    (plan_dir / POTENTIAL).write_bytes(text.encode("utf-8", "surrogatepass"))
    expected = plain_parse(text.replace("\r\n", "\n").replace("\r", "\n"))
    got = nodrin.parse_potential_plans()
    assert json.dumps(got, sort_keys=True) == json.dumps(expected, sort_keys=True)
    assert list(got) == list(expected)


def test_missing_and_unreadable_files_read_empty(nodrin, plan_dir):
    assert nodrin.parse_potential_plans() == {}
    (plan_dir / POTENTIAL).write_bytes(b'"a": "\xc3",')
    assert nodrin.parse_potential_plans() == {}


def test_empty_mapping_writes_an_empty_file(nodrin, plan_dir):
    nodrin.save_potential_plans({})
    assert (plan_dir / POTENTIAL).read_bytes() == b""
    assert nodrin.parse_potential_plans() == {}


def test_first_upsert_creates_one_fragment(nodrin, plan_dir, dw_log):
    nodrin.upsert_candidate_plan("get__a", {"description": "A é", "start_node": "s", "nodes": {"s": {}},
                                            "status": "Active", "other": 1})
    text = (plan_dir / POTENTIAL).read_text(encoding="ascii")
    assert text.startswith("\n    \"get__a\": {") and text.endswith("\n,")
    assert nodrin.parse_potential_plans() == {"get__a": {"description": "A é", "start_node": "s", "nodes": {"s": {}}}}
    assert dw_log.lines == [(1, "💾 Candidate plan 'get__a' recorded (no tokens).", "GREEN")]


def test_upsert_merges_fields_blocks_and_order(nodrin, plan_dir, dw_log):
    nodrin.save_potential_plans({"first": {"description": "one"}, "k": {"description": "kept", "nodes": {"n": 1},
                                                                        "agentic_planner_tokens": {"input_tokens": 5,
                                                                                                   "output_tokens": 6}}})
    nodrin.upsert_candidate_plan("k", {"description": "", "nodes": {}, "start_node": None})
    entry = nodrin.parse_potential_plans()["k"]
    assert entry == {"description": "kept", "nodes": {"n": 1}, "agentic_planner_tokens": {"input_tokens": 5,
                                                                                        "output_tokens": 6}}
    nodrin.upsert_candidate_plan("k", {"start_node": "n"}, token_key=nodrin.FULL_AGENTIC_TOKENS_KEY,
                                 input_tokens=None, output_tokens=41.7, baseline_source="promoted")
    nodrin.upsert_candidate_plan("new", {}, token_key="agentic_planner_tokens", input_tokens="3")
    plans = nodrin.parse_potential_plans()
    assert list(plans) == ["first", "k", "new"]
    assert list(plans["k"]) == ["description", "nodes", "agentic_planner_tokens", "start_node",
                                "full_agentic_tokens", "baseline_source"]
    assert plans["k"]["full_agentic_tokens"] == {"input_tokens": 0, "output_tokens": 41}
    assert plans["k"]["agentic_planner_tokens"] == {"input_tokens": 5, "output_tokens": 6}
    nodrin.upsert_candidate_plan("k", {}, token_key="full_agentic_tokens", input_tokens=9, output_tokens=8)
    plans = nodrin.parse_potential_plans()
    assert plans["k"]["full_agentic_tokens"] == {"input_tokens": 9, "output_tokens": 8}
    assert plans["k"]["baseline_source"] == "promoted" and plans["new"] == {
        "agentic_planner_tokens": {"input_tokens": 3, "output_tokens": 0}}
    assert dw_log.texts() == [
        "💾 Candidate plan 'k' recorded (no tokens).", "💾 Candidate plan 'k' recorded (full_agentic_tokens).",
        "💾 Candidate plan 'new' recorded (agentic_planner_tokens).",
        "💾 Candidate plan 'k' recorded (full_agentic_tokens)."]


def test_upsert_arguments_after_the_plan_are_keyword_only(nodrin, plan_dir):
    with pytest.raises(TypeError):
        nodrin.upsert_candidate_plan("k", {}, "full_agentic_tokens")


def test_upsert_with_counts_that_do_not_convert(nodrin, plan_dir, dw_log):
    nodrin.save_potential_plans({"k": {"description": "x"}})
    before = (plan_dir / POTENTIAL).read_bytes()
    with pytest.raises(ValueError):
        nodrin.upsert_candidate_plan("k", {}, token_key="full_agentic_tokens", input_tokens="7.0")
    assert (plan_dir / POTENTIAL).read_bytes() == before and dw_log.calls == []
    assert nodrin._POTENTIAL_LOCK.acquire(blocking=False)
    nodrin._POTENTIAL_LOCK.release()


def test_upsert_keeps_a_broken_file_aside(nodrin, plan_dir, dw_log):
    (plan_dir / POTENTIAL).write_text('"hand": {"edited": tru},', encoding="utf-8")
    nodrin.upsert_candidate_plan("k", {"description": "d"})
    assert nodrin.parse_potential_plans() == {"k": {"description": "d"}}
    kept = [p for p in plan_dir.iterdir() if p.name.startswith(POTENTIAL + ".broken-")]
    assert [p.read_text(encoding="utf-8") for p in kept] == ['"hand": {"edited": tru},']
    texts = dw_log.texts()
    assert texts[0].startswith("⚠️") and kept[0].name in texts[0] and dw_log.lines[0][::2] == (1, "YELLOW")
    assert texts[1] == "💾 Candidate plan 'k' recorded (no tokens)."


def test_save_potential_plans_of_a_non_mapping(nodrin, plan_dir):
    with pytest.raises(TypeError):
        nodrin.save_potential_plans([("a", 1)])
    assert not (plan_dir / POTENTIAL).exists()
