"""Fixtures of the command-composition tests: the module, the fixture schema (compose_fixture_schema)
as schema tables and as a real database, a synonyms table and element builders."""
import importlib

import pandas as pd
import pytest

from compose_fixture_schema import (
    OSTRIN, Connector, create_fixture_database, FIXTURE_ROWS, SYNONYMS, ENTITY_TYPES, ENTITY_ATTRIBUTES, RELATIONS,
)


@pytest.fixture(scope="session")
def _fixture_database_urls():
    """The servers' databases of the fixture schema, made once per run (by server kind)."""
    return {}


@pytest.fixture(params=["sqlite", "postgres", "mariadb"])
def fixture_engine(request, tmp_path, _fixture_database_urls):
    """The fixture schema on SQLite, PostgreSQL and MariaDB. On a server it lives in a database of its
    own: its tables (order, customers, ...) must not show up in the Chinook schema other tests read."""
    import sqlalchemy as sa

    if request.param == "sqlite":
        engine = sa.create_engine(f"sqlite:///{tmp_path / 'fixture.db'}")
    else:
        server = request.getfixturevalue("postgres_server" if request.param == "postgres" else "mariadb_server")
        if request.param not in _fixture_database_urls:
            _fixture_database_urls[request.param] = server.create_database("test_compose_fixture")
        engine = sa.create_engine(_fixture_database_urls[request.param])
    create_fixture_database(engine)
    yield engine
    engine.dispose()


@pytest.fixture(scope="session")
def ostrin():
    return importlib.import_module(OSTRIN)


@pytest.fixture(autouse=True)
def no_host_models_for_fixture_tables(ostrin, monkeypatch):
    """The fixture tables belong to an external database: other tests' host models of the same table
    names (a model of a table order, say) are not theirs."""
    real = ostrin.dw_obtain_model_by_name

    def lookup(table_name, *args, **kwargs):
        if table_name in FIXTURE_ROWS or table_name in ("Customer", "Invoice"):
            return None
        return real(table_name, *args, **kwargs)
    monkeypatch.setattr(ostrin, "dw_obtain_model_by_name", lookup)


@pytest.fixture
def synonyms():
    return pd.DataFrame(SYNONYMS, columns=["term", "synonym", "keyword_type"])


@pytest.fixture
def schema():
    return ENTITY_TYPES.copy(), ENTITY_ATTRIBUTES.copy(), RELATIONS.copy()


@pytest.fixture
def parser(ostrin, schema, synonyms):
    """A QueryParser over the fixture schema as an external SQLite connector."""
    def make(dialect="sqlite", **fields):
        types, attributes, relations = schema
        values = dict(schema_entity_types=types, schema_entity_attributes=attributes, schema_relations=relations,
                      synonyms_df=synonyms, DbConnector_entity_element=Connector(dialect), sql_dialect=dialect,
                      sentence_executable_command_type="SQL")
        values.update(fields)
        return ostrin.QueryParser(**values)
    return make


@pytest.fixture
def entity(ostrin):
    def make(name="Customer", var=None, modifiers=None, cls="schema_subject_entity_type_class", label=None):
        return getattr(ostrin, cls)(schema_entity_type_name=name, schema_entity_type_var_name=var or name.upper(),
                                    schema_entity_type_label=label or name,
                                    schema_entity_type_modifiers=modifiers or [])
    return make


@pytest.fixture
def attribute(ostrin):
    def make(name="name", subject="Customer", modifiers=None, var=None, label=None):
        return ostrin.schema_attribute_class(
            schema_attribute_name=name, schema_attribute_var_name=var or f"{subject.upper()}_{name.upper()}",
            schema_attribute_label=label or name.title(), schema_attribute_subject_name=subject,
            schema_attribute_subject_var_name=subject.upper(), schema_attribute_modifiers=modifiers or [])
    return make


@pytest.fixture
def relation(ostrin):
    def make(name="Order", subject="Customer", obj="Order"):
        return ostrin.schema_relation_class(
            schema_relation_subject_name=subject, schema_relation_subject_var_name=subject.upper(),
            schema_relation_subject_label=subject, schema_relation_name=name, schema_relation_label=name,
            schema_relation_object_name=obj, schema_relation_object_var_name=obj.upper(),
            schema_relation_object_label=obj)
    return make


@pytest.fixture
def sro(ostrin):
    def make(command_type="SQL", subjects=(), objects=(), relations=(), attributes=(), orders=(), groups=()):
        return ostrin.SRO_sentence_schema_class(
            nl_sentence_text="q", sentence_action_to_execute="query", sentence_action_specifics=[],
            sentence_schema_subjects=list(subjects), sentence_schema_relations=list(relations),
            sentence_schema_objects=list(objects), sentence_schema_attributes=list(attributes),
            sentence_schema_unmatched_svo_terms=[], sentence_schema_modifier_consumed_svo_terms=[],
            sentence_schema_orders=list(orders), sentence_schema_groups=list(groups),
            sentence_executable_command_type=command_type, sentence_executable_command=" ",
            sentence_executable_command_any_clause_labels=[], sentence_db_connector_entities=[])
    return make
