"""Fixtures of the command-composition tests: the module, a fixture schema (customers, orders in a
table named order with a column group, items, a many-to-many link) as schema tables and as a real
database, a synonyms table and element builders."""
import datetime
import importlib
import json

import pandas as pd
import pytest

OSTRIN = "kestrum.modules.nlp.nlp_chat_logic.ostrin"

SYNONYMS = [
    ("larger", "larger", "comparison_operand"), ("larger", "higher", "comparison_operand"),
    ("larger", "later", "comparison_operand"), ("smaller", "smaller", "comparison_operand"),
    ("equal", "equal", "comparison_operand"), ("similar", "similar", "comparison_operand"),
    ("not", "not", "comparison_operand"), ("and", "and", "conjunction_operand"),
    ("or", "or", "conjunction_operand"), ("descending", "descending", "order_type"),
    ("ascending", "ascending", "order_type"), ("top", "top", "limit_operand"), ("best", "best", "limit_operand"),
    ("sum", "sum", "attribute_aggregate_modifier"), ("sum", "total", "attribute_aggregate_modifier"),
    ("avg", "average", "attribute_aggregate_modifier"), ("count", "count", "attribute_aggregate_modifier"),
    ("max", "maximum", "attribute_aggregate_modifier"), ("median", "median", "attribute_aggregate_modifier"),
    ("today", "today", "special_date_operand"), ("yesterday", "yesterday", "special_date_operand"),
    ("tomorrow", "tomorrow", "special_date_operand"), ("my", "my", "possessive_pronoun"),
]

ENTITY_TYPES = pd.DataFrame([
    ("Customer", "customers", ["name"]),
    ("Order", "order", []),
    ("Item", "items", ["name"]),
], columns=["ENTITY_TYPE_NAME", "ENTITY_TYPE_DB_NAME", "ENTITY_TYPE_MAIN_ATTRIBUTE_NAMES"])

ENTITY_ATTRIBUTES = pd.DataFrame([
    ("Customer", "name", "name", "VARCHAR(80)", ""),
    ("Customer", "city", "city", "VARCHAR(80)", json.dumps({"values": ["Paris", "Rome", "O'Hare"]})),
    ("Order", "total", "total", "NUMERIC(10, 2)", ""),
    ("Order", "group", "group", "VARCHAR(20)", ""),
    ("Order", "note", 'pct%"q', "TEXT", ""),
    ("Order", "placed", "placed", "DATE", ""),
    ("Item", "name", "name", "VARCHAR(80)", ""),
    ("Item", "price", "price", "FLOAT", ""),
], columns=["ENTITY_TYPE_NAME", "ENTITY_ATTR_NAME", "ENTITY_ATTR_DB_NAME", "ATTRIBUTE_TYPE_NAME", "CONSTRAINT_VALUE"])
ENTITY_ATTRIBUTES["ENTITY_TYPE_NAME_LOCALE"] = ENTITY_ATTRIBUTES["ENTITY_TYPE_NAME"]
ENTITY_ATTRIBUTES["ENTITY_ATTR_NAME_LOCALE"] = ENTITY_ATTRIBUTES["ENTITY_ATTR_NAME"]

RELATIONS = pd.DataFrame([
    ("Order", "order", "Customer", "Order", "1*", ["id"], ["customer_id"]),
    ("contains", "order_items", "Order", "Item", "**", [], []),
], columns=["ENTITY_RELATION_NAME", "ENTITY_RELATION_DB_NAME", "SUBJECT_ENTITY_TYPE_NAME",
            "OBJECT_ENTITY_TYPE_NAME", "CARDINALITY", "SUBJECT_ENTITY_TYPE_COLUMNS", "OBJECT_ENTITY_TYPE_COLUMNS"])

FIXTURE_DDL = [
    "CREATE TABLE customers (id INTEGER PRIMARY KEY, name VARCHAR(80), city VARCHAR(80))",
    'CREATE TABLE {q}order{q} (id INTEGER PRIMARY KEY, customer_id INTEGER, total NUMERIC(10, 2), '
    '{q}group{q} VARCHAR(20), {q}pct%{dq}q{q} TEXT, placed DATE)',
    "CREATE TABLE items (id INTEGER PRIMARY KEY, name VARCHAR(80), price FLOAT)",
    "CREATE TABLE order_items (eid_from INTEGER, eid_to INTEGER)",
]
FIXTURE_ROWS = {
    "customers": [(1, "Ann", "Paris"), (2, "Bob", "Rome"), (3, "Cy", "O'Hare"), (4, "50% off", "Paris")],
    "order": [(10, 1, 12.5, "a", "x%y", datetime.date(2026, 1, 2)), (11, 1, 7.25, "b", 'say "hi"', datetime.date(2026, 2, 3)),
              (12, 2, 30.0, "a", "back\\slash", datetime.date(2025, 12, 30)),
              (13, 3, 1.0, "c", "plain", datetime.date(2026, 3, 1))],
    "items": [(100, "pen", 1.5), (101, "ink", 3.0)],
    "order_items": [(10, 100), (10, 101), (12, 101)],
}


def create_fixture_database(engine):
    """The fixture schema's tables and rows on `engine` (SQLite, PostgreSQL or MariaDB)."""
    import sqlalchemy as sa

    q = "`" if engine.dialect.name in ("mysql", "mariadb") else '"'
    dq = '"' if q == "`" else '""'
    with engine.begin() as conn:
        cursor = conn.connection.dbapi_connection.cursor()  # without parameters: a % stays a %
        for table in ("order_items", "items", "order", "customers"):
            cursor.execute(f"DROP TABLE IF EXISTS {q}{table}{q}")
        for ddl in FIXTURE_DDL:
            cursor.execute(ddl.format(q=q, dq=dq))
        cursor.close()
    with engine.begin() as conn:
        meta = sa.MetaData()
        meta.reflect(conn)
        for table, rows in FIXTURE_ROWS.items():
            t = meta.tables[table]
            conn.execute(t.insert(), [dict(zip([c.name for c in t.columns], row)) for row in rows])


@pytest.fixture(params=["sqlite", "postgres", "mariadb"])
def fixture_engine(request, tmp_path):
    """The fixture schema on SQLite, PostgreSQL and MariaDB (in the servers' own database)."""
    import sqlalchemy as sa

    if request.param == "sqlite":
        engine = sa.create_engine(f"sqlite:///{tmp_path / 'fixture.db'}")
    else:
        server = request.getfixturevalue("postgres_server" if request.param == "postgres" else "mariadb_server")
        engine = sa.create_engine(server.sqlalchemy_url())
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
        if table_name in FIXTURE_ROWS:
            return None
        return real(table_name, *args, **kwargs)
    monkeypatch.setattr(ostrin, "dw_obtain_model_by_name", lookup)


@pytest.fixture
def synonyms():
    return pd.DataFrame(SYNONYMS, columns=["term", "synonym", "keyword_type"])


@pytest.fixture
def schema():
    return ENTITY_TYPES.copy(), ENTITY_ATTRIBUTES.copy(), RELATIONS.copy()


class Connector:
    """An external DB connector stand-in (never the host's own database)."""

    def __init__(self, server_type="sqlite", eid=7):
        self.database_server_type = server_type
        self.database_alias = "fixture"
        self.eid = eid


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
