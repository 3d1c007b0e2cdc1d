"""The custom-HTML sanitiser on a 2 MB fragment of 40 embedded charts, beside the plain-Python form
of the same steps written with `re` (tests/dremont_charts/sanitize_reference.py), in one run; the
results are checked equal first. Then, reported only (Plotly builds the figures): the time of each of
the 21 chart kinds on a 1,000-row frame.

Run: .venv/bin/python bench/bench_dremont_charts.py
"""
from __future__ import annotations

import random
import sys
import time
import warnings
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))

import pandas as pd  # noqa: E402
import plotly.graph_objects as go  # noqa: E402
import plotly.offline as pyo  # noqa: E402

import kestrum.modules.nlp.platform.dremont as dremont  # noqa: E402
import runner  # noqa: E402
from dremont_charts import sanitize_reference as reference  # noqa: E402
from dremont_charts.test_charts import KINDS  # noqa: E402

CHARTS = 40
TARGET_BYTES = 2_000_000


def fragment(rng: random.Random) -> str:
    points = 1
    while True:
        parts = []
        for i in range(CHARTS):
            fig = go.Figure(go.Bar(x=[f"k{j}" for j in range(points)], y=[rng.random() for _ in range(points)]))
            div = pyo.plot(fig, include_plotlyjs=False, output_type="div")
            parts.append(f"<section class=card data-n={i}><a href=/answer/{i}>answer {i}</a>"
                         + dremont.dw_get_plotly_chart_embeddable_html(div)
                         + "<script>var widget = document.getElementById('w'); // search and paging</script>"
                         + "<script src=https://cdn.example.com/x.js>x()</script></section>")
        html = "<!DOCTYPE html><html><head><title>Answers</title></head><body>" + "".join(parts) + "</body></html>"
        if len(html.encode()) >= TARGET_BYTES:
            return html
        points = max(points + 1, int(points * TARGET_BYTES / len(html.encode()) * 1.02))


def main() -> int:
    rng = random.Random(7)
    html = fragment(rng)
    mb = len(html.encode()) / 1e6
    times = runner.measure(f"dw_satinize_custom_html, {CHARTS} charts, {mb:.2f} MB",
                           {"native": lambda: dremont.dw_satinize_custom_html(html),
                            "plain Python re": lambda: reference.sanitize(html)},
                           7, unit="ms", best=True, order="AB", quieted=False, what="sanitized pages")
    if times is None:
        return 1
    print(f"  native {mb / times['native']:.0f} MB/s")

    frame = pd.DataFrame({
        "day": pd.date_range("2024-01-01", periods=1000, freq="D").strftime("%Y-%m-%d"),
        "region": [rng.choice(["north", "south", "east", "west"]) for _ in range(1000)],
        "amount": [rng.uniform(0, 1000) for _ in range(1000)],
        "units": [rng.randint(0, 50) for _ in range(1000)],
    })
    print("chart kinds on a 1,000-row frame (Plotly-bound, reported only):")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for kind in KINDS:
            t0 = time.perf_counter()
            dremont.dw_plot_chart_from_DataFrame(None, frame, [kind], categorical_column_for_x_axis=[1])
            print(f"  {kind:<20} {(time.perf_counter() - t0) * 1e3:8.1f} ms")
    return 0


if __name__ == "__main__":
    dremont.dw_log = lambda *a, **k: None
    runner.main(main)
