"""Rows per second of the dashboard table widget on 20,000 rows x 8 mixed cells, beside the
plain-Python form of the same markup (tests/dremont_views/reference.py), in one run. The results
are checked equal first (the markup before the widget's script).

Run: .venv/bin/python bench/bench_dremont_table.py
"""
from __future__ import annotations

import datetime as dt
import decimal
import random
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))

from markupsafe import Markup  # noqa: E402

import kestrum.modules.nlp.platform.dremont as dremont  # noqa: E402
from dremont_views import reference  # noqa: E402

import runner  # noqa: E402

ROWS = 20_000
COLUMNS = ["Customer", "name", "city", "amount", "quantity", "share", "ordered", "note"]


def make_rows(rng: random.Random, with_markdown: bool = True):
    cities = ["Paris", "Lyon", "München", "São Paulo", "Zürich", "Kraków", "Oslo", "Rome & Co"]
    notes = ["", None, "ok", "needs <review>", "R&D", "late 'again'", "1,234.50", "**urgent**", "see [docs](/help/x)"]
    if not with_markdown:
        notes = notes[:-2] + ["urgent", "see docs"]
    rows = []
    for i in range(ROWS):
        eid = rng.randint(1, 400)
        rows.append({
            "Customer": Markup(f'<a href="/customer/show/{eid}" class="dw-entity-link">Customer {eid}</a>'),
            "name": f"{rng.choice(['Anna', 'Luis', 'Élodie', 'Marco'])} {rng.choice(['Martin', 'Müller', 'Rossi'])}",
            "city": rng.choice(cities),
            "amount": round(rng.uniform(-500, 5000), 2),
            "quantity": rng.randint(0, 90),
            "share": decimal.Decimal(rng.randint(0, 10000)) / 100,
            "ordered": dt.date(2024, 1, 1) + dt.timedelta(days=rng.randint(0, 700)),
            "note": notes[i % len(notes)] if rng.random() < 0.9 else f"{rng.randint(1, 99)}%",
        })
    return rows


def measure(label: str, rows) -> bool:
    base = dremont.DASHBOARD_WIDGET_BASE_STYLE
    native_html = dremont._render_searchable_paginated_table_html(COLUMNS, rows)
    widget_id = native_html[len('<div id="'):native_html.index('"', len('<div id="'))]
    reference_html = reference.table_markup(widget_id, COLUMNS, rows, base_style=base)
    if native_html[: native_html.index("<script>")] != reference_html:
        print(f"{label}: results differ from the reference", file=sys.stderr)
        return False

    times = runner.measure(f"table widget, {ROWS} rows x {len(COLUMNS)} cells, {label}",
                           {"native": lambda: dremont._render_searchable_paginated_table_html(COLUMNS, rows),
                            "reference": lambda: reference.table_markup(widget_id, COLUMNS, rows, base_style=base)},
                           3, unit="ms", check=None, warm=False, best=True, order="AB", quieted=False)
    for way, seconds in times.items():
        print(f"  {way + ':':10s} {seconds * 1000:8.1f} ms  {ROWS / seconds:10.0f} rows/s")
    return True


def main() -> int:
    ok = measure("mixed cells with some Markdown notes", make_rows(random.Random(20261216)))
    ok = measure("mixed cells without Markdown", make_rows(random.Random(20261216), with_markdown=False)) and ok
    return 0 if ok else 1


if __name__ == "__main__":
    runner.main(main)
