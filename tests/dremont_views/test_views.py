"""Result views: view types, rows, labels, cells, widgets, links, images, primary view, dispatch."""
from __future__ import annotations

import decimal
import re

import pytest
import sqlalchemy as sa
from markupsafe import Markup

import kestrum.modules.nlp.platform.dremont as dremont


# ---------------------------------------------------------------- view types, rows, labels

@pytest.mark.parametrize("raw, resolved", [
    ("Gallery View", "gallery"), ("gallery_view", "gallery"), ("GALLERY-VIEW", "gallery"), ("galleryview", "gallery"),
    ("Mul Edit", "editable-table"), ("editable", "editable-table"), ("Totals Details View", "totals-details"),
    ("images", "image"), ("CSV", "csv"), (None, "table"), ("", "table"), ("   ", "table"), ("Table", "Table"),
    ("my_custom_view", "my_custom_view"), ("2fast", "table"), ("a.b", "table"), ("table view", "table"),
    ("Table-View", "table"), (" Cards ", "Cards"), (0, "table"), (42, "table"),
])
def test_view_types(raw, resolved):
    assert dremont.resolve_dashboard_view_type(raw) == resolved


@pytest.mark.parametrize("clause, pieces", [
    ("a, COUNT(b, c), d", ["a", " COUNT(b, c)", " d"]),
    ("f(a))), b", ["f(a))), b"]),
    ("", []), ("a,,b,", ["a", "", "b"]), ("'x,y', z", ["'x", "y'", " z"]),
])
def test_split_select_columns(clause, pieces):
    assert dremont._split_select_columns(clause) == pieces


@pytest.mark.parametrize("sql, columns, labels", [
    ("SELECT t1.cw_name AS c0, t2.cw_name AS c1, t1.cw_age AS c2 FROM x", ["c0", "c1", "c2"], ["c0", "c1", "age"]),
    ("SELECT COUNT(t1.eid) AS total FROM x", ["total"], ["total"]),
    ("SELECT t1.cw_title AS Total FROM x", ["TOTAL"], ["title"]),
    ("SELECT name FROM x", ["name"], ["name"]),
    ("UPDATE x SET a = 1", ["a"], ["a"]),
    ("", ["a"], ["a"]),
    ("SELECT\n t.cw_city AS c\r\nFROM x", ["c"], ["city"]),
])
def test_display_labels(sql, columns, labels):
    assert dremont._derive_display_column_names(sql, columns) == labels


class Rset:
    def __init__(self, rset=None, rset_df=None, query_command=None):
        if rset is not None:
            self.rset = rset
        if rset_df is not None:
            self.rset_df = rset_df
        if query_command is not None:
            self.query_command = query_command


def test_serialise_rows():
    import pandas as pd

    cols, rows = dremont.serialize_query_rset_rows(Rset([(1, 2, 3), (4, 5)], pd.DataFrame(columns=["a", "b"])))
    assert cols == ["a", "b", "col_3"] and rows == [{"a": 1, "b": 2, "col_3": 3}, {"a": 4, "b": 5, "col_3": None}]
    assert dremont.serialize_query_rset_rows(Rset([7, 8])) == (["value"], [{"value": 7}, {"value": 8}])
    assert dremont.serialize_query_rset_rows(Rset([[1, 2]])) == (["col_1", "col_2"], [{"col_1": 1, "col_2": 2}])
    assert dremont.serialize_query_rset_rows(object()) == ([], [])
    assert dremont.serialize_query_rset_rows(Rset([(1, "x")], query_command="SELECT a AS n, b AS t FROM z")) == (
        ["n", "t"], [{"n": 1, "t": "x"}])


def test_serialise_driver_rows_keeps_duplicate_column_names_apart():
    engine = sa.create_engine("sqlite://")
    with engine.connect() as c:
        rows = c.execute(sa.text("SELECT 1 AS name, 'x' AS name, 3 AS other")).fetchall()
    cols, out = dremont.serialize_query_rset_rows(Rset(rows))
    assert cols == ["name", "name (2)", "other"]
    assert out == [{"name": 1, "name (2)": "x", "other": 3}]
    import pandas as pd

    cols, out = dremont.serialize_query_rset_rows(Rset([(1, 2)], pd.DataFrame(columns=["a", "a"])))
    assert cols == ["a", "a (2)"] and out == [{"a": 1, "a (2)": 2}]


# ---------------------------------------------------------------- cells

@pytest.mark.parametrize("value, html", [
    (None, ""), (3.5, "3.5"), (True, "True"), (12.0, "12.0"), ("R&D <b>", "R&amp;D &lt;b&gt;"),
    ("<abbr>x</abbr>", "&lt;abbr&gt;x&lt;/abbr&gt;"), ("<a>", "&lt;a&gt;"), ("it's", "it&#x27;s"),
    (Markup('<a href="/horse/show/5" class="dw-entity-link">Star</a>'), '<a href="/horse/show/5" class="dw-entity-link">Star</a>'),
    # anchors the engine did not write are re-written: label escaped, only safe targets kept
    ('<a href="javascript:alert(1)">x</a>', "x"),
    ('<a href="&#106;avascript:alert(1)">x</a>', "x"),
    ('<a href="/p?a=1&amp;b=2" onclick="evil()">A &amp; <b>B</b></a>', '<a href="/p?a=1&amp;b=2">A &amp; B</a>'),
    ("  <A HREF='/horse/show/5'>Star</A>", '<a href="/horse/show/5">Star</a>'),
    ("  <A HREF=/horse/show/5>Star</A>", '<a href="/horse/show/5">Star</a>'),
    ("<a href=javascript:alert(1)>x</a>", "x"),
])
def test_cell_html(value, html):
    assert dremont._render_cell_html(value) == html


@pytest.mark.parametrize("text, markdown", [
    ("# Title", True), ("- item", True), ("* item", True), ("1. step", True), ("2) step", True), ("> quoted", True),
    ("```", True), ("    # deep", False), ("a - b", False), ("3.5", False), ("**bold**", True), ("__bold__", True),
    ("[docs](/help/x)", True), ("`code`", True), ("[docs](a b)", False), ("x\n#\tTitle", True), (12, False),
    ("١. step", True),
])
def test_markdown_detection_matches_the_patterns(text, markdown):
    assert dremont._looks_like_markdown(text) is markdown
    if isinstance(text, str):
        found = bool(dremont._MARKDOWN_BLOCK_PATTERN.search(text) or dremont._MARKDOWN_INLINE_PATTERN.search(text))
        assert found is markdown


def test_markdown_detection_against_the_patterns_on_random_texts():
    import random

    rng = random.Random(7)
    alphabet = ["#", " ", "-", "*", "+", "1", "٣", ".", ")", ">", "`", "_", "[", "]", "(", "\n", "a", "\t", "\u2003"]
    for _ in range(3000):
        text = "".join(rng.choice(alphabet) for _ in range(rng.randint(0, 12)))
        found = bool(dremont._MARKDOWN_BLOCK_PATTERN.search(text) or dremont._MARKDOWN_INLINE_PATTERN.search(text))
        assert dremont._looks_like_markdown(text) is found, repr(text)


def test_markdown_cells():
    out = dremont._render_markdown_cell_html("See [site](https://example.org) and [bad](javascript:alert(1)) <b>x</b>")
    assert out.startswith('<div class="dw-md">') and out.endswith("</div>")
    assert '<a target="_blank" rel="noopener noreferrer" href="https://example.org">site</a>' in out
    assert 'href="#">bad</a>' in out and "&lt;b&gt;" in out and "<b>" not in out
    for target in ("/path", "#part", "./file"):
        assert f'href="{target}"' in dremont._render_markdown_cell_html(f"[x]({target})")
    assert 'href="#"' in dremont._render_markdown_cell_html("[x](&#106;avascript:alert(1))")
    assert dremont._render_markdown_cell_html("plain & text") == "plain &amp; text"


@pytest.mark.parametrize("value, number", [
    (12, 12.0), (True, None), (decimal.Decimal("1.50"), 1.5), (float("nan"), None), ("1,234.50", 1234.5),
    ("$1,000", 1000.0), ("45%", 45.0), ("(12)", -12.0), ("()", None), (" 7 ", 7.0), ("1e3", 1000.0), ("inf", None),
    ("12 kg", None), ("1.234,5", 1.2345), ("1_000", 1000.0), ("1__000", None), (".5", 0.5), ("5.", 5.0),
    ("١٢", 12.0), ('<a href="/x/show/3">3</a>', None), (10**400, None), ("", None), (None, None),
])
def test_numeric_reading(value, number):
    assert dremont._try_parse_numeric_value(value) == number


def test_numeric_columns():
    rows = [{"a": 1, "b": "10", "c": -7}, {"a": 2, "b": "20", "c": 3}, {"a": None, "b": "n/a"}, {"a": ""},
            {"a": "x"}]
    assert dremont._identify_numeric_column_max_abs(["a", "b", "c", "d"], rows) == {"c": 7.0}
    rows = [{"a": v} for v in (1, 2, 3, 4, "x")]
    assert dremont._identify_numeric_column_max_abs(["a"], rows) == {"a": 4.0}


# ---------------------------------------------------------------- row fields

@pytest.mark.parametrize("value, text", [
    ("<b>Tom</b> &amp; <i>Jerry</i>", "Tom & Jerry"), ("a<br>b", "ab"), ("&lt;b&gt;", "<b>"), (None, ""), ("", ""),
    (0, ""), (False, ""), (12.0, "12.0"),
])
def test_text_of_cells(value, text):
    assert dremont._extract_text_from_html(value) == text


@pytest.mark.parametrize("value, meta", [
    ("  <A HREF = '/file/3/content'>Plan</A>  ", ("/file/3/content", "Plan")),
    ('<a href="/x/show/1"></a>', ("/x/show/1", "/x/show/1")),
    ('<a name="n">Text</a>', (None, "Text")),
    ('<a href="/p?a=1&amp;b=2">x</a>', ("/p?a=1&amp;b=2", "x")),
    ("word", (None, None)), (42, (None, None)),
])
def test_anchor_meta(value, meta):
    assert dremont._extract_anchor_meta(value) == meta


@pytest.mark.parametrize("href, eid", [
    ("/horse/show/42", 42), ("/file/7/content?x=1", 7), ("/file/7/contents", 7), ("/admin/file/details/9", 9),
    ("/horse/show/42abc", None), ("/horse/show/", None), (None, None),
])
def test_id_in_links(href, eid):
    assert dremont._parse_primary_id_from_href(href) == eid


@pytest.mark.parametrize("value, url", [
    ("photo.JPG?v=2", "photo.JPG?v=2"), ("scan.tiff", None), ("/file/12/content", "/file/12/content"),
    ('<a href="/file/12/content">x</a>', "/file/12/content"), ('<a href="/horse/show/3">x</a>', None), (None, None),
    (0, None),
])
def test_image_url_candidates(value, url):
    assert dremont._extract_image_url_candidate(value) == url


def test_image_addresses_stay_root_relative_unless_a_public_address_is_set(views_config):
    assert dremont._normalize_gallery_image_url("  /file/3/content ") == "/file/3/content"
    views_config("[views]\npublic_base_url = https://corvane.example/\n")
    assert dremont._normalize_gallery_image_url("  /file/3/content ") == "https://corvane.example/file/3/content"
    for url, out in [("data:image/png;base64,xx", "data:image/png;base64,xx"), ("https://a/b.png", "https://a/b.png"),
                     ("img/a.png", "img/a.png"), ("", None), ("   ", None), (None, None)]:
        assert dremont._normalize_gallery_image_url(url) == out


@pytest.mark.parametrize("value, label", [
    ("word", "word"), ("12", None), ("12.0", None), ("12.000", None), ("12.5", "12.5"), ("12.", "12."),
    ("https://x/y", None), ("/file/3/content", None), ('<a href="/x/show/1"></a>', "/x/show/1"), (None, None),
])
def test_label_candidates(value, label):
    assert dremont._extract_text_label_candidate(value) == label


def test_row_ids_and_file_rows():
    assert dremont._extract_row_eid_candidate({"file_eid": "17", "eid": 3}, []) == 17
    assert dremont._extract_row_eid_candidate({"file_eid": None, "eid": 3}, []) == 3
    anchor = '<a href="/person/show/8">Ann</a>'
    assert dremont._extract_row_eid_candidate({"name": anchor, "age": 4}, ["name", "age"]) == 8
    assert dremont._extract_row_eid_candidate({"name": "Ann", "age": 4}, ["name", "age"]) == 4
    assert dremont._extract_row_eid_candidate({"name": "Ann", "age": None}, ["name", "age"]) is None
    image = dremont._is_image_record_like_dynamic_resource
    assert image({"data_format": "Image/PNG"}) and image({"data_format": "", "data_name": "x.TIFF"})
    assert not image({"data_name": "a.tar.gz"}) and not image({"data_name": "noext"})
    data = dremont._record_has_data_like_dynamic_resource
    assert not data({"data_present": False, "data_size": 10})
    assert all(data(r) for r in ({"data_size": None}, {"data_size": "abc"}, {}, {"data_size": "12"}, {"data_present": 0}))
    assert not any(data(r) for r in ({"data_size": "0"}, {"data_size": 0}, {"data_size": -5}, {"data_size": float("nan")}))
    with pytest.raises(TypeError):
        dremont._extract_row_eid_candidate([1, 2], ["a"])


@pytest.mark.parametrize("raw, eid", [
    (42, 42), ("42", 42), (" 42 ", 42), ("42.0", 42), ("42.000", 42), (42.0, 42), ("007", 7), (True, None),
    (False, None), ("42.5", None), ("12.", None), ("-42", None), ("+3", None), ("1e3", None), ("1,234", None),
    ("4 2", None), ("abc", None), ("", None), (None, None), (-3, -3),
])
def test_coerce_eid(raw, eid):
    got = dremont._coerce_eid(raw)
    assert got == eid and (got is None or type(got) is int)


# ---------------------------------------------------------------- SQL readers (own small models)

Base = sa.orm.declarative_base()


class Horse(Base):
    __tablename__ = "horse"
    id = sa.Column(sa.Integer, primary_key=True)


class Owner(Base):
    __tablename__ = "owner"
    id = sa.Column(sa.Integer, primary_key=True)


class Task(Base):
    __tablename__ = "task"
    task_id = sa.Column(sa.Integer, primary_key=True)


class Pair(Base):
    __tablename__ = "pair"
    a = sa.Column(sa.Integer, primary_key=True)
    b = sa.Column(sa.Integer, primary_key=True)


class Unmapped:
    id = 1


@pytest.fixture
def own_models(monkeypatch):
    models = {"horse": Horse, "owner": Owner, "task": Task, "pair": Pair, "odd": Unmapped}
    monkeypatch.setattr(dremont, "dw_obtain_model_by_name", lambda name: models.get(str(name).lower()))
    return models


def test_primary_key_map(own_models):
    pk = dremont._build_pk_col_to_model_from_sql
    assert pk("SELECT h.id, h.name FROM horse h JOIN owner o ON o.id = h.owner_id") == {"id": Owner}
    assert pk("SELECT * FROM `task`") == {"task_id": Task}
    assert pk("SELECT * FROM pair") == {"a": Pair, "b": Pair}
    assert pk("SELECT _X.cw_eid FROM cw_Horse AS _X") == {"id": Horse}
    assert pk("SELECT * FROM odd") == {"id": Unmapped}
    assert pk("SELECT * FROM nothing") == {} and pk("") == {} and pk(None) == {}


def test_primary_key_map_of_a_statement_met_before_asks_the_models_again(own_models):
    """The table names of a statement are read once per text; the models they name are looked up anew."""
    pk = dremont._build_pk_col_to_model_from_sql
    sql = "SELECT h.id FROM horse h JOIN task t ON t.task_id = h.id"
    assert pk(sql) == {"id": Horse, "task_id": Task}
    own_models["task"] = Pair
    assert pk(sql) == {"id": Horse, "a": Pair, "b": Pair}
    for i in range(300):  # past the number of texts kept
        assert pk(f"SELECT * FROM horse WHERE id = {i}") == {"id": Horse}
    del own_models["horse"]
    assert pk(sql) == {"a": Pair, "b": Pair} and pk("SELECT * FROM horse WHERE id = 299") == {}


@pytest.mark.parametrize("sql, first, resource", [
    ("SELECT _X.cw_name FROM cw_Horse AS _X", "_X", "horse"),
    ("SELECT _X.cw_name FROM cw_Horse AS _X", '"_X"', "horse"),
    ("SELECT _X.cw_name FROM cw_Horse AS _X", "name", "horse"),
    ("SELECT _X.cw_name FROM cw_Horse AS _X", "", None),
    ("SELECT _Y.cw_eid, _X.cw_eid FROM cw_Horse AS _Y, cw_Owner AS _X", "_X", "horse"),
    ("SELECT 1 FROM cw_Horse AS _X2", "_X", "horse"),
    ("SELECT 1", "_X", None), (None, "_X", None), ("SELECT a.b FROM cw_T AS a.b", "a.b", "t"),
])
def test_primary_resource(sql, first, resource):
    assert dremont._parse_primary_resource_from_sql(sql, first) == resource


@pytest.mark.parametrize("col, sql, suffix", [
    ("horse_id", "SELECT MAX(t1.cw_eid) AS horse_id FROM t1", " (max)"),
    ("HORSE_ID", 'SELECT max(t1.cw_eid) AS "horse_id" FROM t1', " (max)"),
    ("n", "SELECT COUNT(DISTINCT t.x) AS n FROM t", " (count)"),
    ("n", "SELECT t.x AS n FROM t", ""), ("n", "SELECT MAX(t.x) FROM t", ""), ("", "SELECT 1", ""), ("n", "", ""),
])
def test_aggregate_suffix(col, sql, suffix):
    assert dremont._aggregate_label_suffix_for_column(col, sql) == suffix


# ---------------------------------------------------------------- widgets

def test_table_widget_markup():
    html = dremont._render_searchable_paginated_table_html(["a", "b", "c"], [{"a": 1}], display_columns=["x", "y"])
    labels = re.findall(r'<span class="dw-sort-label">([^<]*)</span>', html)
    assert labels == ["a", "b", "c"]
    html = dremont._render_searchable_paginated_table_html(["a", "b", "c"], [{"a": None}], display_columns=["a<b", "y", "z"])
    assert re.findall(r'<span class="dw-sort-label">([^<]*)</span>', html) == ["a&lt;b", "y", "z"]
    assert '<td data-filter-value="" data-filter-raw="" data-sort-value="" data-sort-type="text"></td>' in html
    assert re.match(r'<div id="dw_dash_table_\d+" style="', html)
    assert 'placeholder="Search table rows..."' in dremont._render_searchable_paginated_table_html(
        ["a"], [], search_placeholder="")
    other = dremont._render_searchable_paginated_table_html(["a"], [])
    assert re.match(r'<div id="(\w+)"', html).group(1) != re.match(r'<div id="(\w+)"', other).group(1)


def test_table_widget_numbers():
    html = dremont._render_searchable_paginated_table_html(["n", "z", "m"], [
        {"n": 50, "z": 0, "m": "10"}, {"n": -100, "z": 0, "m": "20"}, {"n": 1e20, "z": 0, "m": "n/a"}])
    widths = re.findall(r'style="width:([\d.]+)%;"', html)
    assert widths == ["0.00", "0.00", "0.00", "0.00", "100.00", "0.00"]
    assert 'data-sort-value="1e+20" data-sort-type="number"' in html
    assert html.count('data-sort-type="number"') == 8  # '10' and '20' sort as numbers without bars
    html = dremont._render_searchable_paginated_table_html(["n"], [{"n": 50}, {"n": -100}])
    assert re.findall(r'style="width:([\d.]+)%;"', html) == ["50.00", "100.00"]


def test_widget_texts_cannot_break_the_script(monkeypatch):
    monkeypatch.setattr(dremont, "_", lambda t: {"Page": "Seite's</script>", "Prev": "<Zurück>"}.get(t, t))
    html = dremont._render_searchable_paginated_table_html(["a"], [{"a": 1}])
    script = html[html.index("<script>") + 8: html.index("</script>")]
    assert "</" not in script and r'"Seite\u0027s<\/script>"' not in script and 'Seite\'s<\\/script>' in script
    assert ">&lt;Zurück&gt;</button>" in html


def test_list_widget_items():
    anchor = Markup('<a href="/horse/show/5" class="dw-entity-link">Star</a>')
    other = Markup('<a href="/owner/show/6" class="dw-entity-link">Ann</a>')
    html = dremont._render_searchable_paginated_list_html(
        ["a", "b", "c", "d"], [{"a": "x", "b": "y", "c": anchor, "d": "z"}, {"a": anchor, "b": other, "c": 0, "d": None},
                               {"a": "Tom & Jerry", "b": "<img src=x>"}, {"a": "", "b": ""}])
    items = re.findall(r'<li class="dw-list-item"(.*?)</li>', html)
    assert items[0].startswith(' data-search="star x y z"><div class="dw-list-title">' + str(anchor))
    assert re.findall(r'dw-list-label">(\w)<', items[0]) == ["a", "b", "d"]
    assert f'<div class="dw-list-title">{anchor} {other}</div>' in items[1] and "dw-list-details" not in items[1]
    assert '<div class="dw-list-title">Tom &amp; Jerry</div>' in items[2] and "dw-list-details" not in items[2]
    assert '<div class="dw-list-title">&nbsp;</div>' in items[3]
    labels = dremont._render_searchable_paginated_list_html(["a", "b"], [{"a": 1, "b": 2}], ["A"])
    assert 'dw-list-label">b<' in labels
    with pytest.raises(TypeError):
        dremont._render_searchable_paginated_list_html(["a"], [("x",)])


TRICKY_TEXTS = {"No matching rows": "__PAGE__ none", "Page": "__OF__ page", "of": "__ROWS__ of", "rows": "__WID__ rows"}


@pytest.mark.parametrize("render, direct", [
    (lambda: dremont._render_searchable_paginated_list_html(["a"], [{"a": "x"}]), True),
    (lambda: dremont._render_searchable_paginated_table_html(["a"], [{"a": 1}]), True),
    (lambda: dremont._render_searchable_paginated_table_html(["a"], [{"a": 1}]), False),
    (lambda: dremont._render_searchable_paginated_gallery_html(["image"], [{"image": "/static/a.png"}]), True),
])
def test_translations_holding_placeholder_texts_stay_as_written(monkeypatch, render, direct):
    """The script's placeholders are filled in one pass: a translation that holds a placeholder's text is
    written as it is, and the widget id only where the script names it."""
    monkeypatch.setattr(dremont, "_", lambda t: TRICKY_TEXTS.get(t, t))
    monkeypatch.setattr(dremont, "_table_widget_direct", direct)
    html = render()
    widget_id = re.match(r'<div id="([^"]+)"', html).group(1)
    script = html[html.index("<script>") + 8: html.index("</script>")]
    assert f'getElementById("{widget_id}")' in script and '"__WID__ rows"' in script
    for english, text in TRICKY_TEXTS.items():
        if english == "No matching rows" and "T_NOMATCH" not in script:
            continue  # the gallery's pager has no such line
        assert f'"{text}"' in script
