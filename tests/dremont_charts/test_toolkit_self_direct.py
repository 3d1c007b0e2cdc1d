"""The chart and table toolkit reads its own module's attributes the same with `_toolkit_self_direct` on
and off (its sys.modules entry read directly while builtins.__import__ is the one seen at load): on a
table of calls, with replaced module attributes honoured, and with a replaced __import__ asked as before."""
from __future__ import annotations

import builtins
import uuid

import pandas as pd
import pytest

import kestrum.modules.nlp.platform.dremont as dremont

PLOT_DIV = ('<div><div id="a1" class="plotly-graph-div"></div><script type="text/javascript">'
            'Plotly.newPlot("a1", [], {})</script></div>')

CALLS = {
    "styled frame": lambda: dremont.dw_pretty_df(pd.DataFrame({"name": ["a", "b<"], "v": [1.5, 2.675]})),
    "columns": lambda: dremont._pretty_columns_html(["t", "p"], [2, 4], [["x", "<y>"], [1.0, 0.125]]),
    "embeddable plot": lambda: dremont.dw_get_plotly_chart_embeddable_html(PLOT_DIV),
    "sanitised html": lambda: dremont.dw_satinize_custom_html('<p onclick=x>hi</p><script src="http://e/x.js"></script>'),
    "replaced colourer": lambda: dremont._pretty_columns_html(["t"], [0, 1], [["x", "y"]]),
}


def run(monkeypatch, name, direct):
    monkeypatch.setattr(dremont, "_toolkit_self_direct", direct)
    ids = iter(uuid.UUID(int=n) for n in range(0xC0FFEE << 100, (0xC0FFEE << 100) + 10))
    import pandas.io.formats.style_render as render

    monkeypatch.setattr(render, "uuid4", lambda: next(ids))
    return CALLS[name]()


@pytest.mark.parametrize("name", CALLS)
def test_toolkit_calls_are_the_same_on_both_paths(name, float_format, monkeypatch):
    if name == "replaced colourer":
        monkeypatch.setattr(dremont, "color_df_categorical_text", lambda series: ["color: red"] * len(series))
    direct, plain = run(monkeypatch, name, True), run(monkeypatch, name, False)
    assert direct == plain
    if name == "replaced colourer":
        assert direct is None  # the replacement was seen: the columns are left to the formatter


def test_a_replaced_import_is_asked_on_both_paths(float_format, monkeypatch):
    own = builtins.__import__
    for direct in (True, False):
        asked = []

        def counting(name, *args, **kwargs):
            asked.append(name)
            return own(name, *args, **kwargs)

        monkeypatch.setattr(builtins, "__import__", counting)
        html = run(monkeypatch, "columns", direct)
        monkeypatch.setattr(builtins, "__import__", own)
        assert html is not None and "kestrum.modules.nlp.platform.dremont" in asked
