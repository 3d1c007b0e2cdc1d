"""The objects a key column names are read in batches of at most 500 keys, not one query per object;
titles shared by a request's labelling steps (tamberl's `_entity_title_cache`, opened by the executor
for one result) are read once for the request."""
from __future__ import annotations

import re
from html import escape

import pytest
import sqlalchemy as sa

import kestrum.modules.nlp.platform.dremont as dremont
import kestrum.modules.nlp.platform.tamberl as tamberl


@pytest.fixture
def many_customers(host_engine):
    from corvane_framework import sample_data
    from corvane_framework.orm import SQLModel

    SQLModel.metadata.create_all(host_engine)
    sample_data.seed(host_engine, customers=1201, orders=1)
    with host_engine.connect() as conn:
        rows = conn.execute(sa.text("SELECT eid, name FROM customer ORDER BY eid")).all()
    return host_engine, [tuple(r) for r in rows]


def customer_reads(engine, run):
    seen = []

    def record(conn, cursor, statement, parameters, context, executemany):
        if re.search(r"\bFROM\s+\"?customer\"?", statement, re.IGNORECASE):
            seen.append(statement)

    sa.event.listen(engine, "before_cursor_execute", record)
    try:
        run()
    finally:
        sa.event.remove(engine, "before_cursor_execute", record)
    return seen


def resolve(rows):
    columns = ["customer__eid"]
    dremont._resolve_entity_eid_cells(columns, rows, "")
    return columns, rows


def test_a_column_of_1201_objects_is_read_in_three_queries(many_customers):
    engine, customers = many_customers
    rows = [{"customer__eid": eid} for eid, _ in customers] + [{"customer__eid": 10 ** 9}]
    reads = customer_reads(engine, lambda: resolve(rows))
    assert len(reads) == 3  # 500 + 500 + 202 keys
    assert all(f">{escape(name)}</a>" in row["Customer"] for row, (_, name) in zip(rows, customers))
    assert rows[-1]["Customer"] == 10 ** 9  # no such object: the cell stays


def test_titles_opened_for_a_request_are_read_once(many_customers):
    engine, customers = many_customers
    token = tamberl._entity_title_cache.set({})
    try:
        first = [{"customer__eid": eid} for eid, _ in customers[:20]]
        again = [{"customer__eid": eid} for eid, _ in customers[:20]]
        assert len(customer_reads(engine, lambda: resolve(first))) == 1
        assert customer_reads(engine, lambda: resolve(again)) == []
        assert again == first
    finally:
        tamberl._entity_title_cache.reset(token)
    # without the request's titles, each rendering reads them
    assert len(customer_reads(engine, lambda: resolve([{"customer__eid": customers[0][0]}]))) == 1
