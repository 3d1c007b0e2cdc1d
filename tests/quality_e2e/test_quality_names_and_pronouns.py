"""Names and pronouns through the whole answering pipeline, on Chinook as a connector: a relative pronoun
weighs on no database's score (the connector that holds the value answers, not the host whose
attribute name merely looks like it), a name written without its accents is the stored name that has
them, and a person's name after the noun of an entity type is found across its first and last name."""
from __future__ import annotations

import re
import sqlite3

import pytest

from quality_support import ask_pipeline


def _rows(path, sql):
    with sqlite3.connect(path) as c:
        return c.execute(sql).fetchall()


def _literals(command):
    return [m.lower() for m in re.findall(r"'((?:[^']|'')*)'", command)]


CASES = [
    # A relative pronoun ("who", "that") is no term of its own: the connector's City answers.
    ("employees who live in Calgary", "SELECT EmployeeId FROM Employee WHERE City = 'Calgary'", ["calgary"]),
    ("customers that live in Oslo", "SELECT CustomerId FROM Customer WHERE City = 'Oslo'", ["oslo"]),
    # A name without its accents, case aside, across the first and last name of a related record.
    ("the invoices of Leonie Kohler",
     "SELECT i.InvoiceId FROM Invoice i JOIN Customer c ON c.CustomerId = i.CustomerId "
     "WHERE c.FirstName = 'Leonie' AND c.LastName = 'Köhler'", ["köhler"]),
    ("show the invoices of francois tremblay",
     "SELECT i.InvoiceId FROM Invoice i JOIN Customer c ON c.CustomerId = i.CustomerId "
     "WHERE c.FirstName = 'François'", ["françois"]),
    ("customers in Sao Paulo", "SELECT CustomerId FROM Customer WHERE City = 'São Paulo'", ["são paulo"]),
    # A person's name beside the noun of its entity type: one condition on each name column.
    ("list the customers of the employee Margaret Park",
     "SELECT c.CustomerId FROM Customer c JOIN Employee e ON e.EmployeeId = c.SupportRepId "
     "WHERE e.FirstName = 'Margaret' AND e.LastName = 'Park'", ["margaret", "park"]),
    ("the invoices of the customer Bjorn Hansen",
     "SELECT i.InvoiceId FROM Invoice i JOIN Customer c ON c.CustomerId = i.CustomerId "
     "WHERE c.FirstName = 'Bjørn' AND c.LastName = 'Hansen'", ["bjørn", "hansen"]),
]


@pytest.mark.parametrize("chinook", ["sqlite"], indirect=True)
@pytest.mark.parametrize("text, sql, literals", CASES)
def test_names_and_pronouns_find_the_connector_records(sample_host, session, chinook, chinook_sqlite_file, dw_log,
                                                       text, sql, literals):
    command, frame = ask_pipeline(session, text, chinook)
    expected = _rows(chinook_sqlite_file, sql)
    assert frame is not None and 0 < len(expected) == len(frame), command
    # The stored values themselves are asked for, as the connector's literals.
    for literal in literals:
        assert literal in _literals(command), command
