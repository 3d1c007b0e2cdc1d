"""Query text section parsing: sections, clauses at one level, splitting within levels, variables."""
from __future__ import annotations

import random

import pytest

from kestrum.modules.nlp.platform import tamberl

import tamberl_data_reference as ref

SECTION_KEYS = ["DISTINCT", "ANY", "SET", "DELETE", "INSERT", "GROUPBY", "ORDERBY", "LIMIT", "WHERE", "EXISTS",
                "WITH", "BEING", "HAVING", "UNION"]
KEYWORD_IS_DELIMITER = ("Do not include the section_keyword in the section_delimiter_keywords list, "
                        "or it would get an empty result.")

FULL = ("DISTINCT Any X, N ORDERBY N LIMIT 10 WHERE X is Item, X name N, "
        "NOT EXISTS(X vendor V, V name 'a') WITH V BEING (Any V WHERE V is Vendor)")


def lines(*parts):
    return "\n".join(parts)


def test_sections_of_the_full_command():
    sections = tamberl.parse_query_sections(FULL)
    assert list(sections) == SECTION_KEYS
    assert sections == {
        "DISTINCT": "DISTINCT",
        "ANY": lines("Any X", ",N"),
        "SET": None,
        "DELETE": None,
        "INSERT": None,
        "GROUPBY": None,
        "ORDERBY": lines("", "ORDERBY N"),
        "LIMIT": "LIMIT 10",
        "WHERE": lines("", "WHERE X is Item", ",X name N", ",NOT ", "EXISTS(X vendor V", ",V name 'a' )"),
        "EXISTS": lines("( X vendor V", ",V name 'a' )"),
        "WITH": "WITH V",
        "BEING": lines("", "BEING(Any V ", "WHERE V is Vendor )"),
        "HAVING": None,
        "UNION": None,
    }


@pytest.mark.parametrize(
    "command, key, expected",
    [
        ("Any X LIMIT 10 WHERE X is Item", "ANY", "Any X"),
        ("DISTINCT any X", "DISTINCT", "DISTINCT"),
        ("DISTINCT ANY X", "DISTINCT", "DISTINCT"),
        ("  Any X  ", "ANY", "Any X"),
        ("SET X name 'a' WHERE X is Item", "SET", "SET X name 'a'"),
        ("Any X GROUPBY X ORDERBY X", "GROUPBY", lines("", "GROUPBY X")),
        ("Any X WHERE X is Item UNION (Any Y)", "UNION", lines("", "UNION(Any Y )")),
        ("", "ANY", None),
    ],
)
def test_section_texts(command, key, expected):
    assert tamberl.parse_query_sections(command)[key] == expected


def test_empty_command_has_no_sections():
    assert tamberl.parse_query_sections("") == dict.fromkeys(SECTION_KEYS)


def test_where_clause_with_and_without_modifiers():
    [rec] = tamberl.obtain_query_within_level_clauses("Any X WHERE X is Item", "WHERE")
    assert rec["query_clause_text"] == "X is Item"
    assert rec["section_keyword_with_modifiers"] == "AND WHERE"
    [rec] = tamberl.obtain_query_within_level_clauses("Any X WHERE X is Item", "WHERE",
                                                      obtain_section_keyword_modifiers_separately=False)
    assert rec["query_clause_text"] == lines("", "WHERE X is Item")
    assert rec["section_keyword_with_modifiers"] == "WHERE"


def test_exists_record_and_level_offset():
    text = "Any X WHERE X is Item, NOT EXISTS(X vendor V), X name N"
    [rec] = tamberl.obtain_query_within_level_clauses(text, "EXISTS")
    assert rec == {
        "section_keyword": "EXISTS",
        "section_keyword_modifiers_list": ["NOT"],
        "section_keyword_with_modifiers": "AND NOT EXISTS",
        "query_clause_text": "( X vendor V )",
        "query_clause_words": ["(", "X", "vendor", "V", ")"],
    }
    assert list(rec) == ["section_keyword", "section_keyword_modifiers_list", "section_keyword_with_modifiers",
                         "query_clause_text", "query_clause_words"]
    [deeper] = tamberl.obtain_query_within_level_clauses(text, "EXISTS", base_query_level_offset=1)
    assert deeper["query_clause_text"] == "X vendor V"


@pytest.mark.parametrize(
    "text, modifiers, with_modifiers",
    [
        ("Any X WHERE NOT EXISTS(X vendor V)", [], "AND EXISTS"),
        ("Any X WHERE X a 1, X name 'a' OR EXISTS(X vendor V)", ["X", "name", "'a'", "OR"], "OR EXISTS"),
        ("Any X WHERE X a 1, OR NOT EXISTS(X vendor V)", ["OR", "NOT"], "OR NOT EXISTS"),
        ("Any X WHERE X a 1, AND EXISTS(X vendor V)", ["AND"], "AND EXISTS"),
    ],
)
def test_exists_modifiers(text, modifiers, with_modifiers):
    [rec] = tamberl.obtain_query_within_level_clauses(text, "EXISTS")
    assert rec["section_keyword_modifiers_list"] == modifiers
    assert rec["section_keyword_with_modifiers"] == with_modifiers


def test_sub_clause_is_the_opening_group_only():
    [rec] = tamberl.obtain_query_within_level_clauses(
        "(Any X WHERE X is Item) UNION (Any Y WHERE Y is Vendor)", "__SUB_CLAUSE_")
    assert rec["query_clause_text"] == lines("( Any X ", "WHERE X is Item )")
    assert tamberl.obtain_query_within_level_clauses("Any X UNION (Any Y)", "__SUB_CLAUSE_") == []


def test_second_keyword_restarts_the_clause():
    [rec] = tamberl.obtain_query_within_level_clauses("Any X WHERE X a 1 WHERE X b 2", "WHERE",
                                                      obtain_section_keyword_modifiers_separately=False)
    assert rec["query_clause_text"] == lines("", "WHERE X b 2")


@pytest.mark.parametrize(
    "text, expected",
    [
        ("Any X WHERE X a 1", ["X a 1"]),  # closed at the last word
        # a deeper delimiter closes nothing (it is left out of the clause at any level)
        ("Any X WHERE X in (Any Y WITH Y) ORDERBY X", [lines("X in(Any Y Y)", "ORDERBY X")]),
        ("Any X WHERE (X a 1", []),  # ends inside brackets: never closed
        ("Any X", []),
        ("", []),
    ],
)
def test_clause_closing(text, expected):
    assert [r["query_clause_text"] for r in tamberl.obtain_query_within_level_clauses(text, "WHERE")] == expected


def test_delimiter_argument_errors():
    with pytest.raises(ValueError, match="^" + KEYWORD_IS_DELIMITER.replace("(", r"\(") + "$"):
        tamberl.obtain_query_within_level_clauses("Any X", "WHERE", section_delimiter_keywords=["WHERE"])
    with pytest.raises(TypeError):
        tamberl.obtain_query_within_level_clauses("Any X", "LIMIT")
    assert tamberl.obtain_query_within_level_clauses("Any X LIMIT 3", "LIMIT", section_delimiter_keywords=[]) == \
        ref.obtain_query_within_level_clauses("Any X LIMIT 3", "LIMIT", section_delimiter_keywords=[])
    with pytest.raises(AttributeError):
        tamberl.parse_query_sections(None)


class Ambiguous:
    """A value whose truth cannot be told (like a NumPy array of several items)."""

    def __bool__(self):
        raise ValueError("ambiguous truth value")

    def __contains__(self, item):
        return False

    def __iter__(self):
        return iter(())


@pytest.mark.parametrize("option", ["section_delimiter_keywords", "obtain_section_keyword_modifiers_separately"])
def test_truth_errors_of_arguments_pass_to_the_caller(option):
    with pytest.raises(ValueError, match="^ambiguous truth value$"):
        tamberl.obtain_query_within_level_clauses("Any X WHERE X is Item", "WHERE", **{option: Ambiguous()})


@pytest.mark.parametrize(
    "args, expected",
    [
        (("a, b, c",), ["a", "b", "c"]),
        (("a, b,",), ["a", "b"]),
        (("SUM(a, b), c",), ["SUM(a,b )", "c"]),
        (("",), [""]),
        (("f(a, b), c", (2,)), ["f(a", "b ),c"]),
        (("a; b, c", (1,), (";",)), ["a", "b, c"]),
    ],
)
def test_split_within_levels(args, expected):
    assert tamberl.dw_split_text_within_levels(*args) == expected


@pytest.mark.parametrize(
    "segment, expected",
    [
        ("MAX(ITEM.initial_retail_price)", ("ITEM.initial_retail_price", "MAX")),
        ("COUNT(DISTINCT X)", ("COUNT(DISTINCT X)", None)),
        ("X", ("X", None)),
        ("SUM(X) AS total", ("X", "SUM")),
        ("ÉTÉ(prix)", ("prix", "ÉTÉ")),
    ],
)
def test_variable_and_function(segment, expected):
    assert tamberl.dw_extract_variable_and_function(segment) == expected


@pytest.mark.parametrize("word, expected", [("ITEM_2", True), ("_x", True), ("2ITEM", False), ("ITEM.NAME", False),
                                            ("", False), ("ITEM\n", True), ("ÉTÉ", False)])
def test_is_a_variable_name(word, expected):
    assert tamberl.dw_is_a_variable_name(word) is expected


@pytest.mark.parametrize(
    "sql, expected",
    [
        ("Any ITEM, MAX(ITEM.initial_retail_price) WHERE ITEM is Item",
         [{"variable_name": "ITEM", "function": None},
          {"variable_name": "ITEM.initial_retail_price", "function": "MAX"}]),
        # the keyword is found in any case, but only its listed spellings are removed
        ("any X, N\nwhere X name N", [{"variable_name": "any X", "function": None},
                                      {"variable_name": "N", "function": None}]),
        ("SELECT a FROM t", []),
        ("Any X", [{"variable_name": "X", "function": None}]),
    ],
)
def test_variable_segments(sql, expected):
    assert tamberl.dw_extract_variable_segments_from_query_section(sql) == expected


def test_unique_list_of_objects():
    assert tamberl.dw_unique_list_of_objects([1, 2, 1, 3, 2]) == [1, 2, 3]
    assert tamberl.dw_unique_list_of_objects((x for x in "abca")) == ["a", "b", "c"]
    items = [[1], [1], {"a": 1}]
    out = tamberl.dw_unique_list_of_objects(items)
    assert out == [[1], {"a": 1}] and out[0] is items[0]


# ---- the native forms against the reference forms, on generated texts ----

_TOKENS = ["Any", "any", "DISTINCT", "WHERE", "where", "EXISTS", "NOT", "WITH", "BEING", "UNION", "HAVING",
           "ORDERBY", "GROUPBY", "LIMIT", "SET", "DELETE", "INSERT", "AND", "OR", "X", "Y", "name", "'a b'",
           "(", ")", ",", "(", ")", ",", "10", "is", "Item", "ſet", "ınsert", "Ünit", "\u3000", "\n", "\t"]


def _texts(seed, count=400):
    rnd = random.Random(seed)
    for _ in range(count):
        parts = rnd.choices(_TOKENS, k=rnd.randint(0, 30))
        yield "".join(p + rnd.choice([" ", "", "  "]) for p in parts)


@pytest.mark.parametrize("seed", range(3))
def test_sections_match_reference(seed):
    for text in _texts(seed):
        assert tamberl.parse_query_sections(text) == ref.parse_query_sections(text), text


@pytest.mark.parametrize("seed", range(3))
def test_clauses_match_reference(seed):
    rnd = random.Random(seed + 100)
    for text in _texts(seed + 10):
        keyword = rnd.choice(["WHERE", "EXISTS", "__SUB_CLAUSE_", "ANY", "UNION", "BEING"])
        kwargs = {
            "base_query_level": rnd.choice([0, 0, 1]),
            "base_query_level_offset": rnd.choice([0, 1]),
            "obtain_section_keyword_modifiers_separately": rnd.choice([True, False]),
        }
        assert tamberl.obtain_query_within_level_clauses(text, keyword, **kwargs) == \
            ref.obtain_query_within_level_clauses(text, keyword, **kwargs), (text, keyword, kwargs)


@pytest.mark.parametrize("seed", range(3))
def test_split_matches_reference(seed):
    rnd = random.Random(seed)
    for text in _texts(seed + 20):
        levels = rnd.choice([(1,), (2,), (1, 2), ()])
        assert tamberl.dw_split_text_within_levels(text, levels) == ref.dw_split_text_within_levels(text, levels)
