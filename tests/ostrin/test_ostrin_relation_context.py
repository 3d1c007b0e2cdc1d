"""A sub-sentence's entity types related to another sub-sentence's subjects and objects: which pairs
are tried, when a run stops, and what the result and the list of possible relations carry."""
import types

import pandas as pd
import pytest


def element(ostrin, name):
    return ostrin.schema_subject_entity_type_class(schema_entity_type_name=name, schema_entity_type_var_name=name.upper(),
                                                   schema_entity_type_label=name, schema_entity_type_modifiers=[])


@pytest.fixture
def both_ways(ostrin, monkeypatch):
    """A relation lookup that knows a few pairs (read in either direction), recording each attempt."""
    known = {("A", "X"): ("a_x", "to"), ("B", "Y"): ("y_b", "from"), ("A", "Z"): ("a_z", "to")}
    calls = []

    def lookup(subject, verb, obj, subject_var, object_var, relations, attributes, synonyms_df=None, locale="en"):
        calls.append((subject, obj, subject_var, object_var))
        name, direction = known.get((subject, obj), (" ", "to"))
        if direction == "from":
            return name, obj, subject, "from", object_var, subject_var
        return name, subject, obj, "to", subject_var, object_var

    monkeypatch.setattr(ostrin, "determine_both_ways_relation_name_in_schema", lookup)
    return calls


def call(ostrin, names, other, relation="Not found yet", found=None):
    found = [] if found is None else found
    result = ostrin.determine_both_ways_relation_name_in_schema_with_other_sub_sentences(
        "Sentence", "first", "has", [element(ostrin, n) for n in names], other, relation, found, None, None, None)
    assert result[3] is found
    return result


def test_no_attempt(ostrin, both_ways, dw_log):
    other = types.SimpleNamespace(subjects=["", " "], objects=[])
    assert call(ostrin, ["A"], other) == ("Not found yet", "first", " ", [])
    assert call(ostrin, ["A"], None) == ("Not found yet", "first", " ", [])
    assert call(ostrin, ["A"], types.SimpleNamespace(subjects=["X"], objects=[]), relation="known") == \
        ("known", "first", " ", [])
    assert both_ways == []
    assert dw_log.contains("-    determine_both_ways_relation_name_in_schema_with_other_sub_sentences : <first> <has> "
                           "schema_entity_names: ")


def test_run_ending_in_a_failure_goes_on(ostrin, both_ways):
    # The first subject relates, the second does not: the run ends without a relation, so the objects
    # and the next element are tried; the list keeps every relation found.
    other = types.SimpleNamespace(subjects=["X", "W"], objects=["Q"])
    result = call(ostrin, ["A", "C"], other)
    assert [c[:2] for c in both_ways] == [("A", "X"), ("A", "W"), ("A", "Q"), ("C", "X"), ("C", "W"), ("C", "Q")]
    assert result[:3] == (" ", "C", "Q")
    assert result[3] == [("Sentence", "A", "a_x", "X", "A", "X")]
    assert both_ways[0][2:] == ("A", "X")  # the other name upper-cased is its variable name


def test_run_ending_in_a_relation_stops(ostrin, both_ways):
    other = types.SimpleNamespace(subjects=["W", "X"], objects=["Q"])
    result = call(ostrin, ["A", "C"], other)
    assert [c[:2] for c in both_ways] == [("A", "W"), ("A", "X")]
    assert result == ("a_x", "A", "X", [("Sentence", "A", "a_x", "X", "A", "X")])


def test_reverse_relation_and_objects(ostrin, both_ways):
    other = types.SimpleNamespace(subjects=["W"], objects=["Y"])
    result = call(ostrin, ["B"], other)
    assert result == ("y_b", "Y", "B", [("Sentence", "Y", "y_b", "B", "Y", "B")])


def test_real_lookup_between_sub_sentences(ostrin):
    relations = pd.DataFrame([("Customer", "Customer", "places", "places", "Order", "Order")],
                             columns=["SUBJECT_ENTITY_TYPE_NAME", "SUBJECT_ENTITY_TYPE_NAME_LOCALE",
                                      "ENTITY_RELATION_NAME", "ENTITY_RELATION_NAME_LOCALE",
                                      "OBJECT_ENTITY_TYPE_NAME", "OBJECT_ENTITY_TYPE_NAME_LOCALE"])
    other = types.SimpleNamespace(type="Sentence", subjects=["Customer"], objects=[])
    found = []
    result = ostrin.determine_both_ways_relation_name_in_schema_with_other_sub_sentences(
        "Sub", "Order", "places", [element(ostrin, "Order")], other, "Not found yet", found, relations, None, None)
    assert result == ("places", "Customer", "Order", [("Sub", "Customer", "places", "Order", "CUSTOMER", "ORDER")])
