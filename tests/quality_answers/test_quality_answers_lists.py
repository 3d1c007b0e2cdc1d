"""Plain lists: a term that the synonyms file names exactly ("customers" -> Customer) is a certain
match, but only in a database that has that entity type."""
from __future__ import annotations

import pandas as pd
import pytest

from quality2_support import answering, ask, rows  # noqa: F401  (fixture)


@pytest.fixture
def ostrin():
    import kestrum.modules.nlp.nlp_chat_logic.ostrin as ostrin

    return ostrin


def _synonyms(rows_):
    return pd.DataFrame(rows_, columns=["term", "synonym", "keyword_type"])


def test_named_synonym_is_a_certain_match_of_an_entity_type_of_this_database(ostrin):
    types = pd.DataFrame({"ENTITY_TYPE_NAME": ["Customer", "Invoice"],
                          "ENTITY_TYPE_NAME_LOCALE": ["Customer", "Invoice"]})
    # The file lists the name itself among its synonyms, as the shipped one does.
    synonyms = _synonyms([("Customer", "customer", "entity_type"), ("Customer", "customers", "entity_type"),
                          ("Product", "product", "entity_type"), ("Product", "products", "entity_type")])
    result = ostrin.determine_SO_entity_type_and_relation_in_schema(
        " ", "customers", [], [], [], types, None, synonyms, "Object")
    assert result[0].schema_entity_type_name == "Customer"
    assert result[7] == 100 and result[0].match_probability == 100
    # A database without products: the synonym names nothing of it.
    result = ostrin.determine_SO_entity_type_and_relation_in_schema(
        " ", "products", [], [], [], types, None, synonyms, "Object")
    assert result[0].schema_entity_type_name == " " and result[7] == 0


@pytest.mark.parametrize("question, on_chinook, sql", [
    ("show the products", False, "SELECT name FROM product"),
    ("list the artists", True, "SELECT Name FROM Artist"),
    ("show the genres", True, "SELECT Name FROM Genre"),
])
def test_plain_list_answers_every_row(answering, question, on_chinook, sql):
    commands, df, _ = ask(answering, question, on_chinook)
    expected = rows(answering, sql, on_chinook)
    assert commands and df is not None and len(df) == len(expected)
    names = sorted(r[0] for r in expected)
    assert any(sorted(df[c].tolist()) == names for c in df.columns)
