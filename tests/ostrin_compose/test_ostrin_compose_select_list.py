"""The select list: separators, keys and labels, title columns, aggregates recorded for ORDER BY."""
import pandas as pd


def test_relation_subject_end_with_two_title_columns(parser, schema, relation):
    types, attributes, relations = schema
    types = types.copy()
    types["ENTITY_TYPE_MAIN_ATTRIBUTE_NAMES"] = [["name", "city"], [], ["name"]]
    p = parser(schema_entity_types=types)
    body, count, added, labels, limit = p.add_schema_element_to_any_clause(
        "SQL", "", [relation()], 0, [], [], types, attributes, "relation_type")
    assert body == ' customers.name, customers.city as "CUSTOMER"'
    assert (count, added, labels, limit) == (1, ["CUSTOMER"], [("customers", "Customer")], None)


def test_rql_relation_and_separators(parser, schema, relation, entity):
    types, attributes, _ = schema
    p = parser()
    body, count, added, labels, _ = p.add_schema_element_to_any_clause(
        "RQL", "", [entity("Item")], 0, [], [], types, attributes, "entity_type")
    body, count, added, labels, _ = p.add_schema_element_to_any_clause(
        "RQL", body, [relation(), relation()], count, added, labels, types, attributes, "relation_type")
    assert body == ' ITEM , CUSTOMER , ORDER as "ORDER"' and count == 3
    assert labels == [("Item", "Item"), ("Customer", "Customer"), ("Order", "Order")]


def test_left_out_and_written_once(parser, schema, entity, attribute):
    types, attributes, _ = schema
    p = parser()
    aggregated = {}
    everything = [[attribute("city", modifiers=[["total"]])], [attribute("name")]]
    body, count, added, labels, _ = p.add_schema_element_to_any_clause(
        "SQL", "", [attribute("name"), attribute("city", modifiers=[["total"]])], 0, [], [], types, attributes,
        "attribute_type", all_sentence_schema_elements_for_any_clause=everything, aggregated_select_elements=aggregated)
    # name has no summary word of its own: recorded with MAX but left out; city is summed.
    assert body == ' SUM(customers.city) as "City(SUM)"' and count == 1
    assert aggregated == {("Customer", "name"): ("MAX(", ")"), ("Customer", "city"): ("SUM(", ")")}
    # The title column of an entity type is the key of its attribute too.
    body, count, added, labels, _ = p.add_schema_element_to_any_clause(
        "SQL", "", [entity("Customer")], 0, [], [], types, attributes, "entity_type")
    body, count, *_ = p.add_schema_element_to_any_clause("SQL", body, [attribute("name")], count, added, labels,
                                                         types, attributes, "attribute_type")
    assert body == ' customers.name as "CUSTOMER"' and count == 1


def test_entity_types_not_written_when_asked(parser, schema, entity):
    types, attributes, _ = schema
    aggregated = {}
    out = parser().add_schema_element_to_any_clause(
        "SQL", "", [entity("Customer", modifiers=[["top", "3"]])], 0, [], [], types, attributes, "entity_type",
        include_schema_entity_type_main_attribute_in_sql=False, aggregated_select_elements=aggregated)
    assert out == ("", 0, [], [], 3)
    assert parser().add_schema_element_to_any_clause("SQL", "x", [entity("Customer")], 2, [], [], types, attributes,
                                                     "neither") == ("x", 2, [], [], None)


def test_unknown_entity_type_names_itself(parser, schema, entity):
    types, attributes, _ = schema
    import pytest
    with pytest.raises(KeyError, match="Planet"):
        parser().add_schema_element_to_any_clause("SQL", "", [entity("Planet")], 0, [], [], types, attributes,
                                                  "entity_type")
