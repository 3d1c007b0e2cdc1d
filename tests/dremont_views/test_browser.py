"""The widgets in headless Chromium, on pages the host application serves on 127.0.0.1: sorting,
filters, search, paging and frame heights, on Chinook and host rows, and an XSS corpus in host rows
that must stay inert in every view."""
from __future__ import annotations

import json
import re
from pathlib import Path

import pytest
import sqlalchemy as sa
from markupsafe import Markup

import kestrum.modules.nlp.platform.dremont as dremont
from browser_support import HostApp, require_chromium, run_page

CHINOOK = Path(__file__).resolve().parents[1] / "data" / "chinook" / "Chinook_Sqlite.sqlite"


@pytest.fixture(scope="module")
def host_app(tmp_path_factory):
    require_chromium()
    database = tmp_path_factory.mktemp("dw-browser") / "host.db"
    with HostApp(f"sqlite:///{database}") as app:
        yield app


def chinook_rset(sql):
    import kestrum.modules.nlp.platform.tamberl as tamberl
    from kestrum.modules.nlp.models import DbConnector

    connector = DbConnector(database_alias="chinook_lite", database_server_type="Sqlite", database_name=str(CHINOOK))
    record, _df, _cursor, connection, ok = tamberl.dw_execute_sql(None, None, sql, None, DbConnector_entity=connector)
    assert ok
    if connection is not None:
        connection.close()
    return record


TRACKS_SQL = ("SELECT t.Name AS track, g.Name AS genre, m.Name AS media, t.Milliseconds AS ms, t.UnitPrice AS price "
              "FROM Track t JOIN Genre g ON g.GenreId = t.GenreId JOIN MediaType m ON m.MediaTypeId = t.MediaTypeId "
              "WHERE t.AlbumId IN (1, 3, 5, 8, 10, 11, 37) ORDER BY t.TrackId")

TABLE_SCENARIO = r"""
var root = dw.widget('dw_dash_table_'), out = {};
var size = dw.$('.dw-page-size', root), search = dw.$('.dw-search', root);
var prev = dw.$('.dw-prev', root), next = dw.$('.dw-next', root);
function info() { return dw.$('.dw-page-info', root).textContent; }
function col(n) { return dw.rows(root).map(function (r) { return r[n]; }); }
function triples() { return dw.rows(root).map(function (r) { return [r[1], r[4], r[0]]; }); }
out.initial = {info: info(), prev: prev.disabled, next: next.disabled, first: col(0)};
var sort = dw.$$('.dw-sort-btn', root);
dw.choose(size, '100');
dw.click(sort[3]); out.asc = col(3); out.upActive = dw.$$('.dw-sort-up.active', root).length;
dw.click(sort[3]); out.desc = col(3); out.downActive = dw.$$('.dw-sort-down.active', root).length;
dw.click(sort[3]); out.unsorted = col(0);
dw.click(sort[1]); dw.click(sort[4], {ctrl: true}); dw.click(sort[4], {ctrl: true}); out.multi = triples();
dw.click(sort[1], {ctrl: true}); out.moved = triples();
dw.click(sort[4], {meta: true}); out.afterMeta = triples();
dw.click(sort[1]); out.plain = col(0);
var fbtn = dw.$$('.dw-filter-btn', root), pops = dw.$$('.dw-filter-popover', root);
var options = dw.$$('.dw-col-filter-options', root);
dw.click(fbtn[1]); out.open = pops[1].classList.contains('open');
out.genreOptions = dw.$$('.dw-col-filter-checkbox', options[1]).map(function (b) { return b.value; });
out.mediaOptions = dw.$$('.dw-col-filter-checkbox', options[2]).map(function (b) { return b.value; });
var g = dw.$$('.dw-col-filter-checkbox', options[1]);
dw.check(g[0], true); dw.check(g[1], true); out.orRows = dw.rows(root).map(function (r) { return [r[1], r[2]]; });
var m = dw.$$('.dw-col-filter-checkbox', options[2]);
dw.check(m[0], true); out.andRows = dw.rows(root).map(function (r) { return [r[1], r[2]]; });
out.filterActive = [fbtn[0].classList.contains('active'), fbtn[1].classList.contains('active')];
dw.click(fbtn[1]); out.toggledClosed = !pops[1].classList.contains('open');
dw.click(fbtn[2]); dw.click(document.body); out.outsideClosed = !pops[2].classList.contains('open');
dw.click(dw.$$('.dw-filter-clear', root)[1]); dw.click(dw.$$('.dw-filter-clear', root)[2]);
out.cleared = dw.rows(root).length;
dw.type(search, '  ROCK '); out.search = col(0); out.searchInfo = info();
dw.type(search, 'no-such-track-anywhere');
var lone = dw.$$('tbody tr', root);
out.nothing = {rows: lone.length, cls: lone[0].className, text: lone[0].textContent, span: lone[0].firstChild.colSpan,
               info: info(), prev: prev.disabled, next: next.disabled};
dw.type(search, ''); dw.choose(size, '10'); dw.click(next); out.page2 = {info: info(), first: col(0)};
for (var i = 0; i < 10; i++) { dw.click(next); }
out.last = {info: info(), next: next.disabled, prev: prev.disabled};
dw.type(search, 'a'); out.backToOne = info().indexOf('Page 1 of') === 0;
dw.done(out);
"""


def test_table_sorting_filters_search_and_paging_on_chinook(host_app):
    record = chinook_rset(TRACKS_SQL)
    html = dremont.render_query_results_as_dashboard_view_html(record, TRACKS_SQL, "table")
    out = run_page(host_app.page("table", html, TABLE_SCENARIO))
    rows = [tuple(r) for r in record.rset]
    n = len(rows)
    text = lambda v: str(v)
    names = [r[0] for r in rows]
    assert n > 40
    assert out["initial"] == {"info": f"Page 1 of {-(-n // 10)} ({n} rows)", "prev": True, "next": False,
                              "first": names[:10]}
    order = sorted(range(n), key=lambda i: rows[i][3])
    assert out["asc"] == [text(rows[i][3]) for i in order] and out["upActive"] == 1
    assert out["desc"] == [text(rows[i][3]) for i in sorted(range(n), key=lambda i: -rows[i][3])]
    assert out["downActive"] == 1 and out["unsorted"] == names
    triple = lambda i: [rows[i][1], text(rows[i][4]), rows[i][0]]
    multi = sorted(range(n), key=lambda i: (rows[i][1].lower(), -rows[i][4], i))
    assert out["multi"] == [triple(i) for i in multi]
    moved = sorted(range(n), key=lambda i: (-rows[i][4], [-ord(c) for c in rows[i][1].lower()] + [1], i))
    assert out["moved"] == [triple(i) for i in moved]
    # Meta-click on the first key (price, descending): its next direction is none, so only genre stays
    genre_desc = sorted(range(n), key=lambda i: ([-ord(c) for c in rows[i][1].lower()] + [1], i))
    assert out["afterMeta"] == [triple(i) for i in genre_desc]
    # a plain click on the remaining key (genre, descending): its next direction is none
    assert out["plain"] == names
    assert out["open"] is True and out["toggledClosed"] and out["outsideClosed"]
    assert sorted(out["genreOptions"]) == sorted({r[1] for r in rows})
    assert out["genreOptions"] == sorted(out["genreOptions"], key=str.lower)
    chosen = set(out["genreOptions"][:2])
    assert out["orRows"] == [[r[1], r[2]] for r in rows if r[1] in chosen] and len(chosen) == 2
    media = out["mediaOptions"][0]
    assert out["andRows"] == [[r[1], r[2]] for r in rows if r[1] in chosen and r[2] == media]
    assert out["filterActive"] == [False, True] and out["cleared"] == n
    rock = [r[0] for r in rows if "rock" in " ".join(map(text, r)).lower()]
    assert out["search"] == rock and out["searchInfo"].endswith(f"({len(rock)} rows)")
    assert out["nothing"] == {"rows": 1, "cls": "dw-no-results", "text": "No matching rows", "span": 5,
                              "info": "Page 1 of 1 (0 rows)", "prev": True, "next": True}
    assert out["page2"] == {"info": f"Page 2 of {-(-n // 10)} ({n} rows)", "first": names[10:20]}
    assert out["last"] == {"info": f"Page {-(-n // 10)} of {-(-n // 10)} ({n} rows)", "next": True, "prev": False}
    assert out["backToOne"]


CARDS_SCENARIO = r"""
var out = {};
var list = dw.widget('dw_dash_list_');
if (list) {
  var items = dw.$$('.dw-list-item', list);
  out.listInfo = dw.$('.dw-page-info', list).textContent;
  dw.type(dw.$('.dw-search', list), 'PARIS');
  out.listShown = items.filter(dw.visible).length;
  dw.type(dw.$('.dw-search', list), 'nothing-like-this');
  out.listEmpty = [dw.$('.dw-no-results', list).textContent, dw.$('.dw-page-info', list).textContent,
                   dw.$('.dw-prev', list).disabled, dw.$('.dw-next', list).disabled];
}
var gal = dw.widget('dw_dash_gallery_');
if (gal) {
  var cards = dw.$$('[data-gallery-item]', gal);
  out.galleryInfo = dw.$('.dw-page-info', gal).textContent;
  out.galleryShown = cards.filter(dw.visible).length;
  dw.click(dw.$('.dw-next', gal));
  out.galleryPage2 = [dw.$('.dw-page-info', gal).textContent, cards.filter(dw.visible).length, dw.$('.dw-next', gal).disabled];
  dw.choose(dw.$('.dw-page-size', gal), '20');
  out.gallery20 = dw.$('.dw-page-info', gal).textContent;
}
setTimeout(function () {
  var prim = dw.widget('dw_dash_primary_');
  if (prim) {
    out.frames = dw.$$('iframe.dw-primary-embed', prim).map(function (f) {
      return {height: f.style.height, max: f.getAttribute('data-max-height'),
              body: (f.contentDocument && f.contentDocument.body) ? f.contentDocument.body.textContent.length : -1};
    });
    out.primaryInfo = dw.$('.dw-page-info', prim).textContent;
  }
  dw.done(out);
}, 9000);
"""


def host_rows(sql):
    from corvane_framework.db import get_engine

    class Rset:
        pass

    rset = Rset()
    with get_engine().connect() as c:
        rset.rset = c.execute(sa.text(sql)).fetchall()
    rset.query_command = sql
    return rset


def test_list_and_gallery_scripts_on_host_rows(host_app):
    sql = "SELECT eid AS customer_eid, city, segment FROM customer ORDER BY eid LIMIT 25"
    html = dremont.render_query_results_as_dashboard_view_html(host_rows(sql), sql, "list")
    paris = sum(1 for r in host_rows(sql).rset if "paris" in str(r[1]).lower())
    sql_g = "SELECT eid, name AS title, '/file/' || eid || '/content' AS url FROM customer ORDER BY eid LIMIT 12"
    gallery = dremont.render_query_results_as_dashboard_view_html(host_rows(sql_g), sql_g, "gallery")
    out = run_page(host_app.page("cards", html + gallery, CARDS_SCENARIO))
    assert out["listInfo"] == "Page 1 of 3 (25 rows)" and out["listShown"] == min(paris, 10)
    assert out["listEmpty"] == ["No matching rows", "Page 1 of 1 (0 rows)", True, True]
    assert out["galleryInfo"] == "Page 1 of 2 (12 rows)" and out["galleryShown"] == 10
    assert out["galleryPage2"] == ["Page 2 of 2 (12 rows)", 2, True] and out["gallery20"] == "Page 1 of 1 (12 rows)"


@pytest.mark.parametrize("max_height, capped", [(None, False), (60, True)])
def test_primary_frames_take_their_content_height(host_app, max_height, capped):
    sql = "SELECT eid AS customer_eid FROM customer ORDER BY eid LIMIT 3"
    rset = host_rows(sql)
    html = dremont.render_query_results_as_dashboard_view_html(rset, sql, "primary", primary_max_height_px=max_height)
    out = run_page(host_app.page(f"primary-{max_height}", html, CARDS_SCENARIO), budget_ms=15000)
    assert out["primaryInfo"] == "Page 1 of 1 (3 rows)" and len(out["frames"]) == 3
    for frame in out["frames"]:
        height = int(frame["height"].removesuffix("px"))
        assert frame["body"] > 0 and frame["max"] == str(max_height or 2520)
        assert height == 60 if capped else 60 < height < 2520


XSS = [
    '<script>window.__pwned="script"</script>',
    '<img src=x onerror="window.__pwned=\'img\'">',
    '<a href="javascript:window.__pwned=\'a\'">click</a>',
    '<a href="&#106;avascript:window.__pwned=\'entity\'">encoded</a>',
    '<a href="java&#x09;script:window.__pwned=\'tab\'">tab</a>',
    '[md link](javascript:window.__pwned="md")',
    "**bold** [x](&#106;avascript:window.__pwned='mdent')",
    '</script><script>window.__pwned="close"</script>',
    '" onmouseover="window.__pwned=1" x="',
    "' onfocus='window.__pwned=1' autofocus x='",
    '<svg onload="window.__pwned=\'svg\'"></svg>',
    '<iframe src="javascript:window.__pwned=\'frame\'"></iframe>',
    '# heading <script>window.__pwned="mdscript"</script>',
    "javascript:window.__pwned='png'//.png",
]

XSS_SCENARIO = r"""
setTimeout(function () {
  var out = {pwned: window.__pwned || null, frames: [], links: [], handlers: [], scripts: dw.$$('script').length};
  dw.$$('iframe').forEach(function (f) {
    try { out.frames.push([f.src.split(':')[0], (f.contentWindow && f.contentWindow.__pwned) || null]); }
    catch (e) { out.frames.push([f.src.split(':')[0], 'unreadable']); }
  });
  dw.$$('a').forEach(function (a) { if (a.getAttribute('href') !== null) { out.links.push(a.protocol); } });
  dw.$$('*').forEach(function (el) {
    Array.prototype.forEach.call(el.attributes, function (at) {
      if (at.name.indexOf('on') !== 0) { return; }
      var v = at.value, ok = (at.name === 'onmouseover' && v === "this.style.textDecoration='underline'") ||
        (at.name === 'onmouseout' && v === "this.style.textDecoration='none'") ||
        (at.name === 'onerror' && el.tagName === 'IMG' && v.indexOf("if(this.dataset.fallbackTried!=='1')") === 0) ||
        (at.name === 'onclick' && el.className === 'dw-open-show-btn' && v.indexOf('window.open("/customer/show/') === 0);
      if (!ok) { out.handlers.push(el.tagName + ' ' + at.name + '=' + v); }
    });
  });
  var widget = dw.$('[id^="dw_dash_"]');
  if (widget) {
    dw.$$('.dw-sort-btn', widget).forEach(function (b) { dw.click(b); });
    dw.$$('.dw-filter-btn', widget).forEach(function (b) { dw.click(b); });
    var s = dw.$('.dw-search', widget); if (s) { dw.type(s, 'script'); dw.type(s, ''); }
  }
  dw.$$('a').forEach(function (a) { a.dispatchEvent(new MouseEvent('mouseover', {bubbles: true})); });
  out.pwnedAfterUse = window.__pwned || null;
  dw.done(out);
}, 4000);
"""


@pytest.fixture(scope="module")
def xss_rows(host_app):
    from corvane_framework.db import get_engine
    from corvane_framework.orm import Session
    from corvane_framework.sample_data import Customer

    with Session(get_engine()) as s:
        for i, payload in enumerate(XSS):
            s.add(Customer(name=payload, city=XSS[(i + 3) % len(XSS)], email=XSS[(i + 5) % len(XSS)],
                           segment=XSS[(i + 7) % len(XSS)]))
        s.commit()
    column = "</script><script>window.__pwned='col'</script>"
    return ("SELECT eid AS customer_eid, name, city, email AS \"" + column + "\", segment, "
            "city AS url FROM customer WHERE segment LIKE '%pwned%' ORDER BY eid")


@pytest.mark.parametrize("view", ["table", "editable-table", "totals-details", "list", "csv", "gallery", "image",
                                  "primary", "Cards"])
def test_xss_corpus_stays_inert(host_app, xss_rows, view):
    rset = host_rows(xss_rows)
    assert len(rset.rset) == len(XSS)
    html = dremont.dw_render_html_from_rset(None, rset, view)
    head = "<script>window.alert = function () { window.__pwned = 'alert'; };</script>"
    out = run_page(host_app.page(f"xss-{view}", f"<div>{html}</div>", XSS_SCENARIO, head=head), budget_ms=8000)
    assert out["pwned"] is None and out["pwnedAfterUse"] is None, out
    assert all(p in ("http", "https", "mailto", "about") for p, _ in out["frames"]), out["frames"]
    assert all(w is None for _, w in out["frames"]), out["frames"]
    assert all(p in ("http:", "https:", "mailto:") for p in out["links"]), out["links"]
    assert out["handlers"] == []
    widget_scripts = 0 if view in ("csv", "image") else 1
    assert out["scripts"] == widget_scripts + 4  # the widget's, the error catcher, the head's, the harness and the scenario


def test_the_corpus_check_sees_a_payload_that_is_not_escaped(host_app):
    raw = ('<div id="dw_dash_table_1"><img src=x onerror="window.__pwned=\'img\'">'
           '<a href="javascript:void(0)">x</a><b onclick="x()">b</b></div>')
    out = run_page(host_app.page("xss-control", raw, XSS_SCENARIO), budget_ms=8000)
    assert out["pwned"] == "img" and "javascript:" in out["links"]
    assert any(h.startswith("IMG onerror=") for h in out["handlers"]) and "B onclick=x()" in out["handlers"]


THEME_SCENARIO = r"""
var wrap = dw.$('.dw-table-wrap'), out = {};
out.light = getComputedStyle(wrap).backgroundColor;
document.documentElement.setAttribute('data-dw-dark', '');
out.dark_root = getComputedStyle(wrap).backgroundColor;
document.documentElement.removeAttribute('data-dw-dark');
document.body.classList.add('dw-dark');
out.dark_body = getComputedStyle(wrap).backgroundColor;
out.link = getComputedStyle(dw.$('a.dw-entity-link')).color;
dw.done(out);
"""


def test_theme_block_switches_the_widgets_to_dark(host_app):
    link = Markup('<a href="/customer/show/1" class="dw-entity-link">One</a>')
    html = dremont._render_searchable_paginated_table_html(["c"], [{"c": link}])
    out = run_page(host_app.page("theme", html, THEME_SCENARIO))
    assert out == {"light": "rgb(255, 255, 255)", "dark_root": "rgb(20, 20, 20)", "dark_body": "rgb(20, 20, 20)",
                   "link": "rgb(78, 164, 246)"}


PNG_1X1 = bytes.fromhex("89504e470d0a1a0a0000000d49484452000000010000000108060000001f15c4890000000d4944415478da63f8cfc0"
                        "f01f0005000201a5b0dfd50000000049454e44ae426082")

RELOAD_SCENARIO = r"""
setTimeout(function () {
  dw.done(dw.$$('img').map(function (img) {
    return {src: img.src, tried: img.dataset.fallbackTried || null, loaded: img.complete && img.naturalWidth > 0};
  }));
}, 3000);
"""


def test_images_of_the_page_origin_reload_once_from_the_public_address(host_app, views_config):
    from fastapi.responses import Response

    host_app.route("/_public/{path:path}", lambda path: Response(PNG_1X1, media_type="image/png")
                   if path == "missing/a.png" else Response(status_code=404))
    views_config(f"[views]\npublic_base_url = {host_app.base}/_public\n")
    first = dremont._dashboard_image_tag_html(f"{host_app.base}/missing/a.png?v=3", "width:10px;")
    second = dremont._dashboard_image_tag_html(f"{host_app.base}/gone/b.png", "width:10px;")
    assert f"var b='{host_app.base}/_public'" in first
    out = run_page(host_app.page("reload", first + second, RELOAD_SCENARIO))
    assert out == [{"src": f"{host_app.base}/_public/missing/a.png", "tried": "1", "loaded": True},
                   {"src": f"{host_app.base}/_public/gone/b.png", "tried": "1", "loaded": False}]


EVERY_VIEW_SCENARIO = r"""
var w = dw.$('[id^="dw_dash_"]'), out = {};
out.kind = w ? w.id.replace(/_\d+$/, '') : null;
out.info = w && dw.$('.dw-page-info', w) ? dw.$('.dw-page-info', w).textContent : null;
out.text = document.getElementById('view').textContent.slice(0, 60);
out.images = dw.$$('#view img').length;
dw.done(out);
"""

ALBUMS_SQL = ("SELECT al.AlbumId AS album_id, al.Title AS title, ar.Name AS artist FROM Album al "
              "JOIN Artist ar ON ar.ArtistId = al.ArtistId ORDER BY al.AlbumId LIMIT 30")


@pytest.mark.parametrize("view, kind, info", [
    ("table", "dw_dash_table", "Page 1 of 3 (30 rows)"), ("editable-table", "dw_dash_table", "Page 1 of 3 (30 rows)"),
    ("totals-details", "dw_dash_table", "Page 1 of 3 (30 rows)"), ("list", "dw_dash_list", "Page 1 of 3 (30 rows)"),
    # rows with an id and no file fields are taken as images by their id alone
    ("gallery", "dw_dash_gallery", "Page 1 of 3 (30 rows)"), ("Cards", "dw_dash_table", "Page 1 of 3 (30 rows)"),
    ("csv", None, None), ("image", None, None), ("primary", None, None),
])
def test_every_view_of_a_chinook_result_runs_in_the_browser(host_app, view, kind, info):
    html = dremont.dw_render_html_from_rset(None, chinook_rset(ALBUMS_SQL), view)
    out = run_page(host_app.page(f"chinook-{view}", f'<div id="view">{html}</div>', EVERY_VIEW_SCENARIO))
    assert (out["kind"], out["info"]) == (kind, info)
    expected_text = {"csv": "album_id,title,artist1,For Those About To Rock We Salute You",
                     "primary": "No primary objects returned."}
    if view in expected_text:
        assert out["text"].startswith(expected_text[view][:40])
    assert out["images"] == (30 if view in ("gallery", "image") else 0)
