"""Chart embedding, the inline-script guard and the custom-HTML sanitiser, checked on the Parts'
cases and against a plain `re` form of the same rules."""
from __future__ import annotations

import json
import re

import pytest

import kestrum.modules.nlp.platform.dremont as dremont

from . import sanitize_reference as ref

LOCAL = "/ext/kestrum/plotly.min.js"


def chart(plot_id, style="height:100%; width:100%;"):
    return (f'<div id="{plot_id}" class="plotly-graph-div" style="{style}"></div>'
            f'<script type="text/javascript">if (document.getElementById("{plot_id}")) '
            f'{{ Plotly.newPlot("{plot_id}", [], {{}}) }}</script>')


# Inputs that exercise each pattern's edges: case folding as `re` folds (İ, ı, ſ, K), Unicode
# white space and word boundaries, unterminated tags, quotes of both kinds.
SANITIZER_CASES = [
    "",
    "plain text",
    "<!DOCTYPE html><html lang=en><head><meta charset=utf-8><title>T</title>"
    "<link rel=stylesheet href=/x.css></head><body><p>b</p></body></html>",
    "<!doctype html without end",
    "<header>kept</header><headx><HEAD ><Body\u00a0x>",
    "<a href=foo>x</a><a href='q'>y</a><a href=\"d\">z</a><img src=/i.png alt=x>",
    "<a HREF=foo>x</a><a xhref=foo>x</a><a data-href=v>x</a><a ſrc=v>x</a>",
    "<a href=é>x</a><a href=v\u3000w>x</a><a\u00e9href=x>",
    f'<script src="{LOCAL}"></script><script src={LOCAL}?v=2></script>',
    '<script src="https://cdn.plot.ly/plotly-2.js"></script><script src="//CDN.plot.ly/p.js"></script>',
    '<script src="http://cdn.plot.ly/p.js">x()</script><script src="https://cdn.plot.ly.evil.com/p.js"></script>',
    '<script src="https://evil.com/cdn.plot.ly/ext/kestrum/plotly.min.js"></script>',
    f'<script src="https://evil.com/?u={LOCAL}">steal()</script>after',
    '<script data-src="https://evil.com/x.js">var a=1;</script>',
    f'<script data-src="{LOCAL}">var a=1;</script>',
    "<SCRIPT>Plotly.react('a', [])</SCRIPT><script>var x = 1; // href=foo</script>",
    "<script>Plotly.newPlotX('a')</script><script>Plotly.update_x()</script><script>Plotly.purge(el)</script>",
    "<scrİpt>Plotly.newPlot('k', [])</scrİpt><scrıpt>x</script><ſcript>Plotly.purge('x')</script>",
    "<script>unterminated Plotly.newPlot('a')",
    "<scripts>not a script</scripts><script\ttype=x>Plotly.restyle(\"gd\")</script>",
    "<script>a</script><script>b</script></script>",
    "<body onload=alert(1)><img src=x onerror=alert(2)>",
    "<link\u00e9 x><titlex><meta>",
    chart("A") + chart("B"),
    "<script>" + "\n".join(["var g = document.getElementById('c1');",
                            "Plotly.newPlot(\n  \"c1\", data);"]) + "</script>",
    "<script>Plotly.newPlot( 'id\\u00e9', []); document.getElementById(\"z\u00e9\")</script>",
]


@pytest.mark.parametrize("raw", SANITIZER_CASES)
def test_sanitizer_matches_the_re_form(raw):
    assert dremont.dw_satinize_custom_html(raw) == ref.sanitize(raw)


GUARD_CASES = [
    chart("A"),
    chart("A", "height:600px; width:100%;"),
    chart("A", "max-height: 100% ;"),
    '<DIV ID="A" CLASS="PLOTLY-GRAPH-DIV" STYLE="HEIGHT : 100%"></DIV>',
    chart("A") + chart("B") + chart("A") + chart("B"),
    '<div id="A" class="plotly-graph-div" style="x" data-k="1"></div>' * 2,
    '<div id="" class="plotly-graph-div" style="height:100%"></div>',
    '<div id="A" class="plotly-graph-div" style="height:100%">x</div>' * 2,
]


@pytest.mark.parametrize("html", GUARD_CASES)
def test_guard_matches_the_re_form(html, dw_log):
    logged = []
    assert dremont._dw_guard_duplicate_plotly_container_ids(html) == ref.guard(html, lambda *a: logged.append(a))
    assert [c for c in dw_log.calls] == logged


@pytest.mark.parametrize("body", [
    "var a = 1;",
    "document.getElementById('x');\nPlotly.newPlot(\"x\", [])",
    "Plotly.react('a'); Plotly.newPlot('b'); getElementById(\"a\")",
    "Plotly.newPlot('caf\u00e9\\\\x')",
    "Plotly.newPlot('a\\\\'); getElementById('</script>\u2028\x7f')",
    "getElementById('a') getElementById(\"b') Plotly.newPlot(  'c'",
])
def test_wrapper_matches_the_re_form(body):
    assert dremont._dw_wrap_plotly_inline_script(body) == ref.wrap(body)


def test_wrapper_ids_and_target_test():
    body = "var el = document.getElementById('plot1');\nPlotly.newPlot(\n \"plot1\", [], {});"
    out = dremont._dw_wrap_plotly_inline_script(body)
    assert "var __dwPlotIds = " + json.dumps(["plot1"]) + ";" in out
    assert 'if (window.Plotly && (document.getElementById("plot1"))) {' in out
    slashed = dremont._dw_wrap_plotly_inline_script("Plotly.newPlot('a\\b', [])")
    assert 'document.getElementById("a\\\\b")' in slashed
    assert "var __dwPlotlyRun = function(){\n" + body + "\n  };" in out
    assert out.startswith("(function(){") and out.endswith("})();")
    assert "++__dwPlotlyTries > 40" in out and "setInterval(function(){" in out and "}, 250);" in out
    assert "s.src = '" + LOCAL + "';" in out and "data-dw-plotly-loader" in out
    empty = dremont._dw_wrap_plotly_inline_script("var a = 1;")
    assert "var __dwPlotIds = [];" in empty and "if (window.Plotly && true) {" in empty


def test_guard_cuts_the_repeated_block(dw_log):
    html = chart("A") + chart("B") + chart("A") + chart("B")
    out = dremont._dw_guard_duplicate_plotly_container_ids(html)
    assert out == (chart("A") + chart("B")).replace("height:100%; width:100%;", "height:420px; width:100%;")
    assert dw_log.calls == [(1, "Duplicate Plotly graph container id detected. Truncating duplicated HTML block.",
                             ["A", "B"])]


@pytest.mark.parametrize("style, fixed", [
    ("height:100%; width:100%;", True),
    ("height:600px;", False),
    ("max-height:100%", True),
    ("HEIGHT\t:\u2003100%", True),
])
def test_guard_height_fix(style, fixed, dw_log):
    out = dremont._dw_guard_duplicate_plotly_container_ids(chart("A", style))
    assert ('style="height:420px; width:100%;"' in out) is fixed
    assert (f'style="{style}"' in out) is not fixed
    assert dw_log.calls == []


def test_embedding():
    assert dremont._dw_guard_duplicate_plotly_container_ids("") == ""
    assert dremont.dw_get_plotly_chart_embeddable_html("") == f'<div><script src="{LOCAL}"></script> </div>'
    out = dremont.dw_get_plotly_chart_embeddable_html(chart("A"))
    assert out.startswith(f'<div><script src="{LOCAL}"></script> <div id="A"') and out.endswith("</script></div>")


@pytest.mark.parametrize("src, allowed", [
    (LOCAL, True),
    (LOCAL + "?v=3#x", True),
    ("https://cdn.plot.ly/plotly-2.35.2.min.js", True),
    ("//cdn.plot.ly/plotly.min.js", True),
    ("HTTPS://CDN.PLOT.LY/plotly.min.js", True),
    ("https://user@cdn.plot.ly:443/p.js", True),
    ("http://cdn.plot.ly/plotly.min.js", False),
    ("https://cdn.plot.ly.evil.com/p.js", False),
    ("https://evilcdn.plot.ly/p.js", False),
    ("https://evil.com/cdn.plot.ly", False),
    ("https://evil.com" + LOCAL, False),
    ("/ext/kestrum/plotly.min.js.evil", False),
    ("ext/kestrum/plotly.min.js", False),
    ("javascript:alert(1)", False),
    ("file:" + LOCAL, False),
])
def test_script_sources(src, allowed):
    assert dremont._dw_script_source_allowed(src) is allowed
    assert ref.source_allowed(src) is allowed
    out = dremont.dw_satinize_custom_html(f'<script src="{src}">body()</script>')
    assert ("body()" in out) is allowed


def test_full_page_and_scripts():
    page = ("<!DOCTYPE html><html><head><meta charset='utf-8'><title>Report</title>"
            "<link rel='stylesheet' href='s.css'><style>p{}</style></head>"
            "<body><header>H</header><a href=/x>x</a><script>var keep = 1;</script>"
            "<script src='https://evil.com/x.js'>evil()</script></body></html>")
    out = dremont.dw_satinize_custom_html(page)
    assert out == ('<div class="nlchat-custom-html">Report<style>p{}</style><header>H</header><a href="/x">x</a>'
                   "<script>var keep = 1;</script></div>")


def test_plotly_scripts_are_wrapped_once_per_pass():
    once = dremont.dw_satinize_custom_html(chart("A"))
    assert once.count("var __dwPlotIds") == 1 and once.startswith('<div class="nlchat-custom-html"><div id="A"')
    twice = dremont.dw_satinize_custom_html(once)
    assert twice.count("var __dwPlotIds") == 2 and twice.count('<div class="nlchat-custom-html">') == 2


@pytest.mark.parametrize("value, expected", [(None, ""), ("", "")])
def test_sanitizer_empty(value, expected):
    assert dremont.dw_satinize_custom_html(value) == expected


def test_non_text_is_a_type_error():
    with pytest.raises(TypeError):
        dremont.dw_satinize_custom_html(12)
    with pytest.raises(TypeError):
        dremont._dw_wrap_plotly_inline_script(None)


def test_pattern_constants():
    for name in ("_DW_DOCTYPE_RE", "_DW_STRIP_TAGS_RE", "_DW_SCRIPT_TAG_RE", "_DW_SCRIPT_SRC_RE",
                 "_DW_UNQUOTED_ATTR_RE", "_DW_PLOTLY_API_RE"):
        re.compile(getattr(dremont, name))
    assert dremont._DW_PLOTLY_SCRIPT_SRC_ALLOWLIST == (LOCAL, "cdn.plot.ly")


def test_random_markup_agrees_with_the_re_form(dw_log):
    import random

    rng = random.Random(11)
    tokens = ["<", ">", "/", "<!doctype x>", "<html>", "</head>", "<header>", "<body ", "<meta", "<title>", "<link",
              "<script", "<SCRIPT", "</script>", "</SCRİPT>", "<scrıpt>", " src=", " data-src=", " href=", "href=",
              "ſrc=", "'", '"', " ", "\u00a0", "\u2003", "\n", "é", "x", "_", "-",
              "/ext/kestrum/plotly.min.js", "https://cdn.plot.ly/p.js", "//cdn.plot.ly/q.js", "http://cdn.plot.ly/",
              "https://evil.org/", "Plotly.newPlot(", "Plotly.react(", "Plotly.purge", "Plotly.update_", "('a')",
              "getElementById(", '"b")', '<div id="A" class="plotly-graph-div" style="height:100%"></div>',
              '<div id="B" class="plotly-graph-div" style="x"></div>']
    for _ in range(1500):
        raw = "".join(rng.choice(tokens) for _ in range(rng.randint(1, 30)))
        assert dremont.dw_satinize_custom_html(raw) == ref.sanitize(raw), raw
        assert dremont._dw_guard_duplicate_plotly_container_ids(raw) == ref.guard(raw), raw
        assert dremont._dw_wrap_plotly_inline_script(raw) == ref.wrap(raw), raw
