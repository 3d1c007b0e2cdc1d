"""Schema tables of the host's ORM models, built in a fresh interpreter per case, and the model helpers."""
from __future__ import annotations

import json

import pytest

ENTITY_TYPE_COLUMNS = ["ENTITY_TYPE", "ENTITY_TYPE_NAME", "ENTITY_TYPE_DB_NAME", "ENTITY_TYPE_DESC",
                       "ENTITY_TYPE_NAME_LOCALE", "ENTITY_TYPE_DESC_LOCALE", "ENTITY_TYPE_MAIN_ATTRIBUTE_NAMES"]
HOST_ATTRIBUTE_COLUMNS = ["ENTITY_TYPE_NAME", "ENTITY_ATTR", "ENTITY_ATTR_NAME", "ENTITY_ATTR_DB_NAME", "ENTITY_ATTR_DESC",
                          "ATTR_TYPE_ENTITY_TYPE", "ATTR_TYPE_ENTITY_TYPE_NAME", "CARDINALITY", "FORMULA", "CONST",
                          "ENTITY_ATTR_DEFAULT_VALUE", "ATTRIBUTE_TYPE_NAME", "CONSTRAINT_VALUE",
                          "ENTITY_ATTR_DESC_LOCALE", "ENTITY_TYPE_NAME_LOCALE", "ENTITY_ATTR_NAME_LOCALE",
                          "ENTITY_ATTR_VALID_VALUES"]
RELATION_COLUMNS = ["SUBJECT_ENTITY_TYPE_NAME", "SUBJECT_ENTITY_TYPE_COLUMNS", "ENTITY_RELATION", "ENTITY_RELATION_NAME",
                    "ENTITY_RELATION_DB_NAME", "OBJECT_ENTITY_TYPE", "OBJECT_ENTITY_TYPE_NAME",
                    "OBJECT_ENTITY_TYPE_COLUMNS", "CARDINALITY", "COMPOSITE", "SUBJECT_ENTITY_TYPE_NAME_LOCALE",
                    "ENTITY_RELATION_NAME_LOCALE", "OBJECT_ENTITY_TYPE_NAME_LOCALE"]

SCHEMA_MODELS = '''
sa.Table("warehouse", SQLModel.metadata, sa.Column("id", sa.Integer, primary_key=True))

def make_code():
    return "X"

class Base(SQLModel):
    """An abstract base between the ORM base and the table models."""

class Order(SQLModel, table=True):
    __tablename__ = "sales_order"
    id: int | None = Field(default=None, primary_key=True)
    customer_id: int | None = Field(default=None, foreign_key="customer.id")
    parent_id: int | None = Field(default=None, foreign_key="sales_order.id")
    warehouse_id: int | None = Field(default=None, foreign_key="warehouse.id")
    reference: str = Field(sa_column_kwargs={"default": make_code})
    status: str = Field(sa_column_kwargs={"default": "open", "comment": "Where the order stands"})

class Line(SQLModel, table=True):
    __tablename__ = "order_line"
    order_id: int = Field(primary_key=True)
    line_no: int = Field(primary_key=True)
    quantity: int = 1
    line_type: str | None = None

class Shipment(SQLModel, table=True):
    """   """
    __tablename__ = "shipment"
    __table_args__ = (sa.ForeignKeyConstraint(["order_id", "line_no"], ["order_line.order_id", "order_line.line_no"]),)
    id: int | None = Field(default=None, primary_key=True)
    order_id: int
    line_no: int

class PersonTag(SQLModel, table=True):
    __tablename__ = "person_tag"
    id: int | None = Field(default=None, primary_key=True)
    eid_from: int = Field(foreign_key="customer.id")
    eid_to: int = Field(foreign_key="warehouse.id")

class Loose(SQLModel, table=True):
    __tablename__ = "loose_link"
    id: int | None = Field(default=None, primary_key=True)
    eid_from: int
    eid_to: int = Field(foreign_key="customer.id")

class Ghostly(SQLModel, table=True):
    __tablename__ = "ghost_link"
    id: int | None = Field(default=None, primary_key=True)
    eid_from: int = Field(foreign_key="customer.id")
    eid_to: int = Field(foreign_key="nowhere.id")

class Tally(SQLModel, table=True):
    __tablename__ = "tally"
    id: int | None = Field(default=None, primary_key=True)

class Customer(Base, table=True):
    """  People who buy.  """
    __tablename__ = "customer"
    id: int | None = Field(default=None, primary_key=True)
    full_name: str = Field(sa_column=sa.Column("customer_name", sa.String(80), comment="Full name", default="anon"))
    nl_chat_language: Optional[Literal["en", "es"]] = Field(default=None)
    tier: Literal["gold", "año"] | None = None
    score: float | None = None
'''




@pytest.fixture(scope="module")
def schema(fresh, tmp_path_factory):
    """The tables of the fixture models, labelled for "es" from a front-end catalogue and for no locale."""
    root = tmp_path_factory.mktemp("host_schema")
    work = root / "work"
    work.mkdir()
    i18n = root / "frontend" / "public" / "i18n"
    i18n.mkdir(parents=True)
    (i18n / "es.json").write_text(json.dumps({"Customer": "Cliente", "Full Name": "Nombre completo",
                                              "Order": "Pedido", "Quantity": "Cantidad"}), encoding="utf-8")
    return fresh(SCHEMA_MODELS + """
result = {"es": tables("es"), "none": tables(None), "log": LOG[:12],
          "models": [m.__name__ for m in grellin._iter_sqlmodel_models()]}
""", cwd=work)


def rows(table, *columns):
    return [tuple(tuple(r[c]) if isinstance(r[c], list) else r[c] for c in columns) for r in table]


def test_columns_and_cell_kinds(schema):
    es = schema["es"]
    assert es["columns"] == [ENTITY_TYPE_COLUMNS, HOST_ATTRIBUTE_COLUMNS, RELATION_COLUMNS]
    # Text, type-name and valid-values columns hold Python objects (None stays None, lists stay lists).
    assert es["dtypes"] == ["object", "object", "object"]


def test_entity_types_follow_the_enumeration_with_junctions_using_up_numbers(schema):
    assert schema["models"] == ["Order", "Line", "Shipment", "PersonTag", "Loose", "Ghostly", "Tally",
                                "Customer"]
    # The main attribute is a column name (customer_name maps the field full_name); an order is shown by
    # its reference, not its status; none gives "".
    no_main = ENTITY_TYPE_COLUMNS[:-1]
    assert rows(schema["es"]["types"], *ENTITY_TYPE_COLUMNS)[:2] + rows(schema["es"]["types"], *no_main)[2:3] + \
        rows(schema["es"]["types"], *ENTITY_TYPE_COLUMNS)[3:] == [
        (0, "Order", "sales_order", "Order", "Pedido", "Order", "reference"),
        (1, "Line", "order_line", "Line", "Line", "Line", "line_type"),
        (2, "Shipment", "shipment", "Shipment", "Shipment", "Shipment"),
        (6, "Tally", "tally", "Tally", "Tally", "Tally", ""),
        (7, "Customer", "customer", "People who buy.", "Cliente", "People who buy.", "customer_name"),
    ]


def test_attribute_rows(schema):
    attrs = schema["es"]["attrs"]
    assert rows(attrs, "ENTITY_TYPE_NAME", "ENTITY_ATTR", "ENTITY_ATTR_DB_NAME", "ATTR_TYPE_ENTITY_TYPE",
                "ATTR_TYPE_ENTITY_TYPE_NAME", "ATTRIBUTE_TYPE_NAME") == [
        ("Order", "id", "id", 0, "sales_order", "Integer"),
        ("Order", "reference", "reference", 0, "sales_order", "String"),
        ("Order", "status", "status", 0, "sales_order", "String"),
        ("Line", "order_id", "order_id", 1, "order_line", "Integer"),
        ("Line", "line_no", "line_no", 1, "order_line", "Integer"),
        ("Line", "quantity", "quantity", 1, "order_line", "Integer"),
        ("Line", "line_type", "line_type", 1, "order_line", "String"),
        ("Shipment", "id", "id", 2, "shipment", "Integer"),
        ("Tally", "id", "id", 6, "tally", "Integer"),
        ("Customer", "id", "id", 7, "customer", "Integer"),
        ("Customer", "full_name", "customer_name", 7, "customer", "String"),
        ("Customer", "nl_chat_language", "nl_chat_language", 7, "customer", "String"),
        ("Customer", "tier", "tier", 7, "customer", "String"),
        ("Customer", "score", "score", 7, "customer", "Float"),
    ]
    by_name = {(r["ENTITY_TYPE_NAME"], r["ENTITY_ATTR"]): r for r in attrs}
    assert all(r["ENTITY_ATTR_NAME"] == r["ENTITY_ATTR"] and r["CARDINALITY"] == "11" for r in attrs)
    assert all(r["FORMULA"] == r["CONST"] == r["CONSTRAINT_VALUE"] == [""] for r in attrs)
    cases = {
        # (entity, field): (default, description, valid values, locale name)
        ("Order", "id"): (None, "", "", "id"),
        ("Order", "reference"): ("make_code", "", "", "reference"),
        ("Order", "status"): ("open", "Where the order stands", "", "status"),
        ("Line", "quantity"): (None, "", "", "Cantidad"),
        ("Customer", "full_name"): ("anon", "Full name", "", "Nombre completo"),
        ("Customer", "nl_chat_language"): (None, "", '["en", "es"]', "nl_chat_language"),
        ("Customer", "tier"): (None, "", '["gold", "a\\u00f1o"]', "tier"),
    }
    for key, (default, desc, valid, label) in cases.items():
        row = by_name[key]
        assert (row["ENTITY_ATTR_DEFAULT_VALUE"], row["ENTITY_ATTR_DESC"], row["ENTITY_ATTR_VALID_VALUES"],
                row["ENTITY_ATTR_NAME_LOCALE"]) == (default, desc, valid, label), key
        assert row["ENTITY_ATTR_DESC_LOCALE"] == desc
    assert by_name[("Customer", "id")]["ENTITY_TYPE_NAME_LOCALE"] == "Cliente"


def test_relation_rows(schema):
    rels = schema["es"]["rels"]
    assert rows(rels, "SUBJECT_ENTITY_TYPE_NAME", "SUBJECT_ENTITY_TYPE_COLUMNS", "ENTITY_RELATION",
                "ENTITY_RELATION_DB_NAME", "OBJECT_ENTITY_TYPE", "OBJECT_ENTITY_TYPE_COLUMNS", "CARDINALITY") == [
        ("Order", ("customer_id",), "Customer", "Customer", "Customer", ("id",), "*1"),
        ("Customer", ("id",), "Order", "Order", "Order", ("customer_id",), "1*"),
        # a key into a table no model maps names the table; the self-key gives nothing
        ("Order", ("warehouse_id",), "warehouse", "warehouse", "warehouse", ("id",), "*1"),
        ("warehouse", ("id",), "Order", "Order", "Order", ("warehouse_id",), "1*"),
        # a two-column key: one pair per column, one-element lists
        ("Shipment", ("order_id",), "Line", "Line", "Line", ("order_id",), "*1"),
        ("Line", ("order_id",), "Shipment", "Shipment", "Shipment", ("order_id",), "1*"),
        ("Shipment", ("line_no",), "Line", "Line", "Line", ("line_no",), "*1"),
        ("Line", ("line_no",), "Shipment", "Shipment", "Shipment", ("line_no",), "1*"),
        # junctions: a model name, a table without model, no key, an unresolvable target
        ("Customer", (), "PersonTag", "person_tag", "warehouse", (), "**"),
        ("", (), "Loose", "loose_link", "Customer", (), "**"),
        ("Customer", (), "Ghostly", "ghost_link", "", (), "**"),
    ]
    for r in rels:
        assert r["ENTITY_RELATION_NAME"] == r["ENTITY_RELATION"] == r["ENTITY_RELATION_NAME_LOCALE"]
        assert r["OBJECT_ENTITY_TYPE_NAME"] == r["OBJECT_ENTITY_TYPE"]
        assert r["COMPOSITE"] == ""
    assert [(r["SUBJECT_ENTITY_TYPE_NAME_LOCALE"], r["OBJECT_ENTITY_TYPE_NAME_LOCALE"]) for r in rels[:2]] == [
        ("Pedido", "Cliente"), ("Cliente", "Pedido")]


def test_locales_change_only_the_label_columns(schema):
    es, plain = schema["es"], schema["none"]
    labels = {"ENTITY_TYPE_NAME_LOCALE", "ENTITY_ATTR_NAME_LOCALE", "SUBJECT_ENTITY_TYPE_NAME_LOCALE",
              "OBJECT_ENTITY_TYPE_NAME_LOCALE"}
    for part in ("types", "attrs", "rels"):
        for a, b in zip(es[part], plain[part]):
            assert {k: v for k, v in a.items() if k not in labels} == {k: v for k, v in b.items() if k not in labels}
    assert [r["ENTITY_TYPE_NAME_LOCALE"] for r in plain["types"]] == ["Order", "Line", "Shipment", "Tally", "Customer"]


def test_each_table_is_logged_as_the_table_itself(schema):
    assert schema["log"] == [[2, ""], [2, "schema_entity_types:"], [2, "DataFrame"], [2, ""],
                             [2, ""], [2, "schema_entity_attributes:"], [2, "DataFrame"], [2, ""],
                             [2, ""], [2, "schema_relations:"], [2, "DataFrame"], [2, ""]]


@pytest.mark.parametrize("models, expected", [
    ("", ([], [], [])),
    ("""
class Link(SQLModel, table=True):
    __tablename__ = "link"
    id: int | None = Field(default=None, primary_key=True)
    eid_from: int
    eid_to: int
""", ([], [], [("", "Link", "", "**")])),
], ids=["no table models", "only a junction"])
def test_hosts_without_entity_types(fresh, models, expected):
    result = fresh(models + """
t = tables()
result = {"t": [len(t["types"]), len(t["attrs"]), [(r["SUBJECT_ENTITY_TYPE_NAME"], r["ENTITY_RELATION"],
          r["OBJECT_ENTITY_TYPE"], r["CARDINALITY"]) for r in t["rels"]]], "columns": t["columns"]}
""")
    assert result["columns"] == [ENTITY_TYPE_COLUMNS, HOST_ATTRIBUTE_COLUMNS, RELATION_COLUMNS]
    assert result["t"] == [len(expected[0]), len(expected[1]), [list(r) for r in expected[2]]]


def test_wrong_argument_count_fails_before_any_work(grellin, dw_log):
    for args in [(), (None,), (None, None, None)]:
        with pytest.raises(TypeError):
            grellin.grellin_data_model_from_apps_models(*args)
    assert dw_log.calls == []


RELATED_MODELS = '''
class Given(SQLModel, table=True):
    __tablename__ = "given"
    id: int | None = Field(default=None, primary_key=True)
    c_id: int | None = Field(default=None, foreign_key="c.id")
    d_id: int | None = Field(default=None, foreign_key="d.id")
    d2_id: int | None = Field(default=None, foreign_key="d.id")
    me_id: int | None = Field(default=None, foreign_key="given.id")
    lost_id: int | None = Field(default=None, foreign_key="unmapped.id")

class C(SQLModel, table=True):
    __tablename__ = "c"
    id: int | None = Field(default=None, primary_key=True)
    given_id: int | None = Field(default=None, foreign_key="given.id")

class D(SQLModel, table=True):
    __tablename__ = "d"
    id: int | None = Field(default=None, primary_key=True)

class E(SQLModel, table=True):
    __tablename__ = "e"
    id: int | None = Field(default=None, primary_key=True)
    given_id: int | None = Field(default=None, foreign_key="given.id")

class F(SQLModel, table=True):
    __tablename__ = "f"
    id: int | None = Field(default=None, primary_key=True)
    given_id: int | None = Field(default=None, foreign_key="given.id")
    other_given_id: int | None = Field(default=None, foreign_key="given.id")

class G(SQLModel, table=True):
    __tablename__ = "g"
    id: int | None = Field(default=None, primary_key=True)

class GivenG(SQLModel, table=True):
    __tablename__ = "given_g"
    id: int | None = Field(default=None, primary_key=True)
    eid_from: int = Field(foreign_key="given.id")
    eid_to: int = Field(foreign_key="g.id")

class SelfLink(SQLModel, table=True):
    __tablename__ = "self_link"
    id: int | None = Field(default=None, primary_key=True)
    eid_from: int = Field(foreign_key="given.id")
    eid_to: int = Field(foreign_key="given.id")

class HalfLink(SQLModel, table=True):
    __tablename__ = "half_link"
    id: int | None = Field(default=None, primary_key=True)
    eid_from: int = Field(foreign_key="given.id")
    target_id: int = Field(foreign_key="d.id")

class Stock(SQLModel, table=True):
    __tablename__ = "stock"
    id: int | None = Field(default=None, primary_key=True)
    given_id: int | None = Field(default=None, foreign_key="given.id")
    quantity: int = 0
    status: str = "open"
    password: str = ""

class Mixin:
    pass

class Left(SQLModel):
    pass

class Right(SQLModel):
    pass

class Both(Left, Right, table=True):
    __tablename__ = "both"
    id: int | None = Field(default=None, primary_key=True)

sa.Table("unmapped", SQLModel.metadata, sa.Column("id", sa.Integer, primary_key=True))

def names(models):
    return [m.__name__ for m in models]

cat, num = grellin.classify_columns_as_numeric_or_categorical(Stock)
result = {
    "given": names(grellin.find_directly_related_models(Given)),
    "g": names(grellin.find_directly_related_models(G)),
    "d": names(grellin.find_directly_related_models(D)),
    "plain": names(grellin.find_directly_related_models(Mixin)),
    "models": names(grellin._iter_sqlmodel_models()),
    "relation": [grellin._is_relation_model(m) for m in (GivenG, HalfLink, Stock, Mixin, 42)],
    "classify": [[c.name for c in cat], [c.name for c in num]],
}
'''


def test_related_models_and_model_helpers(fresh):
    result = fresh(RELATED_MODELS)
    # own keys (column order) C, D once each; models holding keys to it (model order, junctions left out);
    # the far side of the junction G; a junction pointing back at the model itself adds nothing
    assert result["given"] == ["C", "D", "E", "F", "HalfLink", "Stock", "G"]
    assert result["g"] == ["Given"]
    assert result["d"] == ["Given", "HalfLink"]
    assert result["plain"] == []
    assert result["models"].count("Both") == 1 and "Left" not in result["models"]
    assert result["relation"] == [True, False, False, False, False]
    assert result["classify"] == [["status"], ["quantity"]]
