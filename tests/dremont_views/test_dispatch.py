"""Entity links on the host database, image items and views, the primary view and the dispatch."""
from __future__ import annotations

import re

import pytest
from markupsafe import Markup

import kestrum.modules.nlp.platform.dremont as dremont


def customer_names(engine):
    import sqlalchemy as sa

    with engine.connect() as c:
        return dict(c.execute(sa.text("SELECT eid, name FROM customer ORDER BY eid")).fetchall())


class CountingSession:
    """Wraps the host's Session class and counts fetches by primary key and other queries."""

    def __init__(self, real):
        self.real, self.gets, self.queries, self.opened, self.inside_get = real, [], 0, 0, False

    def __call__(self, *args, **kwargs):
        self.opened += 1
        session = self.real(*args, **kwargs)
        original, original_execute = session.get, session.execute

        def get(model, eid, *a, **k):
            self.gets.append((model.__name__, eid))
            self.inside_get = True
            try:
                return original(model, eid, *a, **k)
            finally:
                self.inside_get = False

        def execute(*a, **k):
            self.queries += not self.inside_get
            return original_execute(*a, **k)

        session.get, session.execute = get, execute
        return session


# ---------------------------------------------------------------- entity links

def test_key_cells_become_titled_links(seeded_host, monkeypatch):
    names = customer_names(seeded_host)
    eid = min(names)
    counter = CountingSession(dremont.Session)
    monkeypatch.setattr(dremont, "Session", counter)
    columns = ["customer_eid", "CUSTOMER__id", "n"]
    rows = [{"customer_eid": eid, "CUSTOMER__id": f" {eid}.0 ", "n": 1} for _ in range(100)]
    rows.append({"customer_eid": 999999, "CUSTOMER__id": None, "n": 2})
    rows.append({"n": 3})
    dremont._resolve_entity_eid_cells(columns, rows, "")
    assert columns == ["Customer", "Customer (2)", "n"]
    link = (f'<a href="/customer/show/{eid}" class="dw-entity-link" style="color:var(--dw-text-link,#1677ff);'
            f'text-decoration:none;cursor:pointer" onmouseover="this.style.textDecoration=\'underline\'" '
            f'onmouseout="this.style.textDecoration=\'none\'">{names[eid]}</a>')
    assert rows[0] == {"n": 1, "Customer": link, "Customer (2)": link}
    assert isinstance(rows[0]["Customer"], Markup)
    assert rows[100] == {"n": 2, "Customer": 999999, "Customer (2)": None}  # missing object: raw value
    assert rows[101] == {"n": 3}
    # Each distinct eid is fetched at most once, by key or in one query for the whole column.
    assert set(counter.gets) <= {("Customer", eid), ("Customer", 999999)}
    assert len(counter.gets) == len(set(counter.gets)) and len(counter.gets) + counter.queries <= 2
    assert counter.opened == 1


def test_eids_without_objects_are_looked_up_once_for_the_column(seeded_host, monkeypatch):
    names = customer_names(seeded_host)
    eid = min(names)
    counter = CountingSession(dremont.Session)
    monkeypatch.setattr(dremont, "Session", counter)
    missing = [999991, 999992, 999993]
    rows = [{"customer__eid": value} for value in [eid, *missing, *missing]]
    dremont._resolve_entity_eid_cells(["customer__eid"], rows, "")
    assert counter.gets == [] and counter.queries == 1
    assert [row["Customer"] for row in rows[1:]] == missing * 2
    assert names[eid] in rows[0]["Customer"]


def test_link_titles_are_escaped_and_headers_name_the_function(seeded_host):
    from corvane_framework.orm import Session
    from corvane_framework.sample_data import Customer

    with Session(seeded_host) as s:
        c = Customer(name="A&B <x> 'q\"")
        s.add(c)
        s.commit()
        eid = c.eid
    columns, rows = ["customer_eid", "Customer"], [{"customer_eid": str(eid), "Customer": "kept"}]
    dremont._resolve_entity_eid_cells(columns, rows, "SELECT MAX(t1.eid) AS customer_eid, x AS Customer FROM customer t1")
    assert columns == ["Customer (max)", "Customer"]
    assert rows[0]["Customer"] == "kept"
    assert ">A&amp;B &lt;x&gt; &#x27;q&quot;</a>" in rows[0]["Customer (max)"]


@pytest.mark.parametrize("replaced", [None, "__new__", "__init__"])
def test_links_are_markup_as_its_class_makes_them(seeded_host, monkeypatch, replaced):
    """Links are what `Markup(html)` makes (exact Markup, same text, non-ASCII titles too); a replaced
    `Markup.__new__` or `__init__` is called for each link and its result kept."""
    from corvane_framework.orm import Session
    from corvane_framework.sample_data import Customer

    with Session(seeded_host) as s:
        c = Customer(name="Zo\u00eb \U0001F600 & co")
        s.add(c)
        s.commit()
        eid = c.eid
    calls = []
    if replaced == "__new__":
        own = Markup.__dict__["__new__"]

        def new(cls, *args, **kwargs):
            calls.append(args)
            return own(cls, *args, **kwargs)

        monkeypatch.setattr(Markup, "__new__", new)
    elif replaced == "__init__":
        monkeypatch.setattr(Markup, "__init__", lambda self, *args, **kwargs: calls.append(args), raising=False)
    rows = [{"customer__eid": eid}, {"customer__eid": eid}]
    dremont._resolve_entity_eid_cells(["customer__eid"], rows, "")
    link, made = rows[0]["Customer"], list(calls)
    assert type(link) is Markup and rows[1]["Customer"] is link
    text = (f'<a href="/customer/show/{eid}" class="dw-entity-link" style="color:var(--dw-text-link,#1677ff);'
            f'text-decoration:none;cursor:pointer" onmouseover="this.style.textDecoration=\'underline\'" '
            f'onmouseout="this.style.textDecoration=\'none\'">Zo\u00eb \U0001F600 &amp; co</a>')
    assert str.__str__(link) == text and link == Markup(text) and link.__html__() == text
    assert made == ([] if replaced is None else [(text,)])  # one link made for the eid


def test_primary_keys_found_through_the_sql(seeded_host):
    columns, rows = ["eid", "name"], [{"eid": min(customer_names(seeded_host)), "name": "x"}]
    dremont._resolve_entity_eid_cells(columns, rows, 'SELECT t.eid, t.name FROM "customer" t')
    assert columns == ["Customer", "name"] and rows[0]["Customer"].startswith('<a href="/customer/show/')


def test_unreachable_engine_logs_one_line_and_changes_nothing(seeded_host, monkeypatch, dw_log):
    db = __import__("kestrum.modules.nlp.platform.db", fromlist=["get_engine"])

    def broken():
        raise RuntimeError("no engine")

    monkeypatch.setattr(db, "get_engine", broken)
    columns, rows = ["customer_eid"], [{"customer_eid": 1}]
    dremont._resolve_entity_eid_cells(columns, rows, "")
    assert columns == ["customer_eid"] and rows == [{"customer_eid": 1}]
    assert dw_log.calls and len(dw_log.calls) == 1 and dw_log.calls[0][0] == 1
    assert dw_log.texts()[0] == "_resolve_entity_eid_cells: could not resolve entity eids: no engine"


def test_nothing_to_link_opens_no_session(monkeypatch):
    counter = CountingSession(dremont.Session)
    monkeypatch.setattr(dremont, "Session", counter)
    for columns, rows in ([], [{"a": 1}]), (["a"], []), (["name"], [{"name": 1}]):
        dremont._resolve_entity_eid_cells(columns, rows)
    assert counter.opened == 0


# ---------------------------------------------------------------- image items and views

@pytest.fixture
def stored_files(host_engine):
    from corvane_framework.models import StoredFile
    from corvane_framework.orm import Session

    with Session(host_engine) as s:
        s.add(StoredFile(cw_eid=12, cw_description="  Quarterly chart ", cw_data_name="q.png",
                         cw_data_format="image/png", cw_data=b"\x89PNG"))
        s.add(StoredFile(cw_eid=13, cw_description=""))
        s.commit()
    return host_engine


def test_image_items(stored_files, monkeypatch):
    items = dremont._collect_dashboard_image_items
    assert items(["eid", "title"], [{"eid": 12, "title": "Site plan"}]) == [
        {"image_url": "/file/12/content", "show_url": "/file/show/12", "label": "Site plan"}]
    logo = Markup('<a href="/file/show/9" class="dw-entity-link">Logo</a>')
    assert items(["eid"], [{"eid": logo}]) == [{"image_url": "/file/9/content", "show_url": "/file/show/9", "label": "Logo"}]
    assert items(["eid", "name"], [{"eid": 12, "name": "File 12"}])[0]["label"] == "Quarterly chart"
    assert items(["eid", "name"], [{"eid": 13, "name": "file  13"}])[0]["label"] == "file  13"
    assert items(["eid", "name"], [{"eid": 12, "name": "File 12 scan"}])[0]["label"] == "File 12 scan"
    assert items(["eid"], [{"eid": 14, "data_format": "image/png"}]) == [
        {"image_url": "/file/14/content", "show_url": "/file/show/14", "label": "File 14"}]
    assert items(["eid"], [{"eid": 14, "data_format": "image/png", "data_present": False}]) == []
    assert items(["eid"], [{"eid": 14, "data_format": "image/png", "data_size": 0}]) == []
    assert items(["eid"], [{"eid": 7, "data_format": "application/pdf", "data_name": "scan.pdf"}]) == []
    assert items(["img_url"], [{"img_url": "/media/a.JPG?v=2"}]) == [
        {"image_url": "/media/a.JPG?v=2", "show_url": None, "label": "/media/a.JPG?v=2"}]
    assert items(["x"], [{"x": 1.5}, {"x": "https://a.example/p.png"}]) == [
        {"image_url": "https://a.example/p.png", "show_url": None, "label": "File 2"}]
    assert len(items(["eid", "t"], [{"eid": 5, "t": "a"}, {"eid": 5, "t": "a"}, {"eid": 6, "t": "a"}])) == 2
    # a link of the database whose target is a script gives no show link
    evil = '<a href="javascript:alert(1)">x.png</a>'
    got = items(["img"], [{"img": evil, "src": "/i.png"}])
    assert got == [{"image_url": "/i.png", "show_url": None, "label": "x.png"}]
    with pytest.raises(TypeError):
        items(["a"], [["x"]])


def test_stored_descriptions_are_read_once_per_file(stored_files, monkeypatch):
    counter = CountingSession(dremont.Session)
    monkeypatch.setattr(dremont, "Session", counter)
    rows = [{"eid": 12, "n": i} for i in range(5)] + [{"eid": 13, "n": 9}]
    got = dremont._collect_dashboard_image_items(["eid"], rows)
    assert [i["label"] for i in got] == ["Quarterly chart", "File 13"] and counter.opened == 2
    assert dremont._collect_dashboard_image_items([], []) == []


def test_image_and_gallery_views(stored_files, views_config):
    rows = [{"eid": 12, "title": "Site <plan> & 'co'"}]
    image = dremont._render_image_view_html(["eid", "title"], rows)
    assert image.startswith('<div style="' + dremont.DASHBOARD_WIDGET_BASE_STYLE + 'display:flex;flex-direction:column;')
    assert '<a href="/file/show/12" title="Site &lt;plan&gt; &amp; &#x27;co&#x27;" style="display:block;"><img src="/file/12/content"' in image
    assert dremont._render_image_view_html(["x"], [{"x": "plain"}]) == "No images found for this ask."
    views_config("[views]\nimage_width = 240\nimage_length = abc\n")
    gallery = dremont._render_searchable_paginated_gallery_html(["eid", "title"], rows)
    assert 'style="width:240px;height:140px;object-fit:contain;display:block;"' in gallery
    assert '.dw-gallery-card { width: 240px;' in gallery
    assert 'data-label="site &lt;plan&gt; &amp; &#x27;co&#x27;"' in gallery
    assert '<div class="dw-gallery-label"><a href="/file/show/12">Site &lt;plan&gt; &amp; &#x27;co&#x27;</a></div>' in gallery
    views_config("[other]\n")
    assert "width:180px;height:140px;" in dremont._render_searchable_paginated_gallery_html(["eid"], rows)
    empty = dremont._render_searchable_paginated_gallery_html(["x"], [{"x": "plain"}])
    assert '<div class="dw-gallery-grid" style="display:flex;flex-wrap:wrap;gap:16px;background-color:var(--dw-bg,#fff);"></div>' in empty


# ---------------------------------------------------------------- primary view

@pytest.mark.parametrize("columns, cell, sql, item", [
    (["c"], '<a href="/company/show/42">ACME</a>', "", ("ACME", "/company/show/42", "/embedded/company/show/42")),
    (["c"], '<a href="/embedded/Person/show/7?view=card">P</a>', "", ("P", "/person/show/7", "/embedded/person/show/7")),
    (["_X"], '<a href="/file/15/content">F</a>', "SELECT _X.cw_eid FROM cw_File AS _X", ("F", "/file/show/15", "/embedded/file/show/15")),
    (["_X"], '<a href="/file/15/content">F</a>', "SELECT 1", None),
    (["c"], '<a href="/company/list">12</a>', "SELECT 1 FROM cw_Company AS c", None),
    (["c"], '<a href="/company/show/3"></a>', "", ("/company/show/3", "/company/show/3", "/embedded/company/show/3")),
    (["_X"], 12, "SELECT _X.cw_eid FROM cw_Company AS _X", ("12", "/company/show/12", "/embedded/company/show/12")),
    (["_X"], "12.0", "SELECT _X.cw_eid FROM cw_Company AS _X", ("12.0", "/company/show/12", "/embedded/company/show/12")),
    (["_X"], "12.5", "SELECT _X.cw_eid FROM cw_Company AS _X", None),
    (["_X"], "   ", "SELECT _X.cw_eid FROM cw_Company AS _X", None),
    ([""], 12, "SELECT _X.cw_eid FROM cw_Company AS _X", None),
])
def test_primary_items(columns, cell, sql, item):
    got = dremont._build_primary_items(columns, [{columns[0]: cell}], sql)
    assert got == ([] if item is None else [dict(zip(("label", "show_url", "embedded_show_url"), item))])


@pytest.mark.parametrize("height, used", [(None, 2520), (600, 600), ("600", 600), (" 600 ", 600), (700.9, 700),
                                          (0, 2520), (-5, 2520), ("tall", 2520), ([1], 2520)])
def test_primary_heights(height, used):
    items = [{"label": "<b>&", "show_url": "/p/show/1", "embedded_show_url": "/embedded/p/show/1"}, {"label": "x"}]
    html = dremont._render_searchable_paginated_primary_html(items, primary_max_height_px=height)
    assert html.count(f'data-max-height="{used}" style="width:100%;max-height:{used}px;border:0;"') == 2
    assert '<div class="dw-primary-label">&lt;b&gt;&amp;</div>' in html and 'title="&lt;b&gt;&amp;"' in html
    assert 'src="/embedded/p/show/1"' in html
    assert 'onclick=\'window.open("/p/show/1", "_blank", "noopener,noreferrer"); return false;\'' in html
    assert re.match(r'<div id="dw_dash_primary_\d+"', html)


def test_addresses_in_event_handlers_cannot_leave_their_attribute(views_config):
    items = [{"label": "x", "show_url": "/p/show/1' onmouseover='alert(1)"}]
    html = dremont._render_searchable_paginated_primary_html(items)
    assert "window.open(\"/p/show/1\\u0027 onmouseover=\\u0027alert(1)\", " in html
    views_config("[views]\npublic_base_url = https://a.example/x'\"<b>&\n")
    tag = dremont._dashboard_image_tag_html("/i.png", "width:1px;")
    handler = re.search(r'onerror="([^"]*)"', tag).group(1)
    assert "var b='https://a.example/x\\u0027\\u0022\\u003cb\\u003e\\u0026'" in handler and "<" not in handler


# ---------------------------------------------------------------- dispatch

def test_csv_view():
    html = dremont.render_query_rows_as_dashboard_view_html(
        ["name", "note"], [{"name": "a<b", "note": "x,y"}, {"name": "a<b"}], "csv")
    assert html == (f'<div style="{dremont.DASHBOARD_WIDGET_BASE_STYLE}">name,note<br/>a&lt;b,x,y<br/>a&lt;b,</div>')


def test_empty_results_and_primary_without_columns():
    columns = ["a"]
    for view in ("table", "csv", "primary", "Cards"):
        assert dremont.render_query_rows_as_dashboard_view_html(columns, [], view) == "No results found for this ask. (1)."
    assert columns == ["a"]
    assert dremont.render_query_rows_as_dashboard_view_html([], [{}], "primary") == (
        "Primary view requires at least one result column.")
    assert dremont.render_query_rows_as_dashboard_view_html(["a"], [{"a": "x"}], "primary") == "No primary objects returned."


def test_custom_views_embed_objects_with_their_view(seeded_host):
    eid = min(customer_names(seeded_host))
    columns, rows = ["customer_eid"], [{"customer_eid": eid}]
    html = dremont.render_query_rows_as_dashboard_view_html(columns, rows, "Cards")
    assert f'src="/embedded/customer/show/{eid}?view=Cards"' in html and columns == ["Customer"]
    monkey_items = [{"label": "P", "show_url": "/person/show/7", "embedded_show_url": "/embedded/person/show/7?tab=1"}]
    original = dremont._build_primary_items
    try:
        dremont._build_primary_items = lambda *a: [dict(i) for i in monkey_items]
        html = dremont.render_query_rows_as_dashboard_view_html(["x"], [{"x": 1}], "Cards")
    finally:
        dremont._build_primary_items = original
    assert 'src="/embedded/person/show/7?tab=1&amp;view=Cards"' in html
    table = dremont.render_query_rows_as_dashboard_view_html(["x"], [{"x": "plain"}], "Cards")
    assert table.startswith('<div id="dw_dash_table_')


def test_table_flavours_and_types():
    for view in ("table", "editable-table", "Totals Details"):
        assert dremont.render_query_rows_as_dashboard_view_html(["x"], [{"x": 1}], view).startswith('<div id="dw_dash_table_')
    assert dremont.render_query_rows_as_dashboard_view_html(["x"], [{"x": 1}], "list").startswith('<div id="dw_dash_list_')
    with pytest.raises(TypeError, match="result rows must be mappings"):
        dremont.render_query_rows_as_dashboard_view_html(["x"], [("a",)], "table")
    with pytest.raises(TypeError):
        dremont.render_query_rows_as_dashboard_view_html(None, [{"x": 1}], "table")
    assert dremont.render_query_rows_as_dashboard_view_html(("x",), ({"x": 1},), "csv").endswith("x<br/>1</div>")


class Rset:
    def __init__(self, rows, command=""):
        self.rset, self.query_command = rows, command


def test_results_entry_asks_for_labels_only_for_the_views_that_show_them(monkeypatch):
    calls = []
    monkeypatch.setattr(dremont, "replace_query_results_with_object_labels",
                        lambda sql, cols, rows: calls.append(sql) or rows)
    for view in ("table", "csv", "primary", "list", "gallery", "image", "Cards"):
        dremont.render_query_results_as_dashboard_view_html(Rset([(1,)]), None, view)
    assert calls == ["", "", "", ""]


def test_rendering_a_result_set_never_raises(monkeypatch):
    def lookup(name):
        if name == "boom":
            raise LookupError("model lookup failed")
        return None

    monkeypatch.setattr(dremont, "dw_obtain_model_by_name", lookup)
    ok = Rset([("a",)], "SELECT x FROM boom")
    html = dremont.dw_render_html_from_rset(None, ok, "csv")
    assert html.endswith("<br/>a</div>")

    class Broken:
        @property
        def rset(self):
            raise ValueError("broken rows")

    assert dremont.dw_render_html_from_rset(None, Broken(), "table") == "This query results cannot be rendered."
    assert dremont.dw_render_html_from_rset(None, Rset([]), "table") == "No results found for this ask. (1)."
    assert dremont.dw_render_html_from_rset(None, Rset([(1,)]), "csv", " sql ").endswith("<br/>1</div>")


@pytest.mark.parametrize("rset_type, answer", [
    ("", "The entity ID cannot be found, the results are empty."),
    (None, "The entity ID cannot be found, the results are empty."),
    ("ORM SQL", "The resultset type is not supported for HTML rendering."),
])
def test_result_set_kinds(rset_type, answer):
    rset = Rset([])
    rset.rowcount = 0
    assert dremont.dw_render_html_from_rset(None, rset, "table", rset_type) == answer


def test_host_view_registry_road():
    class Selected:
        def render(self):
            return "rendered by the host"

    class Views:
        def __init__(self):
            self.asked = []

        def select(self, view_type, cw, rset=None):
            self.asked.append(view_type)
            if view_type != "list":
                raise KeyError(view_type)
            return Selected()

    class Request:
        def __init__(self):
            self.vreg = {"views": Views()}

    class View:
        _cw = Request()

    view = View()
    assert dremont.dw_render_html_from_rset(view, Rset([]), "gallery", "RQL") == "rendered by the host"
    assert view._cw.vreg["views"].asked == ["gallery", "list"]


def test_one_object_as_primary_view(seeded_host, dw_log):
    eid = min(customer_names(seeded_host))
    html = dremont.dw_render_entity_as_primary_view_html(str(eid))
    assert f'src="/embedded/customer/show/{eid}"' in html
    assert dremont.dw_render_entity_as_primary_view_html(987654321) == "" and dw_log.calls == []


def test_a_differently_cased_table_takes_the_custom_road(seeded_host):
    eid = min(customer_names(seeded_host))
    html = dremont.render_query_rows_as_dashboard_view_html(["customer_eid"], [{"customer_eid": eid}], "Table")
    assert html.startswith('<div id="dw_dash_primary_') and f"/embedded/customer/show/{eid}?view=Table" in html
    assert dremont.render_query_rows_as_dashboard_view_html(["x"], [{"x": "a"}], "TABLE").startswith('<div id="dw_dash_table_')
