"""The command-composition tests' fixture schema (customers, orders in a
table named order with a column group, items, a many-to-many link) as schema tables,
its DDL and rows, the synonyms rows and a connector stand-in."""
import datetime
import json

import pandas as pd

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


class Connector:
    """An external DB connector stand-in (never the host's own database)."""

    def __init__(self, server_type="sqlite", eid=7):
        self.database_server_type = server_type
        self.database_alias = "fixture"
        self.eid = eid
