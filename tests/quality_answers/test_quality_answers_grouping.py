"""Grouping words: "by" and "per" ask for groups or an order and are never values to filter by; the verb
"count" counts its object per group."""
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


def test_count_verb_counts_per_group(answering):
    commands, df, _ = ask(answering, "count the orders per status")
    command = next(c for c in commands if "sales_order" in c)
    assert "COUNT(" in command.upper() and "MAX(" not in command.upper() and "GROUP BY" in command
    expected = rows(answering, "SELECT status, count(*) FROM sales_order GROUP BY status")
    assert len(df) == len(expected)
    assert _has_column(df, [s for s, _ in expected]) and _has_column(df, [n for _, n in expected])
