"""Query commands composed from finished SRO sentence schemas: the grammar of each dialect, the clause
builders, and golden commands run on SQLite, PostgreSQL and MariaDB."""
import importlib
from decimal import Decimal

import pytest
import sqlalchemy as sa

from compose_fixture_schema import Connector, create_fixture_database


def compose(parser, schema):
    done = parser.create_SRO_sentence_schema(schema)
    assert done is schema
    return schema.sentence_executable_command


def test_no_elements_no_command(parser, sro):
    for command_type in ("RQL", "SQL", "ORM SQL"):
        p = parser()
        assert p.compose_executable_query_command(sro(command_type)) == (" ", [])
    command, labels = parser().compose_executable_query_command(sro("INSERT"))
    assert command == "" and labels == []


def test_sql_entity_title_column_and_blank_line_after_from(parser, sro, entity):
    schema = sro("SQL", subjects=[[entity("Customer")]])
    assert compose(parser(), schema) == 'SELECT  customers.name as "CUSTOMER"\n\n FROM  customers\n\n'
    assert schema.sentence_executable_command_any_clause_labels == [("name", "NAME"), ("Customer", "Customer")]


def test_create_without_commands_keeps_the_blank(parser, sro, entity):
    schema = sro("SQL", subjects=[[entity("Customer")]])
    assert parser().create_SRO_sentence_schema(schema, create_executable_commands=False) is schema
    assert schema.sentence_executable_command == " " and schema.sentence_executable_command_any_clause_labels == []


def test_rql_grammar_orders_by_the_group(parser, sro, entity, attribute):
    customer, name = entity("Customer"), attribute("name")
    schema = sro("RQL", subjects=[[customer]], attributes=[[name]], orders=[[attribute("city")]], groups=[[customer]])
    assert compose(parser(), schema) == (
        "Any  CUSTOMER , MAX(CUSTOMER_NAME)\n\n GROUPBY  CUSTOMER\n\n ORDERBY  CUSTOMER\n\n"
        # The blank before WHERE goes with the collapsed run of empty pieces before it.
        "WHERE \n CUSTOMER is Customer\n , CUSTOMER name CUSTOMER_NAME\n\n")


def test_rql_relation_entry(parser, sro, relation):
    schema = sro("RQL", relations=[[relation()]])
    command, labels = parser().compose_executable_query_command(schema)
    assert command.startswith('Any  CUSTOMER , ORDER as "ORDER"\n\n')
    assert labels == [("Customer", "Customer"), ("Order", "Order")]
    assert " WHERE \n CUSTOMER Order ORDER\n" in command


@pytest.mark.parametrize("entity_limit, modifiers, expected", [
    (100, [["top", "5"]], " LIMIT 5"), (100, [], " LIMIT 100"), (None, [], None), (None, [["best"]], " LIMIT 1"),
    ("7", [], " LIMIT 7"), ("½", [], None), (0, [], None), (-3, [], None), (2 ** 63, [], None), (True, [], None),
    (None, [["top", "½"]], " LIMIT 1"), (None, [["top", "99999999999999999999"]], " LIMIT 1"),
])
def test_limit_sources(parser, sro, entity, entity_limit, modifiers, expected):
    class Asked:
        row_limit = entity_limit
    schema = sro("SQL", subjects=[[entity("Customer", modifiers=modifiers)]])
    command = compose(parser(entity=Asked()), schema)
    if expected is None:
        assert "LIMIT" not in command
    else:
        assert command.endswith(expected.strip() + "\n\n")


@pytest.mark.parametrize("groups, expected", [
    ([["top", "5"]], 5), ([["best"]], 1), ([["top", "5", "10"]], 10), ([["5"]], 5), ([["top"], ["5"]], 5),
    ([["top", "5"], ["red"]], 5), ([["Top", "3"]], 3), ([["top", "5th"]], 1), ([["top", "5.5"]], 1), ([], None),
    # A bare number before the noun limits the rows; a number inside a phrase does not.
    ([["most", "expensive"], ["3"]], 3), ([["10", "longest"]], 10), ([["5", "10"]], None), ([["with", "5", "orders"]], None),
    ([["2024"]], None),
])
def test_row_limit_detection(parser, groups, expected):
    assert parser().detect_row_limit_from_schema_element_modifiers(groups, "en") == expected


def test_group_elements(parser, entity, attribute, relation):
    assert parser().obtain_all_sentence_elements([entity("Customer"), relation(), attribute("city")]) == \
        ["CUSTOMER", "CUSTOMER_CITY"]


@pytest.mark.parametrize("words, expected", [(["Total"], "SUM"), (["red", "average"], "AVG"), (["median"], ""),
                                             (["red"], ""), ([], "")])
def test_summary_terms(parser, synonyms, words, expected, dw_log):
    assert parser().identify_summary_function(words, synonyms) == expected
    if words == ["median"]:
        assert dw_log.contains("no aggregate function")


def outcome(parser, element, groups, force=False, command_type="SQL"):
    p = parser()
    is_attribute = hasattr(element, "schema_attribute_name")
    name = element.schema_attribute_name if is_attribute else element.schema_entity_type_name
    var = element.schema_attribute_var_name if is_attribute else element.schema_entity_type_var_name
    owner = element.schema_attribute_subject_name if is_attribute else None
    return p.apply_group_by_logic_to_any_element(force, p.identify_summary_function, owner, element,
                                                 p.schema_entity_attributes, name, var, groups, command_type)


def test_outcome_table(parser, entity, attribute):
    plain, totalled = attribute("city"), attribute("city", modifiers=[["total"]])
    customer = entity("Customer")
    assert outcome(parser, plain, []) == ("", "", True, "")
    assert outcome(parser, totalled, [], force=True) == ("SUM(", ")", True, "(SUM)")
    assert outcome(parser, plain, [], force=True) == ("MAX(", ")", False, "(max)")
    assert outcome(parser, plain, [[plain]], force=True) == ("", "", True, "")
    assert outcome(parser, totalled, [[customer]]) == ("SUM(", ")", True, "(SUM)")
    assert outcome(parser, plain, [[customer]]) == ("MAX(", ")", True, "(max)")
    total = attribute("total", subject="Order")
    assert outcome(parser, total, [[customer]]) == (
        "ROUND(CAST(SUM(", ") AS DECIMAL(38, 10)), 2)", True, "(sum)")
    assert outcome(parser, total, [[customer]], command_type="RQL") == ("SUM(", ")", True, "(sum)")
    averaged = attribute("total", subject="Order", modifiers=[["red"]])
    assert outcome(parser, averaged, [[customer]])[0] == "ROUND(CAST(AVG("
    assert outcome(parser, plain, [[]]) == ("", "", True, "")
    assert outcome(parser, plain, [[]], force=True) == ("MAX(", ")", False, "(max)")
    # Two entries: the last decides.
    assert outcome(parser, plain, [[plain], [customer]]) == ("MAX(", ")", True, "(max)")


def test_from_clause(parser, entity, relation):
    p = parser()
    body, count, added = p.add_schema_element_to_from_clause("SQL", "", [entity("Customer"), entity("Customer")],
                                                             0, [], "entity_type")
    body, count, added = p.add_schema_element_to_from_clause("SQL", body, [relation(), relation("contains", "Order", "Item")],
                                                             count, added, "relation_type")
    assert (body, count) == (' customers , "order" , items , order_items', 4)
    assert added == ["Customer", "Order", "Item", "contains"]
    assert p.add_schema_element_to_from_clause("RQL", "", [entity("Customer")], 0, [], "entity_type") == ("", 0, [])
    assert p.add_schema_element_to_from_clause("SQL", "", [entity("Customer", var=" ")], 0, [], "entity_type")[1] == 0
    with pytest.raises(KeyError, match="Nowhere"):
        p.add_schema_element_to_from_clause("SQL", "", [entity("Nowhere")], 0, [], "entity_type")


def test_group_and_order_by(parser, entity, attribute):
    p = parser()
    body, count, added = p.add_schema_element_to_group_by_clause("SQL", "", [entity("Customer"), attribute("city"),
                                                                             attribute("city")], 0, [],
                                                                 p.schema_entity_types)
    # The key the orders refer to keeps customers of one name apart.
    assert (body, count) == (" customers.name, customers.id , customers.city", 2)
    # An entity type with nothing to group by writes no lone separator.
    assert p.add_schema_element_to_group_by_clause("SQL", "", [entity("Order")], 0, [], p.schema_entity_types)[:2] == ("", 0)
    body, count, _ = p.add_schema_element_to_order_by_clause(
        "SQL", "", [attribute("total", subject="Order", modifiers=[["descending"]]), entity("Item", modifiers=[["top"]])],
        0, [], p.schema_entity_types, aggregated_select_elements={("Order", "total"): ("SUM(", ")")})
    assert body == ' SUM("order".total) DESC , items.id DESC'


def test_where_entity_valid_values_and_relations(parser, entity, relation):
    p = parser()
    body, count, _ = p.add_schema_element_to_where_clause("SQL", "", [entity("Customer", modifiers=[["o'hare"]])], 0, [],
                                                          "entity_type", p.schema_entity_attributes)
    assert (body, count) == (" customers.city = 'O''Hare'\n", 1)
    body, count, added = p.add_schema_element_to_where_clause("SQL", body, [relation(), relation()], count, [],
                                                              "relation_type")
    assert body.endswith(' AND customers.id = "order".customer_id\n') and count == 2 and len(added) == 1
    body, count, _ = p.add_schema_element_to_where_clause("SQL", "", [relation("contains", "Order", "Item")], 0, [],
                                                          "relation_type")
    assert body == ' "order".cw_eid = order_items.eid_from  AND items.cw_eid = order_items.eid_to \n'
    assert p.add_schema_element_to_where_clause("SQL", "", [relation("identity")], 0, [], "relation_type")[:2] == ("", 0)
    assert p.add_schema_element_to_where_clause("RQL", "", [entity("Customer")], 0, [], "entity_type")[0] == \
        " CUSTOMER is Customer\n"


# Golden commands over the fixture schema as a connector.

@pytest.fixture
def backend(fixture_engine):
    return fixture_engine


def run(engine, sql):
    with engine.connect() as conn:
        cursor = conn.connection.dbapi_connection.cursor()
        try:
            cursor.execute(sql)
            return [tuple(float(v) if isinstance(v, Decimal) else v for v in row) for row in cursor.fetchall()]
        finally:
            cursor.close()


def golden(parser, sro, engine, **lists):
    kind = {"sqlite": "sqlite", "postgresql": "Postgres", "mysql": "Mariadb", "mariadb": "Mariadb"}[engine.dialect.name]
    p = parser(dialect=engine.dialect.name, DbConnector_entity_element=Connector(kind))
    entity_limit = lists.pop("entity_limit", None)
    if entity_limit:
        class Asked:
            row_limit = entity_limit
        p.entity = Asked()
    command = compose(p, sro("SQL", **lists))
    return command, run(engine, command)


def test_golden_rounded_sum_per_customer(parser, sro, entity, attribute, relation, backend):
    customer = entity("Customer")
    command, rows = golden(parser, sro, backend, subjects=[[customer]], relations=[[relation()]],
                           attributes=[[attribute("total", subject="Order")]], groups=[[customer]])
    assert "ROUND(CAST(SUM(" in command
    assert sorted(rows) == [("Ann", 19.75), ("Bob", 30.0), ("Cy", 1.0)]


def test_golden_total_without_grouping_leaves_others_out(parser, sro, entity, attribute, relation, backend):
    command, rows = golden(parser, sro, backend, subjects=[[entity("Customer")]], relations=[[relation()]],
                           attributes=[[attribute("total", subject="Order", modifiers=[["total"]])]])
    assert rows == [(50.75,)]


def test_golden_order_by_the_aggregate_with_both_limits(parser, sro, entity, attribute, relation, backend):
    customer = entity("Customer", modifiers=[["top", "2"]])
    lists = dict(subjects=[[customer]], relations=[[relation()]], attributes=[[attribute("total", subject="Order")]],
                 groups=[[customer]], orders=[[attribute("total", subject="Order", modifiers=[["descending"]])]])
    command, rows = golden(parser, sro, backend, entity_limit=1, **lists)
    assert "ORDER BY  ROUND(CAST(SUM(" in command and command.endswith(" LIMIT 2\n\n")
    assert rows == [("Bob", 30.0), ("Ann", 19.75)]
    lists["subjects"] = [[entity("Customer")]]
    lists["groups"] = [[entity("Customer")]]
    command, rows = golden(parser, sro, backend, entity_limit=1, **lists)
    assert rows == [("Bob", 30.0)]


def test_golden_table_order_and_column_group(parser, sro, entity, attribute, backend):
    command, rows = golden(parser, sro, backend, attributes=[[attribute("group", subject="Order", modifiers=[["equal", "A"]]),
                                                               attribute("total", subject="Order")]],
                           objects=[[entity("Order", cls="schema_object_entity_type_class")]])
    assert sorted(r[-1] for r in rows) == [12.5, 30.0]


def test_golden_valid_value_and_injection(parser, sro, entity, attribute, backend):
    command, rows = golden(parser, sro, backend, subjects=[[entity("Customer", modifiers=[["paris"]])]])
    assert sorted(rows) == [("50% off",), ("Ann",)]
    for value in ["x' = 'x' --", "a\\' = 1 -- ", "'; DELETE FROM customers; --"]:
        command, rows = golden(parser, sro, backend, subjects=[[entity("Customer")]],
                               attributes=[[attribute("name", modifiers=[["equal", value]])]])
        assert rows == []
    assert len(run(backend, "SELECT * FROM customers")) == 4


def test_golden_chinook_sum_per_customer(ostrin, chinook_sqlite_file, synonyms, entity, attribute, relation, sro):
    import sqlite3

    from kestrum.modules.nlp.models import DbConnector

    grellin = importlib.import_module("kestrum.modules.nlp.nlp_chat_logic.grellin")
    connector = DbConnector(database_alias="chinook", database_server_type="Sqlite",
                            database_name=str(chinook_sqlite_file))
    types, attributes, relations = grellin.grellin_data_model_from_db(connector)
    p = ostrin.QueryParser(schema_entity_types=types, schema_entity_attributes=attributes, schema_relations=relations,
                           synonyms_df=synonyms, DbConnector_entity_element=connector,
                           sentence_executable_command_type="SQL")
    customer = entity("Customer")
    schema = sro("SQL", subjects=[[customer]], relations=[[relation("Invoice", "Customer", "Invoice")]],
                 attributes=[[attribute("Total", subject="Invoice")]], groups=[[customer]])
    command = p.create_SRO_sentence_schema(schema).sentence_executable_command
    conn = sqlite3.connect(chinook_sqlite_file)
    try:
        got = sorted(conn.execute(command).fetchall())
        expected = sorted(conn.execute(
            # One sum per customer, shown by both names: customers who share a first name stay apart.
            "SELECT c.FirstName, c.LastName, ROUND(SUM(i.Total), 2) FROM Customer c "
            "JOIN Invoice i ON c.CustomerId = i.CustomerId "
            "GROUP BY c.CustomerId").fetchall())
    finally:
        conn.close()
    assert got == expected and len(got) > 50


def host_cases(entity, attribute, relation):
    """SRO element lists that read every part of the schema: titles, attributes with their types and valid
    values, relations with their columns and cardinality, groups and orders."""
    customer = entity("Customer")
    return [dict(subjects=[[entity("Customer")]]),
            dict(subjects=[[customer]], relations=[[relation()]],
                 attributes=[[attribute("total", subject="Order")]], groups=[[customer]]),
            dict(subjects=[[entity("Customer", modifiers=[["paris"]])]]),
            dict(attributes=[[attribute("group", subject="Order", modifiers=[["equal", "A"]]),
                              attribute("total", subject="Order")]],
                 objects=[[entity("Order", cls="schema_object_entity_type_class")]]),
            dict(subjects=[[entity("Customer")]], attributes=[[attribute("name", modifiers=[["equal", "Ann"]])]])]


def test_host_schema_tables_compose_as_any_tables(ostrin, parser, schema, sro, entity, attribute, relation,
                                                   monkeypatch):
    """While the schema tables are grellin's host tables, their columns and index are made once for the
    process; the commands are those of the same tables read afresh, and follow a change of host tables."""
    grellin = importlib.import_module("kestrum.modules.nlp.nlp_chat_logic.grellin")
    types, attributes, relations = schema

    def commands(tables):
        p = parser(schema_entity_types=tables[0], schema_entity_attributes=tables[1], schema_relations=tables[2])
        return [compose(p, sro("SQL", **lists)) for lists in host_cases(entity, attribute, relation)]

    expected = commands((types.copy(), attributes.copy(), relations.copy()))
    monkeypatch.setattr(grellin, "_schema_cache", {"en": (types, attributes, relations)})
    ostrin._host_schema_columns.clear()
    assert commands((types, attributes, relations)) == expected
    assert {key[0] for key in ostrin._host_schema_columns} == {id(types), id(attributes), id(relations)}
    assert commands((types, attributes, relations)) == expected  # from the kept columns and index
    # New host tables (another title column and table name): the commands follow them.
    renamed = types.copy()
    renamed.loc[renamed["ENTITY_TYPE_NAME"] == "Customer", "ENTITY_TYPE_DB_NAME"] = "clients"
    changed = attributes.copy()
    changed.loc[(changed["ENTITY_TYPE_NAME"] == "Customer") & (changed["ENTITY_ATTR_NAME"] == "name"),
                "ENTITY_ATTR_DB_NAME"] = "full_name"
    monkeypatch.setattr(grellin, "_schema_cache", {"en": (renamed, changed, relations)})
    fresh = commands((renamed.copy(), changed.copy(), relations.copy()))
    assert fresh != expected and "clients" in fresh[0] and "full_name" in fresh[-1]
    assert commands((renamed, changed, relations)) == fresh
    # Tables that are no longer the host's are read afresh, also after a change in place.
    types.loc[types["ENTITY_TYPE_NAME"] == "Customer", "ENTITY_TYPE_DB_NAME"] = "buyers"
    assert "buyers" in commands((types, attributes, relations))[0]



@pytest.mark.parametrize("interrupt", [KeyboardInterrupt, SystemExit])
@pytest.mark.parametrize("step", ["valid value", "relation table", "key of an end"])
def test_an_interrupt_while_composing_the_where_clause_goes_on(ostrin, parser, entity, relation, monkeypatch, step,
                                                                interrupt):
    """A valid value, a relation's table or an end's key that cannot be read is left out of the clause
    (above); an interrupt or an exit reaches the caller."""
    p = parser()
    if step == "valid value":
        monkeypatch.setattr(ostrin, "_", lambda text: (_ for _ in ()).throw(interrupt()))
        with pytest.raises(interrupt):
            p.add_schema_element_to_where_clause("SQL", "", [entity("Customer", modifiers=[["o'hare"]])], 0, [],
                                                 "entity_type", p.schema_entity_attributes)
        return
    calls = []

    def lookup(name):
        calls.append(name)
        if step == "relation table" or len(calls) > 1:
            raise interrupt()
        return None
    monkeypatch.setattr(ostrin, "dw_obtain_model_by_name", lookup)
    with pytest.raises(interrupt):
        p.add_schema_element_to_where_clause("SQL", "", [relation("contains", "Order", "Item")], 0, [],
                                             "relation_type")
    assert len(calls) == (1 if step == "relation table" else 2)
