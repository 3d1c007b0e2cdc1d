"""The worked examples of the direct syntax conversion: the SQL text byte for byte, from the text core
over plain tables and from a whole conversion with the host's matchers, and what it does on the fixture
on SQLite and PostgreSQL."""
from __future__ import annotations

import pytest
from sqlalchemy import text

from rql_support import CONVERTED, WORKED_EXAMPLES, make_answer, table_rows


@pytest.mark.parametrize("rql, sql, effect", WORKED_EXAMPLES, ids=[e[0][:40] for e in WORKED_EXAMPLES])
def test_text_core_gives_the_worked_sql(core, rql, sql, effect):
    assert core.convert(rql) == sql


@pytest.mark.parametrize("rql, sql, effect", WORKED_EXAMPLES, ids=[e[0][:40] for e in WORKED_EXAMPLES])
def test_conversion_stores_the_worked_sql_and_it_runs(brastel, host, session, rql, sql, effect):
    record = make_answer(session, rql)
    record, report = brastel.convert_rql_to_sql_query(record, session)
    assert (record.db_query_string, record.db_query_dialect, record.db_query_string_creation_status) == (
        sql, "SQL", CONVERTED)
    assert record.nl_answer_description == "This NLAnswer was converted from:\n\n" + rql
    assert record.nl_sentence == ""

    with host.begin() as conn:
        result = conn.execute(text(sql))
        rows = [tuple(r) for r in result]
    if rql.startswith(("SET", "INSERT")):
        assert rows, "RETURNING gives the changed rows"
        assert table_rows(host, "person") == effect
    elif "ORDERBY" in rql:
        assert rows == effect
    else:
        assert sorted(rows) == effect
