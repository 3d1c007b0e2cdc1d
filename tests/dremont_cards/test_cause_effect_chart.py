"""The cause-effect chart: the Plotly figure drawn from the graph's node attributes and line
labels, serialised as an embeddable div, and written into the page only when asked."""
from __future__ import annotations

import html as html_lib
import json
import re

import networkx as nx
import numpy as np
import plotly.graph_objects as go
import plotly.offline as pyo
import pytest

import kestrum.modules.nlp.platform.dremont as dremont

UUID = re.compile(r"[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}")


@pytest.fixture(autouse=True)
def embedding(monkeypatch):
    """Marks the embedding step so the tests see it was applied to the serialised div."""
    class Calls(list):
        original = getattr(dremont, "dw_get_plotly_chart_embeddable_html", None)

    calls = Calls()

    def embed(div):
        calls.append(div)
        return '<div class="embedded">' + div + "</div>"

    monkeypatch.setattr(dremont, "dw_get_plotly_chart_embeddable_html", embed, raising=False)
    return calls


class Goal:
    def dc_title(self):
        return "Goal <Sales & Growth>"


def expected_html(graph, entity, edge_labels=(), node_marker_symbol="circle", plot_title="Benefit Realisation Map",
                  colorbar_label="Progress"):
    """The figure written out with Plotly's own API."""
    ex, ey = [], []
    for a, b in graph.edges():
        pa, pb = graph.nodes[a], graph.nodes[b]
        if "position_xy" in pa and "position_xy" in pb:
            ex += [pa["position_xy"][0], pb["position_xy"][0], None]
            ey += [pa["position_xy"][1], pb["position_xy"][1], None]
    nx_, ny, symbols, sizes, widths, lcolors, texts, colors = ([] for _ in range(8))
    for node in graph.nodes():
        attrs = graph.nodes[node]
        if "position_xy" in attrs:
            nx_.append(attrs["position_xy"][0])
            ny.append(attrs["position_xy"][1])
            if "marker_dict" in attrs:
                md = attrs["marker_dict"]
                symbols.append(md.get("marker_symbol", node_marker_symbol))
                sizes.append(md.get("marker_size", 45))
                widths.append(md.get("marker_line_width", 1))
                lcolors.append(md.get("marker_line_color", "lightgray"))
    for node in graph.nodes():
        attrs = graph.nodes[node]
        if "label" in attrs:
            texts.append(html_lib.escape(str(attrs["label"])).replace("&lt;br&gt;", "<br>"))
            colors.append(attrs["color"])
    edge_trace = go.Scatter(x=ex, y=ey, mode="lines", line=dict(width=0.5, color="#888"))
    # the colour bar only where some colour is a number (a scale of named colours has no range)
    scale = any(isinstance(c, (int, float)) and not isinstance(c, bool) for c in colors)
    node_trace = go.Scatter(x=nx_, y=ny, mode="text+markers", hoverinfo="text", text=texts, marker=dict(
        showscale=scale, colorscale="Blues", reversescale=False, symbol=symbols, color=colors, size=sizes,
        line=dict(width=widths, color=lcolors),
        colorbar=dict(thickness=15, title=dict(text=colorbar_label, side="right"), xanchor="left")))
    fig = go.Figure(data=[edge_trace, node_trace], layout=go.Layout(
        title=dict(text="<br>" + plot_title, font=dict(size=16)), plot_bgcolor="rgba(0,0,0,0)",
        paper_bgcolor="rgba(0,0,0,0)", font=dict(family="sans-serif", size=12, color="#4a5568"), showlegend=False,
        hovermode="closest", margin=dict(b=20, l=5, r=5, t=40),
        annotations=[dict(text=entity.dc_title(), showarrow=False, xref="paper", yref="paper", x=0.005, y=-0.002)],
        xaxis=dict(showgrid=False, zeroline=False, showticklabels=False),
        yaxis=dict(showgrid=False, zeroline=False, showticklabels=False)))
    for start, end, label in edge_labels:
        (x0, y0), (x1, y1) = start["position_xy"], end["position_xy"]
        if label != "" and (x0 != x1 or y0 != y1):
            fig.add_annotation(x=(x0 + x1) / 2, y=(y0 + y1) / 2, text=label, font=dict(size=10, color="#4a5568"),
                               showarrow=True, arrowhead=1, arrowcolor="lightgray", yshift=0)
    fig.update_traces(textposition="top center")
    return '<div class="embedded">' + pyo.plot(fig, output_type="div", include_plotlyjs=False) + "</div>"


def normalised(html):
    return UUID.sub("ID", html)


def figure(html):
    """data and layout of the Plotly.newPlot call in a serialised div."""
    start = html.index('Plotly.newPlot(')
    rest = html[start + len("Plotly.newPlot("):].lstrip()
    decoder = json.JSONDecoder()
    _id, end = decoder.raw_decode(rest)
    rest = rest[end:].lstrip()[1:].lstrip()
    data, end = decoder.raw_decode(rest)
    rest = rest[end:].lstrip()[1:].lstrip()
    layout, _ = decoder.raw_decode(rest)
    return data, layout


def two_levels():
    g = nx.DiGraph()
    g.add_node("a", label="Cost <br> & time", position_xy=[8, 5.0], color=3,
               marker_dict={"marker_symbol": "square", "marker_size": 30, "marker_line_width": 4,
                            "marker_line_color": "navy", "marker_color": "ignored"})
    g.add_node("b", label="Revenue", position_xy=[0, 5.0], color="lightblue", marker_dict={"colorscale": "Blues"})
    g.add_node("c", label="Margin 'q'", position_xy=[0, 9.0], color=7, marker_dict={})
    g.add_node("d")  # made by a link, without attributes: not drawn
    g.add_edge("a", "b")
    g.add_edge("a", "c")
    g.add_edge("d", "c")
    labels = [(g.nodes["a"], g.nodes["b"], "drives"), (g.nodes["a"], g.nodes["c"], ""),
              (g.nodes["b"], g.nodes["b"], "self"), (g.nodes["a"], g.nodes["c"], "feeds")]
    return g, labels


def test_the_figure_of_a_graph(page):
    g, labels = two_levels()
    html = dremont.plot_cause_effect_chart(page, Goal(), g, labels, "diamond", "Plan", "Done")
    assert normalised(html) == normalised(expected_html(g, Goal(), labels, "diamond", "Plan", "Done"))
    data, layout = figure(html)
    assert data[0]["x"] == [8, 0, None, 8, 0, None] and data[0]["mode"] == "lines"
    assert data[1]["text"] == ["Cost <br> &amp; time", "Revenue", "Margin &#x27;q&#x27;"]
    assert data[1]["marker"]["symbol"] == ["square", "diamond", "diamond"]
    assert data[1]["marker"]["size"] == [30, 45, 45] and data[1]["marker"]["line"]["width"] == [4, 1, 1]
    assert data[1]["marker"]["color"] == [3, "lightblue", 7]
    assert [t["textposition"] for t in data] == ["top center", "top center"]
    assert [a["text"] for a in layout["annotations"]] == ["Goal <Sales & Growth>", "drives", "feeds"]
    assert (layout["annotations"][1]["x"], layout["annotations"][1]["y"]) == (4.0, 5.0)
    assert layout["title"]["text"] == "<br>Plan"
    assert page.written == [html]


def test_an_empty_graph():
    html = dremont.plot_cause_effect_chart(None, Goal(), nx.Graph())
    assert normalised(html) == normalised(expected_html(nx.Graph(), Goal()))
    data, layout = figure(html)
    assert data[0]["x"] == [] and data[1]["x"] == [] and layout["annotations"][0]["text"] == "Goal <Sales & Growth>"


@pytest.mark.parametrize("colors, scale", [
    (["lightblue", "cyan"], False), ([3, 7.5], True), ([3, "lightblue"], True), ([np.int64(2), "red"], True),
    ([True, False], False), ([float("nan")], False), ([], False),
])
def test_a_colour_bar_only_for_numbers(colors, scale):
    """Named colours alone give the scale no range (the browser would get a bar of NaN heights)."""
    g = nx.Graph()
    for n, color in enumerate(colors):
        g.add_node(n, label=f"n{n}", position_xy=[n, 1.0], color=color, marker_dict={})
    data, _ = figure(dremont.plot_cause_effect_chart(None, Goal(), g))
    assert data[1]["marker"]["showscale"] is scale


def test_the_graph_built_by_the_elements_function():
    g = nx.DiGraph()
    import pandas as pd

    df = pd.DataFrame({"id": [1, 2], "link": [None, None], "dc_title": ["A", "B"], "url": ["/a", "/b"],
                       "color": ["red", "blue"]})
    dremont.add_nodes_to_cause_effect_elements(df, g, 2, 1, 2)
    df2 = pd.DataFrame({"id": [3], "link": [1], "dc_title": ["C"], "url": ["/c"], "edge_label": ["x"]})
    _, labels = dremont.add_nodes_to_cause_effect_elements(df2, g, 2, 2, 2)
    html = dremont.plot_cause_effect_chart(None, Goal(), g, labels)
    assert normalised(html) == normalised(expected_html(g, Goal(), labels))


def test_writing_into_the_page(embedding):
    g, _ = two_levels()

    class NoWriter:
        pass

    page_calls = []

    class Writer:
        def w(self, html):
            page_calls.append(html)

    for view in (None, NoWriter()):
        assert dremont.plot_cause_effect_chart(view, Goal(), g).startswith('<div class="embedded">')
    dremont.plot_cause_effect_chart(Writer(), Goal(), g, render_plot=False)
    assert page_calls == []
    html = dremont.plot_cause_effect_chart(Writer(), Goal(), g)
    assert page_calls == [html] and len(embedding) == 4


def test_the_default_line_labels_are_never_changed():
    g, _ = two_levels()
    first = dremont.plot_cause_effect_chart(None, Goal(), g)
    second = dremont.plot_cause_effect_chart(None, Goal(), g)
    assert len(figure(first)[1]["annotations"]) == len(figure(second)[1]["annotations"]) == 1


@pytest.mark.parametrize(
    "change, error",
    [
        (lambda g, labels: labels.append((g.nodes["a"], g.nodes["d"], "x")), KeyError),
        (lambda g, labels: g.nodes["b"].update(position_xy=[1, 2, 3]), ValueError),
        (lambda g, labels: g.nodes["c"].pop("color"), KeyError),
    ],
)
def test_bad_graphs_raise_and_write_nothing(page, change, error):
    g, labels = two_levels()
    change(g, labels)
    with pytest.raises(error):
        dremont.plot_cause_effect_chart(page, Goal(), g, labels)
    assert page.written == []


def test_embedded_by_the_modules_own_function(monkeypatch, embedding):
    if embedding.original is None:
        pytest.skip("the chart embedding is not built")
    monkeypatch.setattr(dremont, "dw_get_plotly_chart_embeddable_html", embedding.original)
    g, labels = two_levels()
    html = dremont.plot_cause_effect_chart(None, Goal(), g, labels)
    assert dremont._DW_LOCAL_PLOTLY_URL in html and html.count('class="plotly-graph-div"') == 1
    assert figure(html) == figure(expected_html(g, Goal(), labels))


def test_a_graph_drawn_again_gets_its_own_title_and_a_fresh_id():
    """A second drawing of the same graph reuses the first one's markup: the corner title is this
    entity's (escaped as Plotly would) and the div id is new."""
    class Other:
        def dc_title(self):
            return 'NLSentence #7 "</script>" é'

    g, labels = two_levels()
    first = dremont.plot_cause_effect_chart(None, Goal(), g, labels)
    again = dremont.plot_cause_effect_chart(None, Goal(), g, labels)
    other = dremont.plot_cause_effect_chart(None, Other(), g, labels)
    assert normalised(first) == normalised(again) == normalised(expected_html(g, Goal(), labels))
    assert set(UUID.findall(first)).isdisjoint(UUID.findall(again))
    assert normalised(other) == normalised(expected_html(g, Other(), labels))
    assert figure(other)[1]["annotations"][0]["text"] == 'NLSentence #7 "</script>" é'
