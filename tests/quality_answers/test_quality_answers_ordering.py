"""Ordering: an entity type ordered "by" one of its attributes is ordered by that attribute's column
(ascending, or descending when an order word says so), not by its key."""
from __future__ import annotations

from quality2_support import answering, ask, rows  # noqa: F401  (fixture)


def test_products_ordered_by_unit_price_descending(answering):
    commands, df, _ = ask(answering, "list the products ordered by unit price descending")
    command = next(c for c in commands if "product" in c)
    assert "ORDER BY  product.unit_price DESC" in command
    # The answer shows each product by its key or by its name.
    price = dict(rows(answering, "SELECT eid, unit_price FROM product"))
    price.update(rows(answering, "SELECT name, unit_price FROM product"))
    prices = [price[e] for e in df[df.columns[0]].tolist()]
    assert len(prices) == len(df) == rows(answering, "SELECT count(*) FROM product")[0][0] and prices == sorted(prices, reverse=True)
    # The attribute ordered by is shown too.
    assert "product.unit_price as" in command
    assert any([round(float(v), 2) for v in df[c].tolist()] == [round(float(p), 2) for p in prices]
               for c in df.columns[1:])


def test_albums_ordered_by_title(answering):
    commands, df, _ = ask(answering, "list the albums ordered by title", on_chinook=True)
    assert any('ORDER BY  "Album"."Title"' in c and "DESC" not in c for c in commands)
    titles = df[df.columns[0]].tolist()
    assert len(titles) == rows(answering, "SELECT count(*) FROM Album", True)[0][0]
    assert titles == [t for (t,) in rows(answering, "SELECT Title FROM Album ORDER BY Title", True)]
