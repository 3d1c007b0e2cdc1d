"""LLM replies parsed into suggestion items, and the items that break the prompts' rules dropped."""
import pytest

FENCED = '```json\n[{"category": "follow_up", "text": "List the films."}, {"category": "x", "text": "Count them."}]\n```'


@pytest.mark.parametrize("raw, items", [
    (FENCED, [{"category": "follow_up", "text": "List the films."}, {"category": "x", "text": "Count them."}]),
    (FENCED.replace("```json\n", "").replace("\n```", ""),
     [{"category": "follow_up", "text": "List the films."}, {"category": "x", "text": "Count them."}]),
    ('```[{"text": "a"}]```', [{"category": "", "text": "a"}]),
    ('[{"text": ""}, "plain", 3, null, [1], {"category": "c"}, {"text": 0}, {"text": 5, "extra": 1}]',
     [{"category": "", "text": 5}]),
    ('[{"category": null, "text": "kept"}]', [{"category": None, "text": "kept"}]),
    ('{"suggestions": [{"text": "a"}]}', []), ('"text"', []),
])
def test_parsing(kelvane, log, raw, items):
    parsed = kelvane._parse_json_suggestions(raw)
    assert parsed == items and [list(i) for i in parsed] == [["category", "text"]] * len(items)
    assert log.calls == []


@pytest.mark.parametrize("raw, shown", [
    ('Here you go:\n```json\n[{"text": "a"}]\n```', 'Here you go:\n```json\n[{"text": "a"}]\n```'),
    ('```JSON\n[{"text": "a"}]\n```', '```JSON\n[{"text": "a"}]\n```'),
    ("", ""), (None, "None"), ('[{"text": "a"}', '[{"text": "a"}'), ("x" * 1000, "x" * 300),
])
def test_unparsable_replies_log_their_first_300_characters(kelvane, log, raw, shown):
    assert kelvane._parse_json_suggestions(raw) == []
    assert log.texts() == ["kelvane: could not parse LLM JSON response: " + shown]


SANITISED = [  # category, text, kept without candidates, kept with candidates
    ("tool_on_model", "Call GET /api/projects to list projects", False, False),
    ("tool_on_object", "Run __export-csv on the order", False, False),
    ("tool_on_model", "Export the projects with __export_csv", True, True),
    ("tool_on_models", "post /nlchat/1 now", False, False),
    ("tool_on_model", "the GET request", True, True),
    ("tool_on_model", "x__init shows up", False, False),
    ("tool_on_model", "__Init__ stays", True, True),
    ("interesting_fact", "Call GET /api/projects", True, True),
    ("any", "Show the tasks of this record", False, False),
    ("any", "show THIS big red record", True, True),
    ("any", "Close this open alert", False, False),
    ("any", "the current alerts are many", True, True),
    ("any", "these records", True, True),
    ("any", "see that record", False, False),
    ("any", "fix the affected record", False, False),
    ("exception_alert_action", "No existing action is defined.", False, True),
    ("exception_alert_action", "Escalate the overdue invoices to the finance team", True, True),
    ("exception_alert_action", "Review the overdue invoices", False, True),
    ("Exception_Alert_Action", "Review the overdue invoices", False, True),
    ("exception_alert_action", "Flag late orders", True, True),
    ("exception_alert_action", "Praised orders", True, True),
    ("exception_alert_action", "Propose an action: not found yet", False, True),
    (None, "Any sentence at all", True, True),
]


@pytest.mark.parametrize("category, text, kept_without, kept_with", SANITISED)
def test_sanitising(kelvane, category, text, kept_without, kept_with):
    item = {"category": category, "text": text}
    assert kelvane._sanitize_suggestions([item], False) == ([item] if kept_without else [])
    assert kelvane._sanitize_suggestions([item], has_alert_candidates=True) == ([item] if kept_with else [])
    assert kelvane._sanitize_suggestions([item]) == ([item] if kept_with else [])


def test_sanitising_keeps_the_same_items_in_order_and_drops_malformed_ones_alone(kelvane):
    good = [{"category": "a", "text": "one"}, {"category": "b", "text": "two"}]
    items = [good[0], {"category": "a", "text": 7}, {"category": ["x"], "text": "t"}, {"text": "no category"},
             {"category": "c"}, good[1]]
    kept = kelvane._sanitize_suggestions(items)
    assert kept == [good[0], {"text": "no category"}, {"category": "c"}, good[1]] and kept[0] is good[0]
    assert len(items) == 6
    with pytest.raises(TypeError):
        kelvane._sanitize_suggestions(["a string"])


@pytest.mark.parametrize("pattern, text, found", [
    ("_TOOL_NAME_LEAK_PATTERN", "POST /nlchat/1", True), ("_TOOL_NAME_LEAK_PATTERN", "get /items", True),
    ("_TOOL_NAME_LEAK_PATTERN", "__listtools", True), ("_TOOL_NAME_LEAK_PATTERN", "__list-tools", True),
    ("_TOOL_NAME_LEAK_PATTERN", "__list_tools", False), ("_TOOL_NAME_LEAK_PATTERN", "the GET request", False),
    ("_UNRESOLVABLE_PAGE_CONTEXT_PATTERN", "this open overdue alert", False),
    ("_UNRESOLVABLE_PAGE_CONTEXT_PATTERN", "This Open Alert", True),
    ("_UNRESOLVABLE_PAGE_CONTEXT_PATTERN", "this\u00a0récord", False),
    ("_UNRESOLVABLE_PAGE_CONTEXT_PATTERN", "this\u00a0récent record", True),
])
def test_patterns(kelvane, pattern, text, found):
    assert (getattr(kelvane, pattern).search(text) is not None) is found
