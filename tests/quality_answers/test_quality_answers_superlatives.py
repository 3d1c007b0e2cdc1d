"""Superlatives, top n and ordering phrases, end to end on the sample host and on Chinook as a connector.

A superlative orders by the attribute its adjective names or implies among the entity type's numbers and
dates (long: a duration, cheap: a price, lowest first, old: a birth date, recent: the main date), a
singular noun asks for one record, "the X with the most Y" counts Y per X, "top n X by number of Y" ranks
X by that count, a verb naming a date with "first" orders by that date, and "sorted/ordered by <words>"
reads the words as one attribute with the direction after it."""
from __future__ import annotations

import pytest

from quality2_support import answering, ask, rows  # noqa: F401  (fixture)


def _command(commands, fragment):
    found = [c for c in commands if fragment in c]
    assert found, commands
    return " ".join(found[0].split())


def _column_values(df, expected):
    """The answer's column whose values are the expected ones (as texts), else None."""
    want = [str(v) for v in expected]
    for c in df.columns:
        if [str(v) for v in df[c].tolist()] == want:
            return c
    return None


# (question, on Chinook, the SQL of the expected first column in order, a piece of the composed command)
CASES = [
    ("what is the longest track", True,
     "SELECT Name FROM Track ORDER BY Milliseconds DESC LIMIT 1", 'ORDER BY "Track"."Milliseconds" DESC LIMIT 1'),
    ("show the 5 shortest tracks", True,
     "SELECT Name FROM Track ORDER BY Milliseconds LIMIT 5", 'ORDER BY "Track"."Milliseconds" LIMIT 5'),
    ("who is the oldest employee", True,
     "SELECT LastName FROM Employee ORDER BY BirthDate LIMIT 1", 'ORDER BY "Employee"."BirthDate" LIMIT 1'),
    ("who is the youngest employee", True,
     "SELECT LastName FROM Employee ORDER BY BirthDate DESC LIMIT 1", 'ORDER BY "Employee"."BirthDate" DESC LIMIT 1'),
    ("which employee was hired first", True,
     "SELECT LastName FROM Employee ORDER BY HireDate LIMIT 1", 'ORDER BY "Employee"."HireDate" LIMIT 1'),
    ("which artist has the most albums", True,
     "SELECT a.Name FROM Album al JOIN Artist a USING (ArtistId) GROUP BY a.ArtistId ORDER BY count(*) DESC LIMIT 1",
     "DESC LIMIT 1"),
    ("the genre with the fewest tracks", True,
     "SELECT g.Name FROM Track t JOIN Genre g USING (GenreId) GROUP BY g.GenreId ORDER BY count(*) LIMIT 1",
     "LIMIT 1"),
    ("top 3 genres by number of tracks", True,
     "SELECT g.Name FROM Track t JOIN Genre g USING (GenreId) GROUP BY g.GenreId ORDER BY count(*) DESC LIMIT 3",
     "DESC LIMIT 3"),
    ("which country has the most customers", True,
     "SELECT Country FROM Customer GROUP BY Country ORDER BY count(*) DESC LIMIT 1", "DESC LIMIT 1"),
    # An attribute whose name is an aggregate word ("Total") is ordered by, not summed.
    ("the biggest invoice", True,
     "SELECT Total FROM Invoice ORDER BY Total DESC LIMIT 1", 'ORDER BY "Invoice"."Total" DESC LIMIT 1'),
    ("what is the most expensive product", False,
     "SELECT name FROM product ORDER BY unit_price DESC LIMIT 1", "ORDER BY product.unit_price DESC LIMIT 1"),
    ("which product is the cheapest", False,
     "SELECT name FROM product ORDER BY unit_price LIMIT 1", "ORDER BY product.unit_price LIMIT 1"),
    ("top 3 products by unit price", False,
     "SELECT name FROM product ORDER BY unit_price DESC LIMIT 3", "ORDER BY product.unit_price DESC LIMIT 3"),
    ("top 10 tracks by length", True,
     "SELECT Name FROM Track ORDER BY Milliseconds DESC LIMIT 10", 'ORDER BY "Track"."Milliseconds" DESC LIMIT 10'),
    ("the customer who placed the most orders", False,
     "SELECT c.name FROM sales_order o JOIN customer c ON c.eid = o.customer_eid GROUP BY c.eid "
     "ORDER BY count(*) DESC LIMIT 1", "DESC LIMIT 1"),
    ("the customer with the most orders", False,
     "SELECT c.name FROM sales_order o JOIN customer c ON c.eid = o.customer_eid GROUP BY c.eid "
     "ORDER BY count(*) DESC LIMIT 1", "DESC LIMIT 1"),
]


@pytest.mark.parametrize("question,on_chinook,sql,fragment", CASES,
                         ids=[c[0] + (" (Chinook)" if c[1] else "") for c in CASES])
def test_superlatives_pick_the_records_the_adjective_orders_by(answering, question, on_chinook, sql, fragment):
    commands, df, _ = ask(answering, question, on_chinook=on_chinook)
    assert fragment in _command(commands, "ORDER BY")
    assert "SUM(" not in _command(commands, "ORDER BY") and "LIKE" not in _command(commands, "ORDER BY")
    expected = [r[0] for r in rows(answering, sql, on_chinook)]
    assert df is not None and len(df) == len(expected)
    assert _column_values(df, expected) is not None, (df.head(), expected)


def test_a_cheap_superlative_orders_lowest_first_and_shows_the_price(answering):
    commands, df, _ = ask(answering, "the 3 cheapest products")
    command = _command(commands, "ORDER BY")
    assert "ORDER BY product.unit_price LIMIT 3" in command and "DESC" not in command
    prices = sorted(p for (p,) in rows(answering, "SELECT unit_price FROM product"))[:3]
    column = next(c for c in df.columns if "price" in c)
    assert [round(float(v), 2) for v in df[column]] == [round(p, 2) for p in prices]


@pytest.mark.parametrize("question,column,descending", [
    ("which product has the largest stock quantity", "stock_quantity", True),
    ("which product has the smallest stock quantity", "stock_quantity", False),
])
def test_a_superlative_of_a_named_attribute_picks_one_record(answering, question, column, descending):
    commands, df, _ = ask(answering, question)
    command = _command(commands, "ORDER BY")
    table = "product"
    assert f"ORDER BY {table}.{column}{' DESC' if descending else ''} LIMIT 1" in command
    # The attribute is ordered by, never compared with the row count, and not aggregated.
    assert "= 1" not in command and "MAX(" not in command
    best = "max" if descending else "min"
    names = {n for (n,) in rows(answering, f"SELECT name FROM {table} WHERE {column} = "
                                          f"(SELECT {best}({column}) FROM {table})")}
    assert len(df) == 1 and df[df.columns[0]].tolist()[0] in names


# (question, on Chinook, the table, the column ordered by, descending)
ORDERED = [
    ("tracks sorted by unit price from highest to lowest", True, "Track", "UnitPrice", True),
    ("show the employees sorted by hire date descending", True, "Employee", "HireDate", True),
    ("list the employees ordered by birth date", True, "Employee", "BirthDate", False),
    ("sort the products by price from highest to lowest", False, "product", "unit_price", True),
    ("list the products sorted by price in ascending order", False, "product", "unit_price", False),
    ("list the products in descending order of price", False, "product", "unit_price", True),
    ("show the employees in order of hire date", True, "Employee", "HireDate", False),
]


@pytest.mark.parametrize("question,on_chinook,table,column,descending", ORDERED, ids=[c[0] for c in ORDERED])
def test_order_phrases_order_by_the_whole_attribute(answering, question, on_chinook, table, column, descending):
    commands, df, _ = ask(answering, question, on_chinook=on_chinook)
    command = _command(commands, "ORDER BY")
    quoted = f'"{table}"."{column}"' if on_chinook else f"{table}.{column}"
    assert f"ORDER BY {quoted}" + (" DESC" if descending else "") in command
    if not descending:
        assert "DESC" not in command
    # No aggregate from the direction's words ("highest", "lowest") and no filter from the phrase.
    assert "MIN(" not in command and "MAX(" not in command and "LIKE" not in command
    # Every record, shown with the attribute it is ordered by, in that order.
    assert df is not None and len(df) == rows(answering, f'SELECT count(*) FROM "{table}"', on_chinook)[0][0]
    shown = [str(v) for v in df[column].tolist()]
    assert shown == sorted(shown, key=lambda v: float(v) if v.replace(".", "", 1).isdigit() else v, reverse=descending)


@pytest.mark.parametrize("question,descending", [
    ("list the artists in alphabetical order", False),
    ("list the artists in reverse alphabetical order", True),
])
def test_alphabetical_order_is_by_the_title(answering, question, descending):
    commands, df, _ = ask(answering, question, on_chinook=True)
    command = _command(commands, "ORDER BY")
    assert 'ORDER BY "Artist"."Name"' + (" DESC" if descending else "") in command
    # "order" is no entity type of its own here.
    assert "Invoice" not in command and "order" not in command.lower().split("order by")[0]
    expected = [n for (n,) in rows(answering, f"SELECT Name FROM Artist ORDER BY Name{' DESC' if descending else ''}", True)]
    assert df[df.columns[0]].tolist() == expected
