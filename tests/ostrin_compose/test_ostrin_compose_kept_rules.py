"""Rules of the select list and the ORDER BY that answers rely on: every numeric type a database reports
is summed and averaged (SQLite's REAL, PostgreSQL's BIGINT, MariaDB's DOUBLE and MEDIUMINT, MONEY,
NUMBER), only the standard types rounded; an ascending word undoes the highest-first order a limit word
asks for ("the 5 cheapest"); and an entity type's title column, shown or counted, is that entity
type's: the same attribute is not written again beside it."""
import pytest

from compose_fixture_schema import ENTITY_ATTRIBUTES


def typed(parser, column_type):
    """A parser whose orders' total has the column type given."""
    attributes = ENTITY_ATTRIBUTES.copy()
    attributes.loc[(attributes["ENTITY_TYPE_NAME"] == "Order") & (attributes["ENTITY_ATTR_NAME"] == "total"),
                   "ATTRIBUTE_TYPE_NAME"] = column_type
    return parser(schema_entity_attributes=attributes)


@pytest.mark.parametrize("column_type, prefix, suffix", [
    # The standard types: rounded in SQL.
    ("NUMERIC(10, 2)", "ROUND(CAST(SUM(", ") AS DECIMAL(38, 10)), 2)"),
    ("INTEGER", "ROUND(CAST(SUM(", ") AS DECIMAL(38, 10)), 2)"),
    # The other numbers the databases report: summed alike, unrounded.
    ("REAL", "SUM(", ")"), ("BIGINT", "SUM(", ")"), ("DOUBLE", "SUM(", ")"), ("MEDIUMINT", "SUM(", ")"),
    ("MONEY", "SUM(", ")"), ("NUMBER(12, 2)", "SUM(", ")"),
    # Text is no number: the largest value per group.
    ("VARCHAR(20)", "MAX(", ")"),
])
def test_numeric_types_summed_per_group(parser, entity, attribute, column_type, prefix, suffix):
    p = typed(parser, column_type)
    total = attribute("total", subject="Order")
    got = p.apply_group_by_logic_to_any_element(False, p.identify_summary_function, "Order", total,
                                                p.schema_entity_attributes, "total", "ORDER_TOTAL",
                                                [[entity("Customer")]], "SQL")
    assert got[:3] == (prefix, suffix, True)


@pytest.mark.parametrize("modifiers, direction", [
    ([["top", "5"]], "DESC"), ([["descending"]], "DESC"),
    # "the 5 cheapest ... in ascending order": the ascending word wins over the limit word.
    ([["top", "5"], ["ascending"]], ""), ([["top", "ascending"]], ""), ([["ascending"]], ""),
])
def test_order_direction_of_limit_and_ascending_words(parser, attribute, modifiers, direction):
    p = parser()
    body, count, _ = p.add_schema_element_to_order_by_clause(
        "SQL", "", [attribute("total", subject="Order", modifiers=modifiers)], 0, [], p.schema_entity_types)
    assert (body, count) == (f' "order".total {direction}', 1)


@pytest.mark.parametrize("modifiers, body", [
    ([], ' customers.name as "CUSTOMER"'),
    ([["count"]], ' COUNT(customers.name) as "CUSTOMER(COUNT)"'),
])
def test_the_title_column_is_the_entity_types_shown_or_counted(parser, entity, modifiers, body):
    p = parser()
    customer = entity("Customer", modifiers=modifiers)
    got, count, added, labels, limit = p.add_schema_element_to_any_clause(
        "SQL", "", [customer], 0, [], [], p.schema_entity_types, p.schema_entity_attributes,
        element_type="entity_type", all_sentence_schema_elements_for_any_clause=[[customer]])
    assert (got, added) == (body, [("Customer", "name"), "CUSTOMER"])


def test_the_name_of_records_counted_is_not_shown_beside_their_count(parser, sro, entity, attribute):
    # "the number of customers per city and their name": the name is the counted customers' title, not
    # a column of its own (the largest name of each city).
    customer, city = entity("Customer", modifiers=[["count"]]), attribute("city")
    schema = sro("SQL", subjects=[[customer]], attributes=[[attribute("name"), city]], groups=[[city]])
    command = parser().create_SRO_sentence_schema(schema).sentence_executable_command
    assert "customers.name" not in command.split(" FROM ")[0].replace("COUNT(customers.name)", ""), command
    assert command.startswith('SELECT  COUNT(customers.name) as "CUSTOMER(COUNT)" , customers.city'), command
