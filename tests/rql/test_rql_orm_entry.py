"""convert_rql_to_orm_query on NL Answers in the host database (SQLite and PostgreSQL): what is
converted, the stored specification and the escaped report, and the specifications of worked queries
run through the ORM executor, giving the rows the direct SQL conversion's statements give."""
from __future__ import annotations

import html
import json
import re

import pytest
from sqlalchemy import inspect as sa_inspect
from sqlalchemy import text

from rql_support import CONVERTED, WORKED_EXAMPLES, make_answer

STAMPED = {"db_query_string", "db_query_dialect", "db_query_string_creation_status", "nl_answer_description",
           "nl_answer_description_key"}
ALREADY = "<div>Query string already created</div><br>"
SIX_KEYS = {"select": [], "from": "", "joins": [], "where": [], "group_by": [], "order_by": []}


def columns(record) -> dict:
    return {a.key: getattr(record, a.key) for a in sa_inspect(record).mapper.column_attrs}


def pre_text(report: str) -> str:
    return html.unescape(re.search(r"<pre>(.*)</pre>", report, re.S).group(1))


def test_converts_once_then_reports_already_created(brastel, session):
    rql = "Any X, Y WHERE X is Person, Y is Company, X works_for Y"
    record = make_answer(session, rql)
    before = columns(record)
    record, spec, report = brastel.convert_rql_to_orm_query(record, session)
    assert spec["joins"] == [{"left": "Person", "rel": "employers", "source_rel": "works_for", "type": "inner"}]
    assert (record.db_query_dialect, record.db_query_string_creation_status) == ("ORM", CONVERTED)
    assert record.nl_answer_description == "This NLAnswer was converted from:\n\n" + rql
    assert record.db_query_string == json.dumps(spec, indent=2, default=str) == pre_text(report)
    after = columns(record)
    assert {k for k in after if after[k] != before[k]} == STAMPED

    session.expire_all()
    stored = session.get(type(record), sa_inspect(record).identity)
    assert stored.db_query_dialect == "ORM"

    again = brastel.convert_rql_to_orm_query(record, session)
    assert again[1] == {} and again[2] == ALREADY
    assert columns(record) == after


@pytest.mark.parametrize("dialect, converted", [
    ("RQL", True), ("rql", True), (None, True), ("", True), ("ORM", False), ("SQL", False), ("orm", False),
])
def test_only_stored_rql_is_converted(brastel, session, dialect, converted):
    record = make_answer(session, "Any X WHERE X is Person", dialect=dialect)
    before = columns(record)
    record, spec, report = brastel.convert_rql_to_orm_query(record, session)
    if converted:
        assert record.db_query_dialect == "ORM" and spec["from"] == "Person"
    else:
        assert (spec, report) == ({}, ALREADY) and columns(record) == before


def test_status_other_than_waiting_is_untouched(brastel, session):
    record = make_answer(session, "Any X WHERE X is Person", status=CONVERTED)
    assert brastel.convert_rql_to_orm_query(record, session)[1:] == ({}, ALREADY)


def test_null_query_converts_to_the_six_keys(brastel, session):
    record = make_answer(session, None)
    record, spec, report = brastel.convert_rql_to_orm_query(record, session)
    assert spec == SIX_KEYS and list(spec) == list(SIX_KEYS)
    assert record.nl_answer_description == "This NLAnswer was converted from:\n\n"
    assert "No relationship joins were generated." in report


def test_report_is_escaped_and_lists_the_sections(brastel, session):
    rql = "Any X WHERE X is Person, X name '<b>&amp;'"
    record, spec, report = brastel.convert_rql_to_orm_query(make_answer(session, rql), session)
    assert "<b>" not in report and "&lt;b&gt;&amp;amp;" in report
    assert report.startswith("<h2>RQL elements:</h2><hr>ANY: Any X<br><br>WHERE: ")
    assert "<h2>ORM JSON spec:</h2><hr><pre>" in report and "<h2>Join Resolution:</h2><hr>" in report
    assert spec["where"] == [{"and": [["Person", "name", "=", "<b>&amp;"]]}]
    # a four-item condition is a JSON array in the stored text, indented by two spaces
    assert '        [\n          "Person",\n          "name",\n          "=",\n          "<b>&amp;"\n        ]' in \
        record.db_query_string
    assert record.db_query_string == pre_text(report)


def test_join_table_and_its_fallbacks(brastel):
    joins = [{"left": "Person", "rel": "employers", "source_rel": "works_for", "type": "outer"},
             {"left": "P<x>", "rel": "r"}, {}]
    report = brastel._orm_conversion_report({"ANY": "Any X", "WHERE": None, "LIMIT": ""}, {"joins": joins}, "{}")
    assert report.count("<br><br>") == 1
    table = report[report.index("<table"):]
    assert table.startswith("<table border='1' cellpadding='6' cellspacing='0'><tr><th>Left Model</th>"
                            "<th>RQL Relation</th><th>ORM Relationship</th><th>Join Type</th></tr>")
    assert "<tr><td>Person</td><td>works_for</td><td>employers</td><td>outer</td></tr>" in table
    assert "<tr><td>P&lt;x&gt;</td><td>r</td><td>r</td><td>inner</td></tr>" in table
    assert "<tr><td></td><td></td><td></td><td>inner</td></tr></table>" in table
    empty = brastel._orm_conversion_report({}, {"joins": []}, "{}")
    assert empty.endswith("<div>No relationship joins were generated.</div>")
    assert brastel._orm_conversion_report({}, ["not a mapping"], "x").endswith(
        "<div>No relationship joins were generated.</div>")


def test_failed_conversion_stamps_and_commits_nothing(brastel, session):
    record = make_answer(session, "Any X, Y WHERE X is Person, Y is Person")
    before = columns(record)
    with pytest.raises(ValueError, match="X and Y"):
        brastel.convert_rql_to_orm_query(record, session)
    assert columns(record) == before
    session.expire_all()
    assert columns(record) == before


# ------------------------------------------------------------------- running the specifications


def plain(value):
    """A selected entity as its key, any other value as it is."""
    return getattr(value, "cw_eid", value)


def orm_rows(session, spec):
    from kestrum.modules.nlp.platform import tamberl

    statement = tamberl.dw_build_orm_query_from_spec(spec)
    return [tuple(plain(v) for v in row) for row in session.execute(statement).all()]


def sql_rows(host, sql):
    with host.connect() as conn:
        return [tuple(r) for r in conn.execute(text(sql))]


# The sub-queries are tied to the enclosing query by a condition on its variable (the executor correlates
# a model of the enclosing query that a sub-query names in its conditions).
QUERIES = [e[0] for e in WORKED_EXAMPLES[:4]] + [
    "Any X WHERE X is Person, EXISTS(Any C WHERE C is Company, C name 'Acme', X age > 30)",
    "Any X WHERE X is Person, NOT EXISTS(Any C WHERE C is Company, C name 'Acme', X age > 30)",
    "Any X, N ORDERBY N DESC WHERE X is Person, X name N, X name IN ('Ann', 'made in china', 'Chen')",
]


@pytest.mark.parametrize("rql", QUERIES, ids=[q[:45] for q in QUERIES])
def test_specification_gives_the_rows_of_the_sql_conversion(brastel, host, session, rql):
    sql_record, _ = brastel.convert_rql_to_sql_query(make_answer(session, rql), session)
    expected = sql_rows(host, sql_record.db_query_string)
    record, spec, _ = brastel.convert_rql_to_orm_query(make_answer(session, rql), session)
    assert json.loads(record.db_query_string) == spec
    got = orm_rows(session, spec)
    if "ORDERBY" in rql:
        assert got == expected
    else:
        assert sorted(got) == sorted(expected)


# Queries whose direct SQL conversion refuses them (ordering by an aggregate), writes no runnable
# statement or drops a clause (LIMIT/OFFSET, HAVING, WITH ... BEING, UNION): their rows are those of the
# statement written by hand.
HAND_WRITTEN = [
    ("Any X, COUNT(Y) GROUPBY X ORDERBY COUNT(Y) DESC WHERE X is Company, Y is Person, Y works_for X",
     "SELECT c.cw_eid, COUNT(p.cw_eid) FROM company c JOIN works_for_relation w ON w.eid_to = c.cw_eid "
     "JOIN person p ON p.cw_eid = w.eid_from GROUP BY c.cw_eid ORDER BY COUNT(p.cw_eid) DESC", True),
    ("Any X ORDERBY X LIMIT 2 OFFSET 1 WHERE X is Person",
     "SELECT cw_eid FROM person ORDER BY cw_eid LIMIT 2 OFFSET 1", True),
    ("Any X, COUNT(Y) GROUPBY X WHERE X is Company, Y is Person, Y works_for X HAVING COUNT(Y) > 1",
     "SELECT c.cw_eid, COUNT(p.cw_eid) FROM company c JOIN works_for_relation w ON w.eid_to = c.cw_eid "
     "JOIN person p ON p.cw_eid = w.eid_from GROUP BY c.cw_eid HAVING COUNT(p.cw_eid) > 1", False),
    ("Any X WHERE X is Person, X age > 26 WITH C BEING (Any C WHERE C is Company, C name 'Acme'), "
     "D BEING (Any D WHERE D is Company, D name 'made in china')",
     "SELECT cw_eid FROM person WHERE age > 26 AND EXISTS (SELECT 1 FROM company WHERE name = 'Acme') "
     "AND EXISTS (SELECT 1 FROM company WHERE name = 'made in china')", False),
    ("(Any X WHERE X is Person, X age > 33) UNION (Any X WHERE X is Person, X name 'Chen') "
     "UNION (Any X WHERE X is Person, X name 'made in china')",
     "SELECT cw_eid, name, age FROM person WHERE age > 33 UNION SELECT cw_eid, name, age FROM person "
     "WHERE name = 'Chen' UNION SELECT cw_eid, name, age FROM person WHERE name = 'made in china'", False),
]


@pytest.mark.parametrize("rql, sql, ordered", HAND_WRITTEN, ids=[q[0][:45] for q in HAND_WRITTEN])
def test_specification_gives_the_rows_of_the_statement(brastel, host, session, rql, sql, ordered):
    record, spec, _ = brastel.convert_rql_to_orm_query(make_answer(session, rql), session)
    got = orm_rows(session, json.loads(record.db_query_string))
    expected = sql_rows(host, sql)
    assert expected, "the case selects rows"
    assert (got if ordered else sorted(got)) == (expected if ordered else sorted(expected))

