"""The attribute a term names: the scopes and their factor, the entity type matched last, exact mode,
the search within a scope (label reduction, synonyms, word by word) and the modifier words."""
import math
import types

import pandas as pd
import pytest

from ostrin_helpers import synonyms_table

COLUMNS = ["ENTITY_TYPE_NAME", "ENTITY_TYPE_NAME_LOCALE", "ENTITY_ATTR_NAME", "ENTITY_ATTR_NAME_LOCALE",
           "ATTRIBUTE_TYPE_NAME"]


def attributes_table(rows, start=100):
    table = pd.DataFrame(rows, columns=COLUMNS)
    table.index = range(start, start + len(table))
    return table


@pytest.fixture
def attributes():
    return attributes_table([
        ("Item", "Article", "price", "Price", "Float"),
        ("Item", "Article", "name", "Name", "String"),
        ("Item", "Article", "unit_price", "Unit price", "Float"),
        ("Item", "Article", "unit_cost", "Unit cost", "Float"),
        ("Item", "Article", "color", math.nan, "String"),
        ("Item", "Article", "revenue", "Revenue", "Float"),
        ("Order", "Order", "name", "Name", "String"),
        ("Order", "Order", "reference", "Reference", "String"),
    ])


@pytest.fixture
def synonyms():
    return synonyms_table([("total", "total", "attribute_aggregate_modifier"),
                           ("greater", "greater", "comparison_operand"),
                           ("price", "cost of one", "attribute")])


def entity(ostrin, name):
    return ostrin.schema_subject_entity_type_class(schema_entity_type_name=name, schema_entity_type_var_name=name.upper(),
                                                   schema_entity_type_label=name, schema_entity_type_modifiers=[])


def summary(result):
    subject, found, lists, probability = result
    return [(e.schema_attribute_subject_name, e.schema_attribute_name) for e in found], probability


@pytest.mark.parametrize("subject, term, expected, probability", [
    ("Item", "rev", [("Item", "revenue")], 90.0),      # tiers 1-3: threshold 85 / 1.5, score 60 times 1.5
    ("Item", "prize", [("Item", "price")], 120.0),     # score 80 times 1.5
    (" ", "rev", [], 0),                               # tier 4 alone: 60 stays below 85
    (" ", "prize", [], 0),
    ("Article", "price", [("Item", "price")], 150.0),  # the owner's label selects its rows too
    ("Item", "cost of one", [("Item", "price")], 150.0),  # an attribute synonym
    ("Item", "total", [], 0),                          # only an aggregate keyword: no search
])
def test_scopes_and_factor(ostrin, attributes, synonyms, subject, term, expected, probability):
    assert summary(ostrin.determine_attribute_in_schema(subject, term, 0, None, attributes, [], [], synonyms)) == \
        (expected, probability)


def test_element_fields_and_missing_label(ostrin, attributes):
    subject, found, lists, probability = ostrin.determine_attribute_in_schema("Item", "color", 0, None, attributes,
                                                                              None, None, None)
    (e,) = found
    assert subject == "Item" and lists == [[]]
    assert (e.schema_attribute_name, e.schema_attribute_label, e.schema_attribute_var_name,
            e.schema_attribute_subject_var_name, e.svo_name, e.match_probability) == \
        ("color", "color", "ITEM_COLOR", "ITEM", "color", 150.0)
    table = attributes_table([("Straße", "Straße", "maß", "Maß", "Float")])
    (e,) = ostrin.determine_attribute_in_schema("Straße", "maß", 0, None, table, None, None, None)[1]
    assert e.schema_attribute_var_name == "STRASSE_MASS"


def test_entity_matched_last_wins(ostrin, attributes):
    so_far = ([entity(ostrin, "Item")], [entity(ostrin, "Order")])
    assert summary(ostrin.determine_attribute_in_schema(" ", "name", 0, None, attributes, *so_far, None)) == \
        ([("Order", "name")], 150.0)
    # The subject's own attribute wins a tie with the entity types so far.
    assert summary(ostrin.determine_attribute_in_schema("Item", "name", 0, None, attributes, *so_far, None)) == \
        ([("Item", "name")], 150.0)
    # No subject, nothing so far: every attribute, the first row.
    assert summary(ostrin.determine_attribute_in_schema(" ", "name", 0, None, attributes, [], [], None)) == \
        ([("Item", "name")], 100.0)


def test_sub_sentence_subjects_and_modifier_lists(ostrin, attributes):
    first, second = ["big"], ["small"]
    sub = types.SimpleNamespace(subjects=["reference", "name"], subject_modifiers=[[first], [second]],
                                object_modifiers=[])
    so_far = ([], [entity(ostrin, "Order")])
    subject, found, lists, p = ostrin.determine_attribute_in_schema(" ", "xyzzy", 1, sub, attributes, *so_far, None,
                                                                    "Subject")
    # The sub-sentence's first subject text names an attribute of the entity types so far.
    assert [(e.schema_attribute_subject_name, e.schema_attribute_name) for e in found] == [("Order", "reference")]
    assert lists[0] is second
    # "Object" with too few object lists, or another word: the default one empty list.
    for side in ("Object", "Both"):
        assert ostrin.determine_attribute_in_schema(" ", "xyzzy", 0, sub, None, None, None, None, side)[2] == [[]]


def test_modifier_words(ostrin, attributes, synonyms):
    words = ["some"]
    sub = types.SimpleNamespace(subjects=[], subject_modifiers=[], object_modifiers=[[words]])
    subject, (e,), lists, p = ostrin.determine_attribute_in_schema("Item", "total price", 0, sub, attributes, [], [],
                                                                   synonyms)
    # Extended in place: the sub-sentence sees the aggregate keyword.
    assert e.schema_attribute_name == "price" and words == ["some", "total"] and lists[0] is words
    assert e.schema_attribute_modifiers == [["some", "total"]]
    subject, (e,), lists, p = ostrin.determine_attribute_in_schema("Item", "color red", 0, None, attributes, [], [],
                                                                   synonyms)
    assert e.schema_attribute_name == "color" and e.schema_attribute_modifiers == [["red"]]
    subject, (e,), lists, p = ostrin.determine_attribute_in_schema("Item", "unit price 20", 0, None, attributes, [],
                                                                   [], synonyms)
    assert e.schema_attribute_name == "unit_price" and e.schema_attribute_modifiers == [["20"]]


def test_label_reduction_trace_and_exact_mode(ostrin, attributes, dw_log):
    found = ostrin.determine_attribute_in_schema("Item", "Unit price 20", 0, None, attributes, [], [], None)[1]
    assert [e.schema_attribute_name for e in found] == ["unit_price"]
    assert dw_log.contains("🔧 ATTR_NAME_REDUCTION reduced attribute_name from <Unit price 20> to its leading "
                           "exact attribute-label match <Unit price>")
    dw_log.calls.clear()
    ostrin.determine_attribute_in_schema("Item", "unit_price", 0, None, attributes, [], [], None)
    assert not dw_log.contains("ATTR_NAME_REDUCTION")
    for term, expected in [("PRICE", [("Item", "price")]), ("unit PRICE", [("Item", "unit_price")]),
                           ("prices", []), ("color", [("Item", "color")])]:
        assert summary(ostrin.determine_attribute_in_schema("Item", term, 0, None, attributes, [], [], None,
                                                            find_exact_attribute_name=True)) == \
            (expected, 100 if expected else 0)


def test_types_max_row_and_no_table(ostrin, attributes, dw_log):
    assert summary(ostrin.determine_attribute_in_schema(" ", "name", 0, None, attributes, [], [], None,
                                                        attribute_types=["*", "Float"])) == ([], 0)
    table = attributes_table([("A", "A", "name", "Name", "String"), ("A", "A", "name", "Label", "String"),
                              ("A", "A", "name", "Other", "String")])
    assert [e.schema_attribute_label for e in
            ostrin.determine_attribute_in_schema("A", "name", 0, None, table, [], [], None,
                                                 schema_attribute_max_row_to_select=5)[1]] == ["Other"]
    assert ostrin.determine_attribute_in_schema("A", "name", 0, None, None, [], [], None) == ("A", [], [[]], 0)
    assert dw_log.contains("schema_attribute_name determined for <name> : < > for schema_attribute_subject_name:<A>")
    with pytest.raises(KeyError):
        ostrin.determine_attribute_in_schema("A", "name", 0, None, table.drop(columns=["ATTRIBUTE_TYPE_NAME"]),
                                             [], [], None)


def test_word_by_word_rounding_and_row_limit(ostrin, monkeypatch):
    calls = []

    def percentage(term, text, threshold):
        calls.append(text)
        return {"Fancy label": 47, "fancy_name": 40}.get(text, 0)

    monkeypatch.setattr(ostrin, "dw_words_within_other_words_percentage", percentage)
    table = attributes_table([("A", "A", "fancy_name", "Fancy label", "String")])
    found, probability = summary(ostrin.determine_attribute_in_schema("A", "zq", 0, None, table, [], [], None))
    # 47 x 1.5 = 70.5 beats the name's 60 and is rounded half to even.
    assert found == [("A", "fancy_name")] and probability == 70 and isinstance(probability, int)
    calls.clear()
    big = attributes_table([("A", "A", f"attr{i}", f"Attr {i}", "String") for i in range(201)])
    assert summary(ostrin.determine_attribute_in_schema(" ", "zq", 0, None, big, [], [], None)) == ([], 0)
    assert calls == []
    ostrin.determine_attribute_in_schema(" ", "zq", 0, None, big.iloc[:200], [], [], None)
    assert len(calls) == 400


def test_semantic_tier(ostrin, attributes, monkeypatch):
    asked = []
    monkeypatch.setattr(ostrin, "semantic_matching_is_enabled", lambda: True)
    monkeypatch.setattr(ostrin, "find_semantic_attribute_matches",
                        lambda term, rows, syn: asked.append(list(rows.index)) or [(105, 81.5)])
    assert summary(ostrin.determine_attribute_in_schema(" ", "earnings", 0, None, attributes, [], [], None,
                                                        use_semantic_matching=True)) == ([], 0)
    assert asked == []  # no subject and nothing so far: skipped
    assert summary(ostrin.determine_attribute_in_schema("Item", "earnings", 0, None, attributes, [], [], None,
                                                        use_semantic_matching=True)) == ([("Item", "revenue")], 81.5)
    assert asked == [[100, 101, 102, 103, 104, 105]]


def test_relation_fallback_uses_exact_attributes(ostrin, attributes):
    relations = pd.DataFrame(columns=["SUBJECT_ENTITY_TYPE_NAME", "OBJECT_ENTITY_TYPE_NAME", "ENTITY_RELATION_NAME",
                                      "ENTITY_RELATION_NAME_LOCALE"])
    assert ostrin.determine_both_ways_relation_name_in_schema("Item", "costs", "price", "s", "o", relations,
                                                              attributes, None) == \
        ("price", "Item", "price", "to", "s", "o")
    # Exact only: a near spelling is no attribute.
    assert ostrin.determine_one_way_relation_name_in_schema("Item", "costs", "prices", relations, attributes,
                                                            None) == " "


@pytest.mark.parametrize("subject, term, so_far", [
    ("Item", "earnings", []),        # the subject's rows, a missing locale name among them
    (" ", "turnover", ["Order"]),    # the entity types found so far
    ("Item", "zzz", ["Order"]),      # nothing at or above the threshold
])
def test_semantic_tier_from_the_rows_columns_equals_the_tier_from_their_table(ostrin, attributes, monkeypatch,
                                                                              subject, term, so_far):
    """The semantic attribute tier hands its matcher the rows' columns; the answer and the matcher's ranking
    input are those of the table of those rows that a replaced matcher is given."""
    from kestrum.modules.nlp.nlp_chat_logic import rostane
    ranked = []

    def ranking(term, owner_labels):
        owners = [(key, list(labels)) for key, labels in owner_labels]
        ranked.append(owners)
        if term == "zzz":
            return [(key, 0.2) for key, _ in owners]
        return sorted(((key, 0.95 - 0.01 * len(" ".join(labels))) for key, labels in owners), key=lambda kv: -kv[1])
    monkeypatch.setattr(rostane, "_rank_candidates", ranking)
    monkeypatch.setattr(ostrin, "semantic_matching_is_enabled", lambda: True)
    from_columns = []
    in_columns = rostane._find_semantic_attribute_matches_in_columns
    monkeypatch.setattr(rostane, "_find_semantic_attribute_matches_in_columns",
                        lambda *args: from_columns.append(args[1]) or in_columns(*args))
    found_so_far = [types.SimpleNamespace(schema_entity_type_name=name) for name in so_far]

    def determine():
        result = ostrin.determine_attribute_in_schema(subject, term, 0, None, attributes, found_so_far, [], None,
                                                      use_semantic_matching=True)
        return summary(result), [repr(e) for e in result[1]]
    fast = determine()
    fast_ranked = list(ranked)
    assert len(from_columns) == 1
    own = ostrin.find_semantic_attribute_matches
    monkeypatch.setattr(ostrin, "find_semantic_attribute_matches", lambda t, rows, syn: own(t, rows, syn))
    ranked.clear()
    assert determine() == fast and ranked == fast_ranked and fast_ranked
    assert bool(fast[0][0]) == (term != "zzz") and len(from_columns) == 1


def test_a_subject_without_words_copies_the_objects_lists(ostrin, attributes, synonyms):
    """A "Subject" term with no modifier words of its own takes the object's words at its place as a copy:
    what the subject's attribute adds stays the subject's, and the object's words added later stay the
    object's."""
    object_words = ["some"]
    sub = types.SimpleNamespace(subjects=[], subject_modifiers=[[[]]], object_modifiers=[[object_words]])
    subject, (e,), lists, p = ostrin.determine_attribute_in_schema("Item", "total price", 0, sub, attributes, [], [],
                                                                   synonyms, "Subject")
    assert e.schema_attribute_name == "price" and e.schema_attribute_modifiers == [["some", "total"]]
    assert object_words == ["some"] and sub.object_modifiers == [[["some"]]] and sub.subject_modifiers == [[[]]]
    assert lists == [["some", "total"]] and lists[0] is not object_words
    object_words.append("red")
    assert e.schema_attribute_modifiers == [["some", "total"]] and lists == [["some", "total"]]


@pytest.mark.parametrize("subject, so_far, term, sub_subjects, expected", [
    # A term that names nothing of the subject or the entity types found so far is looked for among
    # every attribute before the sub-sentence's subjects stand for it ("which movie sold the most
    # tickets": a screening's tickets, not the movie's attribute that the subject spells).
    (" ", ["Order"], "color", ["reference"], [("Item", "color")]),
    # Found within the entity types so far: the sub-sentence's subjects are not tried over it.
    ("Order", ["Order"], "referense", ["name"], [("Order", "reference")]),
    # Found nowhere else: the sub-sentence's subjects stand for it.
    (" ", ["Order"], "xyzzy", ["reference"], [("Order", "reference")]),
])
def test_every_attribute_before_the_sub_sentences_subjects(ostrin, attributes, subject, so_far, term, sub_subjects,
                                                            expected):
    sub = types.SimpleNamespace(subjects=sub_subjects, subject_modifiers=[[]] * len(sub_subjects), object_modifiers=[])
    found = ostrin.determine_attribute_in_schema(subject, term, 0, sub, attributes, [],
                                                 [entity(ostrin, n) for n in so_far], None)[1]
    assert [(e.schema_attribute_subject_name, e.schema_attribute_name) for e in found] == expected


def test_a_synonym_that_finds_nothing_leaves_the_term_as_written(ostrin, attributes):
    # "reference" is also a wording of the items' price; the order has no price, and its own reference
    # is what the term names.
    table = synonyms_table([("price", "reference", "attribute")])
    found = ostrin.determine_attribute_in_schema("Order", "reference", 0, None, attributes, [], [], table)[1]
    assert [(e.schema_attribute_subject_name, e.schema_attribute_name) for e in found] == [("Order", "reference")]
    # Where the synonym's attribute exists, the synonym wins.
    found = ostrin.determine_attribute_in_schema("Item", "reference", 0, None, attributes, [], [], table)[1]
    assert [(e.schema_attribute_subject_name, e.schema_attribute_name) for e in found] == [("Item", "price")]
