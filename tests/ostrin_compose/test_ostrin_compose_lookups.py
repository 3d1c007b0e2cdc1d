"""Schema lookups of the command writers and the one identifier quoter."""
import pandas as pd
import pytest

TYPES = pd.DataFrame([("Item", "item_t"), ("Order", "order"), ("item", "exact_item")],
                     columns=["ENTITY_TYPE_NAME", "ENTITY_TYPE_DB_NAME"], index=[5, 6, 7])
ATTRS = pd.DataFrame([("item", "price", "price_c", "DECIMAL(38, 10)", "a"), ("item", "price", "p2", "X", "b"),
                      ("Order", "placed", "placed", "TIMESTAMP", "")],
                     columns=["ENTITY_TYPE_NAME", "ENTITY_ATTR_NAME", "ENTITY_ATTR_DB_NAME", "ATTRIBUTE_TYPE_NAME",
                              "CONSTRAINT_VALUE"])
RELS = pd.DataFrame([("has", "Customer", "Order"), ("has", "Shop", "Order"), ("has", "Shop", "Item")],
                    columns=["ENTITY_RELATION_NAME", "SUBJECT_ENTITY_TYPE_NAME", "OBJECT_ENTITY_TYPE_NAME"])


def test_attribute_info(ostrin):
    assert ostrin.get_attribute_info("price", "item", ATTRS) == ("DECIMAL", ["a", "b"])
    assert ostrin.get_attribute_info("placed", "Order", ATTRS) == ("TIMESTAMP", [""])
    assert ostrin.get_attribute_info("Price", "Item", ATTRS) == ("", [])
    assert ostrin.get_attribute_info("price", "item", ATTRS.drop(columns=["ATTRIBUTE_TYPE_NAME"])) == ("", ["a", "b"])


def test_attribute_type_objects_are_written_as_their_settings_are_now(ostrin):
    """A column type given as a type object is written by its compiler; the text kept for the object is
    given again only while its settings are those it was written with."""
    import sqlalchemy as sa

    class Named(sa.types.UserDefinedType):
        cache_ok = True

        def __init__(self, name):
            self.name = name

        def get_col_spec(self, **kw):
            return self.name

    written = [Named("VARCHAR"), sa.Numeric(10, 2), sa.Integer()]
    table = pd.DataFrame([("t", f"a{i}", t, "") for i, t in enumerate(written)],
                         columns=["ENTITY_TYPE_NAME", "ENTITY_ATTR_NAME", "ATTRIBUTE_TYPE_NAME", "CONSTRAINT_VALUE"])
    expected = ["VARCHAR", "NUMERIC", "INTEGER"]
    for _ in range(2):
        assert [ostrin.get_attribute_info(f"a{i}", "t", table)[0] for i in range(3)] == expected
    written[0].name = "INTEGER"
    assert ostrin.get_attribute_info("a0", "t", table)[0] == "INTEGER"
    written[0].name = "TEXT"
    assert ostrin.get_attribute_info("a0", "t", table)[0] == "TEXT"


def test_row_lookups(ostrin):
    exact = ostrin.obtain_entity_type_metadata("item", TYPES)
    assert list(exact.index) == [7]
    lowered = ostrin.obtain_entity_type_metadata("ITEM", TYPES)
    assert list(lowered.index) == [5, 7] and list(lowered.columns) == list(TYPES.columns)
    assert ostrin.obtain_entity_type_metadata(None, TYPES).empty
    assert list(ostrin.obtain_entity_attribute_metadata("Item", "Price", ATTRS)["ENTITY_ATTR_DB_NAME"]) == ["price_c", "p2"]
    assert len(ostrin.obtain_relation_metadata("*", RELS)) == 3
    assert list(ostrin.obtain_relation_metadata("has", RELS, "*", "Order").index) == [0, 1]
    assert list(ostrin.obtain_relation_metadata(relation_name="has", schema_relations=RELS,
                                                schema_subject_name="Shop").index) == [1, 2]


@pytest.mark.parametrize("name, dialect, expected", [
    ("order", "sqlite", '"order"'), ("order", "mariadb", "`order`"), ("order", "postgresql", '"order"'),
    ("User", "postgresql", '"User"'), ("orders", "sqlite", "orders"), ("order_date", "mariadb", "order_date"),
    ('pct%"q', "sqlite", '"pct%""q"'), ("a`b", "mariadb", "`a``b`"), ("select", "sqlite", '"select"'),
])
def test_quoting_by_the_dialect(ostrin, name, dialect, expected):
    assert ostrin._quote_sql_identifier_if_reserved(name, dialect=dialect) == expected


def test_quoting_defaults_to_the_host_and_keeps_non_text(ostrin, host_engine):
    assert ostrin._quote_sql_identifier_if_reserved("order") == '"order"'
    assert ostrin._quote_sql_identifier_if_reserved("transactions") == "transactions"
    assert ostrin._quote_sql_identifier_if_reserved(None) is None
    with pytest.raises(TypeError):
        ostrin._quote_sql_identifier_if_reserved("order", "sqlite")  # the dialect is keyword-only
    assert len(ostrin._SQL_RESERVED_WORDS) == 91
