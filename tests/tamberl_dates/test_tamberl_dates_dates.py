"""Dates from any notation, date and period columns of a DataFrame, and lists without repeats."""
from __future__ import annotations

import datetime as dt

import pandas as pd
import pytest


class Note:
    """A value that is not text (so the date parser and pandas refuse it) whose text form is given:
    only the fixed notations read it."""

    def __init__(self, text):
        self.text = text

    def __str__(self):
        return self.text


D = dt.date
DT = dt.datetime


@pytest.mark.parametrize(
    "value, kwargs, expected",
    [
        # the language-aware parser answers texts: a datetime, or None without a date
        ("2024-03-05", {}, DT(2024, 3, 5)),
        ("March 5, 2024", {}, DT(2024, 3, 5)),
        ("5 de marzo de 2024", {}, DT(2024, 3, 5)),
        ("5 de marzo de 2024", {"languages": ()}, DT(2024, 3, 5)),
        ("which customers bought the most", {}, None),
        # values the parser refuses: pandas gives a date
        (D(2024, 3, 5), {}, D(2024, 3, 5)),
        (pd.Timestamp("2024-03-05 17:30"), {}, D(2024, 3, 5)),
        # languages without a length make the parser step fail on text too
        ("2024-03-05", {"languages": None}, D(2024, 3, 5)),
        # the fixed notations, in order: day-first before month-first
        (Note("2024-03-05"), {}, D(2024, 3, 5)),
        (Note("2024/03/05"), {}, D(2024, 3, 5)),
        (Note("03/04/2024"), {}, D(2024, 4, 3)),
        (Note("13/04/2024"), {}, D(2024, 4, 13)),
        (Note("04/13/2024"), {}, D(2024, 4, 13)),
        (Note("03-04-2024"), {}, D(2024, 4, 3)),
        (Note("04-13-2024"), {}, D(2024, 4, 13)),
        (Note("05 Mar 2024"), {}, D(2024, 3, 5)),
        (Note("05 March 2024"), {}, D(2024, 3, 5)),
        (Note("Mar 05, 2024"), {}, D(2024, 3, 5)),
        (Note("March 05, 2024"), {}, D(2024, 3, 5)),
    ],
)
def test_extract_date_notations(tamberl, value, kwargs, expected):
    got = tamberl.dw_extract_date_from_any_format(value, **kwargs)
    assert got == expected
    assert type(got) is type(expected)


# Texts written as ISO days or near them: real days (month ends, leap days, the first and last years),
# days that are not, and other spellings of a day; each read both ways below.
ISO_LIKE = [
    "2024-01-01", "2023-11-09", "2024-02-29", "2000-02-29", "2024-12-31", "2023-04-30", "0001-01-01",
    "0999-07-15", "1900-03-01", "9999-12-31", "2038-01-19", "1970-01-01",
    "2023-02-29", "1900-02-29", "2024-04-31", "2024-13-01", "2024-00-10", "2024-01-00", "2024-01-32",
    "0000-01-01", "2024-1-05", " 2024-01-05", "2024-01-05 ", "2024/01/05", "2024-01-05T10:30",
    "\uff12\uff10\uff12\uff14-01-05", "2024\u201001\u201005", "20240105",
]


@pytest.mark.parametrize("languages", [["en"], ["es"], ("en", "es"), [], ["de"], ["xx"], None, ("en", 7)])
def test_extract_date_of_an_iso_day_is_the_parsers_reading(tamberl, monkeypatch, languages):
    """An ISO day answered without the parser's reading is what the reading gives: the same value of the
    same type (or the same error) for each text and languages, as with that way off."""
    def read(value, direct):
        monkeypatch.setattr(tamberl, "_iso_dates_direct", direct)
        try:
            got = tamberl.dw_extract_date_from_any_format(value, languages)
        except ValueError as e:
            return ("ValueError", str(e))
        return (type(got), got)

    for value in ISO_LIKE:
        assert read(value, True) == read(value, False), value


@pytest.mark.parametrize("value", [Note("no date here"), Note("2024-13-45"), [1, 2]])
def test_extract_date_fails_when_nothing_reads_the_value(tamberl, value):
    with pytest.raises(ValueError):
        tamberl.dw_extract_date_from_any_format(value)


@pytest.mark.parametrize(
    "languages, expected_kwargs",
    [(("en", "es"), {"languages": ("en", "es")}), (["fr"], {"languages": ["fr"]}), ((), {})],
)
def test_extract_date_passes_languages_only_when_given(tamberl, monkeypatch, languages, expected_kwargs):
    import dateparser

    calls = []

    def parse(value, **kwargs):
        calls.append((value, kwargs))
        return "parsed"

    monkeypatch.setattr(dateparser, "parse", parse)
    assert tamberl.dw_extract_date_from_any_format("tomorrow", languages) == "parsed"
    assert calls == [("tomorrow", expected_kwargs)]
    assert calls[0][1].get("languages", languages) is languages


def test_extract_date_default_languages(tamberl, monkeypatch):
    import dateparser

    seen = []
    monkeypatch.setattr(dateparser, "parse", lambda value, **kw: seen.append(kw))
    tamberl.dw_extract_date_from_any_format("today")
    assert list(seen[0]["languages"]) == ["en", "es"]


@pytest.mark.parametrize("value", [None, float("nan"), pd.NaT])
def test_extract_date_of_a_missing_value_is_none(tamberl, value):
    # pandas reads a missing value as NaT, which is no date
    assert tamberl.dw_extract_date_from_any_format(value) is None


def test_identify_date_period_columns(tamberl):
    df = pd.DataFrame(
        {
            "month_text": ["January 2024", "Feb 2024"],  # no notation: a period column
            "ordered": ["2024-01-31", None],  # a missing value does not break the notation
            "amount": [1.5, 2.0],
            "customer": ["Ann", "Bob"],
            "month": ["2024-01", "2024-02"],  # year-month notation: a date column
            "us_date": ["01/31/2024", "02/29/2024"],
            "period": pd.period_range("2024-01", periods=2, freq="M"),
            "empty": [None, None],
            "count": [3, 4],
        }
    )
    assert tamberl.dw_identify_date_period_columns(df) == ["ordered", "month", "us_date", "empty", "month_text", "period"]


def test_identify_date_period_columns_edges(tamberl):
    assert tamberl.dw_identify_date_period_columns(pd.DataFrame({"a": [1, 2], "b": [0.5, 1.0]})) == []
    assert tamberl.dw_identify_date_period_columns(pd.DataFrame({"d": ["2024-01-31"], "x": ["Ann"]})) == ["d"]
    with pytest.raises(AttributeError):
        tamberl.dw_identify_date_period_columns([["2024-01-31"]])


@pytest.mark.parametrize(
    "items, expected",
    [
        ([3, 1, 3, 2, 1], [3, 1, 2]),
        ([], []),
        ([[1], [1], {"a": 1}], [[1], {"a": 1}]),
        (("b", "a", "b"), ["b", "a"]),
        ((x % 3 for x in range(7)), [0, 1, 2]),
        ("abca", ["a", "b", "c"]),
    ],
)
def test_unique_list(tamberl, items, expected):
    assert tamberl.dw_unique_list(items) == expected


def test_unique_list_keeps_first_seen_and_leaves_argument(tamberl):
    items = [1, 1.0, True, {"k": [1]}, {"k": [1]}]
    out = tamberl.dw_unique_list(items)
    assert out == [1, {"k": [1]}] and type(out[0]) is int and out[1] is items[3]
    assert items == [1, 1.0, True, {"k": [1]}, {"k": [1]}]
    assert out is not items


def test_unique_list_errors_reach_the_caller(tamberl):
    class Bad:
        def __eq__(self, other):
            raise RuntimeError("no comparison")

    with pytest.raises(TypeError):
        tamberl.dw_unique_list(5)
    with pytest.raises(RuntimeError, match="no comparison"):
        tamberl.dw_unique_list([Bad(), Bad()])


def test_the_warm_up_makes_the_date_parser_ready_for_both_languages(tamberl, monkeypatch):
    """The warm-up loads both languages' data; it may be repeated and needs no parser."""
    from dateparser.languages.loader import default_loader

    tamberl.dw_warm_up_date_parsing()
    assert {"en", "es"} <= set(default_loader._loaded_languages)
    seen = []
    import dateparser

    monkeypatch.setattr(dateparser, "parse", lambda value, **kw: seen.append((value, kw["languages"])))
    tamberl.dw_warm_up_date_parsing(["fr"])
    assert seen and {tuple(languages) for _, languages in seen} == {("fr",)}
    monkeypatch.setitem(__import__("sys").modules, "dateparser", None)
    assert tamberl.dw_warm_up_date_parsing() is None
