"""The table widget is the same with `_table_widget_direct` on and off (its style block written from a
kept template, its script's placeholders filled in one pass): on a table of rows, labels and
translations, translations holding a placeholder's spelling, a script's end, control characters or
characters beyond the first plane among them; texts met again in a table among its rows."""
from __future__ import annotations

import random

import pytest
from markupsafe import Markup

import kestrum.modules.nlp.platform.dremont as dremont

LINK = Markup('<a href="/customer/show/7" class="dw-entity-link">Zo\u00eb &amp; co</a>')

ROWS = {
    "links and texts": (["Customer", "country"], [{"Customer": LINK, "country": "Germany"}] * 3, {}),
    "numbers and gaps": (["n", "x", "note"], [{"n": 1, "x": 2.5, "note": None}, {"n": -3, "x": "1,234.50", "note": ""},
                                              {"n": 10 ** 20, "note": "**urgent**"}], {"display_columns": ["N", "X", "<b>"]}),
    "no rows": (["a"], [], {"widget_prefix": "own", "search_placeholder": "Find \"it\""}),
    # Texts met again (each kind's cell shared while direct), beside a str subclass and Markup of the same
    # spelling, which are cells of their own.
    "repeated texts": (["t", "u"], [{"t": "Germany", "u": "1,234.50"}, {"t": "**bold**", "u": "<a href=/x/show/2>x</a>"},
                                    {"t": "Germany", "u": "1,234.50"}, {"t": Markup("Germany"), "u": "\ud800"},
                                    {"t": "**bold**", "u": "<a href=/x/show/2>x</a>"}, {"t": "", "u": "\ud800"},
                                    {"t": type("Text", (str,), {})("Germany"), "u": Markup("<a href=/x/show/2>x</a>")}, {"t": "Germany", "u": None}], {}),
}

TRANSLATIONS = {
    "as written": {},
    "placeholders in texts": {"No matching rows": "__PAGE__ none", "Page": "p__", "of": "__WID__", "rows": "__ROWS__"},
    "script end and quotes": {"No matching rows": "</script><b>'\"", "Page": "S\u00e9ite \U0001F600", "Filter": "F&F"},
    "controls and other planes": {"of": "a\nb\r\t\b\f\x01\x1f\x7f\u2028\\ \ud800 /", "rows": "\U0010FFFF\u00ff~ ",
                                  "Filter": "Fil\u00e9", "Clear": "<C>"},
}


def rendered(monkeypatch, direct, rows_case, translations):
    columns, rows, options = ROWS[rows_case]
    monkeypatch.setattr(dremont, "_table_widget_direct", direct)
    monkeypatch.setattr(dremont, "_", lambda text: translations.get(text, text))
    random.seed(4242)
    return dremont._render_searchable_paginated_table_html(list(columns), [dict(r) for r in rows], **options)


@pytest.mark.parametrize("translation", TRANSLATIONS)
@pytest.mark.parametrize("rows_case", ROWS)
def test_table_is_the_same_on_both_paths(monkeypatch, rows_case, translation):
    translations = TRANSLATIONS[translation]
    direct = rendered(monkeypatch, True, rows_case, translations)
    plain = rendered(monkeypatch, False, rows_case, translations)
    assert direct == plain
    assert direct.count("<style>") == 1 and direct.count("#dw_dash_table_" if rows_case != "no rows" else "#own_") > 40
