"""Stand-ins for the query parse driver's neighbours: connectors, schema loads, a scripted parser."""
from __future__ import annotations

import copy
import types

HOST = types.SimpleNamespace(eid=None, database_alias="local_app_db", database_name="", database_priority=0.0)


def connector(eid, alias="", name="", server_type="sqlite"):
    return types.SimpleNamespace(eid=eid, database_alias=alias, database_name=name,
                                 database_server_type=server_type, database_priority=1.0)


def svo(ostrin_vinsk, subjects=(), objects=(), text="", kind="Sentence", **fields):
    return ostrin_vinsk.SVO_sub_sentence_class(type=kind, nl_sentence_text=text, subjects=list(subjects),
                                               objects=list(objects), **fields)


class Config:
    def __init__(self, values=None):
        self.values = values or {}

    def getint(self, section, key, fallback=None):
        return int(self.values.get(key, fallback))

    def getboolean(self, section, key, fallback=None):
        if key not in self.values:
            if fallback is None:
                raise KeyError(key)
            return fallback
        return bool(self.values[key])


# Plain forms of the schema-list helpers, for branches where they are not built yet.
def append_start(subjects, relations, objects, attributes, orders, groups, schemas):
    lists = (subjects, relations, objects, attributes, orders, groups)
    fields = ("sentence_schema_subjects", "sentence_schema_relations", "sentence_schema_objects",
              "sentence_schema_attributes", "sentence_schema_orders", "sentence_schema_groups")
    for schema in schemas or []:
        for target, field in zip(lists, fields):
            for inner in getattr(schema, field) or []:
                target.extend(inner if isinstance(inner, list) else [inner])
    return lists


def any_executable_command(schemas):
    return any((s.sentence_executable_command or "").strip() for s in schemas)


def copy_elements(subjects, objects, relations, attributes):
    return copy.deepcopy([subjects, objects, relations, attributes])


def main_sentence_texts(svos):
    seen = []
    for s in svos:
        t = (s.nl_sentence_text or "").strip()
        if t and t not in seen:
            seen.append(t)
    return seen


def element(ostrin, name, probability=100, kind="subject", **fields):
    cls = {"subject": ostrin.schema_subject_entity_type_class,
           "object": ostrin.schema_object_entity_type_class}[kind]
    values = dict(schema_entity_type_name=name, schema_entity_type_var_name=name.upper(),
                  schema_entity_type_label=name, schema_entity_type_modifiers=[], match_probability=probability)
    values.update(fields)
    return cls(**values)


def sro(ostrin, subjects=(), objects=(), attributes=(), command="SELECT x FROM t", text="", **fields):
    values = dict(nl_sentence_text=text, sentence_schema_subjects=[list(subjects)], sentence_schema_relations=[[]],
                  sentence_schema_objects=[list(objects)], sentence_schema_attributes=[list(attributes)],
                  sentence_schema_orders=[[]], sentence_schema_groups=[[]], sentence_executable_command=command,
                  sentence_executable_command_type="SQL", sentence_executable_command_any_clause_labels=[],
                  sentence_action_to_execute="query", sentence_action_specifics=[], sentence_db_connector_entities=[])
    values.update(fields)
    return ostrin.SRO_sentence_schema_class(**values)
