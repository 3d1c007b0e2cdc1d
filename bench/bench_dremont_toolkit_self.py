"""Time of two toolkit calls every table answer makes (the parser's tokens table written from its
columns, and a chart made embeddable) with `_toolkit_self_direct` on beside off, interleaved in one
run. The results of both are checked equal first (the Styler's ids fixed).

Run: PYTHONPATH=build/bench/site .venv/bin/python bench/bench_dremont_toolkit_self.py [runs]
"""
from __future__ import annotations

import uuid

import pandas as pd
import pandas.io.formats.style_render as render

import kestrum.modules.nlp.platform.dremont as dremont
import runner


class Word:
    def __init__(self, text):
        self.text = text

    def __str__(self):
        return self.text

    def __hash__(self):
        return hash(self.text)


LABELS = ["token", "token_text", "best_class", "best_class_probability", "classification"]
COLUMNS = [[Word("customers"), Word("Germany")], ["customers", "Germany"], ["no classification"] * 2,
           [1.0, 1.0], [{"no classification": 1.0}, {"no classification": 1.0}]]
PLOT_DIV = ('<div><div id="a1" class="plotly-graph-div"></div><script type="text/javascript">'
            'Plotly.newPlot("a1", [], {})</script></div>')

CALLS = {
    "tokens table": lambda: dremont._pretty_columns_html(LABELS, [2, 4], COLUMNS),
    "embeddable chart": lambda: dremont.dw_get_plotly_chart_embeddable_html(PLOT_DIV),
}


def setup(way):
    dremont._toolkit_self_direct = way == "direct"


def main(runs: int) -> int:
    before = pd.get_option("display.float_format")
    real_uuid4 = render.uuid4
    render.uuid4 = lambda: uuid.UUID(int=0xABCDE << 108)
    try:
        for name, call in CALLS.items():
            if not runner.measure(name, {"direct": call, "plain": call}, runs, setup=setup, saved=True, digits=3,
                                  quieted=False):
                return 1
    finally:
        render.uuid4 = real_uuid4
        dremont._toolkit_self_direct = True
        pd.set_option("display.float_format", before)
    return 0


if __name__ == "__main__":
    runner.main(main, 5000)
