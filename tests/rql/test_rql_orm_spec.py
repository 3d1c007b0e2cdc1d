"""Whole ORM query specifications of RQL texts and the clause specifications of parsed trees, over the
fixture's models (Person works for Company through works_for) and fixed schema tables."""
from __future__ import annotations

import pandas as pd
import pytest

MAP_COLUMNS = ["subject_variable_name", "variable_name", "entity_type_or_attribute_name", "variable_type", "context"]

ATTRIBUTES = pd.DataFrame(
    [("Person", "name"), ("Person", "age"), ("Person", "price"), ("Person", "code"), ("Person", "ref"),
     ("Company", "name"), ("Company", "founded")],
    columns=["ENTITY_TYPE_NAME", "ENTITY_ATTR_NAME"])
RELATIONS = pd.DataFrame([("works_for", "Person", "Company")],
                         columns=["ENTITY_RELATION_NAME", "SUBJECT_ENTITY_TYPE_NAME", "OBJECT_ENTITY_TYPE_NAME"])

EMPTY = {"select": [], "from": "", "joins": [], "where": [], "group_by": [], "order_by": []}


@pytest.fixture(scope="module")
def models():
    import rql_models

    return rql_models


@pytest.fixture
def orm(brastel, models):
    return brastel._OrmConversion(brastel._OrmSchema(ATTRIBUTES, RELATIONS))


def spec(**changes):
    out = dict(EMPTY)
    out.update(changes)
    return out


def join(left="Person", rel="employers", source="works_for", kind="inner"):
    return {"left": left, "rel": rel, "source_rel": source, "type": kind}


SPECS = [
    ("", EMPTY),
    ("   ", EMPTY),
    ("Any X WHERE X is Person", spec(select=[["model", "Person"]], **{"from": "Person"})),
    ("Any COUNT(X) WHERE X is Person",
     spec(select=[["agg", "count", "Person", "cw_eid", "X"]], **{"from": "Person"})),
    ("Any MAX(X) WHERE X is Ghost", spec(select=[["agg", "max", "Ghost", "eid", "X"]], **{"from": "Ghost"})),
    # the optional marker makes the join outer and is never part of a name
    ("Any X, Y WHERE X is Person, X works_for Y?",
     spec(select=[["model", "Person"], ["model", "Company"]], joins=[join(kind="outer")], **{"from": "Person"})),
    # a relation met before the type atoms maps from the relation row; the later type changes nothing
    ("Any X, Y WHERE X works_for Y, X is Company",
     spec(select=[["model", "Person"], ["model", "Company"]], joins=[join()], **{"from": "Person"})),
    ("Any X WHERE X is Person, X is Company", spec(select=[["model", "Person"]], **{"from": "Person"})),
    ("Any X, N ORDERBY N DESC WHERE X is Person, X name N",
     spec(select=[["model", "Person"], ["col", "Person", "name", "N"]], order_by=[["Person", "name", "desc"]],
          **{"from": "Person"})),
    ("Any X ORDERBY X Desc WHERE X is Person",
     spec(select=[["model", "Person"]], order_by=[["Person", "cw_eid", "desc"]], **{"from": "Person"})),
    ("Any X ORDERBY desc WHERE X is Person", spec(select=[["model", "Person"]], **{"from": "Person"})),
    # sections as written: aggregates in GROUPBY and ORDERBY are read, values keep their blanks
    ("Any X GROUPBY COUNT(X) WHERE X is Person",
     spec(select=[["model", "Person"]], group_by=[["col", "Person", "cw_eid"]], **{"from": "Person"})),
    ("Any X, COUNT(Y) GROUPBY X ORDERBY COUNT(Y) DESC, X WHERE X is Company, Y is Person, Y works_for X",
     spec(select=[["model", "Company"], ["agg", "count", "Person", "cw_eid", "Y"]], joins=[join()],
          group_by=[["col", "Company", "cw_eid"]],
          order_by=[["agg", "count", "Person", "cw_eid", "desc"], ["Company", "cw_eid", "asc"]],
          **{"from": "Company"})),
    ("Any X WHERE X is Person, X name IN ('Ann  B', 'Chen, C')",
     spec(select=[["model", "Person"]], where=[{"and": [["Person", "name", "in", ["Ann  B", "Chen, C"]]]}],
          **{"from": "Person"})),
    ("Any X GROUPBY X WHERE X is Person",
     spec(select=[["model", "Person"]], group_by=[["col", "Person", "cw_eid"]], **{"from": "Person"})),
    ("Any name WHERE X is Company", spec(select=[["col", "Person", "name", "name"]], **{"from": "Person"})),
    ("Any X LIMIT 5 WHERE X is Person",
     dict(spec(select=[["model", "Person"]], **{"from": "Person"}), limit=5)),
    ("Any X LIMIT 10 OFFSET 20 WHERE X is Person",
     dict(spec(select=[["model", "Person"]], **{"from": "Person"}), limit=10, offset=20)),
    ("Any X LIMIT many WHERE X is Person", spec(select=[["model", "Person"]], **{"from": "Person"})),
    ("DISTINCT Any X WHERE X is Person",
     dict(spec(select=[["model", "Person"]], **{"from": "Person"}), distinct=True)),
    ("Any X WHERE X is Person, X works_for Y OR X works_for Y",
     spec(select=[["model", "Person"]], joins=[join(), join()], **{"from": "Person"})),
]


@pytest.mark.parametrize("rql, expected", SPECS, ids=[s[0][:50] or "empty" for s in SPECS])
def test_specification(orm, rql, expected):
    got = orm._convert_rql_to_orm_spec(rql)
    assert got == expected
    assert list(got) == list(expected), "keys in their order"


def test_where_having_and_limit_order_of_keys(orm):
    got = orm._convert_rql_to_orm_spec(
        "DISTINCT Any X, COUNT(Y) GROUPBY X LIMIT 3 WHERE X is Company, Y is Person, Y works_for X, "
        "Y age >= 30 HAVING COUNT(Y) > 1")
    assert list(got) == ["select", "from", "joins", "where", "group_by", "order_by", "having", "distinct", "limit"]
    assert got["select"] == [["model", "Company"], ["agg", "count", "Person", "cw_eid", "Y"]]
    assert got["joins"] == [join()]
    assert got["where"] == [{"and": [["Person", "age", ">=", 30]]}]
    assert got["having"] == [["agg", "count", "Person", "cw_eid", ">", 1]]


def test_unions(orm):
    got = orm._convert_rql_to_orm_spec(
        "(Any X WHERE X is Person) UNION (Any X WHERE X is Company) UNION (Any Y WHERE Y is Person)")
    assert got == dict(spec(select=[["model", "Person"]], **{"from": "Person"}), union=[
        spec(select=[["model", "Company"]], **{"from": "Company"}),
        spec(select=[["model", "Person"]], **{"from": "Person"})])


def test_with_two_sub_queries_and_no_where(orm):
    got = orm._convert_rql_to_orm_spec(
        "Any X WITH A BEING (Any A WHERE A is Company), B BEING (Any B WHERE B is Person)")
    assert got["where"] == [{"and": [
        {"exists": spec(select=[["model", "Company"]], **{"from": "Company"})},
        {"exists": spec(select=[["model", "Person"]], **{"from": "Person"})}]}]
    assert got["select"] == [] and got["from"] == ""


def test_sub_queries_see_the_enclosing_variables(orm):
    got = orm._convert_rql_to_orm_spec(
        "Any X WHERE X is Person, EXISTS(Any C WHERE C is Company, C name 'Acme', X age > 30)")
    assert got["where"] == [{"and": [{"exists": spec(
        select=[["model", "Company"]],
        where=[{"and": [["Company", "name", "=", "Acme"], ["Person", "age", ">", 30]]}], **{"from": "Company"})}]}]
    inner = orm._convert_rql_to_orm_spec("Any Y WHERE Y is Company, X works_for Y")
    assert inner["joins"] == [join()], "a relation between a sub-query's own variables is a join"


@pytest.mark.parametrize("rql", [
    "Any X WHERE X is Person, EXISTS(Any Y WHERE X works_for Y, Y name 'Acme')",
    "Any C WHERE C is Company, NOT EXISTS(Any P WHERE P works_for C)",
])
def test_a_sub_query_related_to_an_enclosing_variable_is_refused(orm, rql):
    # the executor runs a sub-query's join in the sub-query's own statement: it would match any row
    with pytest.raises(ValueError, match="enclosing query's variable"):
        orm._convert_rql_to_orm_spec(rql)


def test_inherited_map_gives_the_base_model(orm):
    outer = pd.DataFrame([("X", "X", "Person", "entity_type", "outer")], columns=MAP_COLUMNS)
    assert orm._convert_rql_to_orm_spec("", outer_scope_map_df=outer) == spec(**{"from": "Person"})
    assert outer.shape == (1, 5), "the enclosing map is not changed"


@pytest.mark.parametrize("rql, names", [
    ("Any X, Y WHERE X is Person, Y is Person", ["X", "Y", "Person"]),
    ("Any X WHERE X is Person, EXISTS(Any Y WHERE Y is Person, Y age > 30)", ["X", "Y", "Person"]),
])
def test_two_variables_of_one_model_are_refused(orm, rql, names):
    with pytest.raises(ValueError) as raised:
        orm._convert_rql_to_orm_spec(rql)
    assert all(n in str(raised.value) for n in names)


@pytest.mark.parametrize("rql, names", [
    ("Any X WHERE X is Person, X nme = 'A'", ["X", "nme"]),
    ("Any X WHERE X is Person, X founded 1990", ["X", "founded"]),
    # a token no entity type has: dropped, the condition would widen the query to every row
    ("Any X WHERE X is Person, X nmae 'Ann'", ["X", "nmae"]),
    ("Any X WHERE X nmae 'Ann'", ["X", "nmae"]),
    ("Any X WHERE X nmae > 3", ["X", "nmae"]),
    ("Any X WHERE X is Person, X age > 3 OR X nmae 'Ann'", ["X", "nmae"]),
])
def test_a_condition_must_name_an_attribute_of_its_model(orm, rql, names):
    with pytest.raises(ValueError) as raised:
        orm._convert_rql_to_orm_spec(rql)
    assert all(n in str(raised.value) for n in names)


def test_conditions_take_the_schema_spelling_on_their_model(orm):
    got = orm._convert_rql_to_orm_spec("Any X WHERE X is Person, X NAME 'Ann', X Age > 3")
    assert got["where"] == [{"and": [["Person", "name", "=", "Ann"], ["Person", "age", ">", 3]]}]
    untyped = orm._convert_rql_to_orm_spec("Any X WHERE X founded 1990")
    assert untyped["where"] == [["Company", "founded", "=", 1990]]
    assert untyped["select"] == [["model", "Company"]]


def test_text_must_be_text(orm):
    with pytest.raises(AttributeError):
        orm._convert_rql_to_orm_spec(42)


# ------------------------------------------------------------------------- clause specifications


class Clause:
    """A clause converter and the sub-queries it handed to its conversion."""

    def __init__(self, convert, seen):
        self.convert, self.seen = convert, seen

    def __call__(self, *args):
        return self.convert(*args)


@pytest.fixture
def clause(orm):
    m = pd.DataFrame([("X", "X", "Person", "entity_type", "inner_scope"),
                      ("X", "N", "name", "entity_attribute", "inner_scope")], columns=MAP_COLUMNS)
    seen = []

    def sub(query, scope):
        seen.append((query, scope["variable_name"].tolist()))
        return {"from": "Sub", "query": query}

    return Clause(orm._make_clause_converter(m, ATTRIBUTES, sub), seen)


def atom(orm, text, context="where"):
    return orm._parse_atom(text, context)


def test_clause_groups(orm, clause):
    a = atom(orm, "X age > 3")
    typed = atom(orm, "X is Person")
    assert clause(None) is None and clause([1]) is None and clause("X age > 3") is None
    assert clause({"and": []}) is None
    assert clause({"and": [None, typed]}) is None
    assert clause({"and": [a]}) == {"and": [["Person", "age", ">", 3]]}
    assert clause({"or": [typed, a]}) == {"or": [["Person", "age", ">", 3]]}
    assert clause({"not": typed}) is None
    assert clause({"not": a}) == {"not": ["Person", "age", ">", 3]}


def test_clause_sub_queries_and_raw(orm, clause):
    assert clause({"kind": "exists", "query": "Any Y"}) == {"exists": {"from": "Sub", "query": "Any Y"}}
    assert clause({"kind": "not_exists"}) == {"not_exists": {"from": "Sub", "query": ""}}
    assert clause.seen == [("Any Y", ["X", "N"]), ("", ["X", "N"])]
    assert clause({"kind": "raw", "raw": "X y"}, "having") == {"raw": "X y"}
    assert clause({"kind": "raw"}) == {"raw": ""}


def test_clause_sub_query_of_the_conversion_itself(orm):
    converter = orm._make_clause_converter(pd.DataFrame(columns=MAP_COLUMNS), ATTRIBUTES)
    assert converter({"kind": "exists", "query": ""}) == {"exists": EMPTY}


CONDITIONS = [
    ("X age >= 30", ["Person", "age", ">=", 30]),
    ("X name LIKE 'A%'", ["Person", "name", "like", "A%"]),
    ("X name IN (1, 'a', x)", ["Person", "name", "in", [1, "a", "x"]]),
    ("X name IN 5", ["Person", "name", "in", 5]),
    ("X name = N", ["Person", "name", "=", "N"]),
    ("W founded > 1900", ["Company", "founded", ">", 1900]),
    ("X name 'Bob'", ["Person", "name", "=", "Bob"]),
    ("X NAME 'Bob'", ["Person", "name", "=", "Bob"]),
    ("X works_for Y", None), ("X name Y", None), ("X name Y?", None), ("X name NULL", None),
    # a relation to a value gives no condition
    ("X works_for 'Acme'", None), ("X employers 'Acme'", None),
    ("X age 30", ["Person", "age", "=", 30]),
    ("X price 9.5", ["Person", "price", "=", 9.5]),
    ("X code 007", ["Person", "code", "=", 7]),
    ("X ref %(eid)s", ["Person", "ref", "=", ":eid"]),
    ("W name 'Acme'", ["Person", "name", "=", "Acme"]),
    ("W founded 1990", ["Company", "founded", "=", 1990]),
    ("X is Person", None),
]


@pytest.mark.parametrize("text, condition", CONDITIONS, ids=[c[0] for c in CONDITIONS])
def test_clause_conditions(orm, clause, text, condition):
    assert clause(atom(orm, text)) == condition


@pytest.mark.parametrize("text, message", [
    ("X founded 1990", "X.*founded"),
    ("X colour = 'red'", "X.*colour"),
    # no entity type has the attribute
    ("W colour = 'red'", "W.*colour.*no attribute of any entity type"),
    ("W colour 'red'", "W.*colour.*neither a relation nor an attribute"),
    ("X nmae 'Bob'", "X.*nmae.*neither a relation nor an attribute"),
])
def test_clause_attribute_no_entity_type_of_the_condition_has_is_refused(orm, clause, text, message):
    with pytest.raises(ValueError, match=message):
        clause(atom(orm, text))


def test_clause_same_atom_where_and_having(orm, clause):
    a = atom(orm, "X age > 3")
    assert clause(a) == ["Person", "age", ">", 3]
    assert clause(a, "having") == {"raw": "X age > 3"}
    assert clause(atom(orm, "COUNT(X) > 2", "having"), "having") == ["agg", "count", "Person", "cw_eid", ">", 2]
    assert clause(atom(orm, "COUNT(X) > 2", "having"), "where") is None
