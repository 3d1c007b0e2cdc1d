"""Draws a chart fragment in headless Chromium, offline: the page is served from 127.0.0.1 with Plotly's
script at /ext/kestrum/plotly.min.js, every other host unresolvable; gives the DOM after the scripts ran
and the paths the page fetched."""
from __future__ import annotations

import http.server
import os
import shutil
import subprocess
import threading
from pathlib import Path

CHROMIUM = shutil.which("chromium") or "/usr/bin/chromium"


def chromium_available() -> bool:
    return os.path.exists(CHROMIUM)


def rendered_dom(fragment: str, tmp_path: Path) -> tuple[str, list[str]]:
    import plotly

    script = Path(plotly.__file__).parent / "package_data" / "plotly.min.js"
    page = f"<!doctype html><html><head><meta charset='utf-8'></head><body>{fragment}</body></html>".encode()
    fetched: list[str] = []

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):  # noqa: N802
            fetched.append(self.path)
            if self.path == "/ext/kestrum/plotly.min.js":
                body, kind = script.read_bytes(), "text/javascript"
            elif self.path == "/":
                body, kind = page, "text/html; charset=utf-8"
            else:
                self.send_error(404)
                return
            self.send_response(200)
            self.send_header("Content-Type", kind)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        result = subprocess.run(
            [CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-extensions",
             "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1",
             f"--user-data-dir={tmp_path / 'chromium'}", "--virtual-time-budget=5000", "--dump-dom",
             f"http://127.0.0.1:{server.server_address[1]}/"],
            capture_output=True, text=True, timeout=90)
        return result.stdout, [p for p in fetched if p != "/favicon.ico"]
    finally:
        server.shutdown()
        server.server_close()
