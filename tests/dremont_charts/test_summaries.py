"""The KPI banner and the summary pivot table."""
from __future__ import annotations

import pandas as pd
import pytest

import kestrum.modules.nlp.platform.dremont as dremont


def body(html):
    return html[html.index('<div class="kpi-banner-container">'):]


def test_empty_banner_is_head_and_container():
    html = dremont.dw_banner_content({})
    assert html.startswith('<meta charset="UTF-8">') and 'name="viewport"' in html
    assert body(html) == '<div class="kpi-banner-container">\n</div>\n'


@pytest.mark.parametrize("align, justify, text_align, margin", [
    ("END", "flex-end", "right", "4px 0 4px auto"),
    ("right", "flex-end", "right", "4px 0 4px auto"),
    ("Start", "flex-start", "left", "4px 0"),
    ("middle", "center", "center", "4px auto"),
    ("", "center", "center", "4px auto"),
    (None, "center", "center", "4px auto"),
])
def test_alignment(align, justify, text_align, margin):
    html = dremont.dw_banner_content({"title": "t"}, align=align)
    assert f"justify-content: {justify};\n  align-items: {justify};" in html
    assert f"text-align: {text_align};" in html and f"margin: {margin};" in html


def test_details_are_sorted_in_place_and_inserted_as_markup():
    details = [{"row": 1, "column": 2, "text": "<b>b</b>"}, {"row": 1, "column": 1, "label": "L", "text": 5},
               {"row": 0, "column": 5}]
    html = dremont.dw_banner_content({"title": "T", "subtitle": "S", "details": details}, kpi_value_font_size="1.4rem")
    assert [(d["row"], d["column"]) for d in details] == [(0, 5), (1, 1), (1, 2)]
    assert body(html) == (
        '<div class="kpi-banner-container">\n'
        '<p><div class="kpi-label">T</div></p><br>\n'
        '<p><div class="kpi-label">S</div><div class="kpi-separator"></div></p><br>\n'
        '<div class="kpi-item"></div>\n'
        '<div class="kpi-item"><div class="kpi-label">L</div><div class="kpi-value">5</div></div>\n'
        '<div class="kpi-item"><div class="kpi-value"><b>b</b></div></div>\n'
        '</div>\n')
    assert html.count("font-size: 1.4rem;") == 2
    assert ':has(.dw-editable-input[data-attr="nl_sentence"])' in html and "#d6f0ff" in html and "#edf7ff" in html


@pytest.mark.parametrize("elements, partial_end", [
    ({"title": "T", "subtitle": "S", "details": [{"row": 1}]},
     '<p><div class="kpi-label">S</div><div class="kpi-separator"></div></p><br>\n'),
    ({"details": [{"row": 1, "column": "a"}, {"row": 1, "column": 2}]}, '<div class="kpi-banner-container">\n'),
    ({"details": "not a list"}, '<div class="kpi-banner-container">\n'),
])
def test_banner_failures_keep_what_was_built(elements, partial_end, dw_log):
    html = dremont.dw_banner_content(elements)
    assert html.endswith(partial_end) and "</style>" in html
    assert [c[:2] for c in dw_log.calls][0] == (1, "An error has occurred while trying to create the banner content.")
    assert len(dw_log.calls) == 2 and isinstance(dw_log.calls[1][1], Exception)


def test_banner_align_not_text(dw_log):
    assert dremont.dw_banner_content({"title": "t"}, align=5) == ""
    assert len(dw_log.calls) == 2


def rows(html):
    return html.split('<tbody>')[1].count('<tr>')


def test_summary_sums_per_region(view, float_format):
    df = pd.DataFrame({"region": ["n", "s", "n"], "sales": [1, 2, 3]})
    html = dremont.dw_render_summary_table(view, df, plot_the_summary_table=False)
    assert "row_heading level0 row0\" >n<" in html and ">4<" in html and ">2<" in html and rows(html) == 2
    assert "linear-gradient" in html and view.written == []
    totals = dremont.dw_render_summary_table(view, df, plot_the_summary_table=False, include_totals_in_pivot=True)
    assert ">All<" in totals and ">6<" in totals
    assert list(df.columns) == ["region", "sales"]


@pytest.mark.parametrize("levels, index_columns", [(2, 2), (1, 1), (5, 3)])
def test_summary_levels(levels, index_columns, float_format):
    df = pd.DataFrame({"A": ["a", "a", "b"], "B": ["x", "y", "x"], "C": ["p", "q", "r"], "X": [1.0, 2.0, 3.0]})
    html = dremont.dw_render_summary_table(None, df, levels, plot_the_summary_table=False)
    assert html.count('class="index_name level') == index_columns


def test_summary_special_frames(float_format, dw_log):
    assert dremont.dw_render_summary_table(None, pd.DataFrame({"A": ["a"], "X": [1]}), 0, False) == ""
    counted = pd.DataFrame({"A": ["a", "a", "b"], "B": ["x", "x", "y"]})
    html = dremont.dw_render_summary_table(None, counted, plot_the_summary_table=False)
    assert ">Count<" in html and ">2<" in html and list(counted.columns) == ["A", "B"]
    totals = dremont.dw_render_summary_table(None, pd.DataFrame({"X": [1, 2], "Y": [3.0, 4.0]}),
                                             plot_the_summary_table=False)
    assert ">Totals<" in totals and ">3<" in totals and ">7.00<" in totals
    assert dremont.dw_render_summary_table(None, pd.DataFrame({"A": ["a"], "Count": ["c"]}), 2, False) == ""
    assert dw_log.calls == []


def test_summary_writes_the_block_into_the_view(view, float_format):
    df = pd.DataFrame({"region": ["n"], "sales": [1]})
    html = dremont.dw_render_summary_table(view, df, shown_by_default=False)
    assert len(view.written) == 3 and view.written[1] == html
    assert view.written[0].startswith("<hr><details align") and "Show/Hide detailed results" in view.written[0]
    assert view.written[2] == "</details><hr><br>"


@pytest.mark.parametrize("self_obj, kwargs, result_empty", [
    (None, {"aggregate_function": "no_such_function", "plot_the_summary_table": False}, True),
    (object(), {}, False),
])
def test_summary_failures(self_obj, kwargs, result_empty, dw_log, float_format):
    df = pd.DataFrame({"region": ["n"], "sales": [1]})
    html = dremont.dw_render_summary_table(self_obj, df, **kwargs)
    assert (html == "") is result_empty
    assert len(dw_log.calls) == 2 and "dw_render_summary_table" in dw_log.calls[0][1]
