"""The table and list widgets against a plain-Python form of their markup, on generated tables."""
from __future__ import annotations

import datetime as dt
import math
import decimal
import random
import re

import pytest
from markupsafe import Markup

import kestrum.modules.nlp.platform.dremont as dremont

from . import reference

CELL_POOL = [
    None, "", "  ", 0, 1, -7, 3.5, 12.0, 1e20, 1e-5, True, False, decimal.Decimal("1.50"), float("nan"),
    "10", "n/a", "1,234.50", "$1,000", "45%", "(12)", "()", "1e3", "inf", "12 kg", "1.234,5", "١٢",
    "R&D <b>", "a<b", "x,y", "café", "İstanbul", "ÆØÅ", "Item 10", "Item 2", "apple", "Apple",
    "# Title", "- item", "**bold**", "[docs](/help/x)", "[bad](javascript:alert(1))", "`code`", "a - b",
    "    # deep", "line1\nline2", "&amp; &lt;tag&gt;", "<abbr>x</abbr>", "<a>", "  <A HREF='/horse/show/5'>Star</A>",
    '<a href="javascript:alert(1)">click</a>', '<a href="&#106;avascript:alert(1)">enc</a>',
    Markup('<a href="/horse/show/5" class="dw-entity-link">Star &amp; Co</a>'),
    "</script><script>alert(1)</script>", "<img src=x onerror=alert(1)>", dt.date(2024, 5, 1),
    "tab\there", "quote \" and ' marks", "\u00a0nbsp\u00a0",
]


def generated_table(rng: random.Random):
    ncols = rng.randint(0, 6)
    columns = [rng.choice(["name", "amount", "a<b", "col", "x'y", "note"]) + str(i) for i in range(ncols)]
    rows = []
    for _ in range(rng.randint(0, 25)):
        row = {c: rng.choice(CELL_POOL) for c in columns if rng.random() > 0.1}
        rows.append(row)
    # numeric-heavy columns so that bars show
    if columns and rows:
        for r in rows:
            if rng.random() > 0.2:
                r[columns[0]] = rng.choice([rng.randint(-500, 500), rng.random() * 100, str(rng.randint(0, 99))])
    display = [f"Label {c}" for c in columns] if rng.random() > 0.5 else None
    return columns, rows, display


def _id_of(html: str) -> str:
    return re.match(r'<div id="([^"]+)"', html).group(1)


@pytest.mark.parametrize("seed", range(40))
def test_table_and_list_match_the_reference(seed):
    rng = random.Random(seed)
    columns, rows, display = generated_table(rng)
    base = dremont.DASHBOARD_WIDGET_BASE_STYLE
    table = dremont._render_searchable_paginated_table_html(columns, rows, display_columns=display)
    markup = table[: table.index("<script>")]
    assert markup == reference.table_markup(_id_of(table), columns, rows, display, base_style=base)
    listing = dremont._render_searchable_paginated_list_html(columns, rows, display)
    assert listing[: listing.index("<script>")] == reference.list_markup(_id_of(listing), columns, rows, display,
                                                                         base_style=base)


def test_widgets_render_on_several_threads_at_once():
    from concurrent.futures import ThreadPoolExecutor

    tables = [generated_table(random.Random(1000 + i)) for i in range(16)]

    def render(args):
        columns, rows, display = args
        html = dremont._render_searchable_paginated_table_html(columns, rows * 20, display_columns=display)
        expected = reference.table_markup(_id_of(html), columns, rows * 20, display,
                                          base_style=dremont.DASHBOARD_WIDGET_BASE_STYLE)
        return html[: html.index("<script>")] == expected

    with ThreadPoolExecutor(max_workers=8) as pool:
        assert all(pool.map(render, tables * 3))


def test_sort_values_are_the_shortest_repr_of_each_number():
    import struct

    rng = random.Random(99)
    values = [struct.unpack("d", struct.pack("Q", rng.getrandbits(64)))[0] for _ in range(1500)]
    values += [rng.uniform(-1e6, 1e6) for _ in range(500)] + [1e16, 1e15, 9999999999999998.0, 1e-4, 0.0001234,
                                                             0.00001, -0.0, 5e-324, 1.7976931348623157e308, 123456789.0]
    values = [v for v in values if math.isfinite(v)]
    html = dremont._render_searchable_paginated_table_html(["n"], [{"n": v} for v in values])
    got = re.findall(r'data-sort-value="([^"]*)" data-sort-type="number"', html)
    assert got == [repr(float(v)) for v in values]


def test_numeric_reading_matches_float_on_random_texts():
    rng = random.Random(5)
    pieces = ["1", "0", "9", "_", ".", "e", "E", "+", "-", ",", "$", "%", "(", ")", " ", "inf", "nan", "x", "٣", "\t"]
    for _ in range(5000):
        text = "".join(rng.choice(pieces) for _ in range(rng.randint(0, 8)))
        assert dremont._try_parse_numeric_value(text) == reference.number_of(text), repr(text)
