"""A result's rows rendered as a view read the statement's SELECT list once for the entity links and the
display names while both are the module's own functions: the page and the rows are those that the two
functions called one after the other give, and a replaced one is called instead."""
from __future__ import annotations

import re

import pytest

import kestrum.modules.nlp.platform.dremont as dremont

from .test_entity_links_direct import CASES, eids

EXTRA = {
    "aliases through functions": (["customer__eid", "n", "country"],
                                  lambda c, o: [{"customer__eid": c[0], "n": 3, "country": "DE"}],
                                  "SELECT\nMAX(customer.eid) AS customer__eid,\r\n COUNT(*) AS \"n\", "
                                  "customer.country AS country FROM customer GROUP BY customer.country"),
    "aliases without a FROM": (["customer__eid"], lambda c, o: [{"customer__eid": c[1]}], "SELECT 1 AS customer__eid"),
}


def rendered(case, customers, orders, view):
    columns, make_rows, sql = {**CASES, **EXTRA}[case]
    columns, rows = list(columns), make_rows(customers, orders)
    html = dremont.render_query_rows_as_dashboard_view_html(columns, rows, view, sql)
    html = re.sub(r"[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}|T_[0-9a-f]{5}|(?<=_)\d{5,}\b", "ID", str(html))
    return html, columns, [[(k, type(v), v) for k, v in row.items()] for row in rows]


@pytest.mark.parametrize("view", ["table", "list"])
def test_rows_render_as_the_two_functions_called_apart_give(seeded_host, monkeypatch, view):
    customers, orders = eids(seeded_host)
    resolve, display = dremont._resolve_entity_eid_cells, dremont._derive_display_column_names
    for case in {**CASES, **EXTRA}:
        once = rendered(case, customers, orders, view)
        calls = []
        monkeypatch.setattr(dremont, "_resolve_entity_eid_cells", lambda *a: calls.append("links") or resolve(*a))
        monkeypatch.setattr(dremont, "_derive_display_column_names", lambda *a: calls.append("names") or display(*a))
        apart = rendered(case, customers, orders, view)
        monkeypatch.undo()
        assert once == apart, case
        assert calls == ["links", "names"], case


# SELECT lists whose display names the direct scan of ASCII items must read as the regexes do.
SELECT_LISTS = [
    "t.a AS x, t.b AS y, u.c AS z",
    "cw_customer.cw_name AS Name, cw_order.cw_name AS name2, o.total",
    "a.b.c AS deep, x.y AS \"quoted\", z as lower_as, q As Mixed,w AS  spaced  ",
    "alias AS AS, t.c ASx, t.d AS x y, t.e AS\tz, t.f AS\x1fv, t.g\x0bAS w",
    "MAX(t.eid) AS m, t.eid AS k, t.name AS k2, t.name AS k3",
    "basAS x, t.h_as AS as_, 1 AS one, t.i AS _, t. AS dot, .j AS lead",
    "t.k AS a\u00e9, t.\u00e9l AS e, t.m AS \u017f, t.n \u0041S \u00e0",
]


@pytest.mark.parametrize("select_list", SELECT_LISTS)
def test_ascii_items_name_the_columns_as_the_regexes_do(monkeypatch, select_list):
    sql = f"SELECT {select_list} FROM t"
    aliases = [p.split()[-1].strip('"') for p in select_list.split(",")] + ["K", "x", "nothing"]
    direct = dremont._derive_display_column_names(sql, aliases)
    monkeypatch.setattr(dremont, "_ascii_alias_scan", False)
    assert direct == dremont._derive_display_column_names(sql, aliases)


# Statements whose SELECT list the direct scan of ASCII text must find as the regex does.
STATEMENTS = [
    "xselect t.a AS b from t", "SELECT t.a AS b FROMx t.c AS d FROM u", "select\tt.a as b\x1cfrom t",
    "SELECT  FROM t", "SELECT t.a AS b FROM", "SELECT t.a AS b, (SELECT c FROM d) AS e FROM f",
    "SELECT t.a AS b from_t FROM x", "SELECT t.a AS b\nFROM t", "SELECT * FROM t", "SELECTa.x AS b FROM t",
    "SELECT t.a AS b fRoM t", "SELECT FROM FROM t", "  SELECT   t.a AS b   FROM", "SELECT t.a AS b FROM_",
    "WITH q AS (SELECT t.a AS b FROM t) SELECT q.b AS c FROM q", "SELECT t.\u00e9 AS b FROM t",
]


@pytest.mark.parametrize("sql", STATEMENTS)
def test_ascii_statements_give_the_select_list_the_regex_finds(monkeypatch, sql):
    aliases = ["b", "c", "d", "e", "x"]
    direct = dremont._derive_display_column_names(sql, aliases)
    monkeypatch.setattr(dremont, "_ascii_alias_scan", False)
    assert direct == dremont._derive_display_column_names(sql, aliases)


# A linked key column's alias among ASCII items, and the header the column then takes (the function it
# was selected through, when its alias is read as the quoted-alias regex reads it).
KEY_ALIASES = [
    ("MAX(customer.eid) AS customer__eid", "Customer (max)"),
    ("MIN(customer.eid) AS \"customer__eid\"", "Customer (min)"),
    ("max(customer.eid)  as \t Customer__Eid  ", "Customer (max)"),
    ("COUNT(customer.eid) AS \"customer__eid", "Customer (count)"),
    ("SUM(customer.eid) AS customer__eid\"", "Customer (sum)"),
    ("customer.eid AS customer__eid", "Customer"),
    ("MAX(customer.eid) AS customer__eid x", "Customer"),
    ("MAX(customer.eid)AS customer__eid", "Customer (max)"),
    ("MAX(customer.eid) AS\x1fcustomer__eid", "Customer (max)"),
    ("MAX(customer.eid) AS \"customer__eid\"  \"", "Customer"),
    ("AVG(x) AS  \", MAX(customer.eid) AS \"customer__eid \"", "Customer (max)"),
    ("MAX(customer.eid) BAS customer__eid", "Customer"),
    ("MAX(customer.eid) AS x AS customer__eid", "Customer"),
]


@pytest.mark.parametrize("item,header", KEY_ALIASES)
def test_key_column_functions_are_read_from_ascii_items_as_the_regex_reads_them(seeded_host, monkeypatch, item,
                                                                                 header):
    customers, _ = eids(seeded_host)
    sql = f"SELECT {item}, customer.country AS country FROM customer GROUP BY customer.country"

    def linked():
        columns, rows = ["customer__eid", "country"], [{"customer__eid": customers[2], "country": "DE"}]
        dremont._resolve_entity_eid_cells(columns, rows, sql)
        return columns, [[(k, type(v), v) for k, v in row.items()] for row in rows]

    direct = linked()
    assert direct[0][0] == header
    monkeypatch.setattr(dremont, "_ascii_alias_scan", False)
    assert direct == linked()
