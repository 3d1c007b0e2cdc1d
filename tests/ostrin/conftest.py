"""Fixtures of the schema-reading tests: the module, small synonyms tables and element builders."""
import importlib

import pytest

OSTRIN = "kestrum.modules.nlp.nlp_chat_logic.ostrin"


@pytest.fixture(scope="session")
def ostrin():
    return importlib.import_module(OSTRIN)


@pytest.fixture
def subject(ostrin):
    def make(name="Customer", **fields):
        values = dict(schema_entity_type_name=name, schema_entity_type_var_name=name.lower(),
                      schema_entity_type_label=name, schema_entity_type_modifiers=[])
        values.update(fields)
        return ostrin.schema_subject_entity_type_class(**values)
    return make


@pytest.fixture
def attribute(ostrin):
    def make(name="name", subject="Customer", modifiers=None, **fields):
        values = dict(schema_attribute_name=name, schema_attribute_var_name=f"{subject.lower()}.{name}",
                      schema_attribute_label=name.title(), schema_attribute_subject_name=subject,
                      schema_attribute_subject_var_name=subject.lower(),
                      schema_attribute_modifiers=[] if modifiers is None else modifiers)
        values.update(fields)
        return ostrin.schema_attribute_class(**values)
    return make
