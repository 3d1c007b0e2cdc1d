"""The entity links of a result are the same with `_entity_links_direct` on and off (the anchors kept in
hash maps, each model name looked up once per call and each mapper's key names read once, while the
module's model lookup is the one bound at load): on a table of columns, rows and statements, and with a
replaced model lookup, which is then called where the plain path calls it."""
from __future__ import annotations

import pytest

import kestrum.modules.nlp.platform.dremont as dremont

TOTALS_SQL = ("SELECT  MAX(sales_order.eid) as order__eid , MAX(customer.eid) as customer__eid , "
              "ROUND(CAST(SUM(sales_order.total_amount) AS DECIMAL(38, 10)), 2) as \"total_amount(SUM)\" , "
              "customer.country as \"country\"\n\n FROM  sales_order , customer\n\n WHERE \n "
              "sales_order.customer_eid = customer.eid\n\n GROUP BY  customer.country")

# name -> (columns, rows of (customer eid index, order eid index) -> row, statement); an index of None
# is a missing object, a str index the eid as text.
CASES = {
    "country": (["customer__eid", "country"],
                lambda c, o: [{"customer__eid": c[0], "country": "DE"}, {"customer__eid": c[1], "country": "DE"},
                              {"customer__eid": c[0], "country": "DE"}, {"customer__eid": 10 ** 9, "country": "x"},
                              {"customer__eid": None, "country": "y"}],
                "SELECT customer.eid as customer__eid, customer.country as \"country\" FROM customer "
                "WHERE LOWER(customer.country) LIKE LOWER('%Germany%')"),
    "totals": (["order__eid", "customer__eid", "total_amount(SUM)", "country"],
               lambda c, o: [{"order__eid": o[i], "customer__eid": c[i], "total_amount(SUM)": 1.5 * i,
                              "country": f"c{i}"} for i in range(4)],
               TOTALS_SQL),
    "key through the statement": (["eid", "name"], lambda c, o: [{"eid": c[2], "name": "x"}, {"eid": c[3], "name": "y"}],
                                  'SELECT t.eid, t.name FROM "customer" t'),
    "one model twice": (["customer_eid", "CUSTOMER__id", "n"],
                        lambda c, o: [{"customer_eid": c[0], "CUSTOMER__id": f" {c[0]}.0 ", "n": 1},
                                      {"customer_eid": str(c[1]), "CUSTOMER__id": c[4], "n": 2},
                                      {"customer_eid": 999999, "CUSTOMER__id": None, "n": 3}, {"n": 4}],
                        ""),
    "join": (["eid", "customer__eid"], lambda c, o: [{"eid": o[0], "customer__eid": c[0]}, {"eid": o[1], "customer__eid": c[1]}],
             "SELECT o.eid, c.eid AS customer__eid FROM customer c JOIN sales_order o ON o.customer_eid = c.eid"),
    "prefixed table": (["eid"], lambda c, o: [{"eid": c[5]}], "SELECT x.eid FROM cw_customer x"),
    "no model": (["name", "n"], lambda c, o: [{"name": "a", "n": 1}], "SELECT name, n FROM nowhere"),
    "one key through a function": (["customer_eid", "order__eid"],
                                   lambda c, o: [{"customer_eid": c[0], "order__eid": o[2]}],
                                   "SELECT MIN(c.eid) AS customer_eid, o.eid AS \"order__eid\" FROM customer c "
                                   "JOIN sales_order o ON o.customer_eid = c.eid"),
    "one row object twice": (["customer__eid", "country"],
                             lambda c, o: (lambda row: [row, {"customer__eid": c[1], "country": "DE"}, row])(
                                 {"customer__eid": c[0], "country": "DE"}),
                             "SELECT customer.eid as customer__eid, customer.country as \"country\" FROM customer"),
    "function label": (["customer_eid", "Customer"], lambda c, o: [{"customer_eid": c[1], "Customer": "kept"}],
                       "SELECT MAX(t1.eid) AS customer_eid, x AS Customer FROM customer t1"),
}


def eids(engine):
    """The customers' and orders' eids, the first customers' names holding markup and other scripts."""
    import sqlalchemy as sa

    with engine.begin() as c:
        first = c.execute(sa.text("SELECT eid FROM customer ORDER BY eid LIMIT 2")).scalars().all()
        for eid, name in zip(first, ["A&B <x> 'q\"", "Zo\u00eb \U0001F600 & co"]):
            c.execute(sa.text("UPDATE customer SET name = :name WHERE eid = :eid"), {"name": name, "eid": eid})
        customers = [r[0] for r in c.execute(sa.text("SELECT eid FROM customer ORDER BY eid"))]
        orders = [r[0] for r in c.execute(sa.text("SELECT eid FROM sales_order ORDER BY eid"))]
    return customers, orders


def linked(monkeypatch, direct, case, customers, orders):
    columns, make_rows, sql = CASES[case]
    columns, rows = list(columns), make_rows(customers, orders)
    monkeypatch.setattr(dremont, "_entity_links_direct", direct)
    dremont._resolve_entity_eid_cells(columns, rows, sql)
    return columns, [[(k, type(v), v) for k, v in row.items()] for row in rows]


@pytest.mark.parametrize("case", CASES)
def test_links_are_the_same_on_both_paths(seeded_host, monkeypatch, case):
    customers, orders = eids(seeded_host)
    direct = linked(monkeypatch, True, case, customers, orders)
    plain = linked(monkeypatch, False, case, customers, orders)
    assert direct == plain
    if case == "country":
        assert "&lt;x&gt;" in str(direct[1][0][-1][2]) and "\U0001F600" in str(direct[1][1][-1][2])
    if case not in ("no model",):
        assert any("dw-entity-link" in str(v) for row in direct[1] for _, _, v in row)


def test_a_replaced_model_lookup_is_called_as_on_the_plain_path(seeded_host, monkeypatch):
    customers, orders = eids(seeded_host)
    bound = dremont.dw_obtain_model_by_name
    for case in CASES:
        seen = {}
        for direct in (True, False):
            calls = seen[direct] = []

            def lookup(name, calls=calls):
                calls.append(name)
                return bound(name)

            monkeypatch.setattr(dremont, "dw_obtain_model_by_name", lookup)
            result = linked(monkeypatch, direct, case, customers, orders)
            seen[direct] = (calls, result)
        assert seen[True] == seen[False], case
    assert seen[True][0].count("customer") == 2  # the last case's column and its statement's table


@pytest.mark.parametrize("replaced", ["engine lookup", "host helper"])
def test_the_host_lookup_reaches_what_it_calls_now(seeded_host, monkeypatch, replaced):
    # The host's lookup hands the name on to the engine's: a replacement of either step is called.
    import importlib

    import corvane_framework.utils.tamberl as host_utils

    engine_utils = importlib.import_module("kestrum.modules.nlp.platform.tamberl")
    customers, orders = eids(seeded_host)
    expected = linked(monkeypatch, True, "country", customers, orders)
    calls = []
    if replaced == "engine lookup":
        own = engine_utils.dw_obtain_model_by_name

        def lookup(name):
            calls.append(name)
            return own(name)

        monkeypatch.setattr(engine_utils, "dw_obtain_model_by_name", lookup)
    else:
        own = host_utils._engine

        def helper(name):
            calls.append(name)
            return own(name)

        monkeypatch.setattr(host_utils, "_engine", helper)
    assert linked(monkeypatch, True, "country", customers, orders) == expected
    assert calls
