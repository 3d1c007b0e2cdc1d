"""A headless Chromium run of chart pages, offline: a small server on 127.0.0.1 stands in for the host
application and serves the pages and the Plotly library under /ext/kestrum/plotly.min.js; every other
host name resolves nowhere. Each page records the console warnings and, after the charts had time to
draw, what each chart container holds, into a <pre id="dw-result"> that the dumped DOM carries."""
from __future__ import annotations

import html
import json
import re
import shutil
import subprocess
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

import plotly

PLOTLY_JS = Path(plotly.__file__).parent / "package_data" / "plotly.min.js"

PROBE = """<script>
window.__dwWarnings = [];
(function(){
  var warn = console.warn;
  console.warn = function(){
    window.__dwWarnings.push(Array.prototype.map.call(arguments, function(a){
      try { return typeof a === 'string' ? a : JSON.stringify(a); } catch (e) { return String(a); }
    }).join(' '));
    return warn.apply(console, arguments);
  };
  window.addEventListener('error', function(e){ window.__dwWarnings.push('error: ' + e.message); });
  window.addEventListener('load', function(){ setTimeout(function(){
    var containers = Array.prototype.map.call(document.querySelectorAll('.plotly-graph-div'), function(el){
      return {id: el.id, nodes: el.querySelectorAll('.svg-container, svg, canvas').length,
              height: el.clientHeight, traces: (el.data || []).length};
    });
    var pre = document.createElement('pre');
    pre.id = 'dw-result';
    pre.textContent = JSON.stringify({warnings: window.__dwWarnings, containers: containers,
      loaders: document.querySelectorAll('script[data-dw-plotly-loader="1"]').length,
      plotly: !!window.Plotly});
    document.body.appendChild(pre);
  }, %(wait)d); });
})();
</script>"""

# The answer pages insert a fragment and then run its scripts, as the NL Chat front end does.
INSERT = """<script>
function dwInsert(target, fragment){
  target.innerHTML = fragment;
  Array.prototype.forEach.call(target.querySelectorAll('script'), function(old){
    var s = document.createElement('script');
    Array.prototype.forEach.call(old.attributes, function(a){ s.setAttribute(a.name, a.value); });
    s.text = old.text;
    old.parentNode.replaceChild(s, old);
  });
}
</script>"""


def chromium() -> str | None:
    for name in ("chromium", "chromium-browser", "google-chrome"):
        found = shutil.which(name)
        if found:
            return found
    return None


class Host:
    """The pages and the library file on 127.0.0.1; keeps every requested path."""

    def __init__(self):
        self.pages: dict[str, str] = {}
        self.requested: list[str] = []
        host = self

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                host.requested.append(self.path)
                if self.path == "/ext/kestrum/plotly.min.js":
                    return self.send(200, PLOTLY_JS.read_bytes(), "application/javascript")
                page = host.pages.get(self.path)
                if page is None:
                    return self.send(404, b"", "text/plain")
                self.send(200, page.encode(), "text/html; charset=utf-8")

            def send(self, status, body, kind):
                self.send_response(status)
                self.send_header("Content-Type", kind)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.base = f"http://127.0.0.1:{self.server.server_address[1]}"
        threading.Thread(target=self.server.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def page(body: str, wait_ms: int = 4000, head: str = "") -> str:
    return ("<!DOCTYPE html><html><head><meta charset='utf-8'>" + PROBE % {"wait": wait_ms} + INSERT + head
            + "</head><body style='width:1000px'>" + body + "</body></html>")


def run(host: Host, path: str, profile: Path, budget_ms: int = 15000) -> dict:
    """Loads the page in headless Chromium and returns the recorded result."""
    argv = [chromium(), "--headless=new", "--no-sandbox", "--disable-gpu", "--use-angle=swiftshader",
            "--enable-unsafe-swiftshader", "--no-first-run", "--disable-extensions", "--disable-sync",
            "--disable-background-networking", "--disable-component-update",
            "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1", f"--user-data-dir={profile}",
            "--window-size=1200,900", f"--virtual-time-budget={budget_ms}", "--dump-dom", host.base + path]
    done = subprocess.run(argv, capture_output=True, text=True, timeout=120)
    m = re.search(r'<pre id="dw-result">(.*?)</pre>', done.stdout, re.S)
    assert m, f"no result in the page (exit {done.returncode}): {done.stderr[-2000:]}"
    return json.loads(html.unescape(m.group(1)))
