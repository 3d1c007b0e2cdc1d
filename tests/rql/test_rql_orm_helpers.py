"""The ORM conversion's helpers through the private binding of one conversion context: variable tokens
and the variable map, schema and relationship resolution, values and bracketed text, boolean clause
trees and atoms, WITH sub-queries, UNION parts, the LIMIT scan and HAVING conditions."""
from __future__ import annotations

import re
from types import SimpleNamespace

import pandas as pd
import pytest

MAP_COLUMNS = ["subject_variable_name", "variable_name", "entity_type_or_attribute_name", "variable_type", "context"]


@pytest.fixture
def orm(brastel):
    return brastel._OrmConversion()


def var_map(*rows):
    return pd.DataFrame([(*r, "inner_scope") if len(r) == 4 else r for r in rows], columns=MAP_COLUMNS)


ATTRIBUTES = pd.DataFrame(
    [("Person", "name"), ("Person", "Age"), ("Company", "name"), ("Company", "founded")],
    columns=["ENTITY_TYPE_NAME", "ENTITY_ATTR_NAME"])

RELATIONS = pd.DataFrame(
    [("works_for", "Person", "Company"), ("manages", "Person", "Person"), ("Works_For", "Robot", "Company")],
    columns=["ENTITY_RELATION_NAME", "SUBJECT_ENTITY_TYPE_NAME", "OBJECT_ENTITY_TYPE_NAME"], index=[5, 6, 7])


# ------------------------------------------------------------------------------ tokens and the map


@pytest.mark.parametrize("token, expected", [
    ("X?", ("X", True)), ("X", ("X", False)), ("", ("", False)), ("X??", ("X?", True)), (None, (None, False)),
])
def test_strip_optional(orm, token, expected):
    assert orm._strip_optional(token) == expected


def test_add_var_map_keeps_the_first_mapping_and_renumbers(orm):
    empty = pd.DataFrame(columns=MAP_COLUMNS)
    one = orm._add_var_map(empty, "X", "X", "Person", "entity_type")
    assert list(one.columns) == MAP_COLUMNS
    assert list(one.index) == [0]
    assert one.iloc[0].tolist() == ["X", "X", "Person", "entity_type", "inner_scope"]
    assert orm._add_var_map(one, "Y", "X", "N", "entity_attribute", context="other") is one
    relabelled = one.set_axis([7])
    two = orm._add_var_map(relabelled, "X", "N", "name", "entity_attribute")
    assert list(two.index) == [0, 1]
    assert two["variable_name"].tolist() == ["X", "N"]


def test_lookup_var(orm):
    m = var_map(("X", "X", "Person", "entity_type"), ("X", "N", "name", "entity_attribute", "outer"))
    assert orm._lookup_var(m, "N") == ("name", "entity_attribute", "X", "outer")
    assert orm._lookup_var(m, "x") == ("", "", "", "")
    assert orm._lookup_var(m, "Z") == ("", "", "", "")


def test_find_relation_rows_compares_names_only_ignoring_case(orm):
    rows = orm._find_relation_rows("WORKS_FOR", RELATIONS)
    assert list(rows.index) == [5, 7]
    assert rows["SUBJECT_ENTITY_TYPE_NAME"].tolist() == ["Person", "Robot"]
    none = orm._find_relation_rows("owns", RELATIONS)
    assert none.empty and list(none.columns) == list(RELATIONS.columns)


@pytest.mark.parametrize("attribute, hint, expected", [
    ("name", None, ("Person", "name")),
    ("name", "company", ("Company", "name")),
    ("name", "Robot", ("Person", "name")),
    ("AGE", None, ("Person", "Age")),
    ("founded", "Person", ("Company", "founded")),
    ("colour", None, ("", "")),
])
def test_find_attribute_owner(orm, attribute, hint, expected):
    assert orm._find_attribute_owner(attribute, ATTRIBUTES, subject_name_hint=hint) == expected


# ------------------------------------------------------------------------- relationship resolution


def relationship(key, target, secondary=None):
    return SimpleNamespace(key=key, mapper=SimpleNamespace(class_=type(target, (), {})),
                           secondary=None if secondary is None else SimpleNamespace(name=secondary))


@pytest.fixture
def fake_models(monkeypatch, brastel):
    """Models of the look-up replaced by stand-ins whose mapper lists the given relationships."""
    from kestrum.modules.nlp.platform import tamberl

    models = {}
    inspected = []

    def obtain(name):
        return models.get(name.lower())

    def inspect(model):
        inspected.append(model)
        if model.relationships is None:
            raise RuntimeError("not mapped")
        return SimpleNamespace(relationships=model.relationships)

    monkeypatch.setattr(tamberl, "dw_obtain_model_by_name", obtain)
    monkeypatch.setattr(brastel, "inspect", inspect)

    def define(name, *relationships):
        models[name.lower()] = SimpleNamespace(relationships=list(relationships) if relationships != (None,) else None)

    define.inspected = inspected
    return define


@pytest.mark.parametrize("relationships, token, hint, expected", [
    # the key wins over an association table named after the token, even with the hinted target
    ([relationship("other", "Company", "works_for_relation"), relationship("works_for", "Site")],
     "works_for", "Company", ("works_for", "Site")),
    # an association table named token + "_relation": 40, plus 20 for the hinted target
    ([relationship("employers", "Company", "works_for_relation")], "works_for", None, ("employers", "Company")),
    # only the hint matches: still chosen; without the hint nothing is
    ([relationship("a", "Site"), relationship("b", "Company")], "owns", "company", ("b", "Company")),
    ([relationship("a", "Site"), relationship("b", "Company")], "owns", None, ("", "")),
    # equal scores: the first in mapper order
    ([relationship("x", "Company", "owns_log"), relationship("y", "Site", "owns_map")], "owns", None,
     ("x", "Company")),
])
def test_resolve_relationship_scoring(orm, fake_models, relationships, token, hint, expected):
    fake_models("Person", *relationships)
    assert orm._resolve_relationship_on_model("Person", token, object_type_hint=hint) == expected


def test_resolve_relationship_without_a_model_token_or_mapper(orm, fake_models):
    fake_models("Person", relationship("works_for", "Company"))
    fake_models("Broken", None)
    assert orm._resolve_relationship_on_model("Ghost", "works_for") == ("", "")
    assert orm._resolve_relationship_on_model("Person", "") == ("", "")
    assert orm._resolve_relationship_on_model("Person", None) == ("", "")
    assert fake_models.inspected == []
    assert orm._resolve_relationship_on_model("Broken", "works_for") == ("", "")


def test_resolve_relationship_on_the_fixture_models(orm, sqlite_host):
    assert orm._resolve_relationship_on_model("Person", "works_for", "Company") == ("employers", "Company")
    assert orm._resolve_relationship_on_model("person", "employers") == ("employers", "Company")
    assert orm._resolve_relationship_on_model("Company", "works_for") == ("", "")


# ----------------------------------------------------------------------------------- values


@pytest.mark.parametrize("text, value", [
    (None, None), ("", None), ("   ", None),
    ("%(name)s", ":name"), ("%(eid)s and more", ":eid"), (":eid", ":eid"),
    ("'Bob'", "Bob"), ('"Bob"', "Bob"), ("'it''s'", "it''s"), ("'", ""), ("' a '", " a "),
    ("X", "X"), ("TRUE", "TRUE"), ("NULL", "NULL"), ("_x1", "_x1"),
    ("42", 42), ("-7", -7), ("+3", 3), ("007", 7), ("1_000", 1000), (" 12 ", 12),
    ("\u0663\u0664", 34), ("123456789012345678901234567890", 123456789012345678901234567890),
    ("1.5", 1.5), ("-2.5e3", -2500.0), (".5", 0.5), ("5.", 5.0), ("1_0.2_5", 10.25),
    ("1e5", "1e5"), ("1.2.3", "1.2.3"), ("2024-01-01", "2024-01-01"), ("1__0", "1__0"), ("12ab", "12ab"),
])
def test_parse_rql_value(orm, text, value):
    got = orm._parse_rql_value(text)
    assert got == value and type(got) is type(value)


@pytest.mark.parametrize("text, value", [
    ("(1, 'a', x)", [1, "a", "x"]),
    ("()", []), ("(   )", []), ("(5)", [5]), ("5", 5), ("'a'", "a"),
    # a comma or a run of blanks inside a quoted item belongs to the item
    ("('Smith, John', 'x')", ["Smith, John", "x"]),
    ("('a   b')", ["a   b"]),
    ("(f(1, 2), 3)", ["f(1, 2)", 3]),
    ("(1, , 2)", [1, 2]),
])
def test_parse_in_list(orm, text, value):
    assert orm._parse_in_list(text) == value


@pytest.mark.parametrize("text, wraps", [
    ("(a)", True), ("()", True), (" (a b) ", True), ("(a ')' b)", True), ("((a) (b))", True),
    ("(a) OR (b)", False), ("(a", False), ("a", False), ("(a) b", False),
])
def test_outer_parens_wrap(orm, text, wraps):
    assert orm._outer_parens_wrap(text) is wraps


@pytest.mark.parametrize("text, stripped", [
    ("((a))", "a"), ("( ( a ) )", "a"), (" (a) OR (b) ", "(a) OR (b)"), ("  x  ", "x"), ("()", ""),
])
def test_strip_outer_parens(orm, text, stripped):
    assert orm._strip_outer_parens(text) == stripped


@pytest.mark.parametrize("text, separators, parts", [
    ("a OR b or c", ["OR"], ["a", "b", "c"]),
    ("(a OR b) OR c", ["OR"], ["(a OR b)", "c"]),
    ("x 'a OR b' OR c", ["OR"], ["x 'a OR b'", "c"]),
    ('x "a OR b" OR c', ["OR"], ['x "a OR b"', "c"]),
    ("OR a OR", ["OR"], ["a"]),
    ("a ORDER b", ["OR"], ["a ORDER b"]),
    ("a OR(b)", ["OR"], ["a OR(b)"]),
    ("a, b,c", ["AND", ","], ["a", "b", "c"]),
    ("a AND b, c", ["AND", ","], ["a", "b", "c"]),
    ("f(a, b), c", ["AND", ","], ["f(a, b)", "c"]),
    ("a, b UNION c", ["UNION"], ["a, b", "c"]),
    ("a) OR b", ["OR"], ["a)", "b"]),
    ("a OR b", ["", "OR"], ["a", "b"]),
])
def test_split_top_level(orm, text, separators, parts):
    assert orm._split_top_level(text, separators) == parts


@pytest.mark.parametrize("text, start, result", [
    ("x (a (b) c) d", 2, ("a (b) c", 10)),
    ("(a ')' b)", 0, ("a ')' b", 8)),
    ("(a", 0, ("", -1)),
    ("abc", 10, ("", -1)),
    ("ab(c)", 1, ("(c", 4)),
])
def test_extract_parenthesized(orm, text, start, result):
    assert orm._extract_parenthesized(text, start) == result


# ------------------------------------------------------------------------------- clause trees


def t(subject, obj, op="is"):
    return {"kind": "type", "subject": subject, "op": op, "object": obj}


def rel(raw):
    s, r, o = raw.split(None, 2)
    return {"kind": "relation_or_attr", "subject": s, "relation_or_attr": r, "object": o, "raw": raw}


def attr(raw, op, value):
    s, a, _ = raw.split(None, 2)
    return {"kind": "attr_condition", "subject": s, "attribute": a, "op": op, "value": value, "raw": raw}


TREES = [
    ("", "where", None), ("   ", "where", None), ("()", "where", None),
    ("((X is Person))", "where", t("X", "Person")),
    ("X is Person, X name 'Bob'", "where", {"and": [t("X", "Person"), rel("X name 'Bob'")]}),
    ("X is Person OR X is Company, X name 'A'", "where",
     {"or": [t("X", "Person"), {"and": [t("X", "Company"), rel("X name 'A'")]}]}),
    ("(X age > 3 OR X age < 1), X is Person", "where",
     {"and": [{"or": [attr("X age > 3", ">", "3"), attr("X age < 1", "<", "1")]}, t("X", "Person")]}),
    # NOT negates the condition it stands before
    ("NOT X name 'A', X is Person", "where", {"and": [{"not": rel("X name 'A'")}, t("X", "Person")]}),
    ("NOT X name 'A' OR X age < 3", "where", {"or": [{"not": rel("X name 'A'")}, attr("X age < 3", "<", "3")]}),
    ("NOT (X name 'A' OR X age < 3)", "where", {"not": {"or": [rel("X name 'A'"), attr("X age < 3", "<", "3")]}}),
    ("(), X is Person", "where", {"and": [None, t("X", "Person")]}),
    ("NOTE x y", "where", rel("NOTE x y")),
    ("not x y z", "where", {"not": rel("x y z")}),
    ("NOT EXISTS (Any Y WHERE Y is T)", "where", {"not": {"kind": "exists", "query": "Any Y WHERE Y is T"}}),
    ("X IS_INSTANCE_OF Person", "where", t("X", "Person", "is_instance_of")),
    ("X is Person?", "where", rel("X is Person?")),
    ("X age >= 18", "where", attr("X age >= 18", ">=", "18")),
    ("X name like 'a%'", "where", attr("X name like 'a%'", "LIKE", "'a%'")),
    ("X name IN ('a', 'b')", "where", attr("X name IN ('a', 'b')", "IN", "('a', 'b')")),
    ("X name =", "where", attr("X name =", "=", "")),
    ("X works_for Y", "where", rel("X works_for Y")),
    # an operator inside quoted text is part of the value
    ("X name 'made in china'", "where", rel("X name 'made in china'")),
    ("X name \"a like b\" OR X age = 2", "where", {"or": [rel("X name \"a like b\""), attr("X age = 2", "=", "2")]}),
    ("X label 'a = b' = 'c'", "where", attr("X label 'a = b' = 'c'", "=", "'c'")),
    ("X name", "where", {"kind": "raw", "raw": "X name"}),
    ("X age>18", "where", {"kind": "raw", "raw": "X age>18"}),
    ("COUNT(X) > 2", "having",
     {"kind": "having_func", "func": "COUNT", "arg": "X", "op": ">", "value": "2", "raw": "COUNT(X) > 2"}),
    ("count(X) like 5", "having",
     {"kind": "having_func", "func": "count", "arg": "X", "op": "like", "value": "5", "raw": "count(X) like 5"}),
    ("SUM( A )>=100", "having",
     {"kind": "having_func", "func": "SUM", "arg": "A", "op": ">=", "value": "100", "raw": "SUM( A )>=100"}),
    ("COUNT(X) > 2", "where", rel("COUNT(X) > 2")),
    ("EXISTS X", "where", {"kind": "raw", "raw": "EXISTS X"}),
    ("EXISTS(Any Y) junk", "where", {"kind": "exists", "query": "Any Y"}),
    ("EXISTS(Any Y", "where", {"kind": "exists", "query": ""}),
    ("X name 'A',", "where", rel("X name 'A',")),
]


@pytest.mark.parametrize("text, context, tree", TREES, ids=[f"{r[0]!r}-{r[1]}" for r in TREES])
def test_parse_boolean(orm, text, context, tree):
    assert orm._parse_boolean(text, clause_context=context) == tree


def test_parse_atom_direct_forms(orm):
    assert orm._parse_atom("NOT EXISTS (Any Y)") == {"kind": "not_exists", "query": "Any Y"}
    assert orm._parse_atom("  ") is None
    assert orm._parse_atom("(X is Person)") == t("X", "Person")


def test_collect_atoms(orm):
    a, b, c, d = ({"kind": k} for k in "abcd")
    tree = {"and": [a, {"not": b}, {"or": [c, d]}]}
    atoms = orm._collect_atoms(tree)
    assert atoms == [a, b, c, d] and all(x is y for x, y in zip(atoms, [a, b, c, d]))
    given = [{"kind": "z"}]
    assert orm._collect_atoms(None, given) is given and given == [{"kind": "z"}]
    assert orm._collect_atoms(tree, given) is given and len(given) == 5
    assert orm._collect_atoms({"kind": ""}) == []


# --------------------------------------------------------------------- WITH, UNION and LIMIT


@pytest.mark.parametrize("text, parts", [
    ("(Any X WHERE X is A) UNION (Any X WHERE X is B)", ["Any X WHERE X is A", "Any X WHERE X is B"]),
    ("(Any X WHERE X is A) union (Any X WHERE X is B)", ["Any X WHERE X is A", "Any X WHERE X is B"]),
    ("  Any X WHERE X is A  ", ["  Any X WHERE X is A  "]),
    ("Any X WHERE EXISTS(Any Y UNION Any Z)", ["Any X WHERE EXISTS(Any Y UNION Any Z)"]),
    ("Any X WHERE X name 'a UNION b'", ["Any X WHERE X name 'a UNION b'"]),
    ("Any X UNION Any Y UNION (Any Z)", ["Any X", "Any Y", "Any Z"]),
])
def test_split_union_queries(orm, text, parts):
    assert orm._split_union_queries(text) == parts


@pytest.mark.parametrize("text, subs", [
    (None, []), ("", []),
    ("C BEING (Any C WHERE C is T)", [{"vars": ["C"], "query": "Any C WHERE C is T"}]),
    ("c being (Any C)", [{"vars": ["c"], "query": "Any C"}]),
    ("A BEING (Any A), B BEING(Any B WHERE B is T)",
     [{"vars": ["A"], "query": "Any A"}, {"vars": ["B"], "query": "Any B WHERE B is T"}]),
    ("A, B BEING (Any A, B WHERE A r B)", [{"vars": ["B"], "query": "Any A, B WHERE A r B"}]),
    ("C BEING (Any C) junk", []),
    ("C BEING (Any C\nWHERE C is T)", [{"vars": ["C"], "query": "Any C\nWHERE C is T"}]),
    ("A BEING B BEING (Any B)", [{"vars": ["A BEING B"], "query": "Any B"}]),
])
def test_parse_with_subqueries(orm, text, subs):
    assert orm._parse_with_subqueries(text) == subs


@pytest.mark.parametrize("text, limit", [
    ("Any X WHERE X is T LIMIT 10", 10), ("Any X limit 7", 7), ("LIMIT 4 Any X", 4),
    ("Any X LIMIT  20 OFFSET 5", 20), ("Any X LIMIT10", None), ("Any X XLIMIT 4", None),
    ("Any X WHERE X name 'LIMIT 5'", None), ("Any X WHERE EXISTS(Any Y LIMIT 3)", None),
    ("Any X LIMIT n, Y LIMIT 3", 3), ("", None), (None, None), ("Any X LIMIT \u0665", 5),
])
def test_extract_top_level_limit_value(orm, text, limit):
    assert orm._extract_top_level_limit_value(text) == limit


# ------------------------------------------------------------------------------ HAVING


def test_build_having_condition(orm, sqlite_host):
    having = lambda text: orm._parse_atom(text, "having")  # noqa: E731
    m = var_map(("X", "X", "Person", "entity_type"), ("G", "G", "Ghost", "entity_type"),
                ("O", "O", "Order", "entity_type"), ("O", "A", "amount", "entity_attribute"),
                ("Z", "B", "price", "entity_attribute"))
    cases = [
        ("COUNT(X) > 2", ["agg", "count", "Person", "cw_eid", ">", 2]),
        ("COUNT(G) > 2", ["agg", "count", "Ghost", "eid", ">", 2]),
        ("SUM(A) >= 100", ["agg", "sum", "Order", "amount", ">=", 100]),
        ("COUNT(X?) > 1", ["agg", "count", "Person", "cw_eid", ">", 1]),
        ("count(X) LIKE 5", ["agg", "count", "Person", "cw_eid", "like", 5]),
        ("MEDIAN(A) > 1", {"raw": "MEDIAN(A) > 1"}),
        ("COUNT(W) > 1", {"raw": "COUNT(W) > 1"}),
        ("SUM(B) > 1", {"raw": "SUM(B) > 1"}),
        ("X age 3", {"raw": "X age 3"}),
        ("X age > 3", {"raw": "X age > 3"}),
        ("X is Person", None),
    ]
    for text, expected in cases:
        got = orm._build_having_condition(having(text), m, None)
        assert (list(got) if isinstance(got, (list, tuple)) else got) == expected, text


# ----------------------------------------------------------------------------------- sections


SECTION_QUERIES = [
    "DISTINCT Any X, COUNT(Y) GROUPBY X ORDERBY COUNT(Y) DESC LIMIT 3 WHERE X is Company, Y works_for X "
    "HAVING COUNT(Y) > 1",
    "Any X WHERE X name IN ('a  b', 'c'), EXISTS(Any Y WHERE Y is T) WITH A BEING (Any A WHERE A is T), "
    "B BEING (Any B) HAVING SUM(A) > 1 UNION Any Z",
    "Any X WHERE X name 'Zoë  Ł', X age >= 3",
    "(Any X WHERE X is A) UNION (Any X WHERE X is B)",
    "",
]


@pytest.mark.parametrize("rql", SECTION_QUERIES)
def test_sections_are_those_of_the_data_utilities_as_written(orm, rql):
    from kestrum.modules.nlp.platform import tamberl

    squeeze = lambda s: None if s is None else re.sub(r"\s+", "", s)  # noqa: E731
    sections, with_text = orm._sections(rql)
    theirs = tamberl.parse_query_sections(rql)
    assert {k: squeeze(v) for k, v in sections.items()} == {k: squeeze(v) for k, v in theirs.items()}
    for text in sections.values():
        assert text is None or text in rql
    clauses = tamberl.obtain_query_within_level_clauses(rql, "WITH", section_delimiter_keywords=["HAVING", "UNION"])
    assert squeeze(with_text) == (squeeze(clauses[-1]["query_clause_text"]) if clauses else None)
