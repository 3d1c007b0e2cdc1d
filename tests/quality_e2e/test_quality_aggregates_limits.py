"""Aggregates, limits and ordering read from the words around a noun: an aggregate word before "of"
aggregates the next object ("the number of customers per country"), an existential question asks for
its subject ("how many customers are there"), a bare number before the noun limits the rows and a
superlative orders them by the attribute its adjective names ("the 3 most expensive products"), a term whose "of" governs an entity type is
that entity type's attribute ("the average unit price of tracks"), an
entity type summed stands for its attribute the aggregate word names ("the total sales" of orders or
invoices), an aggregate after "by" ranks the objects before it ("the top 5 countries by total sales"), and a
grouped object that names an entity type and one of its attributes groups by that attribute ("per
customer country"). A year a preposition governs keeps the records of that year, or of the years after
or before it ("the orders of 2024", "the employees hired after 2020"), by the date the verb names or
the record's first date."""
from __future__ import annotations

import re

import pytest
import sqlalchemy as sa

from quality_support import answer


def host_rows(engine, sql):
    with engine.connect() as c:
        return [tuple(r) for r in c.execute(sa.text(sql))]


def chinook_rows(path, sql):
    engine = sa.create_engine(f"sqlite:///{path}")
    with engine.connect() as c:
        found = [tuple(r) for r in c.execute(sa.text(sql))]
    engine.dispose()
    return found


def column_values(frame):
    """Each column of the frame as a sorted list of rounded values (numbers) or texts."""
    def norm(v):
        try:
            return round(float(v), 2)
        except (TypeError, ValueError):
            return str(v)
    return [sorted((norm(v) for v in frame[c].tolist()), key=str) for c in frame.columns]


def has_columns(frame, expected):
    """Every column of the expected rows is one of the frame's columns (as a multiset)."""
    columns = column_values(frame)
    for i in range(len(expected[0])):
        wanted = sorted((round(float(r[i]), 2) if isinstance(r[i], (int, float)) else str(r[i]) for r in expected), key=str)
        if wanted not in columns:
            return False
    return True


@pytest.mark.parametrize("text, sql", [
    ("how many customers are there", "SELECT count(*) FROM customer"),
    ("show the number of customers per country", "SELECT country, count(*) FROM customer GROUP BY country"),
    # Records of the host come back as keys here: their attribute columns are compared.
    ("show the 3 most expensive products", "SELECT unit_price FROM product ORDER BY unit_price DESC LIMIT 3"),
    ("list the products sorted by stock quantity", "SELECT stock_quantity FROM product ORDER BY stock_quantity"),
    ("show the total sales by country",
     "SELECT c.country, sum(o.total_amount) FROM sales_order o JOIN customer c ON c.eid = o.customer_eid "
     "GROUP BY c.country"),
    ("show the top 5 countries by total sales",
     "SELECT c.country, sum(o.total_amount) t FROM sales_order o JOIN customer c ON c.eid = o.customer_eid "
     "GROUP BY c.country ORDER BY t DESC LIMIT 5"),
    # An order's amount, not an invoice's, per customer (not per name: names repeat).
    ("show the total amount of orders per customer",
     "SELECT sum(total_amount) FROM sales_order GROUP BY customer_eid"),
    ("list the orders of 2024",
     "SELECT order_date FROM sales_order WHERE order_date >= '2024-01-01' AND order_date < '2025-01-01'"),
    ("show the employees hired after 2020", "SELECT hire_date FROM employee WHERE hire_date >= '2021-01-01'"),
    ("show the employees hired before 2020", "SELECT hire_date FROM employee WHERE hire_date < '2020-01-01'"),
    ("show the total quantity of products per customer country",
     "SELECT c.country, sum(l.quantity) FROM order_line l JOIN sales_order o ON o.eid = l.order_eid "
     "JOIN customer c ON c.eid = o.customer_eid GROUP BY c.country"),
])
def test_host_answers(sample_host, sentence, dw_log, text, sql):
    command, frame, chosen = answer(sentence, text)
    expected = host_rows(sample_host, sql)
    assert len(frame) == len(expected) and has_columns(frame, expected), command
    # "number" is no invoice number here.
    assert "invoice" not in command, command
    # A word naming the aggregated attribute itself ("the total sales") is no condition on it.
    assert not re.search(r"([\w.\"]+) = \1\b", command), command


def test_superlative_orders_descending_and_limits(sample_host, sentence, dw_log):
    command, frame, _ = answer(sentence, "show the 3 most expensive products")
    assert "ORDER BY  product.unit_price DESC" in command and "LIMIT 3" in command, command
    prices = [float(p) for (p,) in host_rows(sample_host, "SELECT unit_price FROM product ORDER BY unit_price DESC LIMIT 3")]
    assert [round(float(v), 2) for v in frame["unit_price"].tolist()] == [round(p, 2) for p in prices]


def test_ranked_groups_are_ordered_by_their_sum(sample_host, sentence, dw_log):
    command, frame, _ = answer(sentence, "show the top 5 countries by total sales")
    assert "GROUP BY  customer.country" in command and "LIMIT 5" in command, command
    assert "ORDER BY  ROUND(CAST(SUM(sales_order.total_amount)" in command and ") DESC" in command, command
    sums = [float(v) for v in frame["total_amount(SUM)"].tolist()]
    assert sums == sorted(sums, reverse=True)


def test_sort_by_a_synonym_orders_by_the_attribute_only(sample_host, sentence, dw_log):
    command, frame, _ = answer(sentence, "sort the products by price")
    assert "ORDER BY  product.unit_price" in command and "product.eid  ," not in command.split("ORDER BY")[1], command
    prices = [float(v) for v in frame["unit_price"].tolist()]
    assert prices == sorted(prices)


@pytest.mark.parametrize("chinook", ["sqlite", "postgres", "mariadb"], indirect=True)
@pytest.mark.parametrize("text, sql", [
    ("how many tracks are there", 'SELECT count(*) FROM "Track"'),
    ("show the number of customers per country", 'SELECT "Country", count(*) FROM "Customer" GROUP BY "Country"'),
    ("show the 10 longest tracks", 'SELECT "Name", "Milliseconds" FROM "Track" ORDER BY "Milliseconds" DESC LIMIT 10'),
    # One sum per customer, though customers share first names.
    ("show the total of invoices per customer", 'SELECT sum("Total") FROM "Invoice" GROUP BY "CustomerId"'),
    # A track's own price, not the price its invoice lines were sold at.
    ("show the average unit price of tracks per genre",
     'SELECT g."Name", avg(t."UnitPrice") FROM "Track" t JOIN "Genre" g ON g."GenreId" = t."GenreId" GROUP BY g."Name"'),
    ("list the invoices of 2023",
     """SELECT "InvoiceDate" FROM "Invoice" WHERE "InvoiceDate" >= '2023-01-01' AND "InvoiceDate" < '2024-01-01'"""),
])
def test_chinook_answers(sample_host, sentence, chinook, chinook_sqlite_file, dw_log, text, sql):
    command, frame, chosen = answer(sentence, text, chinook)
    assert chosen is chinook, command
    expected = chinook_rows(chinook_sqlite_file, sql)
    assert len(frame) == len(expected) and has_columns(frame, expected), command


# "countries" names the country of customers and of employees alike: the one nearest to the invoices
# the sales name is grouped by, whatever the order in which the server lists its tables.
@pytest.mark.parametrize("chinook", ["sqlite", "postgres", "mariadb"], indirect=True)
@pytest.mark.parametrize("text, sql", [
    ("show the total sales by country", 'SELECT "BillingCountry", sum("Total") FROM "Invoice" GROUP BY "BillingCountry"'),
    ("show the top 5 countries by total sales",
     'SELECT "BillingCountry", sum("Total") s FROM "Invoice" GROUP BY "BillingCountry" ORDER BY s DESC LIMIT 5'),
])
def test_chinook_sales(sample_host, sentence, chinook, chinook_sqlite_file, dw_log, text, sql):
    test_chinook_answers(sample_host, sentence, chinook, chinook_sqlite_file, dw_log, text, sql)
