"""The text core over plain tables: WHERE triplets and their names, the variable map and its look-ups
and replacements, the sub-clauses and their framing, nesting, logs, the sentence wording, and the
Python text rules it follows (word boundaries as the regex engine's, str.capitalize, the variable
segments of a section)."""
from __future__ import annotations

import pytest
import regex

ITEM_TABLES = {
    "entity_types": ["Item", "Vendor"],
    "attributes": {"Item": ["name", "price"], "Vendor": ["name"]},
    "relations": [("has_vendor", "Item", "Vendor", "has_vendor_relation")],
    "models": {"Item": {"table": "item", "key": "cw_eid", "columns": {"name": "text", "price": "number"}},
               "Vendor": {"table": "vendor", "key": None, "columns": {"name": "text"}},
               "has_vendor": {"table": "has_vendor_relation", "key": "cw_eid", "columns": {}}},
}


@pytest.fixture
def items(brastel):
    return brastel._TextCore(ITEM_TABLES)


def triplet_tuples(triplets):
    return [(t["Subject"], t["Relation or Attribute"], t["Object"], t["Object Attribute Modifiers"]) for t in triplets]


@pytest.mark.parametrize("where, expected", [
    ("WHERE X is Item, X name N", [("X", "is", "Item", "Item"), ("X", "name", "N", "N")]),
    ("WHERE X IS Item", [("X", "is", "Item", "Item")]),
    ("WHERE X name 'yogurts and milk'", [("X", "name", "'yogurts", "'yogurts and milk'")]),
    ("WHERE X", [("X", "", "", "")]),
    ("WHERE X name", [("X", "name", "", "")]),
    # sub-clauses are not triplets; has_union is no whole word UNION
    ("WHERE X is Item, EXISTS(Y name 'a'), X exists Y, X has_union Y",
     [("X", "is", "Item", "Item"), ("X", "has_union", "Y", "Y")]),
    ("WHERE X has_tag T, EXISTS(T name 'a', T active TRUE)", [("X", "has_tag", "T", "T")]),
    # a lower-case where is no keyword
    ("where X is Item", [("where", "x", "is", "is Item")]),
    (None, []),
    ("", []),
])
def test_where_triplets(core, where, expected):
    assert triplet_tuples(core.triplets(where)) == expected


def test_svo_names(items):
    rows = [("X", "X", "Item", "entity_type", "inner_scope"), ("X", "V", "Vendor", "entity_type", "inner_scope"),
            ("X", "N", "name", "entity_attribute", "inner_scope")]
    t = {"Subject": "X", "Relation or Attribute": "has_vendor", "Object": "V", "Object Attribute Modifiers": "V"}
    assert items.svo_names(t, rows)[:6] == ("", "Item", "Vendor", "has_vendor", "entity_type", "entity_type")
    t = {"Subject": "X", "Relation or Attribute": "name", "Object": "N?", "Object Attribute Modifiers": "N?"}
    names = items.svo_names(t, rows)
    assert names[:6] == ("N?", "Item", "name", "name", "entity_type", "entity_attribute")
    assert (names[6]["Object"], names[6]["object_is_optional"], names[6]["subject_is_optional"]) == ("N", True, False)
    t = {"Subject": "Z", "Relation or Attribute": "price", "Object": "5", "Object Attribute Modifiers": "5"}
    assert items.svo_names(t, rows)[:6] == ("", "Z", "", "price", "", "")


def test_variable_map_worked_example_and_lookups(items):
    rows = items.map_variables("Any X WHERE X is Item, X name N")
    assert rows == [("X", "X", "Item", "entity_type", "inner_scope"),
                    ("X", "Item", "Item", "entity_type", "inner_scope"),
                    ("X", "N", "name", "entity_attribute", "inner_scope")]
    assert items.lookup("N", rows) == ("name", "entity_attribute", "X", "inner_scope")
    assert items.lookup("Q", rows) == ("Q", "", "", "")


@pytest.mark.parametrize("rql, outer, expected", [
    # no WHERE section: the map as given
    ("Any X", [("A", "A", "Item", "entity_type", "outer_scope")], [("A", "A", "Item", "entity_type", "outer_scope")]),
    # literals add nothing, even on an attribute
    ("Any X WHERE X price 5, X name 'abc'", None, []),
    # a relation found in the schema maps both ends; an outer row is not mapped again
    ("Any X WHERE X has_vendor V", [("X", "X", "Item", "entity_type", "outer_scope")],
     [("X", "X", "Item", "entity_type", "outer_scope"), ("X", "V", "Vendor", "entity_type", "inner_scope")]),
    # a repeated attribute binding appends another row
    ("Any X WHERE X is Item, X name N, X name N", None,
     [("X", "X", "Item", "entity_type", "inner_scope"), ("X", "Item", "Item", "entity_type", "inner_scope"),
      ("X", "N", "name", "entity_attribute", "inner_scope"), ("X", "N", "name", "entity_attribute", "inner_scope")]),
    # subject and object the same unmapped variable, relation found: two rows
    ("Any Item WHERE Item has_vendor Item", None,
     [("Item", "Item", "Item", "entity_type", "inner_scope"), ("Item", "Item", "Vendor", "entity_type", "inner_scope")]),
    # relation words compared in lower case
    ("Any X WHERE X Is_Instance_Of Item", None,
     [("X", "X", "Item", "entity_type", "inner_scope"), ("X", "Item", "Item", "entity_type", "inner_scope")]),
])
def test_variable_map_edges(items, rql, outer, expected):
    assert items.map_variables(rql, outer) == expected


def test_replacement_uses_the_last_row_and_whole_words(items):
    rows = [("X", "X", "Item", "entity_type", "inner_scope"), ("Y", "Y", "Vendor", "entity_type", "inner_scope"),
            ("X", "N", "price", "entity_attribute", "inner_scope"), ("Y", "N", "name", "entity_attribute", "inner_scope")]
    assert items.lookup("N", rows)[:3] == ("price", "entity_attribute", "X")
    assert items.replace("= N and NAME or N_2", rows) == "= Y.name and NAME or N_2"
    assert items.replace("> 5", rows) == "> 5"
    # an attribute variable whose owner has no such column is refused, never written as X.None
    broken = [("X", "X", "Item", "entity_type", "inner_scope"), ("X", "M", "colour", "entity_attribute", "inner_scope")]
    with pytest.raises(ValueError, match="M names no column"):
        items.replace("= M", broken)


def test_sub_clauses_framing_order_and_outer_scope(core):
    rql = ("Any X WHERE X is Person, X age > 20, NOT EXISTS(X works_for Y, Y name 'Acme') "
           "UNION (Any X WHERE X is Person, X name 'Ann')")
    clauses = core.sub_clauses(rql)
    assert [(c["CLAUSE_TYPE"], c["COMPLETE_CLAUSE_FOR_CONTENT"]) for c in clauses] == [
        ("UNION", "Any X \nWHERE X is Person\n,X name 'Ann'"),
        ("AND NOT EXISTS", "Any 1 WHERE X works_for Y\n,Y name 'Acme'"),
    ]
    sql = core.convert(rql)
    # the UNION sub-query before the EXISTS one, though it stands after it in the text
    assert sql.index("\nUNION(") < sql.index("\nAND NOT EXISTS(")
    # inside NOT EXISTS, X is the enclosing query's: no FROM entry for it, but its join condition
    exists = sql[sql.index("\nAND NOT EXISTS("):]
    assert "person as X" not in exists and "company as Y" in exists
    assert "X.cw_eid = works_for_relation.eid_from" in exists


@pytest.mark.parametrize("rql, expected_types", [
    ("Any X WHERE X is Person", []),
    ("(Any X WHERE X is Person) UNION (Any X WHERE X is Company)", ["", "UNION"]),
    ("Any N WITH N BEING (Any N WHERE X is Person, X name N)", ["FROM"]),
    ("Any X WHERE X is Person, X age 3, EXISTS(X works_for Y)", ["AND EXISTS"]),
    # framed FROM, then UNION, then EXISTS, whatever their order in the text
    ("Any X WHERE X is Person, X age 3, EXISTS(X works_for Y) UNION (Any X WHERE X is Company) "
     "WITH X BEING (Any X WHERE X is Person)", ["FROM", "UNION", "AND EXISTS"]),
])
def test_sub_clause_kinds(core, rql, expected_types):
    assert [c["CLAUSE_TYPE"] for c in core.sub_clauses(rql)] == expected_types


def test_sub_clause_edges(core):
    # nothing to extract: empty SQL, text unchanged, no log
    logging_core = type(core)(__import__("rql_support").PLAIN_TABLES, log=True)
    assert logging_core.extract("Any X WHERE X is Person", "kept", 0, []) == ("", "kept")
    assert logging_core.logs() == []
    # a leading bracket is framed by bare brackets
    sql = core.convert("(Any X WHERE X is Person) UNION (Any X WHERE X is Company)")
    assert sql.startswith("\n(\nSELECT X.cw_eid as X \n\nFROM \nperson as X\n)\n")
    assert "\nUNION(\nSELECT X.cw_eid as X \n\nFROM \ncompany as X\n)\n" in sql
    # an EXISTS without content is still converted, as Any 1 WHERE and nothing after it
    sql = core.convert("Any X WHERE X is Person, X age 3, EXISTS()")
    assert sql.endswith("\nAND EXISTS(\nSELECT 1\n)\n")


def nested(depth: int) -> str:
    """A query inside `depth` brackets, each a sub-query of the one around it."""
    return "(" * depth + "Any X WHERE X is Person, X age 3, EXISTS(X works_for Y)" + ")" * depth


def test_nesting_beyond_32_levels_is_refused(core):
    sql = core.convert(nested(31))  # the EXISTS sub-query of the innermost query is the 32nd level
    assert sql.count("\n(\n") == 31 and sql.count("AND EXISTS(") == 1
    with pytest.raises(ValueError, match="deeper than 32"):
        core.convert(nested(32))
    with pytest.raises(ValueError, match="deeper than 32"):
        core.convert(nested(2000))


def test_logs_of_sub_clauses_and_levels(brastel):
    from rql_support import PLAIN_TABLES

    core = brastel._TextCore(PLAIN_TABLES, log=True)
    core.convert(nested(5))
    entries = core.logs()
    flat = ["".join(e) if set("".join(e)) == {"_"} else e for e in entries]
    assert {len(e) for e in flat if isinstance(e, str) and e} == {83, 86, 87, 90}
    levels = [e[1] for e in entries if e[0] == "Created these SQL strings in recursion_level:"]
    assert sorted(set(levels)) == ["1", "2", "3"]
    # identification at a level, then its extraction one level deeper
    ident = [e[1] for e in entries if e[0] == "In the recursion_level:"]
    extract = [e[1] for e in entries if e[0] == "Created these sub_query_clause in recursion_level:"]
    assert "0" in ident and "1" in extract and "0" not in extract
    # the identification block as written
    start = entries.index(["In the recursion_level:", "5"])
    assert entries[start - 3:start] == [[""], ["_" * 87], ["_" * 87]]
    assert entries[start + 1:start + 6] == [
        ["Created these sub_query_clauses:"], ["_" * 83], ["CLAUSE_TYPE:", "AND EXISTS"],
        ["COMPLETE_CLAUSE_FOR_CONTENT:", "Any 1 WHERE X works_for Y"], ["_" * 83]]
    # nothing is logged for a query without sub-clauses at the top level
    core.convert("Any X WHERE X is Person")
    assert core.logs() == []


U83, U86, U87, U90 = ("_" * n for n in (83, 86, 87, 90))


def identification_log(level, clauses):
    """The entries of the sub-clauses found in a query at `level`: (type, complete clause) each."""
    out = [[""], [U87], [U87], ["In the recursion_level:", str(level)], ["Created these sub_query_clauses:"]]
    for kind, complete in clauses:
        out += [[U83], ["CLAUSE_TYPE:", kind], ["COMPLETE_CLAUSE_FOR_CONTENT:", complete], [U83]]
    return out + [[U87], [U87], [""]]


def extraction_log(level, clauses):
    """The entries of the sub-queries converted at `level`: (type, complete clause, SQL) each."""
    out = [[""], [U90], [U90], ["Created these sub_query_clause in recursion_level:", str(level)]]
    joined = ""
    for kind, complete, sql in clauses:
        out += [[U86], ["CLAUSE_TYPE:", kind], ["COMPLETE_CLAUSE_FOR_CONTENT:"], [complete], ["SQL_STRING:"], [sql],
                [U86]]
        joined += f"\n{kind}(\n{sql})\n"
    return out + [[U90], [""], [U90], ["sub_query_clauses_sql_string:", joined], [U90], [U90]]


def conversion_log(level, rql, sql, where):
    """The entries of a conversion at `level` of a query without sub-clauses of its own."""
    return [[U90], ["Created these SQL strings in recursion_level:", str(level)], ["rql_string:", rql],
            ["rql_string_without_sub_query_clauses:"], [rql], [" converted_sql_string_before_sub_queries:"], [sql],
            ["sub_query_clauses_sql_string:"], [""], [" converted_sql_string:"], [sql], ["parsed_rql WHERE:"], [where],
            [U90]]


OWN = "Any 1 WHERE Y is Company\n,Y name 'Acme'"
OWN_SQL = "SELECT 1\n\nFROM \ncompany as Y\n\nWHERE \nY.name = 'Acme'\n\n"
OWN_WHERE = "\nWHERE Y is Company\n,Y name 'Acme'"
ENCLOSING = "Any 1 WHERE X age > 30"
ENCLOSING_SQL = "SELECT 1\n\nWHERE \nX.age > 30\n\n"

FIRST_CUT_LOGS = [
    # a sub-query of its own variables: converted and logged by both cuts, the first one's SQL dropped
    ("Any X WHERE X is Person, EXISTS(Y is Company, Y name 'Acme')",
     identification_log(0, [("AND EXISTS", OWN)])
     + conversion_log(1, OWN, OWN_SQL, OWN_WHERE) + extraction_log(1, [("AND EXISTS", OWN, OWN_SQL)])
     + identification_log(0, [("AND EXISTS", OWN)])
     + conversion_log(1, OWN, OWN_SQL, OWN_WHERE) + extraction_log(1, [("AND EXISTS", OWN, OWN_SQL)])),
    # a sub-query of the enclosing query's variable: without it, the first cut gets no SQL (and its
    # refusal is not the conversion's); the second cut, which sees X, converts it
    ("Any X WHERE X is Person, EXISTS(X age > 30)",
     identification_log(0, [("AND EXISTS", ENCLOSING)]) + extraction_log(1, [("AND EXISTS", ENCLOSING, "")])
     + identification_log(0, [("AND EXISTS", ENCLOSING)])
     + conversion_log(1, ENCLOSING, ENCLOSING_SQL, "\nWHERE X age > 30")
     + extraction_log(1, [("AND EXISTS", ENCLOSING, ENCLOSING_SQL)])),
]


@pytest.mark.parametrize("rql, entries", FIRST_CUT_LOGS, ids=["own variables", "enclosing variable"])
def test_log_of_both_cuts(brastel, rql, entries):
    from rql_support import PLAIN_TABLES

    core = brastel._TextCore(PLAIN_TABLES, log=True)
    sql = core.convert(rql)
    assert core.logs() == entries
    assert sql == brastel._TextCore(PLAIN_TABLES).convert(rql), "the log changes nothing of the SQL"


def test_first_cut_converts_for_the_log_down_to_the_third_level_only(brastel):
    from rql_support import PLAIN_TABLES

    core = brastel._TextCore(PLAIN_TABLES, log=True)
    core.convert(nested(31))
    entries = core.logs()
    # every query above converts its sub-query twice, so each logged level holds twice the one above
    levels = [e[1] for e in entries if e[0] == "Created these SQL strings in recursion_level:"]
    assert [levels.count(str(n)) for n in (1, 2, 3)] == [2, 4, 8] and len(levels) == 14
    # further down only the second cut converts: the log grows with the depth, not with its power
    identified = [e[1] for e in entries if e[0] == "In the recursion_level:"]
    assert identified.count("31") == 8 * 2 and len(identified) < 16 * 33


@pytest.mark.parametrize("rql, sentence", [
    ("Any X WHERE X is Item, X name N",
     "Find all  Item, which the Item have the Item  , which the Item have the name equal to n \n\n"),
    ("Any X LIMIT 10 WHERE X is Item", "Find 10 Item, which the Item have the Item  \n\n"),
    # a LIMIT without its number gives the scope word of no limit
    ("Any X LIMIT WHERE X is Item", "Find all  Item, which the Item have the Item  \n\n"),
    ("Any X, N WHERE X is Item, X name N ILIKE '%a%'",
     "Find all  Item, which has the Name, which the Item have the Item  , "
     "which the Item have the name n similar to  '%a%' \n\n"),
    ("Any X WHERE X is Item, X price P > 5",
     "Find all  Item, which the Item have the Item  , which the Item have the price p larger than  5 \n\n"),
    ("Any X WHERE X is Item, X price P >= 5",
     "Find all  Item, which the Item have the Item  , which the Item have the price p larger or equal to 5 \n\n"),
    ("Any X GROUPBY X WHERE X is Item", "Find all  Item\ngrouping them by X, which the Item have the Item  \n\n"),
    # no ANY: the RQL itself starts the sentence; triplets without names still add the separator
    ("DELETE X WHERE X foo 5", "DELETE X WHERE X foo 5, \n\n"),
])
def test_sentence_wording(items, rql, sentence):
    assert items.sentence(rql) == sentence


BOUNDARY_TEXTS = ["X.name = N", "naïve café", "x_1 y-2", "straße ß", "日本語 テキスト", "a\u0301b c", "١٢٣ abc",
                  "x\u00b2 y", "Ω≈ω", "tab\there\nnew", "", "'quoted' \"text\"", "\u2160\u2161 roman", "a\u200db"]


@pytest.mark.parametrize("text", BOUNDARY_TEXTS)
def test_word_boundaries_follow_the_regex_engine(brastel, text):
    assert brastel._word_boundaries(text) == [m.start() for m in regex.finditer(r"\b", text)]


@pytest.mark.parametrize("text", ["EXISTS(x)", "not_exists y", "ExIsTs", "xexists", "EXİSTS", "EXıSTS", "uNIoN",
                                  "ſome", "exists\u0301", "éexists"])
def test_whole_word_search_ignoring_case_follows_the_regex_engine(brastel, text):
    for word in ("EXISTS", "UNION", "SOME"):
        expected = regex.search(rf"\b{word}\b", text, regex.IGNORECASE) is not None
        assert brastel._contains_word(text, word) == expected, (text, word)


@pytest.mark.parametrize("text", ["allocationplan", "ALLOCATIONPLAN", "PractitionerRole", "", "x", "ǆemal", "ßtraße",
                                  "éCOLE", "1abc", "İstanbul"])
def test_capitalize_as_python(core, text):
    assert core.capitalize(text) == text.capitalize()


@pytest.mark.parametrize("section", [
    "Any X\n,N", "SET X name \"Bob\"\n,X age 31", "GROUPBY X, N", "\nORDERBY N DESC", "Any MAX(X.price), COUNT(X)",
    "Any X WHERE X is Item", "no keyword here", "ANY X", "Any X LIMIT 5", "INSERT Person X: X name \"a, b\"",
    "Anyway X", "Any\u00a0X, Y",
])
def test_variable_segments_as_the_data_utilities_read_them(brastel, section):
    import kestrum.modules.nlp.platform.tamberl as tamberl

    assert brastel._variable_segments(section) == tamberl.dw_extract_variable_segments_from_query_section(section)


def test_variable_segments_read_a_function_with_a_blank_before_its_bracket(brastel):
    # The section texts put a blank before a bracket that ends them: COUNT(Y ) is still COUNT of Y.
    assert brastel._variable_segments("Any X\n,COUNT(Y )") == [{"variable_name": "X", "function": None},
                                                              {"variable_name": "Y", "function": "COUNT"}]
