"""Helpers of the executor tests: a calling view, a sentence entity and SRO records."""
from __future__ import annotations

import types


class View:
    """A calling view with `w`."""

    def __init__(self):
        self.written: list[str] = []

    def w(self, html):
        self.written.append(html)


class Sentence(types.SimpleNamespace):
    def dc_title(self):
        return self.nl_sentence


def make_sentence(**fields):
    base = dict(eid=42, nl_sentence="show the tracks", show_nl_sentence_composition=True, maximum_chart_columns=2,
                nl_sentence_description="Tracks", nl_sentence_name="Tracks sentence")
    base.update(fields)
    return Sentence(**base)


def entity_element(ostrin, name, label=None, probability=90.0, svo_name="", var_name=None):
    return ostrin.schema_entity_type_class(schema_entity_type_name=name, schema_entity_type_var_name=var_name or name,
                                           schema_entity_type_label=label or name, schema_entity_type_modifiers=[],
                                           match_probability=probability, svo_name=svo_name)


def attribute_element(ostrin, subject, name, label=None, probability=80.0, svo_name=""):
    return ostrin.schema_attribute_class(schema_attribute_name=name, schema_attribute_var_name=name,
                                         schema_attribute_label=label or name, schema_attribute_subject_name=subject,
                                         schema_attribute_subject_var_name=subject, schema_attribute_modifiers=[],
                                         match_probability=probability, svo_name=svo_name)


def relation_element(ostrin, subject, name, obj, label=None, object_label=None):
    return ostrin.schema_relation_class(
        schema_relation_subject_name=subject, schema_relation_subject_var_name=subject,
        schema_relation_subject_label=subject, schema_relation_name=name, schema_relation_label=label or name,
        schema_relation_object_name=obj, schema_relation_object_var_name=obj,
        schema_relation_object_label=object_label or obj)


def make_schema(ostrin, command="", command_type="SQL", labels=(), subjects=(), objects=(), attributes=(),
                relations=(), groups=(), unmatched=(), consumed=(), action="query", specifics=()):
    return ostrin.SRO_sentence_schema_class(
        nl_sentence_text="show the tracks", sentence_schema_subjects=[list(subjects)] if subjects else [],
        sentence_schema_relations=[list(relations)] if relations else [],
        sentence_schema_objects=[list(objects)] if objects else [],
        sentence_schema_attributes=[list(attributes)] if attributes else [],
        sentence_schema_unmatched_svo_terms=[list(unmatched)] if unmatched else [],
        sentence_schema_modifier_consumed_svo_terms=[list(consumed)] if consumed else [],
        sentence_schema_orders=[], sentence_schema_groups=[list(g) for g in groups],
        sentence_executable_command=command, sentence_executable_command_type=command_type,
        sentence_executable_command_any_clause_labels=[list(label) for label in labels],
        sentence_action_to_execute=action, sentence_action_specifics=list(specifics),
        sentence_db_connector_entities=[])
