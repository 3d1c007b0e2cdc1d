"""Joins: a command over several tables carries the join conditions of the schema's relations that
link them, intermediate tables included, never their cross product."""
from __future__ import annotations

import re

from quality2_support import answering, ask, rows  # noqa: F401  (fixture)


def _from_tables(command):
    from_part = re.search(r"FROM(.*?)(WHERE|GROUP BY|ORDER BY|LIMIT|$)", command, re.S).group(1)
    return [t.strip().strip('"') for t in from_part.split(",") if t.strip()]


def test_two_entity_types_are_joined_by_their_relation(answering):
    commands, df, _ = ask(answering, "show the orders of customers in Paris")
    command = next(c for c in commands if "sales_order" in c)
    assert set(_from_tables(command)) == {"sales_order", "customer"}
    assert "sales_order.customer_eid = customer.eid" in command
    assert df is not None and len(df) <= rows(answering, "SELECT count(*) FROM sales_order")[0][0]


def test_intermediate_table_joins_entity_types_without_a_direct_relation(answering):
    commands, df, connector = ask(answering, "show the total quantity of products per customer country",
                                  on_chinook=True)
    command = next(c for c in commands if "InvoiceLine" in c)
    tables = _from_tables(command)
    # InvoiceLine reaches Customer only through Invoice.
    assert "Invoice" in tables and {"InvoiceLine", "Customer"} <= set(tables)
    assert '"InvoiceLine"."InvoiceId" = "Invoice"."InvoiceId"' in command
    assert '"Invoice"."CustomerId" = "Customer"."CustomerId"' in command
    assert df is not None and len(df) <= rows(answering, "SELECT count(*) FROM InvoiceLine", True)[0][0]
