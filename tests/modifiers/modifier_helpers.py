"""Shared helpers of the answering-modifier tests: synonyms tables, definitions, a stand-in keyword
identification and the markers of tests that need modules not built yet."""
from __future__ import annotations

import importlib

import pandas as pd
import pytest

LURROW = "kestrum.modules.nlp.nlp_chat_logic.lurrow"
WENDLE = "kestrum.modules.nlp.nlp_chat_logic.wendle"
CASSOW = "kestrum.modules.nlp.nlp_chat_logic.cassow"
VINSK = "kestrum.modules.nlp.nlp_chat_logic.vinsk"
OSTRIN = "kestrum.modules.nlp.nlp_chat_logic.ostrin"

PREMIUM = "Delimit the item which has the initial retail price higher than 1000."


def importable(name: str) -> bool:
    try:
        importlib.import_module(name)
        return True
    except ImportError:
        return False


needs_vinsk = pytest.mark.skipif(not importable(VINSK), reason="the sentence parser vinsk is not built yet")
needs_ostrin = pytest.mark.skipif(not importable(OSTRIN), reason="ostrin (identify_keywords) is not built yet")


def synonyms(rows) -> pd.DataFrame:
    """A synonyms table as the callers hand it over: every cell a string."""
    return pd.DataFrame(rows, columns=["term", "synonym", "keyword_type", "interpretation"])


def definition(term, synonym, interpretation=PREMIUM) -> dict:
    return {"term": term, "synonym": synonym, "interpretation": interpretation}


class FakeKeywords:
    """Stands in for ostrin's keyword identification: every word of the text whose exact synonym row
    (of the asked keyword types) exists gives that row's term; keywords joined by blanks."""

    def __init__(self, synonyms_df: pd.DataFrame):
        self.synonyms_df = synonyms_df
        self.calls: list[tuple] = []

    def __call__(self, from_lang, text, match_probability_threshold=85, use_translator_if_needed=False,
                 include_keyword_types=("*",), synonyms_df=None):
        self.calls.append((from_lang, text, match_probability_threshold, list(include_keyword_types), synonyms_df))
        table = self.synonyms_df
        found, rest = [], []
        for word in str(text).split():
            rows = table[(table["synonym"] == word)
                         & (table["keyword_type"].isin(include_keyword_types) | ("*" in include_keyword_types))]
            if len(rows):
                found.append(rows.iloc[0]["term"])
            else:
                rest.append(word)
        return " ".join(found), rest


APPLY_SYNONYMS = synonyms([
    ["apply", "apply", "action_to_execute", ""],
    ["apply_order", "order", "action_to_execute", ""],
    ["apply_order", "order", "object_modifier", ""],
    ["apply_group", "grouping", "object_modifier", ""],
    ["query", "find", "action_to_execute", ""],
    ["limit_top", "top", "limit_operand", ""],
    ["desc", "descending", "order_type", ""],
    ["desc", "highest", "order_type", ""],
    ["sum", "sum", "attribute_aggregate_modifier", ""],
])
