"""Cost of add_nodes_to_cause_effect_elements over the three levels of a sentence's knowledge graph
(entity types, relations, attributes: tables of texts, as show_knowledge_graph builds them): the native
level builder against a plain-Python form of the same builder that reads each cell through pandas,
measured side by side in one run (the graphs and line labels compared first); then the levels as
show_knowledge_graph hands them over: DataFrames built from the column lists and passed to the builder,
against the lists passed to the builder's entry for text columns (compared first as well).

Run with `.venv/bin/python bench/bench_cause_effect_levels.py [calls]`."""
from __future__ import annotations

import random
import statistics
import time

import networkx as nx
import pandas as pd

import runner
from kestrum.modules.nlp.platform import dremont

FALLBACK_MARKER = {"showscale": True, "colorscale": "Blues", "reversescale": False, "color": [], "size": 45,
                   "colorbar": {"thickness": 15, "title": "Labels", "xanchor": "left", "titleside": "right"},
                   "line_width": 2, "line_color": "lightgray"}


def tables():
    names = ["Customer", "Order", "Country", "Product"]
    types = pd.DataFrame({"node": names, "related_node": names,
                          "dc_title": [f"{n}s<br> ({n})" for n in names], "color": ["blue"] * 4, "url": [""] * 4},
                         dtype=object)
    relations = pd.DataFrame({"node": names[1:], "related_node": names[:-1],
                              "dc_title": [f"{n}s<br>({n}) " for n in names[1:]], "color": ["cyan"] * 3,
                              "url": [""] * 3, "edge_label": ["places", "ships to", "holds"]}, dtype=object)
    attributes = pd.DataFrame({"node": ["total_amount", "country"], "related_node": ["Order", "Customer"],
                               "dc_title": ["Total<br>(total_amount) ", "Country<br>(country) "],
                               "color": ["yellow"] * 2, "url": [""] * 2}, dtype=object)
    return [(types, 1), (relations, 1), (attributes, 2)]


def python_levels(levels, graph):
    """The same levels, each cell read through pandas (positions are the native core's, as the chart
    draws them; only the table reads and the graph calls are compared)."""
    labels = []
    for df, level in levels:
        marker = dict(FALLBACK_MARKER)
        for i in range(len(df)):
            key = df.iloc[i, 0]
            graph.add_node(key)
            attrs = graph.nodes[key]
            attrs["label"] = df["dc_title"].iloc[i]
            attrs["position_xy"] = None
            attrs["progress"] = df["progress"].iloc[i] if "progress" in df.columns else random.randint(0, 9)
            attrs["color"] = df["color"].iloc[i] if "color" in df.columns else "lightblue"
            attrs["marker_dict"] = df["marker_dict"].iloc[i] if "marker_dict" in df.columns else marker
            attrs["url"] = df["url"].iloc[i]
            linked = df.iloc[i, 1]
            if linked is None or (not isinstance(linked, str) and bool(pd.isna(linked))):
                continue
            graph.add_edge(linked, key)
            if "edge_label" in df.columns:
                labels.append((graph.nodes[linked], graph.nodes[key], df["edge_label"].iloc[i]))
    return labels


def native_levels(levels, graph):
    labels = []
    for df, level in levels:
        _, found = dremont.add_nodes_to_cause_effect_elements(df, graph, 2, level, 4, orientation="left to right",
                                                              default_colorbar_label="Labels")
        labels.extend(found)
    return labels


def comparable(graph, labels):
    nodes = {k: {a: (type(v).__name__, v) for a, v in attrs.items() if a != "position_xy"}
             for k, attrs in graph.nodes.items()}
    return nodes, sorted(graph.edges), [text for *_, text in labels]


def main(calls: int) -> int:
    levels = tables()
    random.seed(5)
    g1 = nx.Graph()
    l1 = native_levels(levels, g1)
    random.seed(5)
    g2 = nx.Graph()
    l2 = python_levels(levels, g2)
    if comparable(g1, l1) != comparable(g2, l2):
        print("MISMATCH between the native and the Python level builders")
        return 1

    def timed(fn):
        times = []
        for _ in range(calls):
            graph = nx.Graph()
            started = time.perf_counter()
            fn(levels, graph)
            times.append(time.perf_counter() - started)
        return statistics.median(times)

    native, python = [], []
    for _ in range(5):  # interleaved rounds: the machine's load falls on both alike
        native.append(timed(native_levels))
        python.append(timed(python_levels))
    n, p = min(native), min(python)
    print(f"three knowledge-graph levels ({sum(len(df) for df, _ in levels)} nodes), {calls} calls per round:")
    print(f"  native  {n * 1e6:8.1f} us per graph")
    print(f"  Python  {p * 1e6:8.1f} us per graph (cell by cell through pandas)")
    print(f"  ratio Python / native: {p / n:.2f}x")
    runner.record("three knowledge-graph levels, best of 5 medians", f"{n * 1e6:.1f} us", p / n)

    columns = [({c: df[c].tolist() for c in df.columns}, level) for df, level in levels]

    def built_levels(_levels, graph):
        labels = []
        for cols, level in columns:
            _, found = dremont.add_nodes_to_cause_effect_elements(
                pd.DataFrame(cols, dtype=object), graph, 2, level, 4, orientation="left to right")
            labels.extend(found)
        return labels

    def text_levels(_levels, graph):
        labels = []
        for cols, level in columns:
            _, found = dremont._add_text_nodes_to_cause_effect_elements(cols, graph, 2, level, 4,
                                                                        orientation="left to right")
            labels.extend(found)
        return labels

    random.seed(5)
    g1 = nx.Graph()
    l1 = built_levels(levels, g1)
    random.seed(5)
    g2 = nx.Graph()
    l2 = text_levels(levels, g2)
    if comparable(g1, l1) != comparable(g2, l2) or repr(l1) != repr(l2):
        print("MISMATCH between the built tables and the text columns")
        return 1
    built, texts = [], []
    for _ in range(5):
        built.append(timed(built_levels))
        texts.append(timed(text_levels))
    b, t = min(built), min(texts)
    print(f"  tables built from the lists  {b * 1e6:8.1f} us per graph")
    print(f"  lists as text columns        {t * 1e6:8.1f} us per graph")
    print(f"  ratio built / text columns: {b / t:.2f}x")
    runner.record("three levels from text columns, best of 5 medians", f"{t * 1e6:.1f} us", b / t)
    return 0


if __name__ == "__main__":
    runner.main(main, 300)
