"""Headless Chromium for widget tests: the host application served on 127.0.0.1 in a thread, test
pages registered on it, and a harness script that drives a page (typing, clicks, Ctrl-clicks,
choices) and writes its findings into the DOM, read back with --dump-dom.

Use:
    with HostApp(database_url) as app:
        url = app.page("/_test/table", widget_html, scenario_js)
        results = run_page(url)            # the dict the scenario handed to dw.done()
"""
from __future__ import annotations

import html
import json
import os
import re
import shutil
import socket
import subprocess
import tempfile
import threading
import time

import pytest

CHROMIUM_CANDIDATES = ("chromium", "chromium-browser", "google-chrome")

# Helpers the scenarios call; `dw.done(value)` writes the findings into <pre id="dw-results">.
HARNESS_JS = r"""
window.dw = (function () {
  function $(sel, root) { return (root || document).querySelector(sel); }
  function $$(sel, root) { return Array.prototype.slice.call((root || document).querySelectorAll(sel)); }
  function widget(prefix) { return $$('[id^="' + prefix + '"]')[0] || null; }
  function type(el, text) { el.value = text; el.dispatchEvent(new Event('input', {bubbles: true})); }
  function choose(el, value) { el.value = value; el.dispatchEvent(new Event('change', {bubbles: true})); }
  function click(el, opts) {
    opts = opts || {};
    el.dispatchEvent(new MouseEvent('click', {bubbles: true, cancelable: true, ctrlKey: !!opts.ctrl, metaKey: !!opts.meta}));
  }
  function check(box, on) { box.checked = on; box.dispatchEvent(new Event('change', {bubbles: true})); }
  function visible(el) { return !!el && el.style.display !== 'none' && getComputedStyle(el).display !== 'none'; }
  function rows(root) { return $$('tbody tr', root).map(function (tr) {
    return $$('td', tr).map(function (td) { return (td.textContent || '').trim(); }); }); }
  function done(value) {
    var pre = document.getElementById('dw-results') || document.createElement('pre');
    pre.id = 'dw-results';
    pre.textContent = JSON.stringify(value);
    document.body.appendChild(pre);
  }
  function fail(error) { done({harness_error: String(error && error.stack || error)}); }
  return {$: $, $$: $$, widget: widget, type: type, choose: choose, click: click, check: check,
          visible: visible, rows: rows, done: done, fail: fail};
})();
"""


def chromium_path() -> str | None:
    for name in CHROMIUM_CANDIDATES:
        path = shutil.which(name)
        if path:
            return path
    return None


def require_chromium() -> str:
    path = chromium_path()
    if not path:
        pytest.skip("chromium is not installed (apt-get install -y chromium)")
    return path


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def page_html(body: str, scenario_js: str, head: str = "") -> str:
    """A full page: the theme block, the widget markup, then the harness and the scenario (which
    runs after the widgets' own scripts; wrap waits in setTimeout, virtual time advances them)."""
    from kestrum.modules.nlp.platform.dremont import DW_CSS_VARS_ROOT

    catch_errors = ("<script>window.__dwErrors = []; window.addEventListener('error', function (e) "
                    "{ window.__dwErrors.push(String(e.message)); });</script>")
    return (f'<!doctype html><html><head><meta charset="utf-8">{catch_errors}{head}</head><body>{DW_CSS_VARS_ROOT}{body}'
            f"<script>{HARNESS_JS}</script><script>try {{ {scenario_js} }} catch (e) {{ dw.fail(e); }}</script>"
            "</body></html>")


class HostApp:
    """The host application (FastAPI) on 127.0.0.1 in a background thread, on its own database."""

    def __init__(self, database_url: str, *, seed: bool = True):
        from corvane_framework import db as host_db
        from corvane_framework.app import create_app

        self._host_db = host_db
        self._previous_engine = host_db._engine
        self.app = create_app(database_url, seed=seed)
        self.port = free_port()
        self.base = f"http://127.0.0.1:{self.port}"
        self._pages: dict[str, str] = {}
        self._server = None
        self._thread = None

    def __enter__(self):
        import uvicorn
        from fastapi.responses import HTMLResponse

        # The browser signs in as the development Admin.
        self._auth_switch = os.environ.get("CORVANE_AUTH_DISABLED")
        os.environ["CORVANE_AUTH_DISABLED"] = "1"

        pages = self._pages

        def serve(path: str):
            return HTMLResponse(pages.get("/_test/" + path, "missing page"))

        self.app.add_api_route("/_test/{path:path}", serve, methods=["GET"], include_in_schema=False)
        # the test route must win over the host's generic pages
        self.app.router.routes.insert(0, self.app.router.routes.pop())
        config = uvicorn.Config(self.app, host="127.0.0.1", port=self.port, log_level="warning", lifespan="on")
        self._server = uvicorn.Server(config)
        self._thread = threading.Thread(target=self._server.run, daemon=True)
        self._thread.start()
        deadline = time.time() + 30
        while not self._server.started:
            if time.time() > deadline or not self._thread.is_alive():
                raise RuntimeError("the host application did not start")
            time.sleep(0.05)
        return self

    def __exit__(self, *exc):
        self._server.should_exit = True
        self._thread.join(timeout=10)
        self._host_db.set_engine(self._previous_engine)
        if self._auth_switch is None:
            os.environ.pop("CORVANE_AUTH_DISABLED", None)
        else:
            os.environ["CORVANE_AUTH_DISABLED"] = self._auth_switch

    def route(self, path: str, endpoint, methods=("GET",)) -> None:
        """Adds a route ahead of the host's own (test images, fake pages)."""
        self.app.add_api_route(path, endpoint, methods=list(methods), include_in_schema=False)
        self.app.router.routes.insert(0, self.app.router.routes.pop())

    def page(self, path: str, body: str, scenario_js: str, head: str = "") -> str:
        if not path.startswith("/_test/"):
            path = "/_test/" + path.lstrip("/")
        self._pages[path] = page_html(body, scenario_js, head)
        return self.base + path


def run_page(url: str, *, budget_ms: int = 10000, timeout: float = 90, allow_errors: bool = False) -> dict:
    """Loads the page in headless Chromium (outside hosts unreachable) and returns the findings the
    scenario wrote with dw.done()."""
    chromium = require_chromium()
    with tempfile.TemporaryDirectory(prefix="dw-chromium-") as profile:
        command = [
            chromium, "--headless", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
            "--no-first-run", "--disable-extensions", "--mute-audio",
            "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1",
            f"--user-data-dir={profile}", f"--virtual-time-budget={budget_ms}", "--dump-dom", url,
        ]
        env = dict(os.environ, HOME=profile)
        done = subprocess.run(command, capture_output=True, text=True, timeout=timeout, env=env)
    match = re.search(r'<pre id="dw-results">(.*?)</pre>', done.stdout, re.S)
    if not match:
        raise AssertionError(f"the page wrote no findings (exit {done.returncode}):\n{done.stdout[-2000:]}\n"
                             f"{done.stderr[-2000:]}")
    results = json.loads(html.unescape(match.group(1)))
    if isinstance(results, dict) and "harness_error" in results:
        raise AssertionError("scenario failed in the browser: " + results["harness_error"])
    if isinstance(results, dict):
        errors = results.pop("js_errors", [])
        if errors and not allow_errors:
            raise AssertionError(f"script errors in the page: {errors}")
    return results



def _page_errors(events: list[dict], session: str) -> list[dict]:
    """The errors a page logged: console.error and console.assert calls, uncaught exceptions, and the
    browser's own error entries (failed loads, attribute values it could not parse)."""
    errors = []
    for event in events:
        if event.get("sessionId") != session:
            continue
        method, params = event.get("method"), event.get("params", {})
        if method == "Runtime.consoleAPICalled" and params.get("type") in ("error", "assert"):
            text = " ".join(str(a.get("value", a.get("description", ""))) for a in params.get("args", []))
            errors.append({"source": "console-api", "text": text, "url": ""})
        elif method == "Runtime.exceptionThrown":
            details = params.get("exceptionDetails", {})
            text = details.get("exception", {}).get("description") or details.get("text", "")
            errors.append({"source": "exception", "text": text, "url": details.get("url", "")})
        elif method == "Log.entryAdded" and params.get("entry", {}).get("level") == "error":
            entry = params["entry"]
            errors.append({"source": entry.get("source", ""), "text": entry.get("text", ""), "url": entry.get("url", "")})
    return errors


def run_page_logging(url: str, *, ready_js: str = "document.readyState === 'complete'",
                     actions: tuple[tuple[str, str], ...] = (), result_js: str = "null",
                     timeout: float = 120) -> tuple[list[dict], object]:
    """Loads the page in headless Chromium (driven over the DevTools protocol, in real time) until
    `ready_js` holds in it; then runs each (script, condition) of `actions` in turn, waiting for its
    condition. Returns the errors the page logged meanwhile (see _page_errors) and the JSON value of
    `result_js` evaluated at the end."""
    from dremont_cards.browser import Chromium

    browser = Chromium(require_chromium())
    deadline = time.time() + timeout
    try:
        page = browser.page(1200, 1000)
        page.send("Log.enable")

        def wait_for(condition: str) -> None:
            while page.run(f"!!({condition})") is not True:
                if time.time() > deadline:
                    raise AssertionError(f"the page did not get there in {timeout} s: {condition}")
                time.sleep(0.2)
            time.sleep(0.5)  # what the page's timers do right after (card resizing, chart relayout)

        page.send("Page.navigate", {"url": url})
        wait_for(ready_js)
        for script, condition in actions:
            page.run(f"(function () {{ {script}; }})()")
            wait_for(condition)
        result = json.loads(page.run(f"JSON.stringify({result_js})") or "null")
        return _page_errors(browser.events, page.session), result
    finally:
        browser.close()
