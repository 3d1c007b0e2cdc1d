"""Every chart kind and mixed requests draw in headless Chromium with no network: the library comes
only from the host application's /ext/kestrum/plotly.min.js on 127.0.0.1, every container gets plot
nodes, no "[DW Plotly]" warning appears and several charts inserted by the page share one loader."""
from __future__ import annotations

import json

import pandas as pd
import pytest

import kestrum.modules.nlp.platform.dremont as dremont
from browser_support import HostApp, require_chromium, run_page

from . import browser
from .test_charts import KINDS

MIXED = [["bar", "line"], ["pie", "bubble"], ["stacked", "bar", "scatter"], ["seasonal", "trend", "histogram"]]


@pytest.fixture(scope="module")
def host(tmp_path_factory):
    require_chromium()
    database = tmp_path_factory.mktemp("dw-charts-browser") / "host.db"
    app = HostApp(f"sqlite:///{database}")
    app.requested = []

    @app.app.middleware("http")
    async def record(request, call_next):
        app.requested.append(request.url.path)
        return await call_next(request)

    with app:
        yield app


def small_frame():
    return pd.DataFrame({"cat": ["a", "b", "c", "d"] * 2, "sub": ["x", "y"] * 4,
                         "v": [1.0, 2, 3, 4, 5, 6, 7, 8], "w": [2, 1, 4, 3, 6, 5, 8, 7]})


def charts(requests):
    return [dremont.dw_plot_chart_from_DataFrame(None, small_frame(), kinds) for kinds in requests]


def load(host, path, body):
    host.requested.clear()
    result = run_page(host.page(path, body, browser.scenario(), head=browser.HEAD), budget_ms=15000)
    assert result["plotly"] is True
    assert result["warnings"] == [], result["warnings"]
    assert set(host.requested) <= {"/_test/" + path, "/ext/kestrum/plotly.min.js", "/favicon.ico"}
    assert "/ext/kestrum/plotly.min.js" in host.requested
    return result


def assert_drawn(result, expected):
    assert len(result["containers"]) == expected
    for c in result["containers"]:
        assert c["nodes"] > 0 and c["traces"] > 0 and c["height"] == 420, c


def test_every_kind_and_mixed_requests_draw_in_a_static_page(host):
    fragments = charts([[k] for k in KINDS] + MIXED)
    result = load(host, "charts", "".join(f"<section>{f}</section>" for f in fragments))
    assert_drawn(result, len(fragments))


def test_inserted_fragments_share_one_loader(host):
    fragments = charts([["bar"], ["pie"], ["radar"], ["bar", "line"]])
    literals = [json.dumps(f).replace("</", "<\\/") for f in fragments]
    calls = "".join(f"dwInsert(document.getElementById('slot{i}'), {lit});" for i, lit in enumerate(literals))
    slots = "".join(f"<div id='slot{i}'></div>" for i in range(len(fragments)))
    result = load(host, "inserted", slots + f"<script>{calls}</script>")
    assert_drawn(result, len(fragments))
    assert result["loaders"] == 1
