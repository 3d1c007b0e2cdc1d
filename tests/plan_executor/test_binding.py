"""Binding the sentence's literal values to the tools' parameter names, the intent text, and whole dates
inside attribute values."""
from __future__ import annotations

import time

import pytest


def entry(subject, attribute, value):
    return {"schema_attribute_subject_name": subject, "schema_attribute_name": attribute,
            "schema_attribute_value": value, "other": "ignored"}


@pytest.mark.parametrize("text, normal", [
    ("Item_Hierarchy_Description", "item hierarchy description"),
    ("  Name  ", "name"),
    ("a__b", "a  b"),
    (12, "12"),
])
def test_normal_form(hovand, text, normal):
    assert hovand._normalize_param_text(text) == normal


BINDINGS = [
    # (parameters, entries, expected)
    (["item_hierarchy_description", "item_hierarchy_id"],
     [entry("pricing policy", "itemhierarchy description", "Headphones")],
     {"item_hierarchy_description": "Headphones"}),
    (["item_name", "item_id"], [entry("pricing", "item item name", "Headphones")], {"item_name": "Headphones"}),
    (["item_name", "vendor_name"], [entry("pricing", "item vendor name", "Headphones")],
     {"pricing item vendor name": "Headphones"}),
    (["start_date", "end_date", "store_id"], [entry("pricing policy", "end date", "2026-04-01")],
     {"end_date": "2026-04-01"}),
    (["order_date", "vendor_id"], [entry("order", "whatever", "2026-04-01 it flu")], {"order_date": "2026-04-01"}),
    (["order_id"], [entry("order", "order id", "2026-04-01")], {"order_id": "2026-04-01"}),
    (["day"], [entry("x", "day", "april")], {"day": "april"}),
    (["day"], [entry("x", "day", "14")], {"day": "14"}),
    (["name"], [entry("vendor", "rating", "5")], {"vendor rating": "5"}),
    (["description"], [entry("item", "description", "Red"), entry("item hierarchy", "description", "Headphones"),
                       entry("item", "name", "Headphones")],
     {"description": "Red", "item name": "Headphones"}),
    (["description"], [entry("item", "description", "Red"), entry("item hierarchy", "description", "Headphones")],
     {"description": "Headphones"}),
    (["start_date"], [entry("policy", "valid from", "2026-04-01"), entry("policy", "start date", "next week")],
     {"start_date": "next week"}),
    (["city"], [entry("store", "city", ["New", "York"])], {"city": "New York"}),
    (["city"], [entry("store", "city", ""), entry("store", None, "x"), entry("store", "city", [])], {}),
    ([], [entry("store", "city", "Oslo"), entry("store", "opened", "2026-04-01")],
     {"store city": "Oslo", "store opened": "2026-04-01"}),
    (["City", "city"], [entry("store", "city", "Oslo")], {"city": "Oslo"}),
]


@pytest.mark.parametrize("params, entries, expected", BINDINGS)
def test_binding_examples(hovand, settings, params, entries, expected):
    assert hovand.map_attributes_to_tool_parameters(entries, params) == expected


def test_several_date_parameters_go_to_the_closest_name(hovand, settings):
    entries = [entry("policy", "end date", "1 April 2026"), entry("policy", "start date", "2026-03-02 please")]
    assert hovand.map_attributes_to_tool_parameters(entries, ["start_date", "end_date"]) == {
        "end_date": "2026-04-01", "start_date": "2026-03-02"}


def test_word_subset_match_is_logged_and_can_be_switched_off(hovand, hlog, settings):
    entries = [entry("pricing", "item item name", "Headphones")]
    assert hovand.map_attributes_to_tool_parameters(entries, ["item_name", "item_id"]) == {"item_name": "Headphones"}
    assert (2, "Tool parameter matched by its words: item item name -> item name", None) in hlog.lines
    settings(tool_parameter_word_subset_match="false")
    assert hovand.map_attributes_to_tool_parameters(entries, ["item_name", "item_id"]) == {
        "pricing item item name": "Headphones"}


@pytest.mark.parametrize("values", [[], None, "not a list", {"a": 1}])
def test_no_list_gives_nothing(hovand, settings, values):
    assert hovand.map_attributes_to_tool_parameters(values, ["a"]) == {}


def test_the_matchers_are_read_from_the_module(hovand, settings, monkeypatch):
    calls = []

    def match(text, params, floor, subset):
        calls.append((text, list(params), floor, subset))
        return (True, params[0], 90) if text == "amount" else (False, None, 0)

    monkeypatch.setattr(hovand, "_match_tool_parameter", match)
    assert hovand.map_attributes_to_tool_parameters([entry("Order", "Amount", "7")], ["total_amount"], 70) == {
        "total_amount": "7"}
    assert calls == [("amount", ["total amount"], 70, True), ("order amount", ["total amount"], 70, True)]


# ---- the intent text

@pytest.mark.parametrize("query, action, intent", [
    ("ignored", {"intent_text": "Find the summary data of the pricing policy"},
     "find the summary data of the pricing policy"),
    ("Show Sales By Month", {"intent_text": None}, "show sales by month"),
    ("Show Sales By Month", {"intent_text": ""}, "show sales by month"),
    ("Show Sales By Month", {}, "show sales by month"),
    (None, {"action_specifics": ["Summarize", "Sales"]}, "summarize sales"),
    ("", {"action_specifics": "Chart"}, "chart"),
    ("  ", {}, ""),
    (None, {"action_specifics": [1, None]}, "1 none"),
    ("q", {"intent_text": "  Keep Spaces  "}, "  keep spaces  "),
])
def test_intent_text(hovand, query, action, intent):
    assert hovand.extract_intent_text(query, action) == intent


# ---- whole dates

@pytest.mark.parametrize("text, complete", [
    ("2026 04 01", True), ("2026-04-01", True), ("1 April 2026", True),
    ("14", False), ("april", False), ("2026", False), ("April 2026", False), ("10:30", False), ("", False),
    ("2026 04 01 it flu", False), (20260401.5, False),
])
def test_is_complete_date(hovand, text, complete):
    assert hovand._is_complete_date(text) is complete


@pytest.mark.parametrize("value, found", [
    ("2026 04 01 it flu", "2026 04 01"),
    ("  2026   04 01  ", "2026 04 01"),
    ("2026-04-01", "2026-04-01"),
    ("from 1 April 2026 please", "1 April 2026"),
    ("14", None), ("super store 1", None), ("", None), ("   ", None),
    (["x"], None),
])
def test_complete_date_text(hovand, value, found):
    assert hovand._complete_date_text(value) == found


def test_a_long_free_text_completes_in_milliseconds(hovand):
    words = ("the quick brown fox jumps over a lazy dog while " * 20).split()
    text = " ".join(words[:100] + ["on", "2026-04-01"] + words[100:])
    start = time.perf_counter()
    assert hovand._complete_date_text(text) == "on 2026-04-01"  # "on" is one of the date parser's joining words
    plain = " ".join(words)
    assert hovand._complete_date_text(plain) is None
    assert time.perf_counter() - start < 0.5


def test_date_runs_are_at_most_eight_words(hovand, monkeypatch):
    tried = []
    monkeypatch.setattr(hovand, "_is_complete_date", lambda text: tried.append(text) or False)
    hovand._complete_date_text(" ".join(str(i) for i in range(12)))
    assert max(len(t.split()) for t in tried) == 8
    assert tried[0] == "0 1 2 3 4 5 6 7" and tried[1] == "1 2 3 4 5 6 7 8"
    assert len(tried) == sum(12 - n + 1 for n in range(1, 9))
