"""Replacing schema display labels in a sentence by the technical names."""
import pandas as pd
import pytest


def types(*rows):
    return pd.DataFrame(rows, columns=["ENTITY_TYPE_NAME", "ENTITY_TYPE_NAME_LOCALE"])


def attributes(*rows):
    return pd.DataFrame(rows, columns=["ENTITY_ATTR_NAME", "ENTITY_ATTR_NAME_LOCALE"])


NO_ATTRIBUTES = attributes()


@pytest.mark.parametrize(
    "text, entity_types, entity_attributes, expected",
    [
        ("show the order line list", types(("Line", "Line"), ("OrderLine", "Order Line")), NO_ATTRIBUTES,
         "show the OrderLine list"),
        ("list the Items", types(("Article", "Item")), NO_ATTRIBUTES, "list the Articles"),
        ("show ITEM and item", types(("Article", "Item")), NO_ATTRIBUTES, "show Article and Article"),
        # a label shared by two technical names stays; one name in several entity types is replaced
        ("the Name and the Unit Price", types(),
         attributes(("name", "Name"), ("person_name", "Name"), ("unit_price", "Unit Price"),
                    ("unit_price", "Unit Price")),
         "the Name and the unit_price"),
        # special characters of expressions are plain text; a technical name goes in verbatim
        ("sum of qty (units). and qtyXunits", types(("Qty\\1", "qty (units).")), NO_ATTRIBUTES,
         "sum of Qty\\1 and qtyXunits"),
        ("the price of a.b", types(), attributes(("p\\g<0>", "a.b"), ("other", "axb")), "the price of p\\g<0>"),
        # entity types first: an attribute label can then match inside an inserted name
        ("show customer", types(("CustomerAccount", "customer")), attributes(("acct", "Account")),
         "show Customeracct"),
        # rows missing a value drop out of the attribute pass
        ("Name here", types(), attributes(("name", "Name"), (None, "Name"), ("x", float("nan"))), "name here"),
    ],
)
def test_replacements(vinsk, dw_log, text, entity_types, entity_attributes, expected):
    assert vinsk.replace_known_schema_names(text, entity_types, entity_attributes) == expected


def test_order_and_log(vinsk, dw_log):
    out = vinsk.replace_known_schema_names(
        sent_in_doc_text="a b",
        schema_entity_types=types(("T1", "a"), ("T2", "a b")),
        schema_entity_attributes=attributes(("x", "Name"), ("y", "Name"), ("z", "zz")),
    )
    assert out == "T2"
    replacing = [c[2:] for c in dw_log.calls if c[1] == "Replacing :"]
    assert replacing == [("a b", "with", "T2"), ("a", "with", "T1"), ("zz", "with", "z")]
    [table] = [c[2] for c in dw_log.calls if c[1] == "sorted_schema_entity_attributes :"]
    assert list(table.columns) == ["ENTITY_ATTR_NAME", "ENTITY_ATTR_NAME_LOCALE", "ENTITY_ATTR_NAME_LOCALE_COUNT"]
    assert table["ENTITY_ATTR_NAME_LOCALE"].tolist()[0] == "Name" and table["ENTITY_ATTR_NAME_LOCALE_COUNT"].tolist() == [2, 2, 1]


def test_missing_type_label_fails_after_its_log_line(vinsk, dw_log):
    with pytest.raises(TypeError):
        vinsk.replace_known_schema_names("text", types(("T", None)), NO_ATTRIBUTES)
    assert dw_log.calls[-1][1:] == ("Replacing :", None, "with", "T")


def test_missing_columns_fail(vinsk, dw_log):
    with pytest.raises(KeyError):
        vinsk.replace_known_schema_names("text", pd.DataFrame({"x": [1]}), NO_ATTRIBUTES)
