"""Time of the dashboard table widget on the tables of two warm answers ("list the customers in Germany":
52 rows of a customer link and a country; "show the total sales by country": 9 rows of two links, an
amount and a country) with `_table_widget_direct` on beside off, interleaved in one run. The HTML of
both is checked equal first (the widget ids seeded alike).

Run: PYTHONPATH=build/bench/site .venv/bin/python bench/bench_dremont_table_widget.py [runs]
"""
from __future__ import annotations

import random
import sys
import time

from markupsafe import Markup

import kestrum.modules.nlp.platform.dremont as dremont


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


def render(name, direct):
    columns, rows = TABLES[name]
    dremont._table_widget_direct = direct
    return dremont._render_searchable_paginated_table_html(columns, rows, display_columns=list(columns))


def main(runs: int) -> int:
    try:
        for name in TABLES:
            texts = []
            for direct in (True, False):
                random.seed(7)
                texts.append(render(name, direct))
            if texts[0] != texts[1]:
                print(f"{name}: the HTML differs between the paths")
                return 1
        for name in TABLES:
            times = {True: [], False: []}
            for _ in range(50):
                render(name, True), render(name, False)
            for i in range(runs):
                for direct in ((True, False) if i % 2 == 0 else (False, True)):
                    started = time.perf_counter()
                    render(name, direct)
                    times[direct].append(time.perf_counter() - started)
            on, off = (sorted(times[d])[len(times[d]) // 2] for d in (True, False))
            print(f"{name}: direct {on * 1e6:.0f} us, plain {off * 1e6:.0f} us (medians of {runs}), "
                  f"ratio {off / on:.3f}x, saved {(off - on) * 1e6:.0f} us per answer")
    finally:
        dremont._table_widget_direct = True
    return 0


if __name__ == "__main__":
    sys.exit(main(int(sys.argv[1]) if len(sys.argv) > 1 else 5000))
