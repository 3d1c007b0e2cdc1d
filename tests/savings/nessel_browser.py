"""Draws an HTML fragment in headless Chromium, offline: served from 127.0.0.1 with Plotly's script at
/ext/kestrum/plotly.min.js; returns the DOM after the scripts ran and the paths the page asked for."""
from __future__ import annotations

import http.server
import os
import shutil
import subprocess
import threading
from pathlib import Path

CHROMIUM = shutil.which("chromium") or "/usr/bin/chromium"
LOCAL_PLOTLY = "/ext/kestrum/plotly.min.js"


def chromium_available() -> bool:
    return os.path.exists(CHROMIUM)


def draw(fragment: str, tmp_path: Path) -> tuple[str, list[str]]:
    import plotly

    script = Path(plotly.__file__).parent / "package_data" / "plotly.min.js"
    page = f"<!doctype html><html><head><meta charset='utf-8'></head><body>{fragment}</body></html>".encode()
    asked: list[str] = []

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):  # noqa: N802
            asked.append(self.path)
            if self.path == LOCAL_PLOTLY:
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
             "--disable-background-networking", "--window-size=1400,1000",
             f"--user-data-dir={tmp_path / 'chromium'}", "--virtual-time-budget=8000", "--dump-dom",
             f"http://127.0.0.1:{server.server_address[1]}/"],
            capture_output=True, text=True, timeout=120)
        return result.stdout, asked
    finally:
        server.shutdown()
        server.server_close()
