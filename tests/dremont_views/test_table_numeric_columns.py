"""The table widget's numeric columns are those `_identify_numeric_column_max_abs` gives: a replaced
function is asked, and the module's own rule, worked out from the table's cells, gives the same table as
asking the function does."""
from __future__ import annotations

import random
import re
from decimal import Decimal

import pytest
from markupsafe import Markup

import kestrum.modules.nlp.platform.dremont as dremont

CASES = {
    "mixed numbers": (["n", "x"], [{"n": 1, "x": 2.5}, {"n": -4, "x": "1,234.50"}, {"n": 0, "x": Decimal("7.25")}]),
    "gaps do not count": (["n"], [{"n": None}, {"n": ""}, {"n": 3}, {"n": "6"}]),
    # 4 numbers of 5 cells: numeric; 3 of 4 and a text: not
    "the 80 % bound": (["a", "b"], [{"a": 1, "b": 1}, {"a": 2, "b": 2}, {"a": 3, "b": 3}, {"a": 4, "b": "x"},
                                    {"a": "y"}]),
    "all zero": (["z"], [{"z": 0}, {"z": 0.0}]),
    "links and markup": (["m"], [{"m": Markup('<a href="/item/show/2" class="dw-entity-link">2</a>')}, {"m": "**5**"}]),
    "missing keys": (["p", "q"], [{"p": 5}, {"q": 10}, {}]),
    "huge and tiny": (["h"], [{"h": 10 ** 20}, {"h": 1e-300}, {"h": -2.5e19}]),
}


def bars(html):
    return re.findall(r'class="dw-numeric-bar" style="width:([\d.]+)%', html)


def table(columns, rows):
    random.seed(77)
    return dremont._render_searchable_paginated_table_html(list(columns), [dict(r) for r in rows])


@pytest.mark.parametrize("case", CASES)
def test_the_own_rule_gives_the_table_the_function_gives(monkeypatch, case):
    columns, rows = CASES[case]
    own = table(columns, rows)
    asked = []
    function = dremont._identify_numeric_column_max_abs
    monkeypatch.setattr(dremont, "_identify_numeric_column_max_abs",
                        lambda c, r: asked.append((list(c), list(r))) or function(c, r))
    assert table(columns, rows) == own
    assert asked == [(list(columns), [dict(r) for r in rows])]


def test_a_replaced_function_decides_the_numeric_columns(monkeypatch):
    columns, rows = ["n", "label"], [{"n": 1, "label": "7"}, {"n": 2, "label": "x"}]
    assert len(bars(table(columns, rows))) == 2  # n only, its own maximum 2
    monkeypatch.setattr(dremont, "_identify_numeric_column_max_abs", lambda c, r: {"label": 28.0, "other": 1.0})
    # now only "label" carries bars, over the maximum given; its text cell has none
    assert bars(table(columns, rows)) == ["25.00"]
