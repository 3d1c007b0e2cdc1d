"""Parameter records of route tools and the descriptions of the host's generic record routes."""
from __future__ import annotations

import enum
import inspect
import typing
from datetime import datetime

import pytest
from pydantic import BaseModel, Field

from corvane_framework.orm import Field as OrmField
from corvane_framework.orm import SQLModel
from kestrum.modules.nlp.nlp_agentic_logic import fennick


class Colour(str, enum.Enum):
    RED = "red"


class Size(enum.Enum):
    BIG = 3


class _Thing(BaseModel):
    pass


@pytest.mark.parametrize("annotation, expected", [
    (inspect.Parameter.empty, "str"),
    (list[str], "array"),
    (list[_Thing], "array"),
    (typing.List[int], "array"),
    (dict[str, typing.Any], "object"),
    (typing.Dict[str, int], "object"),
    (list, "list"),
    (dict, "dict"),
    (int, "int"),
    (bool, "bool"),
    (_Thing, "_thing"),
    (int | str, "int | str"),
    (typing.Optional[int], "optional"),
])
def test_type_name(annotation, expected):
    assert fennick._type_name(annotation) == expected


@pytest.mark.parametrize("value, expected", [
    (None, None), (True, True), (7, 7), (2.5, 2.5), ("x", "x"),
    (Colour.RED, Colour.RED), (Size.BIG, "Size.BIG"), ([], "[]"), ({"a": 1}, "{'a': 1}"),
])
def test_serialize_default_keeps_scalars_and_prints_the_rest(value, expected):
    out = fennick._serialize_default(value)
    assert out == expected and type(out) is type(expected)


class Payload(BaseModel):
    title: str = Field(description="The title")
    count: typing.Optional[int] = None
    ratio: float | None = 2.5
    flag: bool = True
    either: int | str = 5
    tags: list[str] = Field(default_factory=list)
    options: dict = {"a": 1}
    size: int = Field(5, description="")
    seen: datetime | None = None


def test_body_model_params_records_in_declaration_order():
    records = fennick._body_model_params(Payload)
    assert records == [
        {"name": "title", "type": "str", "required": True, "default": None, "description": "The title"},
        {"name": "count", "type": "int", "required": False, "default": None},
        {"name": "ratio", "type": "float", "required": False, "default": 2.5},
        {"name": "flag", "type": "bool", "required": False, "default": True},
        {"name": "either", "type": "int | str", "required": False, "default": 5},
        {"name": "tags", "type": "array", "required": False, "default": None},
        {"name": "options", "type": "dict", "required": False, "default": "{'a': 1}"},
        {"name": "size", "type": "int", "required": False, "default": 5},
        {"name": "seen", "type": "datetime", "required": False, "default": None},
    ]
    assert list(records[0]) == ["name", "type", "required", "default", "description"]
    assert type(records[7]["default"]) is int


def test_body_model_params_fails_on_a_model_without_model_fields():
    class Old:
        __fields__ = {"a": object()}

    with pytest.raises(AttributeError):
        fennick._body_model_params(Old)


# Tables of the generic record routes (names of their own, so that no other test's table is met).
class PartSupplier(SQLModel, table=True):
    """Suppliers of parts.

        More text."""

    __tablename__ = "fentool_part_supplier"
    id: int | None = OrmField(default=None, primary_key=True)
    name: str | None = None
    vendor_code: str | None = None
    api_key: str | None = None


class Ledger(SQLModel, table=True):
    __tablename__ = "fentool_ledger"
    id: int | None = OrmField(default=None, primary_key=True)
    amount: float | None = None
    booked_at: datetime | None = None


class WideRecord(SQLModel, table=True):
    """Wide records!  Second sentence."""

    __tablename__ = "fentool_wide"
    id: int | None = OrmField(default=None, primary_key=True)
    password: str | None = None
    access_token: str | None = None
    created_at: datetime | None = None
    f1: str | None = None
    f2: str | None = None
    f3: str | None = None
    f4: str | None = None
    f5: str | None = None
    f6: str | None = None
    f7: str | None = None
    f8: str | None = None
    f9: str | None = None
    f10: str | None = None


class has_nl_sentence(SQLModel, table=True):  # noqa: N801 (a link-table class name)
    __tablename__ = "fentool_has_nl"
    id: int | None = OrmField(default=None, primary_key=True)


@pytest.mark.parametrize("path, expected", [
    ("/", None), ("//", None), ("", None),
    ("/fentool_part_supplier", (PartSupplier, False)),
    ("fentool_part_supplier", (PartSupplier, False)),
    ("/fentool_part_supplier/", (PartSupplier, False)),
    ("/fentool_part_supplier/{id}", (PartSupplier, True)),
    ("/fentool_part_supplier/{part_supplier_id}", (PartSupplier, True)),
    ("/fentool_part_supplier/{id:int}", None),
    ("/fentool_part_supplier/42", None),
    ("/fentool_part_supplier/export-csv", None),
    ("/fentool_part_supplier/{id}/lines", None),
    ("/fentool_no_such_table", None),
])
def test_crud_route_model_shapes(path, expected):
    assert fennick._crud_route_model(path) == expected


def test_model_lookup_rescans_after_a_miss_and_finds_later_models():
    assert fennick._model_for_tablename("fentool_late") is None

    class Late(SQLModel, table=True):
        __tablename__ = "fentool_late"
        id: int | None = OrmField(default=None, primary_key=True)

    assert fennick._model_for_tablename("fentool_late") is Late
    assert fennick._TABLENAME_TO_MODEL_CACHE["fentool_late"] is Late


def test_search_record_of_list_routes_over_text_columns():
    record = fennick._crud_list_search_param("GET", "/fentool_part_supplier")
    assert record == {"name": "q", "type": "str", "required": False, "default": None,
                      "description": "Free-text search: keeps only the records having this text in any of their "
                                     "text fields.",
                      "free_text_search": True}
    assert list(record) == ["name", "type", "required", "default", "description", "free_text_search"]
    assert fennick._crud_list_search_param("GET", "/fentool_part_supplier") is not record
    for method, path in [("get", "/fentool_part_supplier"), (None, "/fentool_part_supplier"),
                         ("POST", "/fentool_part_supplier"),
                         ("GET", "/fentool_part_supplier/{id}"), ("GET", "/fentool_ledger")]:
        assert fennick._crud_list_search_param(method, path) is None, (method, path)


@pytest.mark.parametrize("method, path, expected", [
    ("GET", "/fentool_part_supplier",
     "Find or list Part Supplier records. Suppliers of parts. Fields: name, vendor_code."),
    ("GET", "/fentool_ledger/{id}", "Get one Ledger record by its id. Fields: amount, booked_at."),
    ("POST", "/fentool_ledger", "Create a Ledger record. Fields: amount, booked_at."),
    ("PATCH", "/fentool_ledger/{id}", "Update a Ledger record by its id. Fields: amount, booked_at."),
    ("PUT", "/fentool_ledger", "Update a Ledger record by its id. Fields: amount, booked_at."),
    ("DELETE", "/fentool_has_nl/{id}", "Delete a has nl sentence record by its id."),
    ("GET", "/fentool_wide",
     "Find or list Wide Record records. Wide records! Fields: f1, f2, f3, f4, f5, f6, f7, f8."),
    ("HEAD", "/fentool_ledger", None),
    ("OPTIONS", "/fentool_ledger", None),
    ("get", "/fentool_ledger", None),
    (None, "/fentool_ledger", None),
    ("GET", "/fentool_ledger/{id}/lines", None),
])
def test_crud_tool_description(method, path, expected):
    assert fennick._crud_tool_description(method, path) == expected


@pytest.mark.filterwarnings("ignore:This declarative base already contains")  # one class name per case
@pytest.mark.parametrize("length, kept", [(120, True), (121, False)])
def test_first_sentence_enters_up_to_its_length_limit(length, kept):
    sentence = "A" * (length - 1) + "."

    class Limited(SQLModel, table=True):
        __tablename__ = f"fentool_limited_{length}"
        id: int | None = OrmField(default=None, primary_key=True)

    Limited.__doc__ = sentence + "\n  And   more."
    text = fennick._crud_tool_description("GET", f"/fentool_limited_{length}/{{id}}")
    assert text == (f"Get one Limited record by its id. {sentence}" if kept else "Get one Limited record by its id.")


@pytest.mark.filterwarnings("ignore:This declarative base already contains")  # one class name per case
@pytest.mark.parametrize("doc, expected", [
    ("Usage docs: https://example.org", ""),
    ("A BaseModel subclass.\nMore.", ""),
    ("Line one\n  continues here. Second.", " Line one continues here."),
    ("No stop at all", " No stop at all."),
    ("Why?  Because.", " Why?"),
    ("   ", ""),
])
def test_documentation_sentence(doc, expected):
    class Documented(SQLModel, table=True):
        __tablename__ = "fentool_documented_" + str(abs(hash(doc)))
        id: int | None = OrmField(default=None, primary_key=True)

    Documented.__doc__ = doc
    text = fennick._crud_tool_description("GET", "/" + Documented.__tablename__ + "/{id}")
    assert text == "Get one Documented record by its id." + expected


def test_hidden_and_sensitive_field_names_are_never_listed(monkeypatch):
    class Keys:
        """Keys."""

        model_fields = {"_cache": None, "eid": None, "cwuri": None, "secret_token": None, "label": None}

    monkeypatch.setattr(fennick, "_model_for_tablename", lambda name: Keys if name == "keys" else None)
    assert fennick._crud_tool_description("GET", "/keys") == "Find or list Keys records. Keys. Fields: label."
    # A model without a table has no search record.
    assert fennick._crud_list_search_param("GET", "/keys") is None


def test_host_crud_router_routes_are_recognised():
    from corvane_framework.crud import create_crud_router

    router = create_crud_router(PartSupplier)
    shapes = {(next(iter(r.methods)), r.path) for r in router.routes}
    for method, path in shapes:
        assert fennick._crud_route_model(path) is not None, path
        assert fennick._crud_tool_description(method, path) is not None, (method, path)


def _routes(router, prefix=""):
    for route in router.routes:
        if type(route).__name__ == "_IncludedRouter":
            yield from _routes(route.original_router, prefix + (route.include_context.prefix or ""))
        elif getattr(route, "methods", None):
            yield route, prefix


def test_pelmar_router_generic_routes():
    from kestrum.modules.nlp import pelmar

    generic, other = {}, 0
    for route, prefix in _routes(pelmar.router):
        path = prefix + route.path
        for method in route.methods:
            reading = fennick._crud_route_model(path)
            if reading is None:
                other += 1
                assert fennick._crud_tool_description(method, path) is None
                continue
            generic[(method, path)] = fennick._crud_tool_description(method, path)
            # The link records hold identifiers only: nothing to search.
            assert fennick._crud_list_search_param(method, path) is None
    assert other > 50
    assert generic[("GET", "/has_nl_sentence")] == (
        "Find or list has nl sentence records. NL Chat -> NL Sentence. Fields: eid_from, eid_to.")
    assert generic[("DELETE", "/is_interpreted_as/{id}")].startswith("Delete a is interpreted as record by its id. ")
    assert len(generic) == 15
