"""WHERE conditions of one attribute: operators, joints, values by type, and values that never change
the statement they are written into."""
import json

import pandas as pd
import pytest
import sqlalchemy as sa

from conftest import create_fixture_database

ITEM_TYPES = pd.DataFrame([("item", "item_t"), ("order", "order")], columns=["ENTITY_TYPE_NAME", "ENTITY_TYPE_DB_NAME"])
ITEM_ATTRIBUTES = pd.DataFrame([
    ("item", "price", "price_c", "Float", ""), ("item", "cost", "cost_c", "Float", ""),
    ("item", "description", "descr_c", "VARCHAR", ""), ("item", "start", "start_c", "DATE", ""),
    ("order", "group", "group", "VARCHAR", ""),
], columns=["ENTITY_TYPE_NAME", "ENTITY_ATTR_NAME", "ENTITY_ATTR_DB_NAME", "ATTRIBUTE_TYPE_NAME", "CONSTRAINT_VALUE"])
ITEM_ATTRIBUTES["ENTITY_TYPE_NAME_LOCALE"] = ITEM_ATTRIBUTES["ENTITY_TYPE_NAME"]
ITEM_ATTRIBUTES["ENTITY_ATTR_NAME_LOCALE"] = ITEM_ATTRIBUTES["ENTITY_ATTR_NAME"]


@pytest.fixture
def condition(ostrin, synonyms):
    def compose(attribute, modifiers, command_type="SQL", count=0, attribute_type=None, dialect="sqlite",
                subject="item", types=ITEM_TYPES, attributes=ITEM_ATTRIBUTES):
        if attribute_type is None:
            attribute_type = ostrin.get_attribute_info(attribute, subject, attributes)[0]
        return ostrin.compose_where_clause_attribute_expression_condition(
            subject, subject.upper(), attribute, attribute_type, modifiers, count, types, attributes, [], [],
            "en", synonyms, command_type, dialect=dialect)
    return compose


def test_operators_and_counts(condition):
    assert condition("price", [["larger", "10"]], "RQL") == ("  ( ITEM price > 10 ) \n", 2)
    assert condition("price", [["larger", "10"]], "SQL") == ("\n  ( item_t.price_c > 10 ) ", 1)
    assert condition("price", [["larger", "10"]], "ORM SQL") == ("\n  ( item_t.price_c > 10 ) ", 1)
    assert condition("price", [["larger", "equal", "10"]])[0] == "\n  ( item_t.price_c >= 10 ) "
    assert condition("price", [["smaller", "5"]])[0] == "\n  ( item_t.price_c < 5 ) "
    assert condition("price", [["smaller", "equal", "5"]])[0] == "\n  ( item_t.price_c <= 5 ) "
    assert condition("price", [["larger", "10"]], "SQL", count=2) == ("\n AND  ( item_t.price_c > 10 ) ", 3)
    assert condition("price", [["larger", "10"]], "RQL", count=2) == (" ,  ( ITEM price > 10 ) \n", 4)


def test_negation_is_no_value(condition):
    assert condition("price", [["not", "larger", "10"]], "RQL")[0] == "   NOT ( ITEM price > 10 ) \n"
    # Negated values must all hold: not red or blue is neither red nor blue.
    text, count = condition("description", [["not", "red", "blue"]])
    assert text == ("\n (   NOT (  LOWER(item_t.descr_c)  LIKE LOWER( 'red'  )  )  AND  NOT (  LOWER(item_t.descr_c)"
                    "  LIKE LOWER( 'blue'  )  )  )\n") and count == 1


def test_strings_similar_and_alternatives(condition):
    assert condition("description", [["similar anti flu", "anti flu"]], "RQL")[0] == \
        "  ( ITEM description ILIKE  '%anti flu%'  ) \n"
    assert condition("description", [["similar anti flu", "anti flu"]])[0] == \
        "\n  (  LOWER(item_t.descr_c)  LIKE LOWER( '%anti flu%'  )  ) "
    assert condition("description", [["red", "or", "blue"]])[0] == (
        "\n (  (  LOWER(item_t.descr_c)  LIKE LOWER( 'red'  )  )  OR (  LOWER(item_t.descr_c)  LIKE LOWER( 'blue'  )"
        "  )  )\n")


def test_several_lists_are_one_group_after_the_joint(condition):
    text, count = condition("price", [["larger", "10"], ["smaller", "20"]], count=1)
    assert text == "\n AND (  ( item_t.price_c > 10 ) \n OR  ( item_t.price_c < 20 )  ) " and count == 3
    assert " AND  ( item_t.price_c < 20 )" in condition("price", [["larger", "10"], ["and", "smaller", "20"]])[0]
    assert "\n AND  ( item_t.price_c < 20 )" in condition("price", [["larger", "10", "and"], ["smaller", "20"]])[0]


@pytest.mark.parametrize("value", ["nan", "inf", "-inf", "1e999", "ten"])
def test_numbers_are_finite(condition, value):
    assert condition("price", [["larger", value]]) == ("", 0)


def test_numbers_as_plain_decimal_text(condition):
    assert condition("price", [["larger", "1e3"]])[0] == "\n  ( item_t.price_c > 1e3 ) "
    assert condition("price", [["larger", "+10.50"]])[0] == "\n  ( item_t.price_c > +10.50 ) "


def test_dates_and_special_days(ostrin, condition, monkeypatch):
    # The three words are one date: one condition in the group the candidates opened.
    assert condition("start", [["later", "1", "january", "2026"]])[0] == \
        "\n (  ( item_t.start_c > '2026-01-01' )  )\n"
    assert condition("start", [["later", "1", "january", "2026"]], "RQL")[0] == '  ( ITEM start > "2026-01-01" ) \n'
    # Words the date parser cannot read.
    monkeypatch.setattr(ostrin, "dw_extract_date_from_any_format", lambda *a, **k: None)
    monkeypatch.setattr(ostrin, "dw_is_date", lambda *a, **k: False)
    assert condition("start", [["later", "today"]], "RQL")[0] == "  ( ITEM start > TODAY ) \n"
    assert condition("start", [["later", "yesterday"]], "RQL")[0] == "  ( ITEM start > TODAY - 1 ) \n"
    expected = {"sqlite": ("DATE('now')", "DATE('now', '-1 day')", "DATE('now', '+1 day')"),
                "postgresql": ("CURRENT_DATE", "CURRENT_DATE - 1", "CURRENT_DATE + 1"),
                "mariadb": ("CURRENT_DATE", "CURRENT_DATE - INTERVAL 1 DAY", "CURRENT_DATE + INTERVAL 1 DAY")}
    for dialect, (today, yesterday, tomorrow) in expected.items():
        for word, value in (("today", today), ("yesterday", yesterday), ("tomorrow", tomorrow)):
            text = condition("start", [["later", word]], dialect=dialect)[0]
            assert text.endswith(f" > {value} ) "), (dialect, word, text)


def test_date_parser_failure_is_no_date(ostrin, condition, monkeypatch):
    def broken(*args, **kwargs):
        raise ValueError("unreadable")
    monkeypatch.setattr(ostrin, "dw_extract_date_from_any_format", broken)
    assert condition("start", [["later", "2026-01-05"]])[0] == "\n  ( item_t.start_c > '2026-01-05' ) "


def test_another_attribute_as_value(condition):
    assert condition("price", [["higher", "cost"]], "RQL")[0] == \
        "  ( ITEM price > ITEM_COST ) \n, ( ITEM cost ITEM_COST ) "
    assert condition("price", [["higher", "cost"]])[0] == "\n  ( item_t.price_c > item_t.cost_c ) "


def test_unknown_and_bad_input(ostrin, condition, dw_log):
    assert condition("weight", [["larger", "1"]], attribute_type="Float", count=4) == ("", 4)
    assert dw_log.contains("Skipping where-clause for unresolved subject/attribute ('item', 'weight')")
    assert condition("price", [], count=3) == ("", 3)
    assert condition("price", [["larger", "1"]], attribute_type="Boolean") == ("", 0)
    with pytest.raises(TypeError):
        condition("price", [["larger", "1"]], attribute_type=5)
    assert condition("price", [["larger", "1"]], command_type="SPARQL") == ("", 0)


def test_reserved_and_odd_names_are_quoted(condition):
    assert condition("group", [["equal", "a"]], subject="order")[0] == \
        '\n  (  LOWER("order"."group")  LIKE LOWER( \'a\'  )  ) '
    assert condition("group", [["equal", "a"]], subject="order", dialect="mariadb")[0] == \
        "\n  (  LOWER(`order`.`group`)  LIKE LOWER( 'a'  )  ) "


# Values without keyword words, so each is one value (a modifier with a keyword is split into words).
INJECTIONS = ["x' = 'x' --", "a\\' = 1 -- ", "'; DROP TABLE customers; --", '50% off', "O'Hare", "_", "o'hare",
              "%"]




def run(conn, sql):
    """The text as dw_execute_sql runs it: through the driver, without parameters."""
    cursor = conn.connection.dbapi_connection.cursor()
    try:
        cursor.execute(sql)
        return cursor.fetchall()
    finally:
        cursor.close()


def test_values_never_change_the_statement(ostrin, schema, synonyms, fixture_engine):
    types, attributes, _ = schema
    dialect = fixture_engine.dialect
    with fixture_engine.connect() as conn:
        names = {row[0] for row in run(conn, "SELECT name FROM customers")}
        for value in INJECTIONS:
            where, _ = ostrin.compose_where_clause_attribute_expression_condition(
                "Customer", "CUSTOMER", "name", "VARCHAR", [["equal", value]], 0, types, attributes, [], [], "en",
                synonyms, "SQL", dialect=dialect)
            rows = run(conn, "SELECT name FROM customers WHERE " + where)
            assert [r[0] for r in rows] == [n for n in sorted(names) if n.lower() == value.lower()], (value, where)
            like, _ = ostrin.compose_where_clause_attribute_expression_condition(
                "Customer", "CUSTOMER", "name", "VARCHAR", [["similar", value]], 0, types, attributes, [], [], "en",
                synonyms, "SQL", dialect=dialect)
            rows = run(conn, "SELECT name FROM customers WHERE " + like)
            assert sorted(r[0] for r in rows) == sorted(n for n in names if value.lower() in n.lower()), (value, like)
        # A column named with % and a double quote, in a table named order.
        where, _ = ostrin.compose_where_clause_attribute_expression_condition(
            "Order", "ORDER", "note", "TEXT", [["similar", '"hi"']], 0, types, attributes, [], [], "en", synonyms,
            "SQL", dialect=dialect)
        table = dialect.identifier_preparer.quote("order")
        rows = run(conn, f"SELECT id FROM {table} WHERE " + where)
        assert [r[0] for r in rows] == [11]
        where, _ = ostrin.compose_where_clause_attribute_expression_condition(
            "Order", "ORDER", "note", "TEXT", [["similar", "back\\slash"]], 0, types, attributes, [], [], "en",
            synonyms, "SQL", dialect=dialect)
        assert [r[0] for r in run(conn, f"SELECT id FROM {table} WHERE " + where)] == [12]
