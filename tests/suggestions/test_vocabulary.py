"""The sentence-shape reference and the recognised-vocabulary block of a locale."""
import importlib

import pandas as pd
import pytest

from suggestions_support import synonyms

HEADER = ("Recognized native-syntax vocabulary for this language (the parser ONLY recognizes these exact words for "
          "each concept below -- always use one of the bracketed words verbatim, never a different word or phrase "
          "for that concept, even a synonymous or grammatically correct one):")


@pytest.fixture
def table(monkeypatch):
    grellin = importlib.import_module("kestrum.modules.nlp.nlp_chat_logic.grellin")
    holder = {"table": None, "calls": []}

    def initialize_synonyms(locale, redis_db, **kwargs):
        holder["calls"].append((locale, redis_db))
        if isinstance(holder["table"], Exception):
            raise holder["table"]
        return holder["table"]

    monkeypatch.setattr(grellin, "initialize_synonyms", initialize_synonyms)
    return holder


def test_reference_text(kelvane):
    text = kelvane.native_syntax_reference_snippet()
    assert len(text) == 2283 and text is kelvane.native_syntax_reference_snippet()
    lines = text.split("\n")
    assert len(lines) == 9 and not text.endswith("\n")
    assert lines[0].startswith("Native answering method sentence shape (phrase sentences this way so the ")
    assert lines[5] == "  Incorrect: 'List all projects and their tasks. Order them by start date.'"
    assert lines[6] == "  Correct: 'List all projects and their tasks, ordering the start date.'"
    assert lines[8] == ("Example (English): 'Find the task that have the highest work hours, which have their project, "
                        "which project's name is similar to website redesign, ordering the team member.'")
    assert kelvane._NATIVE_SYNTAX_REFERENCE == text


@pytest.mark.parametrize("rows, lines", [
    ([("chart", "plot", "action_to_execute"), ("query", "list", "action_to_execute"),
      ("query", "find", "action_to_execute"), ("query", "find", "action_to_execute")],
     ["- action_to_execute: chart = [plot]; query = [find, list]"]),
    ([("ascending", "ascending", "order_type")], ["- order_type: ascending = [ascending]"]),
    ([("group", "grouping", "group_type"), ("top", "top", "limit_operand"), ("Zeta", "z", "limit_operand")],
     ["- limit_operand: Zeta = [z]; top = [top]", "- group_type: group = [grouping]"]),
    ([("and", "", "conjunction_operand"), ("and", "and", "conjunction_operand")],
     ["- conjunction_operand: and = [, and]"]),
])
def test_vocabulary_block(kelvane, table, rows, lines):
    table["table"] = synonyms(rows + [("film", "movie", "entity_type")])
    assert kelvane._load_synonym_vocabulary("es") == "\n".join([HEADER] + lines)
    assert table["calls"][-1] == ("es", None)


def test_no_vocabulary_without_rows_of_the_prompt_types(kelvane, table, log):
    table["table"] = synonyms([("film", "movie", "entity_type"), ("chart_modifier", "chart", "object_modifier")])
    assert kelvane._load_synonym_vocabulary("en") == ""
    table["table"] = synonyms([])
    assert kelvane._load_synonyms_df("en") is None and kelvane._load_synonym_vocabulary("en") == ""
    assert log.calls == []
    table["table"] = OSError("unreadable")
    assert kelvane._load_synonyms_df("es") is None and kelvane._load_synonym_vocabulary("es") == ""
    assert log.texts()[0] == "kelvane: could not load synonyms for locale es: unreadable"


def test_the_packaged_english_table(kelvane):
    block = kelvane._load_synonym_vocabulary("en")
    lines = block.split("\n")
    assert lines[0] == HEADER
    order = ["action_to_execute", "limit_operand", "comparison_operand", "order_type", "conjunction_operand",
             "group_type", "attribute_aggregate_modifier", "special_date_operand"]
    kinds = [line[2:].split(":")[0] for line in lines[1:]]
    assert kinds == [k for k in order if k in kinds] and "action_to_execute" in kinds
    table = kelvane._load_synonyms_df("en")
    rows = table[table["keyword_type"] == "limit_operand"]
    first_term = sorted(set(rows["term"]))[0]
    words = ", ".join(sorted(set(rows[rows["term"] == first_term]["synonym"])))
    line = next(l for l in lines if l.startswith("- limit_operand: "))
    assert line.startswith(f"- limit_operand: {first_term} = [{words}]")
