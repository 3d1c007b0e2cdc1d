"""The chart builder: grids, kinds, data preparation, layout, wrapper and the caller's frame."""
from __future__ import annotations

import copy
from decimal import Decimal

import pandas as pd
import pytest

import kestrum.modules.nlp.platform.dremont as dremont

from .figures import figure, normalised

NOT_ENOUGH = "There are not enough columns or rows to show this Chart."
KINDS = ["bar", "stacked", "line", "bubble", "seasonal", "trend", "pie", "boxplot", "3d", "area", "donut",
         "bar-horizontal", "stacked-horizontal", "area-horizontal", "scatter", "histogram", "waterfall", "heatmap",
         "crosstab", "radar", "combo"]


def plot(df, kinds=("bar",), view=None, **kwargs):
    return dremont.dw_plot_chart_from_DataFrame(view, df, list(kinds), **kwargs)


def sales():
    return pd.DataFrame({"region": ["north", "south", "east", "north"], "amount": [10.0, 20.0, 5.0, 30.0],
                         "units": [1, 2, 3, 4]})


def test_kind_matching_table():
    assert [dremont._dw_chart_kinds_of(k) for k in KINDS] == [[i] for i in range(1, 22)]
    assert dremont._dw_chart_kinds_of("dashboard") == [] and dremont._dw_chart_kinds_of("bar line") == [1, 3]
    assert dremont._dw_chart_kinds_of("bubble-scatter") == [4]


@pytest.mark.parametrize("n, max_cols, grid", [
    (1, 2, (1, 1)), (2, 2, (1, 2)), (3, 2, (2, 2)), (5, 2, (3, 2)), (3, 3, (1, 3)), (5, 3, (2, 3)),
    (3, 0, (2, 2)), (3, None, (2, 2)), (3, -4, (2, 2)), (4, 2.5, (2, 2)),
])
def test_grid_sizes(n, max_cols, grid, dw_log):
    assert dremont._dw_chart_grid_size(n, max_cols) == grid
    plot(sales(), ["bar"] * n, max_subplot_columns=max_cols, plot_the_chart=False)
    assert (2, "rows, cols for subplot:", *grid) in dw_log.calls


def test_dash_and_unknown_kinds(dw_log):
    assert plot(sales(), ["bar", "dash"]) == ""
    assert dw_log.calls == []
    out = plot(sales(), ["dashboard"])
    assert out == f'<div class="nlchat-custom-html">dashboard: {NOT_ENOUGH}<br></div>'
    assert plot(pd.DataFrame(), ["pie"]).startswith('<div class="nlchat-custom-html">pie: ')


def test_empty_request_is_a_bar_and_the_wrapper_is_returned(view):
    seen = []
    html = dremont.dw_plot_chart_from_DataFrame(view, sales(), [])
    assert view.written == []  # nothing goes through the view: the block comes back with the chart
    assert html.startswith('<div class="nlchat-custom-html"><hr><details open')
    assert "Show/Hide Chart: bar</summary>" in html
    assert '<script src="/ext/kestrum/plotly.min.js"></script>' in html
    assert html.endswith("</details><hr><br></div>")
    assert 'style="height:420px; width:100%;"' in html
    closed = dremont.dw_plot_chart_from_DataFrame(view, sales(), shown_by_default=False)
    assert "<details align" in closed
    bare = plot(sales(), plot_the_chart=False)
    assert "<details" not in bare and "plotly.min.js\"></script>" not in bare
    assert seen == []


def test_a_bare_kind_text_is_one_kind():
    traces, _ = figure(dremont.dw_plot_chart_from_DataFrame(None, sales(), "pie"))
    assert {t["type"] for t in traces} == {"pie"}


def test_unknown_kind_before_bar_keeps_cell_one():
    traces, layout = figure(plot(sales(), ["nothing", "bar"]))
    assert [t["type"] for t in traces] == ["bar", "bar"] and {t["xaxis"] for t in traces} == {"x"}
    assert "xaxis2" in layout  # the grid is still sized for two kinds


def test_bar_and_line_cells_and_horizontal_legend():
    traces, layout = figure(plot(sales(), ["bar", "line"]))
    assert [(t["type"], t["name"], t["xaxis"]) for t in traces] == [
        ("bar", "amount", "x"), ("bar", "units", "x"), ("scatter", "amount", "x2"), ("scatter", "units", "x2")]
    assert traces[0]["x"] == ["east", "north", "south"] and traces[0]["y"] == [5.0, 20.0, 20.0]
    legend = layout["legend"]
    assert (legend["orientation"], legend["yanchor"], legend["xanchor"], legend["y"], legend["x"]) == (
        "h", "bottom", "right", 1.2, 1)
    assert layout["margin"] == {"b": 90} and layout["hoverlabel"] == {"namelength": -1}
    assert layout["plot_bgcolor"] == "rgba(0,0,0,0)" and layout["xaxis"]["gridcolor"] == "rgba(128,128,128,0.22)"
    assert all(t["showlegend"] is True for t in traces)
    assert traces[0]["hovertemplate"] == "%{fullData.name}<br>%{x}: %{y}<extra></extra>"


def test_stacked_then_bar_stacks_every_bar():
    traces, layout = figure(plot(sales(), ["stacked", "bar"]))
    assert layout["barmode"] == "stack" and [t["type"] for t in traces] == ["bar"] * 4


def test_eight_pies_in_three_by_two(dw_log):
    df = pd.DataFrame({"k": ["a", "b"], **{f"m{i}": [i, i + 1] for i in range(8)}})
    traces, layout = figure(plot(df, ["pie"]))
    assert [t["name"] for t in traces] == [f"m{i}" for i in range(6)]
    assert [a["text"] for a in layout["annotations"]] == [f"m{i}" for i in range(6)]
    assert [t["domain"]["x"][0] < 0.5 for t in traces] == [True, False] * 3
    assert traces[0]["hovertemplate"] == "%{fullData.name}<br>%{label}: %{value} (%{percent})<extra></extra>"
    assert (1, "rows, cols for PIE subplot:", 3, 2) in dw_log.calls
    assert (1, "pivot_df_numeric_columns_names", [f"m{i}" for i in range(6)]) in dw_log.calls
    assert layout["legend"]["orientation"] == "v" and layout["margin"] == {"b": 90, "r": 180}


def test_donut_has_a_hole_and_logs_nothing(dw_log):
    traces, _ = figure(plot(sales(), ["donut"]))
    assert {t["hole"] for t in traces} == {0.4} and [c for c in dw_log.calls if c[0] == 1] == []


@pytest.mark.parametrize("kinds", [["pie", "bar"], ["heatmap", "line"], ["radar", "combo"]])
def test_grid_kind_after_an_own_figure_is_skipped(kinds, dw_log):
    traces, _ = figure(plot(sales(), kinds))
    assert kinds[1] not in {t["type"] for t in traces}
    assert dw_log.contains("chart kind skipped")


def test_radar_axes_repeat():
    df = pd.DataFrame({"k": ["x", "y"], "a": [1, 2], "b": [3, 4]})
    traces, layout = figure(plot(df, ["radar"]))
    assert [t["theta"] for t in traces] == [["a", "b", "a"]] * 2 and traces[0]["r"] == [1.0, 3.0, 1.0]
    assert layout["polar"]["radialaxis"]["visible"] is True
    one, _ = figure(plot(df[["k", "a"]], ["radar"]))
    assert one[0]["theta"] == ["a", "a", "a"]


def test_seasonal_on_24_values(view):
    df = pd.DataFrame({"month": [f"2024-{i:02d}" for i in range(1, 25)], "v": [float(i % 6 + i) for i in range(24)]})
    traces, layout = figure(plot(df, ["seasonal"], view=view))
    assert [t["name"] for t in traces] == ["v", "v seasonal", "v trend"]
    assert [t["line"]["color"] for t in traces[1:]] == ["yellow", "cyan"]
    assert sorted(s["x0"] for s in layout["shapes"]) == [6, 12, 18]
    assert layout["xaxis"]["range"] == ["2024-01", "2024-12"] or layout["xaxis"]["range"][0] == "2024-01"


@pytest.mark.parametrize("view_kind", ["none", "plain", "translating"])
def test_seasonal_translation_falls_back_to_the_host(view_kind, monkeypatch, dw_log):
    from .conftest import View

    monkeypatch.setattr(dremont, "_", lambda t: {"seasonal": "saisonnier"}.get(t, t))
    view = {"none": None, "plain": View(), "translating": View(lambda t: t.upper())}[view_kind]
    df = pd.DataFrame({"d": [f"d{i:02d}" for i in range(8)], "v": [1.0, 2, 3, 4, 1, 2, 3, 4]})
    traces, _ = figure(plot(df, ["seasonal"], view=view))
    expected = "v SEASONAL" if view_kind == "translating" else "v saisonnier"
    assert [t["name"] for t in traces][:2] == ["v", expected]
    assert not dw_log.contains("seasonal_decompose")


def test_trend_and_refused_decomposition(dw_log):
    df = pd.DataFrame({"d": list("abcdefg"), "v": [1.0, 2, 3, 4, 5, 6, 7]})
    traces, layout = figure(plot(df, ["trend"]))
    assert [t["name"] for t in traces] == ["v", "v trend"]
    short = pd.DataFrame({"d": ["a", "b"], "v": [1.0, 2.0]})
    traces, layout = figure(plot(short, ["seasonal"]))
    assert [t["name"] for t in traces] == ["v"]
    assert dw_log.contains("seasonal_decomposed_values = seasonal_decompose() in seasonal.")


def test_seasonal_without_rows_sets_no_range(dw_log):
    df = pd.DataFrame({"d": ["a", "b"], "v": [0.0, 0.0]})
    out = plot(df, ["seasonal", "histogram"], remove_rows_having_all_numeric_columns_zero=True)
    traces, layout = figure(out)
    assert "shapes" not in layout and "range" not in layout.get("xaxis", {})


def test_bubble_scale_and_titles(monkeypatch):
    monkeypatch.setattr(dremont, "_", lambda t: "Size:" if t == "Bubble size is based on:" else t)
    df = pd.DataFrame({"k": ["a", "b", "c"], "x": [1, 2, 3], "y": [4, 5, 6], "z": [-50.0, 25.0, 10.0]})
    traces, layout = figure(plot(df, ["bubble"]))
    assert [t["marker"]["size"] for t in traces] == [[100.0], [50.0], [20.0]]
    assert {t["legendgrouptitle"]["text"] for t in traces} == {"x / y / z"} and traces[0]["mode"] == "markers+text"
    assert traces[1]["hovertemplate"] == "%{fullData.name}<br>x: %{x}<br>y: %{y}<br>z: 25.0<extra></extra>"
    assert layout["annotations"][0]["text"] == "Size: z" and layout["annotations"][0]["y"] == -0.3
    assert layout["xaxis"]["title"]["text"] == "x" and layout["legend"]["orientation"] == "v"
    zero, _ = figure(plot(df.assign(z=0.0), ["bubble"]))
    assert [t["marker"]["size"] for t in zero] == [[0.0]] * 3
    one, _ = figure(plot(df[["k", "x"]], ["bubble"]))
    assert one[0]["legendgrouptitle"]["text"] == "x / x / x"


def test_bubble_after_bar_keeps_the_bars():
    traces, _ = figure(plot(sales(), ["bar", "bubble"]))
    assert [t["type"] for t in traces][:2] == ["bar", "bar"] and "mode" not in traces[0]


def test_boxplot(dw_log):
    traces, layout = figure(plot(sales(), ["boxplot"]))
    assert [t["name"] for t in traces] == ["amount north", "amount south", "amount east",
                                           "units north", "units south", "units east"]
    assert traces[0]["y"] == [10.0, 30.0] and traces[0]["boxpoints"] == "all"
    assert (1, "rows, cols for BOXPLOT subplot:", 1, 2) in dw_log.calls


def test_three_d_and_heatmap_two_axes():
    df = pd.DataFrame({"a": ["p", "p", "q"], "b": ["u", "v", "u"], "m": [1.0, 2.0, None]})
    traces, _ = figure(plot(df, ["3d"], categorical_column_for_z_axis=[1]))
    assert traces[0]["type"] == "scatter3d" and traces[0]["x"] == ["p", "q"]
    assert traces[0]["y"] == ["m / u", "m / v"] and traces[0]["z"] == [[1.0, 2.0], [0.0, None]]
    heat, _ = figure(plot(df[["a", "m"]], ["heatmap"]))
    assert heat[0]["type"] == "heatmap" and heat[0]["x"] == ["m / Totals_z"]  # one category: the axes coincide
    second, _ = figure(plot(df, ["bar", "heatmap"]))  # chart number 1 reads position 0 for both axes
    assert second[0]["x"] == ["m / Totals_z"]
    z_axis, _ = figure(plot(df, ["heatmap"], categorical_column_for_x_axis_name=["a"],
                            categorical_column_for_z_axis_name=["b"]))
    assert z_axis[0]["z"] == [[1.0, 2.0], [0.0, 0.0]] and z_axis[0]["colorscale"][0][1] is not None
    cross, _ = figure(plot(df, ["crosstab"]))
    assert cross[0]["x"] == ["m"] and cross[0]["y"] == ["p", "q"]


@pytest.mark.parametrize("kind", KINDS)
def test_every_kind_renders(kind):
    df = pd.DataFrame({"cat": ["a", "b", "c", "d"] * 2, "sub": ["x", "y"] * 4,
                       "v": [1.0, 2, 3, 4, 5, 6, 7, 8], "w": [2, 1, 4, 3, 6, 5, 8, 7]})
    html = plot(df, [kind])
    traces, layout = figure(html)
    assert traces and NOT_ENOUGH not in html
    assert normalised(html).count('<div id="plot-0" class="plotly-graph-div"') == 1


def test_mixed_request_renders_one_figure():
    html = plot(sales(), ["bar", "line", "area", "scatter", "combo", "waterfall", "histogram"], max_subplot_columns=3)
    traces, layout = figure(html)
    assert {t["type"] for t in traces} == {"bar", "scatter", "waterfall", "histogram"}
    assert "xaxis7" in layout and "xaxis9" in layout


@pytest.mark.parametrize("kind", ["bar", "stacked", "area", "scatter", "waterfall", "combo"])
def test_kinds_without_measures_count_their_rows(kind, dw_log):
    # The only measure is the "Count" of last resort, summed per category.
    df = pd.DataFrame({"region": ["n", "s", "n"]})
    traces, _ = figure(plot(df, [kind]))
    assert traces[0]["x"] == ["n", "s"] or traces[0]["y"] == [2, 1] or traces[0]["x"] == [2, 1]
    if kind in ("bar", "stacked", "area", "waterfall", "combo"):
        assert traces[0]["y"] == [2, 1]


def test_line_without_measures_is_skipped():
    # A table whose only numeric column already is a text "Count": no measure at all.
    df = pd.DataFrame({"k": ["a"], "Count": ["x"]})
    out = plot(df, ["line", "bar"])
    assert out == f'<div class="nlchat-custom-html">line bar: {NOT_ENOUGH}<br></div>'
    assert list(df.columns) == ["k", "Count"]


def test_preparation_of_anchor_columns():
    df = pd.DataFrame({"task__eid": [1, 2, 2], "PROJECT": [7, 7, 8], "LOCATION": ["Rome", "Oslo", "Rome"],
                       "actual_work_hours": [1.0, 2.0, 4.0]})
    traces, _ = figure(plot(df, ["bar"], categorical_column_for_x_axis_name=["LOCATION"]))
    assert [t["name"] for t in traces] == ["actual_work_hours"] and traces[0]["x"] == ["Oslo", "Rome"]
    anchors_only = pd.DataFrame({"task__eid": [1, 2], "PROJECT": [3, 4], "name": ["a", "b"]})
    traces, _ = figure(plot(anchors_only, ["bar"]))
    assert sorted(t["name"] for t in traces) == ["PROJECT", "task__eid"]
    assert dremont.is_entity_id_anchor_column("ID") and not dremont.is_entity_id_anchor_column("ID", False)
    for label, upper, expected in [("TASK", True, True), ("Task", True, False), ("TASK2", True, False),
                                   ("task_Id", False, True), ("eid", True, False), ("ÉTÉ", True, True),
                                   ("x__EID", False, True), (5, True, False), ("ǅ", True, False)]:
        assert dremont.is_entity_id_anchor_column(label, allow_uppercase_name_check=upper) is expected, label


def test_name_is_preferred_over_position():
    df = pd.DataFrame({"n": [1, 2, 3], "status": ["open", "done", "open"], "kind": ["a", "b", "b"]})
    traces, _ = figure(plot(df, ["bar"], categorical_column_for_x_axis_name=["status"]))
    assert traces[0]["x"] == ["done", "open"]
    traces, _ = figure(plot(df, ["bar"]))  # position 0 is a measure: the first category
    assert traces[0]["x"] == ["done", "open"]
    traces, _ = figure(plot(df, ["bar"], categorical_column_for_x_axis=[2]))
    assert traces[0]["x"] == ["a", "b"]


def test_decimals_and_the_callers_frame_unchanged():
    df = pd.DataFrame({"k": ["a", "b", None], "total": [Decimal("1.50"), None, Decimal("2.25")],
                       "note": ["x", Decimal("1"), "y"]})
    before = df.copy(deep=True)
    traces, _ = figure(plot(df, ["bar", "heatmap"]))
    assert traces and traces[0]["type"] == "heatmap"
    traces, _ = figure(plot(df, ["bar"]))
    assert [t["name"] for t in traces] == ["total"]
    assert dict(zip(traces[0]["x"], traces[0]["y"])) == {"a": 1.5, "b": 0.0, 0: 2.25}
    pd.testing.assert_frame_equal(df, before)
    only_text = pd.DataFrame({"k": ["a"]})
    plot(only_text, ["bar", "3d"])
    assert list(only_text.columns) == ["k"]


def test_default_lists_are_not_changed():
    defaults = copy.deepcopy(dremont.dw_plot_chart_from_DataFrame.__doc__)
    x = [0]
    plot(sales(), ["heatmap", "3d"], categorical_column_for_x_axis=x)
    assert x == [0] and dremont.dw_plot_chart_from_DataFrame.__doc__ == defaults


def test_names_and_titles_do_not_change_the_chart():
    a = normalised(plot(sales(), ["bar"]))
    b = normalised(plot(sales(), ["bar"], plot_chart_name="Sales", plot_chart_title=" : sales by region"))
    assert a == b


def test_zero_row_filter():
    df = pd.DataFrame({"k": ["a", "b", "c"], "v": [0, 1, 0], "w": [0, 0, 0]})
    traces, _ = figure(plot(df, ["bar"], remove_rows_having_all_numeric_columns_zero=True))
    assert traces[0]["x"] == ["b"]
    hist, _ = figure(plot(df, ["histogram"], remove_rows_having_all_numeric_columns_zero=True))
    assert hist[0]["x"] == [0, 1, 0]


@pytest.mark.parametrize("kwargs, error", [
    ({"df_to_plot": None}, TypeError),
    ({"df_to_plot": [[1, 2]]}, TypeError),
    ({"categorical_column_for_x_axis": ["0"]}, TypeError),
    ({"categorical_column_for_x_axis": [1.5]}, TypeError),
    ({"chart_types": [None]}, TypeError),
    ({"max_subplot_columns": "2"}, TypeError),
])
def test_bad_input(kwargs, error):
    args = {"self": None, "df_to_plot": sales(), "chart_types": ["bar"], **kwargs}
    with pytest.raises(error):
        dremont.dw_plot_chart_from_DataFrame(**args)


def test_rendering_failure_gives_the_message(monkeypatch, dw_log):
    """Plotly's writer failing (figures written without it cannot fail this way)."""
    monkeypatch.setattr(dremont, "_figure_json_direct", False)

    class Broken:
        @staticmethod
        def plot(*a, **k):
            raise ValueError("no")

    monkeypatch.setattr(dremont, "pyo", Broken)
    out = plot(sales(), ["bar"])
    assert "This type of chart could not be plotted with this data." in out and "<details" in out
    assert dw_log.contains("pyo.plot(fig_plot, include_plotlyjs=False, output_type='div')")


def test_pivot_failure_is_logged(monkeypatch, dw_log):
    def broken(*a, **k):
        raise KeyError("pivot")

    monkeypatch.setattr(dremont, "pivot_table", broken)
    out = plot(sales(), ["heatmap"])
    assert NOT_ENOUGH in out
    assert dw_log.contains("dw_plot_chart_from_DataFrame") and len([c for c in dw_log.calls if c[0] == 1]) == 3


def test_anchor_rule_agrees_with_python_on_unicode_labels():
    import random

    def reference(label, upper=True):
        text = str(label)
        if upper and text.isalpha() and text.isupper():
            return True
        return text.lower().endswith(("_id", "__id", "__eid"))

    rng = random.Random(5)
    alphabet = "ABCabc_ -9ÉéİıǅǄǆΣσẞßⅫⅻ〆あ\u0301\u2160DdIiEe"
    labels = ["".join(rng.choice(alphabet) for _ in range(rng.randint(0, 5))) for _ in range(3000)]
    labels += [s + suffix for s in ("x", "İ", "ǅ") for suffix in ("_id", "_ID", "__Eid", "_İD", "_iD")]
    for label in labels:
        for upper in (True, False):
            assert dremont.is_entity_id_anchor_column(label, upper) is reference(label, upper), (label, upper)


@pytest.mark.parametrize("x_name, expected_x", [
    (["region"], "day"),     # a text column that is no date: the first date column
    (["month"], "month"),    # a named date or period column
    ([None], "day"),
])
def test_seasonal_and_trend_prefer_date_columns(x_name, expected_x):
    days = pd.date_range("2024-01-01", periods=8, freq="D")
    df = pd.DataFrame({"region": list("abababab"), "day": days, "month": [f"2024-{i:02d}" for i in range(1, 9)],
                       "v": [1.0, 3, 2, 4, 1, 3, 2, 4]})
    traces, _ = figure(plot(df, ["trend"], categorical_column_for_x_axis_name=x_name))
    expected = sorted(df[expected_x].astype(str).str[:10] if expected_x == "day" else df[expected_x])
    assert [str(x)[:10] for x in traces[0]["x"]] == expected
    bars, _ = figure(plot(df, ["bar"], categorical_column_for_x_axis_name=x_name))
    assert bars[0]["x"] == (["a", "b"] if x_name != ["month"] else sorted(df["month"]))


@pytest.mark.parametrize("frame", [
    # one row per key: texts (code-point order), ints, float and int measures, attrs kept
    pd.DataFrame({"country": ["France", "Élan", "USA", "a", "Brazil"], "total": [1.5, 0.0, 3.25, 4.0, 2.0],
                  "orders": [3, 1, 4, 1, 5]}),
    pd.DataFrame({"year": [2021, 2019, 2020], "total": [1.0, 2.0, 3.0]}),
    pd.DataFrame({"region": ["n", "s"]}),  # the builder's own count of rows
    # through pandas' group-by: a repeated key, a missing measure, a signed zero, a boolean measure
    pd.DataFrame({"region": ["n", "s", "n"], "amount": [1.0, 2.0, 4.0]}),
    pd.DataFrame({"region": ["n", "s", "e"], "amount": [1.0, float("nan"), 4.0]}),
    pd.DataFrame({"region": ["n", "s"], "amount": [-0.0, 2.0]}),
    pd.DataFrame({"region": ["n", "s"], "flag": [True, False]}),
], ids=["texts", "ints", "count", "repeated", "nan", "signed-zero", "bool"])
@pytest.mark.parametrize("kinds", [["bar"], ["pie", "line"], ["radar"]])
def test_plain_pivots_draw_what_pandas_pivots_draw(monkeypatch, dw_log, frame, kinds):
    frame.attrs["source"] = "test"
    drawn = []
    for plain in (True, False):
        monkeypatch.setattr(dremont, "_plain_pivots", plain)
        drawn.append(normalised(plot(frame.copy(), kinds)))
    assert drawn[0] == drawn[1]


@pytest.mark.parametrize("frame, key", [
    (pd.DataFrame({"country": ["France", "Élan", "USA", "a", "Brazil"], "total": [1.5, 0.0, 3.25, 4.0, 2.0],
                   "orders": [3, 1, 4, 1, 5]}), "country"),
    (pd.DataFrame({"region": ["n", "s"]}), "region"),
], ids=["texts", "count"])
def test_plain_pivot_tables_are_the_constructors_tables(monkeypatch, dw_log, frame, key):
    # The table made from its parts is the one DataFrame's constructor makes from the sorted measures
    # (a dict) and the sorted keys (an Index of the key's dtype and name): values, labels, dtypes, blocks.
    made = []
    real = pd.DataFrame._from_arrays.__func__
    monkeypatch.setattr(pd.DataFrame, "_from_arrays",
                        classmethod(lambda cls, *a, **k: made.append(real(cls, *a, **k)) or made[-1]))
    drawn = []
    for direct in (True, False):
        monkeypatch.setattr(dremont, "_plain_pivot_frames", direct)
        drawn.append(normalised(plot(frame.copy(), ["bar"])))
    assert drawn[0] == drawn[1] and len(made) == 1
    table = made[0]
    measured = frame.copy()
    if len(frame.columns) == 1:
        measured["Count"] = 1
    measured = measured.sort_values(key)
    measures = sorted(label for label in measured.columns if label != key)
    expected = pd.DataFrame({label: measured[label].to_numpy(dtype=float) if label != "Count"
                             else measured[label].to_numpy() for label in measures},
                            index=pd.Index(measured[key].tolist(), dtype=frame[key].dtype, name=key))
    pd.testing.assert_frame_equal(table, expected, check_exact=True)
    for got, want in ((table.columns, expected.columns), (table.index, expected.index)):
        assert type(got) is type(want) and got.dtype == want.dtype and type(got.array) is type(want.array)
        assert got.array.dtype == want.array.dtype and got.name == want.name
    assert [(b.dtype, b.mgr_locs.as_array.tolist()) for b in table._mgr.blocks] == \
        [(b.dtype, b.mgr_locs.as_array.tolist()) for b in expected._mgr.blocks]


@pytest.mark.parametrize("frame", [
    pd.DataFrame({"country": ["France", "USA", "Brazil"], "total": [1.5, 0.0, 3.25], "orders": [3, 1, 4],
                  "open": [True, False, True]}),
    # missing cells: a NaN measure, a missing text (filled as an object column), an object column
    pd.DataFrame({"region": ["n", "s", "e"], "amount": [1.0, float("nan"), 4.0]}),
    pd.DataFrame({"region": ["n", None, "e"], "amount": [1.0, 2.0, 4.0]}),
    pd.DataFrame({"region": ["n", "s"], "note": pd.Series([None, "x"], dtype=object), "amount": [1.0, 2.0]}),
    pd.DataFrame({"region": ["n", "s"], "amount": [Decimal("1.5"), Decimal("2")]}),
], ids=["complete", "nan", "missing-text", "object", "decimal"])
@pytest.mark.parametrize("kinds", [["bar"], ["pie", "line"]])
def test_frames_read_directly_draw_what_pandas_reads_draw(monkeypatch, dw_log, frame, kinds):
    drawn = []
    for direct in (True, False):
        monkeypatch.setattr(dremont, "_chart_frame_direct", direct)
        before = frame.copy()
        drawn.append(normalised(plot(frame, kinds)))
        pd.testing.assert_frame_equal(frame, before)  # the caller's frame stays as it was
    assert drawn[0] == drawn[1]
