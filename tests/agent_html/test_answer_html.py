"""Answer content to HTML: Markdown paragraphs and pipe tables, structured texts, mappings, lists of rows,
DataFrames, chart pictures; every text escaped unless it is markupsafe.Markup."""
from __future__ import annotations

import base64
import contextlib
import importlib
import tempfile
from html.parser import HTMLParser
from pathlib import Path

import pandas as pd
import pytest
from markupsafe import Markup

from agent_html_support import sorvik

WRAP_OPEN, WRAP_CLOSE = '<div class="formatted-result">', "</div>"


@pytest.fixture
def convert():
    return sorvik().dw_reformat_content_as_html


def inner(html):
    assert html.startswith(WRAP_OPEN) and html.endswith(WRAP_CLOSE), html
    return html[len(WRAP_OPEN):-len(WRAP_CLOSE)]


def test_plain_texts(convert):
    assert inner(convert("hello")) == "<p>hello</p>"
    # blank lines are dropped: two lines make one paragraph with a line break
    assert inner(convert("one\n\ntwo")) == "<p>one<br />\ntwo</p>"
    assert inner(convert("   \n\t ")) == "   \n\t "
    assert type(convert("hello")) is str
    # a bar in the middle only is a text line
    assert inner(convert("a | b")) == "<p>a | b</p>"
    # exclude_formats changes nothing
    assert convert("**x**", ("",)) == convert("**x**", exclude_formats=("HTML", "Markdown")) == convert("**x**")


def test_table_between_paragraphs_is_collected(convert):
    tables = ["kept"]
    text = "Intro line\n\n| Name | Price |\n|---|---|\n| Anti Flu | 12.5 |\n|  Tea  | 3 |\n\nOutro **bold**"
    html = inner(convert(text, collected_tables=tables))
    first, second = html.index("<p>Intro line</p>"), html.index("<strong>bold</strong>")
    table_at = html.index("<table")
    assert first < table_at < second
    assert "Anti Flu" in html and "---" not in html
    assert len(tables) == 2 and tables[0] == "kept"
    frame = tables[1]
    assert list(frame.columns) == ["Name", "Price"]
    assert frame["Name"].tolist() == ["Anti Flu ", "Tea  "]         # leading spaces dropped, trailing kept
    assert frame["Price"].tolist() == ["12.5 ", "3 "]                 # the separator row made them texts


def test_header_and_separator_only(convert):
    tables = []
    html = inner(convert("| a | b |\n|---|---|", collected_tables=tables))
    assert "<table" in html and tables == []


def test_ragged_table_falls_back_to_escaped_lines(convert):
    tables = []
    html = inner(convert("| a | b |\n|---|---|\n| 1 | 2 | 3 | <b>4</b> |", collected_tables=tables))
    assert html == "<p>| a | b |<br>|---|---|<br>| 1 | 2 | 3 | &lt;b&gt;4&lt;/b&gt; |</p>" and tables == []


def test_tables_collected_before_a_failure_stay(convert, monkeypatch):
    tables = []

    def failing(text):
        raise RuntimeError("converter down <now>")
    monkeypatch.setattr(sorvik(), "_dw_markdown_to_safe_html", failing)
    html = convert({"a": "| x |\n|---|\n| 1 |", "b": "**text after**"}, collected_tables=tables)
    assert html == "<p>Error formatting content: converter down &lt;now&gt;</p>"
    assert len(tables) == 1 and list(tables[0].columns) == ["x"]


@pytest.mark.parametrize("text, expected", [
    ("{alpha beta}", "{alpha beta}"),                     # neither JSON nor literal: the text, not Markdown
    ("[**x**, y]", "[**x**, y]"),
    ("{'<k>': 1}", "&lt;k&gt;"),
])
def test_structured_texts_that_do_not_parse(convert, text, expected):
    assert expected in inner(convert(text))


def test_structured_texts(convert):
    single = inner(convert("{'name': 'Ann', 'n': None}"))
    assert single.startswith("<table style=\"border-collapse") and ">name</td>" in single and ">None</td>" in single
    rows = inner(convert("[[1, 2], [3, 4]]"))
    assert "<th>Column 1</th>" in rows and "<th>Column 2</th>" in rows and "<td>4</td>" in rows
    ragged = inner(convert("[[1, 2], [3]]"))
    assert "Column 1" not in ragged and ragged.count('<div style="margin-left: 10px;') == 3
    assert inner(convert([])) == "" and inner(convert(())) == ""
    assert inner(convert([(1, "<a>"), (2, "b")])).count("<tr") == 3
    assert "&lt;a&gt;" in inner(convert([(1, "<a>"), (2, "b")]))
    assert inner(convert("[]")) == ""


def test_values_and_frames(convert):
    assert inner(convert(None)) == "None" and inner(convert(True)) == "True" and inner(convert(2.5)) == "2.5"
    assert inner(convert({"k": None})).count(">None</td>") == 1
    frame = pd.DataFrame({"a": ["<i>x</i>"]})
    assert inner(convert(frame)) == frame.to_html(classes="table table-striped", index=False)
    series = pd.Series([1, 2], name="<s>")
    assert inner(convert(series)) == str(series).replace("<", "&lt;").replace(">", "&gt;")


class Tags(HTMLParser):
    """The elements and attributes a browser would build from the HTML."""

    def __init__(self, html):
        super().__init__()
        self.tags, self.attributes = [], []
        self.feed(html)

    def handle_starttag(self, tag, attrs):
        self.tags.append(tag)
        self.attributes.extend(name for name, _ in attrs)


def test_every_text_is_escaped(convert):
    attack = '<script>alert(1)</script><img src=x onerror="alert(2)">'
    for content in (attack, {attack: attack}, [attack, attack], [[attack, 1], [attack, 2]],
                    "<div class='nlchat-custom-html'>" + attack + "</div>", "plotly-graph-div " + attack,
                    "| h |\n|---|\n| " + attack + " |", "{" + attack + "}", attack + ".gif", attack + ".png",
                    "[" + attack + "]", "  " + attack + "\n\n* item " + attack,
                    pd.DataFrame({attack: [attack]}), RuntimeError(attack)):
        html = convert(content)
        tags = Tags(html)
        assert "script" not in tags.tags and not any(a.startswith("on") for a in tags.attributes), (content, html)
        assert "alert(1)" in html
    # a picture address is escaped inside its attribute
    html = inner(convert('x" onerror="alert(1).JPG'))
    assert html == ('<div style="margin:10px;"><img src="x&quot; onerror=&quot;alert(1).JPG" '
                    'style="max-width:100%; border:1px solid #ddd;"></div>')


def test_markdown_links_are_neutralised(convert):
    html = inner(convert("[click](javascript:alert(1)) and [site](https://example.org/a)"))
    assert 'href="#"' in html and 'href="https://example.org/a"' in html and "javascript:" not in html


def test_markup_passes_as_html(convert):
    chart = Markup('<div class="plotly-graph-div"></div><script>draw()</script>')
    assert inner(convert(chart)) == str(chart)
    assert inner(convert({"chart": chart})).count("<script>draw()</script>") == 1
    assert type(convert(chart)) is str


def test_error_paragraph_for_deep_nesting(convert):
    deep = []
    for _ in range(100000):
        deep = [deep]
    html = convert(deep)
    assert html.startswith("<p>Error formatting content: ") and "recursion" in html


@pytest.fixture
def chart_folder(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    folder = tmp_path / "assets" / "images" / "pandasai_charts"
    folder.mkdir(parents=True)
    return folder


def test_chart_picture_in_the_chart_folder(convert, chart_folder, tmp_path):
    picture = chart_folder / "chart.png"
    picture.write_bytes(b"\x89PNG\r\n\x1a\nabc")
    html = inner(convert(str(picture)))
    assert html == '<img src="data:image/png;base64,' + base64.b64encode(b"\x89PNG\r\n\x1a\nabc").decode() + '">'
    assert not picture.exists()
    relative = chart_folder / "r.png"
    relative.write_bytes(b"x")
    assert "base64,eA==" in convert("assets/images/pandasai_charts/r.png") and not relative.exists()


@pytest.mark.parametrize("name", ["outside.png", "assets/images/pandasai_charts/../outside.png",
                                  "assets/images/pandasai_charts/missing.png", "assets/images/pandasai_charts/link.png",
                                  "Look at this chart.png"])
def test_other_png_texts_stay_text(convert, chart_folder, tmp_path, name):
    outside = tmp_path / "outside.png"
    outside.write_bytes(b"secret")
    (chart_folder / "link.png").symlink_to(outside)
    html = inner(convert(name))
    assert "base64" not in html and outside.exists()
    assert html.startswith('<div style="margin:10px;"><img src="')


def test_capital_png_is_an_address(convert, chart_folder):
    (chart_folder / "c.PNG").write_bytes(b"x")
    html = inner(convert("assets/images/pandasai_charts/c.PNG"))
    assert html.startswith('<div style="margin:10px;"><img src="assets/images/pandasai_charts/c.PNG"')
    assert (chart_folder / "c.PNG").exists()


@contextlib.contextmanager
def reading_as_another_user(folder):
    """Root reads any file: as root, the block runs with the effective user `nobody`, the test's folders
    (pytest's temporary tree, not the system's /tmp) searchable by it, so that only the file's own mode
    keeps it from reading."""
    import os

    if os.geteuid() != 0:
        yield
        return
    top = Path(tempfile.gettempdir()).resolve()
    for d in [folder, *folder.parents]:
        if d.resolve() == top or top not in d.resolve().parents:
            break
        d.chmod(d.stat().st_mode | 0o001)
    groups, gid = os.getgroups(), os.getegid()
    os.setgroups([])
    os.setegid(65534)
    os.seteuid(65534)
    try:
        yield
    finally:
        os.seteuid(0)
        os.setegid(gid)
        os.setgroups(groups)


def test_unreadable_chart_gives_the_error_paragraph(convert, chart_folder):
    picture = chart_folder / "locked.png"
    picture.write_bytes(b"x")
    picture.chmod(0)
    try:
        with reading_as_another_user(chart_folder):
            html = convert(str(picture))
        assert html.startswith("<p>Error formatting content: "), html
    finally:
        picture.chmod(0o600)


@pytest.mark.parametrize("text", [
    "Ten orders were placed.", "Ann, Bob; and (Carl): 50% said \"yes\"!\nWho's next? a/b",
    "12 orders\n12) item", "3. third", "1.5 million", "Costs 10.", "a  b", "A\nB\nC", "x = y", "x_y_z", "*a*",
    "note: see http://example.org", "it's 'quoted'",
])
def test_plain_paragraphs_match_the_converter(convert, text):
    lines = [line.strip() for line in text.split("\n") if line.strip()]
    assert inner(convert(text)) == sorvik()._dw_markdown_to_safe_html("\n".join(lines))


def test_threads_share_no_converter(convert):
    from concurrent.futures import ThreadPoolExecutor

    texts = [f"# Title {n}\n\n* item **{n}**\n* [link](https://example.org/{n})\n\n```\ncode {n}\n```" for n in range(16)]
    expected = [convert(t) for t in texts]
    with ThreadPoolExecutor(8) as pool:
        for _ in range(5):
            assert list(pool.map(convert, texts)) == expected


def test_chart_that_cannot_be_removed_gives_the_error_paragraph(convert, chart_folder, monkeypatch):
    import os

    picture = chart_folder / "kept.png"
    picture.write_bytes(b"x")

    def refuse(path):
        raise PermissionError(13, "Permission denied <here>", str(path))
    monkeypatch.setattr(os, "remove", refuse)
    html = convert(["before", str(picture)])
    assert html.startswith("<p>Error formatting content: [Errno 13] Permission denied &lt;here&gt;") and picture.exists()


def test_markdown_texts_converted_before_are_answered_from_a_bounded_memo(monkeypatch):
    dremont = importlib.import_module("kestrum.modules.nlp.platform.dremont")
    to_html = dremont._dw_markdown_to_safe_html
    texts = ["native_svo_sro", "# Title\n* item **1**", "[x](javascript:alert(1))", "a_b " * 2000, "native_svo_sro"]
    monkeypatch.setattr(dremont, "_safe_html_memo", None)  # not a dict: every text converted afresh
    fresh = [to_html(t) for t in texts]
    memo = {}
    monkeypatch.setattr(dremont, "_safe_html_memo", memo)
    assert [to_html(t) for t in texts] == [to_html(t) for t in texts] == fresh
    # the long text is not kept; each short one once
    assert sorted(memo) == sorted(set(texts[:3]))
    for n in range(600):
        assert to_html(f"word_{n}") == f"<p>word_{n}</p>"
        assert len(memo) <= 512
