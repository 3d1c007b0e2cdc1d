"""Categorical colour codes and the DataFrame formatter."""
from __future__ import annotations

import datetime
import re
from decimal import Decimal

import pandas as pd
import pytest

import kestrum.modules.nlp.platform.dremont as dremont


def code(value):
    return "%06x" % (hash(value) & 0xFFFFFF)


@pytest.mark.parametrize("color, light", [
    ("#ffffff", True), ("ffffff", True), ("##FFFFFF", True), ("#000000", False),
    ("#ff0000", False), ("#807f7f", False), ("#808080", True), ("#ffffff00", True), ("#00000080", False),
])
def test_lightness(color, light):
    assert dremont.is_light_color(color) is light
    assert dremont.get_contrast_color(hex_color=color) == ("black" if light else "white")


@pytest.mark.parametrize("color", ["#fff", "", "#", "#ggffff", "#12345"])
def test_bad_colours_raise_value_error(color):
    with pytest.raises(ValueError):
        dremont.is_light_color(color)
    with pytest.raises(ValueError):
        dremont.get_contrast_color(color)


def test_lightness_agrees_with_hls_on_every_pair():
    import colorsys
    for mx in range(0, 256, 5):
        for mn in range(0, mx + 1, 7):
            color = "#%02x%02x%02x" % (mx, mn, mn)
            assert dremont.is_light_color(color) is (colorsys.rgb_to_hls(mx / 255.0, mn / 255.0, mn / 255.0)[1] > 0.5)
    assert dremont.is_light_color("#ff0000") is False and dremont.is_light_color("#ff0101") is True  # 255 / 256


def test_text_colourer_codes():
    s = pd.Series(["a", "b", "a", None], dtype=object)
    out = dremont.color_df_categorical_text(s)
    assert out[0] == out[2] == "color: #" + code("a") and out[1] == "color: #" + code("b")
    assert out[3] == "color: #" + code(None)
    assert not any(o.endswith(";") for o in out)


def test_background_colourer_codes():
    s = pd.Series(["x", "y", "x"])
    out = dremont.color_df_categorical_background(series=s)
    for value, decl in zip(s, out):
        c = code(value)
        assert decl == f"background-color: #{c}; color: " + dremont.get_contrast_color("#" + c)
    assert out[0] == out[2]


@pytest.mark.parametrize("series", [
    pd.Series([1, 2, 3]), pd.Series([1.5, None]), pd.Series([True, False]), pd.Series([1, None], dtype="Int64"),
])
def test_numeric_columns_are_unstyled(series):
    assert dremont.color_df_categorical_text(series) == [""] * len(series)
    assert dremont.color_df_categorical_background(series) == [""] * len(series)


def test_equal_values_share_a_colour_across_types():
    s = pd.Series([Decimal(1), 1, Decimal("1.0"), datetime.date(2024, 1, 2)], dtype=object)
    out = dremont.color_df_categorical_text(s)
    assert out[0] == out[1] == out[2] == "color: #" + code(1)
    assert out[3] == "color: #" + code(datetime.date(2024, 1, 2))


def test_mapping_columns_compare_by_text():
    s = pd.Series([{"a": 1}, {"a": 1}, {"b": 2}])
    text = dremont.color_df_categorical_text(s)
    assert text[0] == text[1] == "color: #" + code(str({"a": 1})) + ";" and text[2].endswith(";")
    back = dremont.color_df_categorical_background(s)
    assert back[0] == back[1] and back[0].startswith("background-color: #" + code(str({"a": 1})))
    assert dremont.color_df_categorical_text(pd.Series([], dtype=object)) == []


def test_unhashable_values_fail():
    with pytest.raises(TypeError):
        dremont.color_df_categorical_text(pd.Series([[1], [2]]))
    with pytest.raises(TypeError):
        dremont.color_df_categorical_text(pd.Series(["a", {"k": 1}]))


@pytest.mark.parametrize("label, expected", [
    ("item_name", "Item name"), ("PRICING_POLICY_TYPE", "Pricing policy type"), ("start-date", "Start date"),
    ("customer_ID", "Customer id"), ("ITEM", "Item"), ("Item name", "Item name"), ("ITEM NAME", "ITEM NAME"),
    ("ITEM2", "ITEM2"), (5, "5"),
])
def test_humanize_column_name(label, expected):
    assert dremont.dw_humanize_column_name(label) == expected


def test_humanize_prefers_translations(monkeypatch):
    table = {"item_name": "Artikel", "Item name": "Artikelname", "Total": ""}
    monkeypatch.setattr(dremont, "_", lambda t: table.get(t, t))
    assert dremont.dw_humanize_column_name("item_name") == "Artikel"
    assert dremont.dw_humanize_column_name("Item name") == "Artikelname"
    table.pop("item_name")
    assert dremont.dw_humanize_column_name("item_name") == "Artikelname"
    assert dremont.dw_humanize_column_name("Total") == "Total"


def frame():
    return pd.DataFrame({"name": ["<b>x</b>", "y & z"], "amount": [2.675, 1234.5], "n": [1, 2]}).rename(
        columns={"n": "line_count"})


def style_block(html):
    return html[html.index("<style"):html.index("</style>")]


def test_default_call_styles_the_table(float_format):
    df = frame()
    html = dremont.dw_pretty_df(df)
    selectors = re.findall(r"#T_\w+ ([^{]+?) \{", style_block(html))
    assert selectors[:6] == ["td:hover", ".index_name", "th:not(.index_name)", "th.rblank", "td", "th.row_heading"]
    assert "align: left;" in style_block(html)
    decls = re.findall(r"color: (#[0-9a-f]+);", style_block(html).split("th.row_heading")[1])
    assert {d[1:] for d in decls} == {code("<b>x</b>"), code("y & z")}
    assert "&lt;b&gt;x&lt;/b&gt;" in html and "<b>x</b>" not in html and "y &amp; z" in html
    assert ">2.67<" in html and ">1,234.50<" in html
    assert 'class="row_heading level0 row0" >0<' in html
    assert "width: " not in html  # no bars by default
    assert list(df["amount"]) == [2.675, 1234.5]  # the caller's frame is unchanged


def test_headings_and_row_labels_are_escaped(float_format):
    df = pd.DataFrame({"<i>a</i>": ["x"]}, index=pd.Index(["<r>"], name="<n>"))
    for html in (dremont.dw_pretty_df(df), dremont.dw_pretty_df(df, df_styles_to_apply=("",), keep_index=True)):
        assert "<i>" not in html and "<r>" not in html and "&lt;i&gt;a&lt;/i&gt;" in html and "&lt;r&gt;" in html


def test_float_format_after_a_styled_call(float_format):
    dremont.dw_pretty_df(frame())
    assert "1,234.50" in pd.DataFrame({"v": [1234.5]}).to_html()
    assert pd.get_option("display.float_format")(0.5) == "0.50"


@pytest.mark.parametrize("kwargs, bars", [
    ({}, False),
    ({"show_bars": True}, True),
    ({"include_bars_on_columns": ["amount"]}, True),
    ({"include_bars_on_columns": ["amount"], "df_styles_to_apply": ("color_code_categorical_columns_text",)}, False),
])
def test_bars(kwargs, bars, float_format):
    html = dremont.dw_pretty_df(frame(), **kwargs)
    assert ("linear-gradient" in html) is bars


def test_show_bars_only_on_64_bit_columns(float_format):
    df = pd.DataFrame({"a": pd.Series([1, 2], dtype="int32"), "b": pd.Series([1, None], dtype="Int64")})
    html = dremont.dw_pretty_df(df, show_bars=True)
    assert "linear-gradient" not in html and "<style" in html


@pytest.mark.parametrize("kwargs", [
    {"include_bars_on_columns": ["missing"]},
    {"include_bars_on_columns": ["name"]},
    {"include_bars_on_columns": ["line_count"], "reformat_column_names": True},
    {"df_styles_to_apply": None},
])
def test_failing_styles_give_the_plain_table(kwargs, float_format):
    html = dremont.dw_pretty_df(frame(), **kwargs)
    assert "<style" not in html and html.startswith('<table border="1" class="dataframe">')
    assert "&lt;b&gt;x&lt;/b&gt;" in html


def test_plain_and_background_only(float_format):
    plain = dremont.dw_pretty_df(frame(), df_styles_to_apply=("",))
    assert "<style" not in plain and "<th>0</th>" not in plain
    back = dremont.dw_pretty_df(frame(), df_styles_to_apply=("color_code_categorical_columns_background",))
    assert "td:hover" not in back and f"background-color: #{code('y & z')};" in back
    assert "color: black;" in back or "color: white;" in back
    contained = dremont.dw_pretty_df(frame(), df_styles_to_apply="xx color_code_categorical_columns_background")
    assert "background-color: #" + code("y & z") in contained


def test_markdown(float_format):
    md = dremont.dw_pretty_df(frame(), output_format="html")
    assert md.splitlines()[0].startswith("| name") and "<style" not in md and "color:" not in md
    assert "2.67" in md
    indexed = dremont.dw_pretty_df(frame(), output_format="Markdown", keep_index=True)
    assert indexed.splitlines()[2].startswith("|  0 |")


def test_cleaning_steps(float_format):
    df = pd.DataFrame([[0.125, 2.675, "q"]], columns=["a_x", "b", "a_x"])
    kept = dremont.dw_pretty_df(df, output_format="md")
    assert [c.strip() for c in kept.splitlines()[0].split("|")[1:-1]] == ["a_x", "b"]
    assert "0.12" in kept and "2.67" in kept
    both = dremont.dw_pretty_df(df, remove_duplicate_columns=False, format_decimals=False, output_format="md",
                                reformat_column_names=True)
    assert [c.strip() for c in both.splitlines()[0].split("|")[1:-1]] == ["A x", "b", "A x"] and "2.675" in both
    assert list(df.columns) == ["a_x", "b", "a_x"]  # the caller's labels stay


def test_view_translation_of_names(float_format, view):
    from .conftest import View

    v = View(translate=lambda t: t.upper())
    md = dremont.dw_pretty_df(pd.DataFrame({"x_y": [1]}), reformat_column_names=True, view_obj=v, output_format="md")
    assert "X_Y" in md
    with pytest.raises(AttributeError):
        dremont.dw_pretty_df(pd.DataFrame({"x": [1]}), reformat_column_names=True, view_obj=view)


def test_not_a_frame():
    with pytest.raises(TypeError):
        dremont.dw_pretty_df(None)
    with pytest.raises(TypeError):
        dremont.dw_pretty_df([[1]])


class Word:
    """A token-like cell: shown through str(), not escaped."""

    def __init__(self, text):
        self.text = text

    def __str__(self):
        return self.text

    def __hash__(self):
        return hash(self.text)


DIRECT_FRAMES = {
    "mixed": frame,
    "tokens": lambda: pd.DataFrame({
        "token": [Word("customers"), Word("<Germany>")],
        "token_text": pd.Series(["customers", "Ger'many\""], dtype="string"),
        "best_class": pd.Series(["no classification", None], dtype="string"),
        "best_class_probability": [1.0, float("nan")],
        "classification": [{"no classification": 1.0}, " "]}, index=[2, 4]),
    "empty": lambda: pd.DataFrame({"token": pd.Series([], dtype=object), "p": pd.Series([], dtype=float)}),
    "odd cells": lambda: pd.DataFrame({
        "o": pd.Series([1.5, 3, None, True, complex(1, 2), Decimal("2.5")], dtype=object),
        "b": [True, False, True, False, True, True],
        "i": pd.Series([1, 2, 3, 4, 5, 10 ** 6], dtype="int32"),
        "same": ["a", "a", "b", "a", "b", "<"],
        "when": pd.to_datetime(["2024-01-02"] * 6),
        "nullable": pd.Series([1, None, 3, 4, 5, 6], dtype="Int64"),
        "kind": pd.Categorical(["a", "b", "a", None, "b", "a"])}, index=[0.5, 1, "x", None, 2, 3]),
    "labels": lambda: pd.DataFrame([[1, "x"]], columns=[1.25, "<&>"], index=["<i>"]),
}


@pytest.mark.parametrize("name", DIRECT_FRAMES)
@pytest.mark.parametrize("kwargs", [{}, {"df_styles_to_apply": ("pretty_df_with_bars",
                                                                 "color_code_categorical_columns_text", "x")}])
def test_default_styling_written_as_the_styler_writes_it(name, kwargs, float_format, monkeypatch):
    import uuid

    import pandas.io.formats.style_render as render

    ids = iter(uuid.UUID(int=n) for n in range(0xA1B2C << 108, (0xA1B2C << 108) + 10))
    monkeypatch.setattr(render, "uuid4", lambda: next(ids))
    direct = dremont.dw_pretty_df(DIRECT_FRAMES[name](), **kwargs)
    monkeypatch.setattr(dremont, "_pretty_df_direct", False)
    styled = dremont.dw_pretty_df(DIRECT_FRAMES[name](), **kwargs)
    assert "<style" in direct and "T_a1b2c" in direct
    assert direct == styled


@pytest.mark.parametrize("values, rounded", [
    ([0.25, 1.5, -3.0], False), ([float("nan"), 1.0, -0.0], False), ([float("inf"), 1e20, 0.1], False),
    ([2.675, 1.0, 0.25], True), ([0.125, float("nan"), 7.0], True), ([-0.001, 2.0, 3.0], True)])
@pytest.mark.parametrize("output_format", ["HTML", "md"])
def test_two_decimals_leave_a_column_that_needs_no_rounding_as_it_is(values, rounded, output_format, float_format,
                                                                     monkeypatch):
    """A float64 column whose values all have two decimals at most is shown as without the rounding; one
    that needs it is shown rounded (half to even)."""
    import uuid

    import pandas.io.formats.style_render as render

    def table():
        return pd.DataFrame({"name": ["a", "b", "c"], "amount": values, "f32": pd.Series(values, dtype="float32")})

    results = []
    for format_decimals in (True, False):
        ids = iter(uuid.UUID(int=n) for n in range(7 << 120, (7 << 120) + 10))
        monkeypatch.setattr(render, "uuid4", lambda: next(ids))
        results.append(dremont.dw_pretty_df(table(), format_decimals=format_decimals, output_format=output_format,
                                            df_styles_to_apply=("pretty_df_with_bars",) if output_format == "md"
                                            else ("pretty_df_with_bars", "color_code_categorical_columns_text")))
    with_rounding, without = results
    if not rounded:
        assert with_rounding == without
    elif output_format == "md":  # Markdown shows the stored values (the styled HTML shows two decimals anyway)
        assert with_rounding != without


class Plain:
    """A cell of no particular kind, hashed by identity, shown through str() unescaped."""

    def __init__(self, text):
        self.text = text

    def __str__(self):
        return self.text


class Slotted:
    """A cell with no instance dict."""

    __slots__ = ("text",)

    def __init__(self, text):
        self.text = text

    def __str__(self):
        return self.text


def _array_like(kind):
    """A cell that numpy reads as an array: through its class, its own dict or a __getattr__."""
    if kind == "class":
        return type("SlottedArray", (Slotted,), {"__slots__": (), "__array__": lambda self: None})("x")
    if kind == "instance":
        cell = Plain("x")
        cell.__array_interface__ = {}
        return cell
    return type("Hooked", (Slotted,), {"__slots__": (), "__getattr__": lambda self, name: {}})("x")


TOKENS = [Plain("customers"), Plain("<Germany>"), Plain("a&b")]
COLUMN_TABLES = {
    "tokens": (["token", "token_text", "best_class", "best_class_probability", "classification"], [2, 4, 7],
               [TOKENS, ["customers", "Ger'many\"", "<x>"], ["a", "b", "a"], [1.0, 0.46, 2.675],
                [{"a": 0.62, "b": 0.2}, {"no classification": 1.0}, {1: 0.5}]]),
    "one row": (["x"], [0], [[0.125]]),
    "floats": (["v", "w"], [5, 1, 3], [[float("nan"), -0.0, 1234567.891], [float("inf"), 1e20, -0.001]]),
    "texts": (["<a>", "b & c"], [10, 0], [["", " "], ["é", "<&>"]]),
    "words": (["t", "u"], [0, 1], [[Word("one"), Word("<two>")], [TOKENS[0], TOKENS[0]]]),
    "slotted": (["s"], [0, 1], [[Slotted("one"), Slotted("<two>")]]),
}
# Values, labels and row labels whose table the formatter reads in ways the columns alone do not tell.
UNCERTAIN_TABLES = {
    "ints": (["a"], [0, 1], [[1, 2]]),
    "bools": (["a"], [0, 1], [[True, False]]),
    "missing": (["a"], [0, 1], [[None, "x"]]),
    "mixed": (["a"], [0, 1], [["x", 1.5]]),
    "floats and ints": (["a"], [0, 1], [[1.5, 2]]),
    "numpy floats": (["a"], [0], [[__import__("numpy").float64(1.5)]]),
    "dates": (["a"], [0], [[datetime.date(2024, 1, 2)]]),
    "decimals": (["a"], [0], [[Decimal("2.5")]]),
    "lists": (["a"], [0, 1], [[[1], [2]]]),
    "text subclass": (["a"], [0], [[type("S", (str,), {})("x")]]),
    "dict subclass": (["a"], [0], [[type("D", (dict,), {})(x=1)]]),
    "missing marker": (["a"], [0], [[pd.NA]]),
    "label not a text": ([1], [0], [["x"]]),
    "labels repeated": (["a", "a"], [0], [["x"], ["y"]]),
    "rows repeated": (["a"], [1, 1], [["x", "y"]]),
    "row label a bool": (["a"], [True], [["x"]]),
    "no rows": (["a"], [], [[]]),
    "no columns": ([], [0], []),
    "short column": (["a"], [0, 1], [["x"]]),
    "array by its class": (["a"], [0], [[_array_like("class")]]),
    "array by its own dict": (["a"], [0], [[_array_like("instance")]]),
    "array by __getattr__": (["a"], [0], [[_array_like("hook")]]),
}


def _ids(start):
    import uuid

    return iter(uuid.UUID(int=n) for n in range(start << 108, (start << 108) + 10))


@pytest.mark.parametrize("name", COLUMN_TABLES)
@pytest.mark.parametrize("direct", [True, False])
def test_columns_written_as_the_formatter_writes_their_table(name, direct, float_format, monkeypatch):
    """The HTML of columns handed as lists is the formatter's HTML of the table made from them (written
    directly or by the Styler), and the display option is set as the formatter sets it."""
    import pandas.io.formats.style_render as render

    labels, rows, columns = COLUMN_TABLES[name]
    ids = _ids(0xB1B2C)
    monkeypatch.setattr(render, "uuid4", lambda: next(ids))
    pd.set_option("display.float_format", None)
    got = dremont._pretty_columns_html(labels, rows, columns)
    set_to = pd.get_option("display.float_format")
    assert got is not None and set_to is not None and set_to(1234.5) == "1,234.50"
    monkeypatch.setattr(dremont, "_pretty_df_direct", direct)
    ids = _ids(0xB1B2C)
    table = pd.DataFrame(dict(zip(labels, columns)), index=pd.Index(rows))
    assert got == dremont.dw_pretty_df(table)
    assert "T_b1b2c" in got


@pytest.mark.parametrize("labels, index", [(["token", "best_class_probability"], pd.RangeIndex(0)),
                                           (["a <b>", "Zoë & c"], pd.Index([], dtype="int64"))])
@pytest.mark.parametrize("direct", [True, False])
def test_labels_of_an_empty_table_written_as_the_formatter_writes_it(labels, index, direct, float_format, monkeypatch):
    """The HTML of an empty table written from its labels is the formatter's HTML of that table; labels
    that are not distinct texts, a replaced colourer or the Styler chosen leave it to the formatter."""
    import pandas.io.formats.style_render as render

    ids = _ids(0xE3E4F)
    monkeypatch.setattr(render, "uuid4", lambda: next(ids))
    pd.set_option("display.float_format", None)
    got = dremont._pretty_empty_html(labels)
    assert got is not None and pd.get_option("display.float_format")(1234.5) == "1,234.50"
    monkeypatch.setattr(dremont, "_pretty_df_direct", direct)
    ids = _ids(0xE3E4F)
    assert got == dremont.dw_pretty_df(pd.DataFrame({label: [] for label in labels}, index=index))
    assert "T_e3e4f" in got
    for uncertain in (["a", "a"], [1, "a"], []):
        monkeypatch.setattr(dremont, "_pretty_df_direct", True)
        assert dremont._pretty_empty_html(uncertain) is None
    monkeypatch.setattr(dremont, "_pretty_df_direct", False)
    assert dremont._pretty_empty_html(labels) is None
    monkeypatch.setattr(dremont, "_pretty_df_direct", True)
    monkeypatch.setattr(dremont, "color_df_categorical_text", lambda series: [])
    assert dremont._pretty_empty_html(labels) is None


@pytest.mark.parametrize("name", UNCERTAIN_TABLES)
def test_columns_of_uncertain_tables_are_left_to_the_formatter(name, float_format):
    assert dremont._pretty_columns_html(*UNCERTAIN_TABLES[name]) is None


def test_columns_with_a_replaced_colourer_or_the_styler_chosen_are_left_to_the_formatter(float_format, monkeypatch):
    labels, rows, columns = COLUMN_TABLES["tokens"]
    assert dremont._pretty_columns_html(labels, rows, columns) is not None
    monkeypatch.setattr(dremont, "_pretty_df_direct", False)
    assert dremont._pretty_columns_html(labels, rows, columns) is None
    monkeypatch.setattr(dremont, "_pretty_df_direct", True)
    monkeypatch.setattr(dremont, "color_df_categorical_text", lambda series: ["color: red"] * len(series))
    assert dremont._pretty_columns_html(labels, rows, columns) is None
    monkeypatch.undo()
    with pd.option_context("styler.format.precision", 3):
        assert dremont._pretty_columns_html(labels, rows, columns) is None


STYLER_OPTIONS_OFF_DEFAULT = [("styler.format.na_rep", "-"), ("styler.format.thousands", ","),
                              ("styler.format.formatter", str), ("styler.format.escape", "latex"),
                              ("styler.render.max_rows", 5), ("styler.render.max_columns", 5),
                              ("styler.format.precision", 2), ("styler.format.decimal", ","),
                              ("styler.html.mathjax", False), ("styler.render.max_elements", 1)]


def test_styler_options_are_read_as_they_stand_at_each_call(float_format, monkeypatch):
    """The options the direct writer depends on are read at each call as pandas' get_option gives them
    (one off its default leaves the columns to the formatter); a replaced get_option is asked; the float
    format is the two-decimals formatter after every call, an equal one already set kept as it is."""
    labels, rows, columns = COLUMN_TABLES["tokens"]
    written = dremont._pretty_columns_html(labels, rows, columns)
    assert written is not None
    for name, value in STYLER_OPTIONS_OFF_DEFAULT:
        with pd.option_context(name, value):
            assert dremont._pretty_columns_html(labels, rows, columns) is None, name
        assert dremont._pretty_columns_html(labels, rows, columns) is not None, name

    asked = []
    real_get = pd.get_option
    monkeypatch.setattr(pd, "get_option", lambda key: asked.append(key) or real_get(key))
    assert dremont._pretty_columns_html(labels, rows, columns) is not None
    assert "styler.render.max_elements" in asked
    monkeypatch.undo()

    pd.set_option("display.float_format", "{:.1f}".format)
    dremont._pretty_columns_html(labels, rows, columns)
    two = pd.get_option("display.float_format")
    assert two(1234.5) == "1,234.50"
    dremont._pretty_columns_html(labels, rows, columns)
    dremont.dw_pretty_df(frame())
    assert pd.get_option("display.float_format") is two


# Tables whose direct HTML shares rules among many cells, and texts beyond ASCII.
ONE_PASS_TABLES = {
    **COLUMN_TABLES,
    "shared rules": (["c", "d"], list(range(40)), [[f"v{i % 7}" for i in range(40)], [f"w{i % 3}" for i in range(40)]]),
    "beyond ascii": (["ü", "東"], [0, 1, 2], [["Zürich", "\ud800x", "😀"], ["a", "a", "\x00"]]),
}


@pytest.mark.parametrize("name", ONE_PASS_TABLES)
def test_the_direct_html_is_the_same_written_in_one_pass_or_in_parts(name, float_format, monkeypatch):
    import pandas.io.formats.style_render as render

    labels, rows, columns = ONE_PASS_TABLES[name]
    written = {}
    for one_pass in (True, False):
        ids = _ids(0xC1B2C)
        monkeypatch.setattr(render, "uuid4", lambda: next(ids))
        monkeypatch.setattr(dremont, "_styled_html_one_pass", one_pass)
        written[one_pass] = (dremont._pretty_columns_html(labels, rows, columns),
                             dremont.dw_pretty_df(pd.DataFrame(dict(zip(labels, columns)), index=pd.Index(rows))))
    assert written[True] == written[False]
    assert written[True][0] is not None and "T_c1b2c" in written[True][0]


def test_a_replaced_escape_writes_the_texts_of_the_direct_html(float_format, monkeypatch):
    """The direct writer escapes texts as markupsafe's escape does while it is the Styler's own; a replaced
    escape writes them as it does for the Styler."""
    import markupsafe
    import pandas.io.formats.style_render as render

    labels, rows, columns = COLUMN_TABLES["texts"]
    monkeypatch.setattr(render, "escape_html", lambda s: "[" + markupsafe.escape(s) + "]")
    written = {}
    for direct in (True, False):
        ids = _ids(0xD1B2C)
        monkeypatch.setattr(render, "uuid4", lambda: next(ids))
        monkeypatch.setattr(dremont, "_pretty_df_direct", direct)
        written[direct] = dremont.dw_pretty_df(pd.DataFrame(dict(zip(labels, columns)), index=pd.Index(rows)))
    assert written[True] == written[False] and "[&lt;&amp;&gt;]" in written[True]


@pytest.mark.parametrize("kept", [True, False])
def test_cells_of_a_type_told_plain_are_told_again_once_the_type_or_the_abcs_change(kept, float_format, monkeypatch):
    """Cells of no particular kind are told as their type tells them while the type and the ABCs'
    registrations are unchanged: a class given an array attribute, or registered as a number, is told
    anew (its columns then left to the formatter)."""
    import numbers

    monkeypatch.setattr(dremont, "_plain_cell_types_kept", kept)
    changed = type("Changed", (Slotted,), {"__slots__": ()})
    registered = type("Registered", (Slotted,), {"__slots__": ()})
    for cls in (changed, registered):
        assert dremont._pretty_columns_html(["a"], [0, 1], [[cls("x"), cls("y")]]) is not None
        assert dremont._pretty_columns_html(["a"], [0], [[cls("z")]]) is not None
    changed.__array__ = lambda self: None
    numbers.Number.register(registered)
    for cls in (changed, registered):
        assert dremont._pretty_columns_html(["a"], [0], [[cls("x")]]) is None
