"""Apply actions: recognition, the main sub-sentence without the option's objects, and the previous
sentence's schemas without the applied option."""
from __future__ import annotations

import copy
import importlib

import pytest

from modifier_helpers import APPLY_SYNONYMS, needs_ostrin


class SubSentence:
    """The fields of an SVO sub-sentence that apply sentences use; my_copy shares the lists."""

    FIELDS = ("nl_sentence_text", "nl_sub_sentence_text", "type", "subject_tokens", "subjects", "verb_tokens",
              "verbs", "object_tokens", "objects", "subject_modifiers", "object_modifiers")

    def __init__(self, **fields):
        for name in self.FIELDS:
            setattr(self, name, fields.get(name, []))

    def my_copy(self):
        return SubSentence(**{name: getattr(self, name) for name in self.FIELDS})


def test_constants(cassow):
    assert list(cassow.APPLY_OPTION_OF_ACTION.items()) == [
        ("apply_order", "order"), ("apply_group", "group"), ("apply_filter", "filter")]
    assert (cassow.APPLY_ACTION, cassow.APPLY_FALLBACK_ACTION) == ("apply", "query")


@pytest.mark.parametrize("action, expected", [
    ("apply_order", True), ("apply_group", True), ("apply_filter", True), ("apply", False), ("query", False),
    ("Apply_order", False), ("apply_order ", False), (None, False), (["apply_order"], False),
])
def test_is_apply_option_action(cassow, action, expected):
    assert cassow.is_apply_option_action(action) is expected


@pytest.mark.parametrize("keywords, expected", [
    (["query apply_group", "apply_order"], "apply_group"),
    (["chart   apply_filter"], "apply_filter"),
    ([], None),
    (["query", "chart"], None),
])
def test_apply_action_named_by(cassow, keywords, expected):
    assert cassow.apply_action_named_by(keywords) == expected


@pytest.mark.parametrize("verb, expected", [("Apply", True), ("apply apply", False), ("find", False), ("", False),
                                            (None, False)])
def test_is_apply_verb(cassow, fake_ostrin, verb, expected):
    assert cassow.is_apply_verb(verb, "en", APPLY_SYNONYMS) is expected
    locale, text, threshold, types_, table = fake_ostrin.calls[-1]
    assert (locale, text, threshold, types_, table is APPLY_SYNONYMS) == (
        "en", (verb or "").lower(), 85, ["action_to_execute"], True)


def test_is_keyword_asks_with_the_strictest_threshold(cassow, fake_ostrin):
    assert cassow._is_keyword("Descending", ["order_type"], "en", APPLY_SYNONYMS) is True
    assert cassow._is_keyword(5, ["order_type"], "en", APPLY_SYNONYMS) is False
    assert [call[1:4] for call in fake_ostrin.calls] == [("descending", 100, ["order_type"]), ("5", 100, ["order_type"])]


def apply_the_order():
    return SubSentence(nl_sentence_text="Apply the order of the initial_cost", verbs=["Apply"],
                       objects=["order", "initial_cost"], object_tokens=["tok:order", "tok:initial_cost"],
                       object_modifiers=[[], [["the"]]])


def test_without_option_objects(cassow, fake_ostrin):
    given = apply_the_order()
    lists = (given.objects, given.object_tokens, given.object_modifiers)
    copy_ = cassow.without_option_objects(given, "apply_order", "en", APPLY_SYNONYMS)
    assert (copy_.objects, copy_.object_tokens, copy_.object_modifiers) == (
        ["initial_cost"], ["tok:initial_cost"], [[["the"]]])
    assert (given.objects, given.object_tokens, given.object_modifiers) == lists
    assert given.objects == ["order", "initial_cost"]
    assert copy_.verbs is given.verbs and copy_.object_modifiers[0] is given.object_modifiers[1]


def test_without_option_objects_keeps_everything_or_nothing(cassow, fake_ostrin):
    given = apply_the_order()
    same = cassow.without_option_objects(given, "apply_group", "en", APPLY_SYNONYMS)
    assert same.objects == given.objects and same.objects is not given.objects
    only_option = SubSentence(objects=["order", "order"], object_tokens=["a", "b"], object_modifiers=[[], []])
    assert cassow.without_option_objects(only_option, "apply_order", "en", APPLY_SYNONYMS).objects == []


def test_parallel_lists_of_another_length_stay_shared(cassow, fake_ostrin):
    given = SubSentence(objects=["order", "initial_cost"], object_tokens=["only one"], object_modifiers=[[], [], []])
    copy_ = cassow.without_option_objects(given, "apply_order", "en", APPLY_SYNONYMS)
    assert copy_.objects == ["initial_cost"]
    assert copy_.object_tokens is given.object_tokens and copy_.object_modifiers is given.object_modifiers


class Element:
    def __init__(self, name, modifiers, field="schema_attribute_modifiers"):
        self.name = name
        setattr(self, field, modifiers)


class Schema:
    def __init__(self, subjects, objects, attributes, orders, groups):
        self.sentence_schema_subjects = subjects
        self.sentence_schema_objects = objects
        self.sentence_schema_attributes = attributes
        self.sentence_schema_orders = orders
        self.sentence_schema_groups = groups


def previous_query():
    """Find the items and their initial_cost higher than 1, the top 5, ordering the description."""
    top_five = ["top", "5", "descending"]
    item = Element("Item", [top_five, "highest"], "schema_entity_type_modifiers")
    cost = Element("initial_cost", [["descending"], ["higher", "than", "1"], ["sum"]])
    description = Element("description", ["descending"])
    schema = Schema(subjects=[[item]], objects=[[item]], attributes=[[cost, description]],
                    orders=[[description], [cost]], groups=[[item]])
    return [schema], top_five


def snapshot(schemas):
    return [(names(s.sentence_schema_orders), names(s.sentence_schema_groups),
             [[e.schema_entity_type_modifiers for e in lst] for lst in s.sentence_schema_subjects],
             [[a.schema_attribute_modifiers for a in lst] for lst in s.sentence_schema_attributes])
            for s in schemas]


def names(groups):
    return [[e.name for e in entry] for entry in groups]


@pytest.mark.parametrize("action, orders, groups, item, cost, description", [
    ("apply_order", [[], []], [["Item"]], [["top", "5", "descending"]], [["higher", "than", "1"], ["sum"]], []),
    ("apply_group", [["description"], ["initial_cost"]], [[]], [["top", "5", "descending"], "highest"],
     [["descending"], ["higher", "than", "1"], ["sum"]], ["descending"]),
    ("apply_filter", [["description"], ["initial_cost"]], [["Item"]], [["top", "5", "descending"], ["highest"]],
     [["descending"], ["sum"]], [["descending"]]),
    ("query", [["description"], ["initial_cost"]], [["Item"]], [["top", "5", "descending"], "highest"],
     [["descending"], ["higher", "than", "1"], ["sum"]], ["descending"]),
])
def test_previous_schemas_without_option(cassow, fake_ostrin, action, orders, groups, item, cost, description):
    previous, top_five = previous_query()
    before = copy.deepcopy(snapshot(previous))
    [schema] = cassow.previous_SRO_schemas_without_option(tuple(previous), action, "en", APPLY_SYNONYMS)
    assert names(schema.sentence_schema_orders) == orders
    assert names(schema.sentence_schema_groups) == groups
    copied_item = schema.sentence_schema_subjects[0][0]
    copied_cost, copied_description = schema.sentence_schema_attributes[0]
    assert copied_item.schema_entity_type_modifiers == item
    assert copied_cost.schema_attribute_modifiers == cost
    assert copied_description.schema_attribute_modifiers == description
    # one deep copy: an element reached from several places is still one object
    assert schema.sentence_schema_objects[0][0] is copied_item is not previous[0].sentence_schema_subjects[0][0]
    if action in ("apply_group", "apply_filter", "query"):
        assert schema.sentence_schema_orders[1][0] is copied_cost
    # the limit group is the copy's own, with all its words
    assert copied_item.schema_entity_type_modifiers[0] is not top_five
    if action != "apply_group":
        assert copied_item.schema_entity_type_modifiers[0] == top_five
    assert snapshot(previous) == before


def test_modifier_groups_without(cassow, fake_ostrin):
    groups = [["descending"], ["higher", "than", "1"], ["top", "5", "descending"], "descending", ["sum"]]
    order = cassow._modifier_groups_without(groups, "apply_order", "en", APPLY_SYNONYMS)
    filter_ = cassow._modifier_groups_without(groups, "apply_filter", "en", APPLY_SYNONYMS)
    assert order == [["higher", "than", "1"], ["top", "5", "descending"], ["sum"]]
    assert filter_ == [["descending"], ["top", "5", "descending"], ["descending"], ["sum"]]
    assert order[1] is groups[2] and filter_[1] is groups[2]
    assert order[0] is not groups[1]
    assert groups == [["descending"], ["higher", "than", "1"], ["top", "5", "descending"], "descending", ["sum"]]
    assert cassow.previous_SRO_schemas_without_option([], "apply_order", "en", APPLY_SYNONYMS) == []


def packaged_synonyms():
    grellin = importlib.import_module("kestrum.modules.nlp.nlp_chat_logic.grellin")
    return grellin.initialize_synonyms("en", None, cache_synonyms=False)


def test_the_packaged_synonyms_declare_the_apply_keywords(workdir, dw_log):
    table = packaged_synonyms()
    declared = set(zip(table["term"], table["synonym"], table["keyword_type"]))
    for row in [("apply", "apply", "action_to_execute"), ("apply_order", "order", "action_to_execute"),
                ("apply_group", "group", "action_to_execute"), ("apply_filter", "filter", "action_to_execute"),
                ("apply_order", "order", "object_modifier"), ("apply_group", "grouping", "object_modifier"),
                ("apply_filter", "filter", "object_modifier")]:
        assert row in declared


@needs_ostrin
def test_apply_the_order_with_the_packaged_synonyms(cassow, workdir, dw_log):
    ostrin = importlib.import_module("kestrum.modules.nlp.nlp_chat_logic.ostrin")
    table = packaged_synonyms()
    assert cassow.is_apply_verb("apply", "en", table)
    given = apply_the_order()
    assert cassow.without_option_objects(given, "apply_order", "en", table).objects == ["initial_cost"]
    assert ostrin.identify_keywords("en", "descending", include_keyword_types=["order_type"],
                                    synonyms_df=table)[0].strip()
