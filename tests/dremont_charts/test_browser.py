"""Every chart kind and mixed requests draw in headless Chromium with no network: the library comes
only from the page-local path, every container gets plot nodes, no "[DW Plotly]" warning appears and
several charts inserted by the page share one library loader."""
from __future__ import annotations

import json

import pandas as pd
import pytest

import kestrum.modules.nlp.platform.dremont as dremont

from . import browser
from .test_charts import KINDS

pytestmark = pytest.mark.skipif(browser.chromium() is None, reason="chromium is not installed")

MIXED = [["bar", "line"], ["pie", "bubble"], ["stacked", "bar", "scatter"], ["seasonal", "trend", "histogram"]]


def small_frame():
    return pd.DataFrame({"cat": ["a", "b", "c", "d"] * 2, "sub": ["x", "y"] * 4,
                         "v": [1.0, 2, 3, 4, 5, 6, 7, 8], "w": [2, 1, 4, 3, 6, 5, 8, 7]})


@pytest.fixture
def host():
    h = browser.Host()
    yield h
    h.close()


def charts(requests):
    return [dremont.dw_plot_chart_from_DataFrame(None, small_frame(), kinds) for kinds in requests]


def assert_drawn(result, expected, host):
    assert result["plotly"] is True
    assert result["warnings"] == [], result["warnings"]
    assert len(result["containers"]) == expected
    for c in result["containers"]:
        assert c["nodes"] > 0 and c["traces"] > 0 and c["height"] == 420, c
    assert set(host.requested) <= {"/page", "/ext/kestrum/plotly.min.js", "/favicon.ico"}
    assert "/ext/kestrum/plotly.min.js" in host.requested


def test_every_kind_and_mixed_requests_draw_in_a_static_page(host, tmp_path):
    fragments = charts([[k] for k in KINDS] + MIXED)
    host.pages["/page"] = browser.page("".join(f"<section>{f}</section>" for f in fragments))
    result = browser.run(host, "/page", tmp_path / "profile")
    assert_drawn(result, len(fragments), host)


def test_inserted_fragments_share_one_loader(host, tmp_path):
    fragments = charts([["bar"], ["pie"], ["radar"], ["bar", "line"]])
    literals = [json.dumps(f).replace("</", "<\\/") for f in fragments]
    calls = "".join(f"dwInsert(document.getElementById('slot{i}'), {lit});" for i, lit in enumerate(literals))
    slots = "".join(f"<div id='slot{i}'></div>" for i in range(len(fragments)))
    host.pages["/page"] = browser.page(slots + f"<script>{calls}</script>")
    result = browser.run(host, "/page", tmp_path / "profile")
    assert_drawn(result, len(fragments), host)
    assert result["loaders"] == 1
