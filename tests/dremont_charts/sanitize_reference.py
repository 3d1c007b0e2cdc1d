"""A plain-Python form of the chart guard, the inline-script wrapper and the custom-HTML sanitiser,
written with `re` from the same rules. The tests compare the module against it; the benchmark times
both side by side."""
from __future__ import annotations

import json
import re
from urllib.parse import urlsplit

LOCAL_PLOTLY_URL = "/ext/kestrum/plotly.min.js"
CDN_HOST = "cdn.plot.ly"

DOCTYPE_RE = re.compile(r"(?is)<!doctype[^>]*>")
STRIP_TAGS_RE = re.compile(r"(?is)</?(?:html|head|body|meta|title|link)\b[^>]*>")
SCRIPT_TAG_RE = re.compile(r"(?is)<script\b([^>]*)>(.*?)</script>")
SCRIPT_SRC_RE = re.compile(r"(?is)\bsrc=[\"\']?([^\"\'>\s]+)[\"\']?")
UNQUOTED_ATTR_RE = re.compile(r"(?i)\b(href|src)=([^\s\"\'>]+)")
PLOTLY_API_RE = re.compile(r"Plotly\.(?:newPlot|react|relayout|restyle|addTraces|update|animate|purge)\b")
CONTAINER_STYLE_RE = re.compile(r'(<div id="[^"]+" class="plotly-graph-div" style=")([^"]*)("></div>)', re.I)
FULL_HEIGHT_RE = re.compile(r"height\s*:\s*100%\s*;?", re.I)
CONTAINER_RE = re.compile(r'<div id="([^"]+)" class="plotly-graph-div"[^>]*></div>', re.I)
TARGET_ID_1 = re.compile(r"getElementById\([\"\']([^\"\']+)[\"\']\)")
TARGET_ID_2 = re.compile(r"Plotly\.(?:newPlot|react)\(\s*[\"\']([^\"\']+)[\"\']")


def guard(html, log=lambda *a: None):
    if not html:
        return html
    fixed = CONTAINER_STYLE_RE.sub(
        lambda m: m.group(1) + ("height:420px; width:100%;" if FULL_HEIGHT_RE.search(m.group(2)) else m.group(2))
        + m.group(3), html)
    seen, dups, cut = set(), [], None
    for m in CONTAINER_RE.finditer(fixed):
        if m.group(1) in seen:
            dups.append(m.group(1))
            if cut is None:
                cut = m.start()
        else:
            seen.add(m.group(1))
    if cut is not None:
        log(1, "Duplicate Plotly graph container id detected. Truncating duplicated HTML block.", dups)
        fixed = fixed[:cut]
    return fixed


def wrap(body, url=LOCAL_PLOTLY_URL):
    ids = []
    for i in TARGET_ID_1.findall(body) + TARGET_ID_2.findall(body):
        if i not in ids:
            ids.append(i)
    test = "(" + " && ".join("document.getElementById(%s)" % json.dumps(i) for i in ids) + ")" if ids else "true"
    lines = [
        "(function(){",
        "  var __dwPlotIds = " + json.dumps(ids) + ";",
        "  var __dwEnsurePlotly = function(){",
        "    if (window.Plotly) { return; }",
        "    if (document.querySelector('script[data-dw-plotly-loader=\"1\"]')) { return; }",
        "    var s = document.createElement('script');",
        "    s.src = '" + url + "';",
        "    s.async = true;",
        "    s.setAttribute('data-dw-plotly-loader', '1');",
        "    document.head.appendChild(s);",
        "  };",
        "  var __dwWarnZeroHeight = function(){",
        "    if (!Array.isArray(__dwPlotIds) || __dwPlotIds.length === 0) { return; }",
        "    setTimeout(function(){",
        "      __dwPlotIds.forEach(function(plotId){",
        "        var el = document.getElementById(plotId);",
        "        if (!el) { console.warn('[DW Plotly] container missing after init:', plotId); return; }",
        "        var h = el.clientHeight || el.offsetHeight || 0;",
        "        var w = el.clientWidth || el.offsetWidth || 0;",
        "        if (w <= 0 || h <= 0) {",
        "          console.warn('[DW Plotly] zero-sized container after init:', plotId, {width:w, height:h});",
        "          return;",
        "        }",
        "        if (!el.querySelector('.svg-container, canvas, svg')) {",
        "          console.warn('[DW Plotly] container has size but no rendered plot nodes:', plotId);",
        "        }",
        "      });",
        "    }, 800);",
        "  };",
        "  var __dwPlotlyRun = function(){",
        body,
        "  };",
        "  __dwEnsurePlotly();",
        "  if (window.Plotly && " + test + ") {",
        "    __dwPlotlyRun();",
        "    __dwWarnZeroHeight();",
        "    return;",
        "  }",
        "  var __dwPlotlyTries = 0;",
        "  var __dwPlotlyTimer = setInterval(function(){",
        "    __dwEnsurePlotly();",
        "    if (window.Plotly && " + test + ") {",
        "      clearInterval(__dwPlotlyTimer);",
        "      __dwPlotlyRun();",
        "      __dwWarnZeroHeight();",
        "      return;",
        "    }",
        "    if (++__dwPlotlyTries > 40) {",
        "      clearInterval(__dwPlotlyTimer);",
        "      console.warn('[DW Plotly] init timed out waiting for Plotly or container ids:', __dwPlotIds);",
        "    }",
        "  }, 250);",
        "})();",
    ]
    return "\n".join(lines)


def source_allowed(src, url=LOCAL_PLOTLY_URL):
    try:
        u = urlsplit(src)
    except ValueError:
        return False
    if not u.scheme and not u.netloc and u.path == url:
        return True
    return (u.hostname or "").lower() == CDN_HOST and u.scheme in ("https", "")


def _quote(text):
    return UNQUOTED_ATTR_RE.sub(lambda m: m.group(1) + '="' + m.group(2) + '"', text)


def sanitize(raw, url=LOCAL_PLOTLY_URL):
    if not raw:
        return ""
    text = STRIP_TAGS_RE.sub("", DOCTYPE_RE.sub("", raw))
    pieces, pos = [], 0
    for m in SCRIPT_TAG_RE.finditer(text):
        if m.start() > pos:
            pieces.append(_quote(text[pos:m.start()]))
        attrs, body = m.group(1) or "", m.group(2) or ""
        src = SCRIPT_SRC_RE.search(attrs)
        if src:
            if source_allowed(src.group(1), url):
                pieces.append("<script" + attrs + ">" + body + "</script>")
        else:
            if PLOTLY_API_RE.search(body):
                body = wrap(body, url)
            pieces.append("<script" + attrs + ">" + body + "</script>")
        pos = m.end()
    if pos < len(text):
        pieces.append(_quote(text[pos:]))
    return '<div class="nlchat-custom-html">' + "".join(pieces) + "</div>"
