"""Building ORM query specifications into select statements: the SQL each key gives, bound
parameters, nested specifications and running the statements on the host database."""
from __future__ import annotations

import pytest

from orm_query_support import OsCustomer, sql_of

C, O = "OsCustomer", "OsOrder"
CUSTOMER_COLS = "os_customer_tbl.eid, os_customer_tbl.name, os_customer_tbl.city, os_customer_tbl.status"
ALL_CUSTOMERS = f"SELECT {CUSTOMER_COLS} FROM os_customer_tbl"
JOIN_ORDERS = "JOIN os_order_tbl ON os_customer_tbl.eid = os_order_tbl.customer_eid"

CASES = {
    "only from": ({"from": C}, ALL_CUSTOMERS),
    "from by table name, any case": ({"from": "OS_CUSTOMER_TBL"}, ALL_CUSTOMERS),
    "select items that yield nothing fall back to the base": (
        {"from": C, "select": [["what"], ["col", C], [], ["col", C, "nope"], ["agg", "count", C]]}, ALL_CUSTOMERS),
    "columns, labels and a whole model": (
        {"from": C, "select": [["col", C, "name", "who"], ["col", C, "city", ""], ["model", O]]},
        "SELECT os_customer_tbl.name AS who, os_customer_tbl.city, os_order_tbl.eid, os_order_tbl.customer_eid, "
        "os_order_tbl.amount, os_order_tbl.placed_on FROM os_customer_tbl, os_order_tbl"),
    "literal item is a bound value": (
        {"from": C, "select": [["col", C, "name"], ["literal", "x'y", "tag"]]},
        "SELECT os_customer_tbl.name, 'x''y' AS tag FROM os_customer_tbl"),
    "alias is the SQL alias; unknown alias targets dropped": (
        {"from": "c", "aliases": {"c": C, "ghost": "NoSuch"}, "select": [["col", "c", "name"]],
         "where": [["c", "city", "=", "Oslo"]]},
        "SELECT c.name FROM os_customer_tbl AS c WHERE c.city = 'Oslo'"),
    "alias named like a model hides it": (
        {"from": O, "aliases": {O: C}, "select": [["col", O, "name"]]},
        'SELECT "OsOrder".name FROM os_customer_tbl AS "OsOrder"'),
    "join defaults to inner from the base": ({"from": C, "joins": [{"rel": "orders"}]}, f"{ALL_CUSTOMERS} {JOIN_ORDERS}"),
    "join type LEFT in capitals is outer": (
        {"from": C, "joins": [{"rel": "orders", "type": "LEFT"}]}, f"{ALL_CUSTOMERS} LEFT OUTER {JOIN_ORDERS}"),
    "join types right, full and 'left outer' are inner": (
        {"from": O, "select": [["col", O, "eid"]], "joins": [{"rel": "customer", "type": "left outer"}]},
        "SELECT os_order_tbl.eid FROM os_order_tbl JOIN os_customer_tbl ON os_customer_tbl.eid = os_order_tbl.customer_eid"),
    "where: all conditions hold": (
        {"from": C, "where": [[C, "city", "=", "Oslo"], ["col", C, "status", "!=", "new"]]},
        f"{ALL_CUSTOMERS} WHERE os_customer_tbl.city = 'Oslo' AND os_customer_tbl.status != 'new'"),
    "where: or clause": (
        {"from": C, "where": [{"or": [[C, "city", "==", "Oslo"], [C, "city", "<>", "Rome"]]}]},
        f"{ALL_CUSTOMERS} WHERE os_customer_tbl.city = 'Oslo' OR os_customer_tbl.city != 'Rome'"),
    "where: clauses that yield nothing add no filter": (
        {"from": C, "where": [{"and": []}, {"or": [None]}, None, "text", 3, {"zzz": 1}, [C, "eid", "between", 1],
                              {"not": None}, [C, "eid", "="]]}, ALL_CUSTOMERS),
    "where given as a dict iterates its keys": ({"from": C, "where": {"a": 1}}, ALL_CUSTOMERS),
    "operators": (
        {"from": C, "where": [[C, "eid", " >= ", 2], [C, "name", "LIKE", "A%"], [C, "name", "ilike", "b%"],
                              [C, "city", "is", None], [C, "city", "is_not", None], [C, "eid", "<", 9],
                              [C, "eid", "<=", 9], [C, "eid", ">", 0]]},
        f"{ALL_CUSTOMERS} WHERE os_customer_tbl.eid >= 2 AND os_customer_tbl.name LIKE 'A%' "
        "AND lower(os_customer_tbl.name) LIKE lower('b%') AND os_customer_tbl.city IS NULL "
        "AND os_customer_tbl.city IS NOT NULL AND os_customer_tbl.eid < 9 AND os_customer_tbl.eid <= 9 "
        "AND os_customer_tbl.eid > 0"),
    "in and not in lists": (
        {"from": C, "where": [[C, "eid", "in", [1, 2]], [C, "eid", "not in", (3, 4)]]},
        f"{ALL_CUSTOMERS} WHERE os_customer_tbl.eid IN (1, 2) AND (os_customer_tbl.eid NOT IN (3, 4))"),
    "not clause": (
        {"from": C, "where": [{"not": [C, "city", "=", "Oslo"]}, {"not": {"and": []}}]},
        f"{ALL_CUSTOMERS} WHERE os_customer_tbl.city != 'Oslo'"),
    "dict with and and or is an and": (
        {"from": C, "where": [{"and": [[C, "eid", ">", 1], [C, "eid", "<", 5]], "or": [[C, "eid", "=", 9]]}]},
        f"{ALL_CUSTOMERS} WHERE os_customer_tbl.eid > 1 AND os_customer_tbl.eid < 5"),
    "exists and not exists": (
        {"from": C, "where": [{"exists": {"from": O, "select": [["col", O, "eid"]], "where": [[O, "amount", ">", 20]]}},
                              {"not_exists": {"from": O, "select": [["col", O, "eid"]]}}, {"exists": "nope"}]},
        f"{ALL_CUSTOMERS} WHERE (EXISTS (SELECT os_order_tbl.eid FROM os_order_tbl WHERE os_order_tbl.amount > 20)) "
        "AND NOT (EXISTS (SELECT os_order_tbl.eid FROM os_order_tbl))"),
    "group by both forms, having an aggregate": (
        {"from": C, "joins": [{"rel": "orders"}], "select": [["col", C, "city"], ["agg", "count", O, "eid", "n"]],
         "group_by": [["col", C, "city"], [C, "status"], [], ["col", C, "nope"]],
         "having": [["agg", "count", O, "eid", ">", 5]]},
        f"SELECT os_customer_tbl.city, count(os_order_tbl.eid) AS n FROM os_customer_tbl {JOIN_ORDERS} "
        "GROUP BY os_customer_tbl.city, os_customer_tbl.status HAVING count(os_order_tbl.eid) > 5"),
    "order directions and aggregates": (
        {"from": C, "order_by": [[C, "name", None], [C, "city", "DESC"], ["agg", "MAX", C, "eid", "desc"],
                                 [C, "nope", "asc"], []]},
        f"{ALL_CUSTOMERS} ORDER BY os_customer_tbl.name ASC, os_customer_tbl.city DESC, max(os_customer_tbl.eid) DESC"),
    "limit as numeric text, offset": ({"from": C, "limit": "5", "offset": 2}, f"{ALL_CUSTOMERS} LIMIT 5 OFFSET 2"),
    "limit 0 applies; offset None does not": ({"from": C, "limit": 0, "offset": None}, f"{ALL_CUSTOMERS} LIMIT 0 OFFSET 0"),
    "distinct: the word false is true": ({"from": C, "distinct": "false"}, f"SELECT DISTINCT {CUSTOMER_COLS} FROM os_customer_tbl"),
    "distinct: empty text and 0 are false": ({"from": C, "distinct": ""}, ALL_CUSTOMERS),
    "unions; unbuildable members skipped": (
        {"from": C, "select": [["col", C, "name"]],
         "union": [{"from": O, "select": [["col", O, "eid"]]}, "bad", {"from": "NoSuch"}],
         "union_all": [{"from": C, "select": [["col", C, "city"]]}]},
        "SELECT anon_1.name FROM (SELECT os_customer_tbl.name AS name FROM os_customer_tbl "
        "UNION SELECT os_order_tbl.eid AS eid FROM os_order_tbl) AS anon_1 "
        "UNION ALL SELECT os_customer_tbl.city FROM os_customer_tbl"),
}


@pytest.mark.parametrize("spec, expected", list(CASES.values()), ids=list(CASES))
def test_specification_compiles_to_sql(tamberl, log, spec, expected):
    assert sql_of(tamberl.dw_build_orm_query_from_spec(spec), literal=True) == expected


@pytest.mark.parametrize("spec", [None, [], "OsCustomer", {}, {"from": ""}, {"select": [["model", C]]},
                                  {"from": "NoSuchModel"}])
def test_unbuildable_specifications_give_none(tamberl, log, spec):
    assert tamberl.dw_build_orm_query_from_spec(spec) is None


def test_unknown_names_are_logged(tamberl, log):
    tamberl.dw_build_orm_query_from_spec({"from": "NoSuchModel"})
    statement = tamberl.dw_build_orm_query_from_spec(
        {"from": C, "joins": [{"rel": "invoices"}, {"rel": ""}], "order_by": [["col", "name", "asc"]]})
    assert sql_of(statement, literal=True) == ALL_CUSTOMERS
    assert log.calls == [(1, "Model NoSuchModel not found"), (1, "Join relation invoices not found on OsCustomer"),
                         (1, "Model col not found")]


def test_nested_specification_sees_only_its_own_aliases(tamberl, log):
    spec = {"from": "c", "aliases": {"c": C},
            "where": [{"exists": {"from": "c", "select": [["col", "c", "eid"]]}}]}
    assert tamberl.dw_build_orm_query_from_spec(spec) is not None
    assert log.contains("Model c not found")  # the inner "c" is looked up as a model, finds none
    inner = {"from": O, "aliases": {"o": O}, "select": [["col", "o", "eid"]]}
    statement = tamberl.dw_build_orm_query_from_spec({"from": "c", "aliases": {"c": C}, "where": [{"exists": inner}]})
    assert "EXISTS (SELECT o.eid FROM os_order_tbl, os_order_tbl AS o)" in sql_of(statement, literal=True)


def test_named_and_expanding_bind_parameters(tamberl, log):
    spec = {"from": C, "where": [[C, "status", "=", ":status"], [C, "eid", "in", ":ids"], [C, "city", "=", "::odd"]]}
    statement = tamberl.dw_build_orm_query_from_spec(spec)
    compiled = statement.compile()
    assert set(compiled.binds) == {"status", "ids", ":odd"}
    assert compiled.binds["ids"].expanding
    assert not compiled.binds["status"].expanding
    value = tamberl._resolve_orm_value(":status")
    assert value.key == "status"
    for plain in ("status", 5, None, ""):
        assert tamberl._resolve_orm_value(plain) is plain


@pytest.mark.parametrize("spec, error", [
    ({"from": C, "group_by": [["col", C]]}, IndexError),
    ({"from": C, "order_by": [[C, "name"]]}, IndexError),
    ({"from": C, "order_by": [["agg", "max", C, "eid"]]}, IndexError),
    ({"from": C, "offset": "abc"}, ValueError),
    ({"from": C, "where": [[C, "eid", 5, 1]]}, AttributeError),
    ({"from": C, "joins": [["orders"]]}, AttributeError),
    ({"from": C, "aliases": ["c"]}, AttributeError),
    ({"from": C, "select": [["col", C, 5]]}, TypeError),
])
def test_malformed_items_raise(tamberl, log, spec, error):
    with pytest.raises(error):
        tamberl.dw_build_orm_query_from_spec(spec)


def test_helpers_alone(tamberl, log):
    assert tamberl._resolve_orm_model("oscustomer") is OsCustomer
    assert tamberl._resolve_orm_column(C, "name") is OsCustomer.name
    assert tamberl._resolve_orm_column(C, "nope") is None
    assert tamberl._resolve_orm_column("NoSuch", "name") is None
    assert sql_of(tamberl._build_orm_condition([C, "eid", "=", 1]), literal=True) == "os_customer_tbl.eid = 1"
    assert tamberl._build_orm_condition(["col", C, "eid", "="]) is None
    assert sql_of(tamberl._build_orm_clause({"or": [[C, "eid", "=", 1], [C, "eid", "=", 2]]}), literal=True) == \
        "os_customer_tbl.eid = 1 OR os_customer_tbl.eid = 2"
    labelled = tamberl._build_orm_select_item(["col", C, "name", "n"])
    assert labelled.name == "n" and labelled.element is OsCustomer.name.expression


def test_statements_run_on_the_host_database(tamberl, log, session, shop):
    totals = tamberl.dw_build_orm_query_from_spec({
        "from": C, "joins": [{"rel": "orders"}],
        "select": [["col", C, "name"], ["agg", "sum", O, "amount", "total"]],
        "where": [[O, "amount", ">=", ":least"]], "group_by": [[C, "name"]],
        "having": [["agg", "count", O, "eid", ">", 0]], "order_by": [["agg", "sum", O, "amount", "desc"]]})
    assert session.execute(totals, {"least": 6}).all() == [("Ann", 40.0)]
    assert session.execute(totals, {"least": 0}).all() == [("Ann", 40.0), ("Bob", 5.0)]

    members = tamberl.dw_build_orm_query_from_spec({
        "from": C, "select": [["col", C, "name"]], "where": [[C, "eid", "in", ":ids"]],
        "order_by": [[C, "name", "desc"]], "limit": 1,
        "union": [{"from": C, "select": [["col", C, "city"]], "where": [[C, "status", "=", "new"]]}],
        "union_all": [{"from": C, "select": [["col", C, "name"]], "where": [[C, "status", "=", "new"]]}]})
    rows = session.execute(members, {"ids": [shop["ann"], shop["bob"]]}).all()
    assert sorted(r[0] for r in rows) == ["Bob", "Bob", "Rome"]

    lonely = tamberl.dw_build_orm_query_from_spec(
        {"from": C, "select": [["col", C, "name"]],
         "where": [{"not_exists": {"from": O, "where": [[O, "amount", ">", 20]]}}]})
    assert session.execute(lonely).all() == []  # the inner query is not correlated: Ann's 30 exists

    outer = tamberl.dw_build_orm_query_from_spec(
        {"from": O, "select": [["col", O, "amount"], ["col", C, "city"]],
         "joins": [{"rel": "customer", "type": "outer"}], "where": [[C, "city", "ilike", "os%"]],
         "order_by": [[O, "amount", None]]})
    assert session.execute(outer).all() == [(10.0, "Oslo"), (30.0, "Oslo")]


def test_get_session(tamberl, host_engine, monkeypatch):
    import corvane_framework.db as host_db
    from corvane_framework.orm import Session

    mine = Session(host_engine)
    assert tamberl._get_session(mine) == (mine, False)
    assert tamberl._get_session(session=mine)[0] is mine
    created, flag = tamberl._get_session()
    try:
        assert flag is True and isinstance(created, Session)
        assert created.get_bind() is host_engine and created.expire_on_commit is False
    finally:
        created.close()
    mine.close()

    def broken():
        raise RuntimeError("no engine")

    monkeypatch.setattr(host_db, "get_engine", broken)
    assert tamberl._get_session(mine)[0] is mine  # the engine is not touched
    with pytest.raises(RuntimeError):
        tamberl._get_session()


@pytest.mark.parametrize("sql, params, expected", [
    ("a = %(a)s and b = %(b)s", {"a": 1}, "a = :a and b = %(b)s"),
    ("x = %(a)s or y = %(a)s", {"a": 1, "z": 2}, "x = :a or y = :a"),
    ("a = %(a)s", {}, "a = %(a)s"),
    ("a = %(a)s", None, "a = %(a)s"),
    ("név = %(név)s", {"név": "x"}, "név = :név"),
])
def test_normalize_sql_query(tamberl, sql, params, expected):
    assert tamberl._normalize_sql_query(sql, params) == expected


@pytest.mark.parametrize("member, expected", [
    # a member with its own ordering and limit keeps them: only the latest city joins
    ({"from": C, "select": [["col", C, "city"]], "order_by": [[C, "eid", "desc"]], "limit": 1}, ["Ann", "Bob", "Rome"]),
    # a member that is itself a compound
    ({"from": C, "select": [["col", C, "city"]], "union_all": [{"from": C, "select": [["col", C, "status"]]}]},
     ["Ann", "Bob", "Oslo", "Rome", "gold", "new"]),
])
def test_bounded_and_compound_union_members_run(tamberl, log, session, shop, member, expected):
    statement = tamberl.dw_build_orm_query_from_spec({"from": C, "select": [["col", C, "name"]], "union": [member]})
    assert sorted(r[0] for r in session.execute(statement).all()) == expected
