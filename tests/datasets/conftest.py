"""Fixtures of the dataset-registry tests: the module with a fresh guard state, a keyword finder in
sys.modules standing in for the schema-name matcher, host databases on each backend."""
from __future__ import annotations

import sys
import types

import pandas as pd
import pytest

from host_backends import host_backend  # noqa: F401  (fixture)


@pytest.fixture
def jaspel(monkeypatch):
    import kestrum.modules.nlp.nlp_chat_logic.jaspel as module

    monkeypatch.setattr(module, "_dataset_columns_ensured", False)
    monkeypatch.setattr(module, "_dataset_columns_retry_at", 0.0)
    return module


@pytest.fixture
def registry(jaspel):
    return jaspel.NamedDatasetRegistry()


def identify_keywords(from_lang, text_to_identify_keywords_in, match_probability_threshold=80,
                      use_translator_if_needed=False, include_keyword_types=["*"], synonyms_df=None):  # noqa: B006
    """The keyword finder's contract on exact words: canonical terms of the included types found in
    the text's blank-separated words, in word order, and the words that matched nothing."""
    if synonyms_df is None:
        return "", text_to_identify_keywords_in.split(" ")
    rows = synonyms_df
    if "*" not in include_keyword_types:
        rows = rows[rows["keyword_type"].isin(include_keyword_types)]
    vocabulary = {}
    for term, synonym in zip(rows["term"], rows["synonym"]):
        vocabulary[str(term).lower()] = term
        vocabulary[str(synonym).lower()] = term
    found, unmatched = [], []
    for word in text_to_identify_keywords_in.split(" "):
        key = word.strip(".,!?;:").lower()
        if key in vocabulary:
            found.append(vocabulary[key])
        else:
            unmatched.append(word)
    return " ".join(found), unmatched


@pytest.fixture
def keywords(monkeypatch):
    module = types.ModuleType("kestrum.modules.nlp.nlp_chat_logic.ostrin")
    module.identify_keywords = identify_keywords
    monkeypatch.setitem(sys.modules, module.__name__, module)
    import kestrum.modules.nlp.nlp_chat_logic as package

    monkeypatch.setattr(package, "ostrin", module, raising=False)
    return module


@pytest.fixture
def synonyms():
    rows = [("intersect", "intersect", "action_to_execute"), ("intersect", "intersecta", "action_to_execute"),
            ("unify", "unite", "action_to_execute"), ("unify", "unifica", "action_to_execute"),
            ("join", "join", "action_to_execute"), ("join", "junta", "action_to_execute"),
            ("unify", "unify", "action_to_execute"), ("show", "list", "action_to_execute"),
            ("join", "combine", "object_modifier")]
    return pd.DataFrame(rows, columns=["term", "synonym", "keyword_type"])
