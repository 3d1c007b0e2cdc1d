"""Reading charts back from their HTML: the traces and layout of each Plotly.newPlot call, and the
HTML with its random container ids replaced by stable names."""
from __future__ import annotations

import json
import re

_DECODER = json.JSONDecoder()
_ID_RE = re.compile(r'<div id="([^"]+)" class="plotly-graph-div"')


def figures(html: str) -> list[tuple[list, dict]]:
    """(traces, layout) of every Plotly.newPlot call in the HTML, in order."""
    out = []
    for m in re.finditer(r"Plotly\.newPlot\(\s*", html):
        pos = m.end()
        values = []
        for _ in range(3):
            value, pos = _DECODER.raw_decode(html, pos)
            values.append(value)
            pos = re.compile(r"\s*,?\s*").match(html, pos).end()
        out.append((values[1], values[2]))
    return out


def figure(html: str) -> tuple[list, dict]:
    found = figures(html)
    assert len(found) == 1, html[:500]
    return found[0]


def normalised(html: str) -> str:
    for n, plot_id in enumerate(dict.fromkeys(_ID_RE.findall(html))):
        html = html.replace(plot_id, f"plot-{n}")
    return html
