"""Outside text never becomes SQL through a specification: raw SQL needs a trusted specification,
SQL functions come from the allow-list, values are bound parameters."""
from __future__ import annotations

import pytest
import sqlalchemy as sa

from orm_query_support import OsCustomer, sql_of

C, O = "OsCustomer", "OsOrder"

RAW_SPECS = {
    "raw select item": {"from": C, "select": [["raw", "1; DROP TABLE os_customer_tbl", "x"]]},
    "raw where dict": {"from": C, "where": [{"raw": "1=1"}]},
    "raw where list": {"from": C, "where": [["raw", "1=1"]]},
    "raw inside and": {"from": C, "where": [{"and": [[C, "eid", ">", 0], {"raw": "1=1"}]}]},
    "raw having": {"from": C, "group_by": [[C, "city"]], "having": [{"raw": "count(*) > 0"}]},
    "raw in nested exists": {"from": C, "where": [{"exists": {"from": O, "where": [{"raw": "1=1"}]}}]},
    "raw in union member": {"from": C, "union": [{"from": C, "where": [["raw", "1=1"]]}]},
}


@pytest.mark.parametrize("spec", list(RAW_SPECS.values()), ids=list(RAW_SPECS))
def test_raw_sql_is_refused_unless_trusted(tamberl, log, spec):
    with pytest.raises(ValueError, match="trusted=True"):
        tamberl.dw_build_orm_query_from_spec(spec)
    assert tamberl.dw_build_orm_query_from_spec(spec, trusted=True) is not None


def test_trusted_raw_sql_is_written_as_given(tamberl, log):
    statement = tamberl.dw_build_orm_query_from_spec(
        {"from": C, "select": [["col", C, "name"], ["raw", "upper(city)", "town"]],
         "where": [{"raw": "eid > 1"}, ["raw", "name IS NOT NULL"]]}, trusted=True)
    assert sql_of(statement) == ("SELECT os_customer_tbl.name, upper(city) AS town FROM os_customer_tbl "
                                 "WHERE eid > 1 AND name IS NOT NULL")
    with pytest.raises(TypeError):
        tamberl.dw_build_orm_query_from_spec({"from": C}, True)  # the flag is keyword-only


def test_empty_raw_yields_nothing_even_untrusted(tamberl, log):
    spec = {"from": C, "select": [["raw", ""], ["raw"]], "where": [{"raw": ""}, ["raw"], {"not": {"raw": None}}]}
    assert sql_of(tamberl.dw_build_orm_query_from_spec(spec)) == (
        "SELECT os_customer_tbl.eid, os_customer_tbl.name, os_customer_tbl.city, os_customer_tbl.status "
        "FROM os_customer_tbl")


FUNCTION_SPECS = {
    "select": lambda f: {"from": C, "select": [["agg", f, C, "eid"]]},
    "condition": lambda f: {"from": C, "having": [["agg", f, C, "eid", ">", 1]]},
    "order": lambda f: {"from": C, "order_by": [["agg", f, C, "eid", "asc"]]},
}


@pytest.mark.parametrize("place", list(FUNCTION_SPECS))
@pytest.mark.parametrize("function", ["sqlite_version", "load_extension", "pg_sleep", "group_concat", "x.y"])
def test_functions_outside_the_allow_list_are_refused(tamberl, log, place, function):
    spec = FUNCTION_SPECS[place](function)
    with pytest.raises(ValueError, match="not allowed"):
        tamberl.dw_build_orm_query_from_spec(spec)


@pytest.mark.parametrize("function", ["count", "SUM", "avg", "min", "Max", "date"])
def test_allow_listed_functions(tamberl, log, function):
    statement = tamberl.dw_build_orm_query_from_spec(FUNCTION_SPECS["select"](function))
    assert f"{function.lower()}(os_customer_tbl.eid)" in sql_of(statement)


def test_allow_list_is_read_at_call_time_and_trusted_lifts_it(tamberl, log, monkeypatch):
    spec = FUNCTION_SPECS["select"]("group_concat")
    assert "group_concat(os_customer_tbl.eid)" in sql_of(tamberl.dw_build_orm_query_from_spec(spec, trusted=True))
    monkeypatch.setattr(tamberl, "ORM_QUERY_FUNCTIONS", tamberl.ORM_QUERY_FUNCTIONS + ("group_concat",))
    assert "group_concat(os_customer_tbl.eid)" in sql_of(tamberl.dw_build_orm_query_from_spec(spec))
    with pytest.raises(TypeError):
        tamberl.dw_build_orm_query_from_spec(FUNCTION_SPECS["select"](5))


@pytest.mark.parametrize("spec", [
    {"from": C, "where": [[C, "eid", "=", sa.text("1 OR 1=1")]]},
    {"from": C, "where": [[C, "name", "=", OsCustomer.city]]},
    {"from": C, "where": [[C, "eid", "in", [1, sa.literal_column("eid")]]]},
    {"from": C, "where": [[C, "eid", "in", sa.select(sa.literal_column("1"))]]},
    {"from": C, "select": [["literal", sa.text("secret()")]]},
], ids=["text", "column", "in-list element", "subquery", "literal item"])
def test_sql_expressions_in_place_of_values_are_refused(tamberl, log, spec):
    with pytest.raises(ValueError, match="plain value"):
        tamberl.dw_build_orm_query_from_spec(spec)


def test_trusted_specifications_may_compare_with_expressions(tamberl, log):
    statement = tamberl.dw_build_orm_query_from_spec(
        {"from": C, "where": [[C, "name", "=", OsCustomer.city]]}, trusted=True)
    assert sql_of(statement).endswith("WHERE os_customer_tbl.name = os_customer_tbl.city")


def test_values_are_bound_parameters(tamberl, log, session, shop):
    attack = "x' OR '1'='1"
    statement = tamberl.dw_build_orm_query_from_spec(
        {"from": C, "select": [["col", C, "name"], ["literal", attack, "echo"]],
         "where": [{"or": [[C, "name", "=", attack], [C, "city", "in", [attack, "Atlantis"]]]}]})
    text = sql_of(statement)
    assert attack not in text and "'1'" not in text
    assert attack in statement.compile().params.values()
    assert session.execute(statement).all() == []
