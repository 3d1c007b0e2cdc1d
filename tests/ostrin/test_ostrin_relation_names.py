"""Relation names between entity types: the wildcard lookup its callers work on, one way, both ways."""
import math

import pandas as pd
import pytest

COLUMNS = ["SUBJECT_ENTITY_TYPE_NAME", "SUBJECT_ENTITY_TYPE_NAME_LOCALE", "ENTITY_RELATION_NAME",
           "ENTITY_RELATION_NAME_LOCALE", "OBJECT_ENTITY_TYPE_NAME", "OBJECT_ENTITY_TYPE_NAME_LOCALE",
           "CARDINALITY", "COMPOSITE"]


def relations_table(rows):
    table = pd.DataFrame([dict(zip(COLUMNS, r)) for r in rows], columns=COLUMNS)
    table.index = [10 * (i + 1) for i in range(len(table))]  # an index that is not the positions
    return table


@pytest.fixture
def relations():
    return relations_table([
        ("Customer", "Customer", "places", "places", "Order", "Order", "1*", False),
        ("Order", "Order", "contains", "contains", "Item", "Item", "1*", True),
        ("Order", "Order", "shipped_to", "shipped to", "Address", "Address", "?*", False),
        ("Customer", "Customer", "lives_at", "lives at", "Address", "Address", "1*", False),
        ("Customer", "Customer", "referred", "referred", "Customer", "Customer", "**", False),
        ("Customer", "Customer", "created_by", "created by", "CWUser", "User", "?*", False),
        ("Item", "Item", "part_of", "part of", "Category", "Category", "?*", False),
        ("Customer", "Customer", "owns", math.nan, "Card", "Card", "**", False),      # no label
        ("Customer", "Customer", "knows", "knows", math.nan, math.nan, "**", False),  # no object type
    ])


def test_blank_verb_gives_every_candidate_row_in_both_shapes(ostrin, relations):
    before = relations.copy()
    name, rows, candidates = ostrin.determine_all_relation_names_in_schema("customer", "", "*", relations)
    assert name == " "
    # Leaving Customer: not to itself, not to an excluded type, not towards a missing object type.
    assert list(rows.index) == [10, 40, 80] and list(candidates.index) == [10, 40, 80]
    assert list(rows.columns) == COLUMNS and rows["CARDINALITY"].tolist() == ["1*", "1*", "**"]
    name, rows, candidates = ostrin.determine_all_relation_names_in_schema("*", " ", "Address", relations)
    assert name == " " and list(rows.index) == [30, 40] and rows.equals(candidates)
    pd.testing.assert_frame_equal(relations, before)


@pytest.mark.parametrize("subject, verb, obj, threshold, expected_name, expected_rows", [
    ("Customer", "places", "Order", 100, "places", [10]),
    ("customer", "PLACES", "order", 100, "places", [10]),      # names and verb compared without case
    ("Customer", "put", "Order", 100, " ", None),              # a verb that does not reach the threshold
    ("Customer", "put", "Order", 0, "places", [10]),           # at 0 the best-ranked name is taken
    ("Customer", "lives at", "*", 100, "lives_at", [40]),      # the label names the relation
    ("Customer", "owns", "*", 100, "owns", [80]),              # a missing label is not scored
    ("*", "contains", "*", 100, "contains", [20]),
    ("Customer", "referred", "Customer", 0, " ", None),        # a relation to itself is never a candidate
    ("Customer", "created by", "CWUser", 0, " ", None),        # excluded entity type
    ("Nobody", "places", "*", 0, " ", None),
])
def test_relation_chosen_by_verb(ostrin, relations, subject, verb, obj, threshold, expected_name, expected_rows):
    name, rows, candidates = ostrin.determine_all_relation_names_in_schema(
        subject, verb, obj, relations, match_probability_threshold=threshold)
    assert name == expected_name
    if expected_rows is None:
        assert rows.empty and len(rows.columns) == 0
    else:
        assert list(rows.index) == expected_rows and list(rows.columns) == COLUMNS
    assert list(candidates.columns) == COLUMNS


def test_exclusion_list_compares_exact_names(ostrin, relations):
    table = relations_table([("Customer", "C", "made_by", "made by", "cwuser", "u", "?*", False),
                             ("Customer", "C", "made_by", "made by", "Staff", "s", "?*", False)])
    _, rows, _ = ostrin.determine_all_relation_names_in_schema("Customer", "", "*", table)
    assert list(rows.index) == [10, 20]
    _, rows, _ = ostrin.determine_all_relation_names_in_schema("Customer", "", "*", table, "en", ["Staff"])
    assert list(rows.index) == [10]


def test_retried_attempt_takes_the_next_relation(ostrin):
    table = relations_table([("Order", "O", "shipped_to", "shipped to", "Address", "A", "?*", False),
                             ("Order", "O", "billed_to", "billed to", "Address", "A", "?*", False)])
    ostrin.start_relation_candidate_choice(1)
    try:
        name, rows, _ = ostrin.determine_all_relation_names_in_schema("Order", "shipped to", "Address", table,
                                                                      match_probability_threshold=0)
        assert name == "billed_to" and list(rows.index) == [20]
        assert ostrin.relation_alternative_available() is False
    finally:
        ostrin.end_relation_candidate_choice()


def test_missing_column_raises_key_error(ostrin, relations):
    with pytest.raises(KeyError):
        ostrin.determine_all_relation_names_in_schema("Customer", "", "*",
                                                      relations.drop(columns=["OBJECT_ENTITY_TYPE_NAME"]))
    with pytest.raises(KeyError):
        ostrin.determine_one_way_relation_name_in_schema("Customer", "places", "Order",
                                                         relations.drop(columns=["ENTITY_RELATION_NAME"]), None, None)


@pytest.fixture
def attribute_lookup(ostrin, monkeypatch):
    """An attribute resolution that knows Item.price, recording how it is asked."""
    calls = []

    def determine_attribute_in_schema(*args, **kwargs):
        calls.append((args, kwargs))
        found = ["price-attribute"] if (args[0], args[1]) == ("Item", "price") else []
        return args[0], found, [], 100 if found else 0

    monkeypatch.setattr(ostrin, "determine_attribute_in_schema", determine_attribute_in_schema, raising=False)
    return calls


@pytest.mark.parametrize("subject, verb, obj, expected", [
    ("Customer", "places", "Order", ("places", "Customer", "Order", "to", "s", "o")),
    ("Order", "places", "Customer", ("places", "Customer", "Order", "from", "o", "s")),  # read backwards
    ("Item", "costs", "price", ("price", "Item", "price", "to", "s", "o")),            # attribute fallback
    ("Customer", "", "Order", (" ", "Customer", "Order", "to", "s", "o")),              # no verb, no attribute
    ("Customer", "visits", "Planet", (" ", "Customer", "Planet", "to", "s", "o")),
])
def test_both_ways(ostrin, relations, attribute_lookup, dw_log, subject, verb, obj, expected):
    assert ostrin.determine_both_ways_relation_name_in_schema(
        subject, verb, obj, "s", "o", relations, "attrs", None) == expected
    assert dw_log.contains("-    determine_both_ways_relation_name_in_schema : <" + subject + ">")


def test_one_way_fallback_asks_exact_attribute(ostrin, relations, attribute_lookup):
    assert ostrin.determine_one_way_relation_name_in_schema("Item", "has", "price", relations, "attrs", "syn",
                                                            "de") == "price"
    args, kwargs = attribute_lookup[-1]
    assert args == ("Item", "price", 1, None, "attrs", None, None, "syn")
    assert kwargs == {"find_exact_attribute_name": True, "locale": "de"}
    attribute_lookup.clear()
    # A blank object term skips the fallback; "*" is a name like any other here.
    assert ostrin.determine_one_way_relation_name_in_schema("Item", "has", " ", relations, None, None) == " "
    assert ostrin.determine_one_way_relation_name_in_schema("Customer", "places", "*", relations, None, None) == " "
    assert [c[0][1] for c in attribute_lookup] == ["*"]


def ranking_cases_table():
    """Relations whose candidates rank alike, carry no label, a label that is not a text or no name."""
    return relations_table([
        ("Order", "Order", "shipped_to", "shipped to", "Address", "Address", "?*", False),
        ("Order", "Order", "billed_to", "billed to", "Address", "Address", "?*", False),
        ("order", "Order", "shipped_to", math.nan, "ADDRESS", "Address", "?*", False),  # a name twice
        ("Order", "Order", "sent", 12, "Address", "Address", "?*", False),
        ("Order", "Order", math.nan, "kept at", "Address", "Address", "?*", False),
        ("Customer", "Customer", "places", "places", "Order", "Order", "1*", False),
        ("Customer", "Customer", "owns", math.nan, "Card", "Card", "**", False),
        ("Customer", "Customer", "referred", "referred", "Customer", "Customer", "**", False),
    ])


ONE_WAY_CASES = [
    ("Order", "shipped to", "Address", 0), ("ORDER", "billed", "address", 0), ("Order", "kept at", "Address", 0),
    ("Order", "12", "Address", 0), ("Order", "", "Address", 0), ("Order", "zzz", "Address", 0),
    ("Order", "shipped to", "Address", 1), ("Order", "sent", "Address", 3), ("Customer", "places", "Order", 0),
    ("Customer", "owns", "Card", 0), ("Customer", "refers", "Customer", 0), ("Nobody", "places", "Order", 0),
]


@pytest.mark.parametrize("printed", [False, True])
def test_one_way_choice_from_the_columns_equals_the_choice_from_the_candidate_table(
        ostrin, attribute_lookup, monkeypatch, request, printed):
    """The module's own ranking reads the candidate rows' cells from the relations' columns; a replaced
    ranking is handed the candidate rows as a table. Both choose alike, with and without trace lines."""
    log = request.getfixturevalue("dw_log") if printed else None
    if not printed:
        monkeypatch.setenv("CORVANE_NLP_LOG_LEVEL", "0")
    own = ostrin.rank_relation_names_by_text_match
    handed = []

    def replaced(text, table):
        handed.append(table)
        return own(text, table)

    def choose(case):
        subject, verb, obj, attempt = case
        table = ranking_cases_table()
        ostrin.start_relation_candidate_choice(attempt)
        try:
            if log is not None:
                log.calls.clear()
            return ostrin.determine_one_way_relation_name_in_schema(subject, verb, obj, table, None, None), \
                list(log.calls) if log is not None else None
        finally:
            ostrin.end_relation_candidate_choice()

    def same_lines(a, b):
        assert len(a) == len(b)
        for x, y in zip(a, b):
            assert len(x) == len(y)
            for u, v in zip(x, y):
                assert u.equals(v) if isinstance(u, pd.DataFrame) else str(u) == str(v)

    fast = [choose(case) for case in ONE_WAY_CASES]
    monkeypatch.setattr(ostrin, "rank_relation_names_by_text_match", replaced)
    slow = [choose(case) for case in ONE_WAY_CASES]
    assert len(handed) == 10 and all(isinstance(t, pd.DataFrame) for t in handed)
    # A row without a name is never chosen (the nameless row ranks first by its label, or by its shortest
    # name when no text scores); a later attempt takes a later candidate.
    assert [f[0] for f in fast] == [s[0] for s in slow] == [
        "shipped_to", "billed_to", " ", "sent", " ", " ", "billed_to", "billed_to", "places", "owns", " ", " "]
    if printed:
        for f, s in zip(fast, slow):
            same_lines(f[1], s[1])
        assert any(isinstance(v, pd.DataFrame) and list(v.index) == [10, 30] for c in fast[0][1] for v in c)


# (subject, verb, object) over the sample host's relations: case apart, both directions, wildcards, no verb.
HOST_CASES = [("Customer", "", "Order"), ("customer", "show", "ORDER"), ("Order", "", "Customer"),
              ("Order", "list", "Customer"), ("CUSTOMER", "", "*"), ("*", "", "order"), ("Nobody", "list", "*"),
              ("Customer", "places", "Order"), ("order", "belongs", "customer")]


def test_lowered_names_of_the_kept_host_relations_equal_those_of_a_copy(ostrin, sample_host):
    """The relations' lower-cased names are kept beside the host table's columns for the process: each
    lookup answers on the kept host table, asked twice, as on a copy of it (its names lower-cased anew)."""
    grellin = __import__("importlib").import_module("kestrum.modules.nlp.nlp_chat_logic.grellin")
    _, attributes, host = grellin.grellin_data_model_in_memory_db(None, None, None)[:3]
    copy = host.copy()

    def answers(relations):
        out = []
        for subject, verb, obj in HOST_CASES:
            name, rows, candidates = ostrin.determine_all_relation_names_in_schema(subject, verb, obj, relations)
            out.append((name, rows.to_dict("split"), candidates.to_dict("split")))
            if "*" not in (subject, obj):
                out.append(ostrin.determine_one_way_relation_name_in_schema(subject, verb, obj, relations, attributes,
                                                                            None))
                out.append(ostrin.determine_both_ways_relation_name_in_schema(subject, verb, obj, "s", "o", relations,
                                                                             attributes, None))
        return out
    expected = answers(copy)
    assert answers(host) == expected and answers(host) == expected
    assert any(a[0] != " " for a in expected if isinstance(a, tuple))
