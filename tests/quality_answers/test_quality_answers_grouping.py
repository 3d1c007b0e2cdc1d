"""Grouping words: "by" and "per" ask for groups or an order and are never values to filter by."""
from __future__ import annotations

from quality2_support import answering, ask, rows  # noqa: F401  (fixture)


def _bag(values):
    out = {}
    for v in values:
        key = round(float(v), 2) if isinstance(v, (int, float)) else str(v)
        out[key] = out.get(key, 0) + 1
    return out


def _has_column(df, values):
    wanted = _bag(values)
    return any(_bag(df[c].tolist()) == wanted for c in df.columns)


def test_list_customers_by_country_filters_nothing(answering):
    commands, df, _ = ask(answering, "list customers by country", on_chinook=True)
    command = next(c for c in commands if "customer" in c.lower())
    assert "'by'" not in command and "LIKE" not in command and "WHERE" not in command
    assert df is not None and len(df) == rows(answering, "SELECT count(*) FROM Customer", True)[0][0]
    # "by" orders the list by the attribute it names.
    assert 'ORDER BY  "Customer"."Country"' in command
