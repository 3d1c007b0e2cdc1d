"""Time of the dashboard table widget on the tables of two warm answers ("list the customers in Germany":
52 rows of a customer link and a country; "show the total sales by country": 9 rows of two links, an
amount and a country) with `_table_widget_direct` on beside off, interleaved in one run. The HTML of
both is checked equal first (the widget ids seeded alike).

Run: PYTHONPATH=build/bench/site .venv/bin/python bench/bench_dremont_table_widget.py [runs]
"""
from __future__ import annotations

import random

from markupsafe import Markup

import kestrum.modules.nlp.platform.dremont as dremont
import runner


def link(resource, eid, title):
    return Markup(f'<a href="/{resource}/show/{eid}" class="dw-entity-link" style="color:var(--dw-text-link,#1677ff);'
                  f'text-decoration:none;cursor:pointer" onmouseover="this.style.textDecoration=\'underline\'" '
                  f'onmouseout="this.style.textDecoration=\'none\'">{title}</a>')


TABLES = {
    "customers in Germany": (["Customer", "country"],
                             [{"country": "Germany", "Customer": link("customer", 29 + i, f"Customer {i}")}
                              for i in range(52)]),
    "total sales by country": (["Order (max)", "Customer (max)", "total_amount(SUM)", "country"],
                               [{"total_amount(SUM)": 47177.67 + i, "country": f"Country {i}",
                                 "Order (max)": link("sales_order", 6881 + i, f"SO-{11487 + i}"),
                                 "Customer (max)": link("customer", 302 + i, f"Name {i}")} for i in range(9)]),
}


def render(name):
    columns, rows = TABLES[name]
    return dremont._render_searchable_paginated_table_html(columns, rows, display_columns=list(columns))


def setup(way):
    random.seed(7)
    dremont._table_widget_direct = way == "direct"


def main(runs: int) -> int:
    try:
        for name in TABLES:
            if not runner.measure(name, {"direct": lambda: render(name), "plain": lambda: render(name)}, runs,
                                  setup=setup, warmup=50, saved=True, digits=3, quieted=False, what="HTML"):
                return 1
    finally:
        dremont._table_widget_direct = True
    return 0


if __name__ == "__main__":
    runner.main(main, 5000)
