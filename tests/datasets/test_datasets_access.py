"""The registry for prompts and agent tools: the prompt block, a plan's detail level and the
dataset query tool with its expression check."""
from __future__ import annotations

import configparser
import types

import pandas as pd
import pytest

NOTE = ("The datasets above were published by earlier sentences/answering methods in this same conversation. "
        "Use the `query_dataset` tool (when available) to inspect their schema for free and fetch specific rows "
        "only when you actually need them.")


@pytest.fixture
def items(registry):
    registry.append(pd.DataFrame({"eid": range(1, 13), "name": [f"n{i}" for i in range(12)],
                                  "price": [50 * i for i in range(12)]}), name="items", source_method="native_svo_sro")
    return registry


@pytest.fixture
def settings(jaspel, monkeypatch):
    parser = configparser.ConfigParser(interpolation=None)
    parser.add_section("nlp")
    monkeypatch.setattr(jaspel, "dw_obtain_config", lambda: parser)
    return parser


def tools(registry):
    return [types.SimpleNamespace(name="other"), types.SimpleNamespace(name="query_dataset", LLM_VuvedEdizIrid=registry)]


def test_registry_is_found_in_the_tool_list(jaspel, items):
    assert jaspel.extract_registry_from_agent_tools(tools(items)) is items
    for no_tools in (None, [], [types.SimpleNamespace(LLM_VuvedEdizIrid=[pd.DataFrame()])]):
        assert jaspel.extract_registry_from_agent_tools(no_tools) is None
        assert jaspel.build_registry_summary_for_prompt(no_tools) == ""


def test_prompt_block_with_the_default_settings(jaspel, items, settings, monkeypatch):
    asked = {}
    original = type(items).summary

    def recording(self, **kwargs):
        asked.update(kwargs)
        return original(self, **kwargs)

    monkeypatch.setattr(type(items), "summary", recording)
    assert jaspel.build_registry_summary_for_prompt(tools(items)) == (
        "Available datasets:\n- items: 12 rows (source: native_svo_sro)\n" + NOTE)
    assert asked == {"detail": "compact", "max_rows": 500, "summarize_row_threshold": 50}
    settings.set("nlp", "data_lake_context_detail", "compact")
    jaspel.build_registry_summary_for_prompt(tools(items), detail_override="full")
    assert asked["detail"] == "full"
    jaspel.build_registry_summary_for_prompt(tools(items), detail_override="")
    assert asked["detail"] == "compact"


def test_prompt_block_switched_off_unregistered_or_failing(jaspel, registry, items, settings, dw_log):
    settings.set("nlp", "jaspel_enabled", "false")
    assert jaspel.build_registry_summary_for_prompt(tools(items)) == ""
    settings.set("nlp", "jaspel_enabled", "true")
    unnamed = type(registry)()
    unnamed.append(None)
    assert jaspel.build_registry_summary_for_prompt(tools(unnamed)) == ""
    assert dw_log.calls == []
    settings.set("nlp", "named_dataset_max_rows", "many")
    assert jaspel.build_registry_summary_for_prompt(tools(items)) == ""
    assert len(dw_log.calls) == 1 and dw_log.calls[0][0] == 1
    assert dw_log.texts()[0].startswith("Could not build dataset registry summary for a prompt: ")


@pytest.mark.parametrize("plans, name, expected", [
    (None, "p", None), ({"q": {}}, "p", None), ({"p": {"status": "active"}}, "p", None), ({"p": "text"}, "p", None),
    ({"p": {"data_lake_context_detail": "full"}}, "p", "full"),
])
def test_plan_detail_override(jaspel, plans, name, expected):
    assert jaspel.get_plan_data_lake_context_detail_override(plans, name) == expected


def test_query_tool_messages(jaspel, items):
    assert jaspel.query_named_dataset([pd.DataFrame()], "items") == "No datasets have been published yet in this conversation."
    assert jaspel.query_named_dataset(items, "orders", "x > 1") == "Dataset 'orders' not found. Available datasets: items."
    assert jaspel.query_named_dataset(items, "items", None) == (
        "Dataset 'items': 12 rows, columns [eid, name, price] (source: native_svo_sro).")
    items.append(pd.DataFrame({"a": [1]}), name="bare")
    assert jaspel.query_named_dataset(items, "bare") == "Dataset 'bare': 1 rows, columns [a] (source: unknown)."


@pytest.mark.parametrize("max_rows, head", [(2, "3 rows matched (showing first 2 of 3 matching rows):"),
                                            (None, "3 rows matched:"), (3, "3 rows matched:"),
                                            (0, "3 rows matched (showing first 0 of 3 matching rows):")])
def test_query_tool_rows(jaspel, items, max_rows, head):
    text = jaspel.query_named_dataset(items, "items", "price > 400", max_rows)
    lines = text.split("\n")
    shown = 3 if max_rows is None else min(3, max_rows)
    assert lines[0] == head and lines[1] == "eid,name,price"
    assert lines[2:2 + shown] == ["10,n9,450", "11,n10,500", "12,n11,550"][:shown]


def test_query_tool_no_match(jaspel, items):
    assert jaspel.query_named_dataset(items, "items", "price > 10000") == "0 rows matched:\neid,name,price\n"


@pytest.mark.parametrize("query, count", [
    ("price > 100 and name != 'n3'", 8), ("(price < 100) | (eid == 12)", 3), ("~(price >= 100)", 2),
    ("eid in [1, 2, 99]", 2), ("eid not in (1, 2)", 10), ("price * 2 - 10 > 1000", 1),
    ("name.str.startswith('n1')", 3), ("name.str.contains('1', regex=False)", 3), ("name.isna()", 0),
    ("`price` >= 500", 2), ("not eid > 1", 1),
    ("price ** 2 > 250000", 1), ("eid ** -1.0 < 0.1", 2), ("(price / 50) ** 2.5 >= 10 ** 2", 5),
    # str.contains looks for its text as it is, unless the expression asks for a pattern
    ("name.str.contains('n.')", 0), ("name.str.contains('n.', regex=True)", 12),
    ("name.str.contains('N1', case=False)", 3), ("`name`.str.contains('1',)", 3),
    ("  (`price` >= 500) & `name`.str.contains(pat='1') | (eid < 3) & name.str.contains('n.', regex=True)", 4),
    ("`name`.str.contains('n1' ) & name.str.contains('0', case=True)", 1),
])
def test_allowed_expressions(jaspel, items, query, count):
    assert jaspel.query_named_dataset(items, "items", query).startswith(f"{count} rows matched")


@pytest.mark.parametrize("query, construct", [
    ("price.__class__", "attribute '__class__'"),
    ("name.str.__class__.__init__.__globals__", "attribute '__globals__'"),
    ("__import__('os').system('true')", "call of __import__('os').system"),
    ("__import__('os')", "call of __import__"),
    ("name.str.contains(eid)", "call of name.str.contains"),
    ("name.str.upper() == 'N1'", "call of name.str.upper"),
    ("@secret > 1", "a variable reference (@)"),
    ("colour == 'red'", "name 'colour' (not a column)"),
    ("eid in eid", "'in' over something other than a literal list"),
    ("price[0] > 1", "expression element Subscript"),
    ("lambda: 1", "expression element Lambda"),
    ("eid >", "invalid syntax"),
    ("price > 9**9**9", "a power whose exponent is not a number between -10 and 10"),
    ("price > 2 ** 11", "a power whose exponent is not a number between -10 and 10"),
    ("price ** eid > 1", "a power whose exponent is not a number between -10 and 10"),
    ("price > 2 ** True", "a power whose exponent is not a number between -10 and 10"),
    ("price > (9 ** 9) ** 9", "a power of a power"),
    ("price > (2 * 9 ** 9) ** 2", "a power of a power"),
])
def test_refused_expressions_name_the_construct(jaspel, items, query, construct):
    assert jaspel.query_named_dataset(items, "items", query) == (
        f"Could not apply query '{query}' to dataset 'items': not allowed in a dataset query: {construct}. "
        "Available columns: eid, name, price.")


def test_query_errors_of_pandas_give_the_bad_query_message(jaspel, items):
    text = jaspel.query_named_dataset(items, "items", "name > 5")
    assert text.startswith("Could not apply query 'name > 5' to dataset 'items': ")
    assert text.endswith(". Available columns: eid, name, price.")


def test_messages_are_translated_then_filled(jaspel, items, monkeypatch):
    monkeypatch.setattr(jaspel, "_", lambda text: text.replace("not found", "introuvable"))
    assert jaspel.query_named_dataset(items, "x", "a") == "Dataset 'x' introuvable. Available datasets: items."


@pytest.fixture
def texts(registry):
    """Texts that a regular expression of nested repeats takes ever longer to try (kept as objects: the
    search is Python's own)."""
    values = ["a" * 24 + "!", "(a+)+$ as written", "b" * 3]
    registry.append(pd.DataFrame({"text": pd.Series(values, dtype=object)}), name="texts")
    return registry


def test_a_pattern_like_text_is_searched_for_as_written(jaspel, texts):
    text = jaspel.query_named_dataset(texts, "texts", "text.str.contains('(a+)+$')")
    assert text == "1 rows matched:\ntext\n(a+)+$ as written\n"


def test_a_query_longer_than_the_time_limit_is_stopped(jaspel, texts, settings):
    texts.append(pd.DataFrame({"text": pd.Series(["a" * 40 + "!"], dtype=object)}), name="long")
    settings.set("nlp", "dataset_query_time_limit_seconds", "1")
    query = "text.str.contains('(a+)+$', regex=True)"
    assert jaspel.query_named_dataset(texts, "long", query) == (
        f"Could not apply query '{query}' to dataset 'long': it took longer than 1.0 seconds and was stopped. "
        "Available columns: text.")
    # the next query runs as usual
    assert jaspel.query_named_dataset(texts, "texts", "text.str.contains('b')").startswith("1 rows matched")
