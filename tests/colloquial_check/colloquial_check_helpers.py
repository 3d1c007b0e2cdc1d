"""Shared helpers of the colloquial-term check tests: module names, synonyms tables, stand-in
records of the parse and the recording stand-ins of the answering collaborators."""
from __future__ import annotations

import types

import pandas as pd

LURROW = "kestrum.modules.nlp.nlp_chat_logic.lurrow"
TAMBERL = "kestrum.modules.nlp.platform.tamberl"
VINSK = "kestrum.modules.nlp.nlp_chat_logic.vinsk"
OSTRIN = "kestrum.modules.nlp.nlp_chat_logic.ostrin"
QUAVEL = "kestrum.modules.nlp.nlp_chat_logic.quavel"
SORVIK = "kestrum.modules.nlp.nlp_chat_logic.sorvik"

EXPENSIVE = "Delimit the product which has the unit_price higher than 20."
EXPENSIVE_SQL = "SELECT name, unit_price FROM product WHERE unit_price > 20 ORDER BY unit_price DESC"

RESULT_KEYS = ["term", "synonym", "interpretation", "valid", "errors", "sql", "database", "row_count",
               "sample_columns", "sample_rows"]

DELIMIT_MESSAGE = 'The interpretation must be a Delimit sentence, like "Delimit the {term} which has ...".'
NO_QUERY_MESSAGE = "The interpretation could not be turned into a query on any database."
ENTITY_MESSAGE = 'The interpretation is about "{found}", not about the term\'s entity type "{term}".'
WHERE_MESSAGE = "The interpretation does not filter anything: its query has no WHERE clause."


def synonyms(rows) -> pd.DataFrame:
    """A synonyms table as the console hands it over: every cell a string."""
    return pd.DataFrame(rows, columns=["term", "synonym", "keyword_type", "interpretation"])


def entity(name, kind="subject"):
    return types.SimpleNamespace(schema_entity_type_name=name, kind=kind)


def sro_schema(command, subjects=(), objects=()):
    """A stand-in SRO sentence schema: subjects and objects as lists of lists of elements."""
    return types.SimpleNamespace(sentence_executable_command=command,
                                 sentence_schema_subjects=[list(subjects)] if subjects else [],
                                 sentence_schema_objects=[list(objects)] if objects else [])


def sub_sentence(verb="delimit", kind="Sentence", objects=("product",), modifiers=(("unit_price",),)):
    tokens = [types.SimpleNamespace(lemma_=verb, text=verb)] if verb else []
    return types.SimpleNamespace(type=kind, verb_tokens=tokens, verbs=[t.text for t in tokens],
                                 objects=list(objects) if objects is not None else None,
                                 object_modifiers=[list(m) for m in modifiers] if modifiers is not None else None)


class Collaborators:
    """Recording stand-ins of the answering collaborators of the check."""

    def __init__(self):
        self.calls: dict[str, list] = {}
        self.entity_types = pd.DataFrame({"ENTITY_TYPE_NAME": ["Product"]})
        self.entity_attributes = pd.DataFrame({"ENTITY_TYPE_NAME": ["Product"], "ATTRIBUTE_NAME": ["unit_price"]})
        self.relations = pd.DataFrame({"SUBJECT_ENTITY_TYPE_NAME": [], "OBJECT_ENTITY_TYPE_NAME": []})
        self.command_type = "SQL"
        self.answering_connector = None
        self.nlp = object()
        self.structures = [sub_sentence()]
        self.action = ("delimit", ["product"])
        self.schemas = [sro_schema(EXPENSIVE_SQL, subjects=[entity("Product")])]
        self.parsed_connector = None
        self.failing: dict[str, Exception] = {}

    def record(self, name, args, kwargs):
        self.calls.setdefault(name, []).append((args, kwargs))
        if name in self.failing:
            raise self.failing[name]

    def load_answering_schema(self, *args, **kwargs):
        self.record("load_answering_schema", args, kwargs)
        return (self.entity_types, self.entity_attributes, self.relations, self.command_type,
                self.answering_connector)

    def determine_action_to_execute(self, *args, **kwargs):
        self.record("determine_action_to_execute", args, kwargs)
        return self.action

    def initialize_nlp(self, *args, **kwargs):
        self.record("initialize_nlp", args, kwargs)
        return self.nlp, "en"

    def parse_interpretation(self, *args, **kwargs):
        self.record("parse_interpretation", args, kwargs)
        return self.structures

    def parse(self, *args, **kwargs):
        self.record("parse", args, kwargs)
        return self.schemas, self.parsed_connector, 87.5

    def composed_command_has_where_clause(self, schema):
        self.record("composed_command_has_where_clause", (schema,), {})
        return "WHERE" in (schema.sentence_executable_command or "").upper()
