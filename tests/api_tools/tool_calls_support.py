"""Helpers of the tool-call tests: a threaded HTTP server on 127.0.0.1 that records what reaches it,
the host app served by uvicorn, and the settings file of the working directory."""
from __future__ import annotations

import contextlib
import json
import socket
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path
from urllib.parse import parse_qsl, urlsplit


class Recorder:
    """Every request as (method, raw path, query pairs, headers, body bytes); answers by path:
    /status/<n>[/empty] that status (with a body "status <n>" unless /empty), /slow after 2 s,
    /big/<n> n bytes, /latin1 a Latin-1 body, anything else 200 with the request as JSON."""

    def __init__(self) -> None:
        self.requests: list[dict] = []
        recorder = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):  # quiet
                pass

            def _any(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else b""
                split = urlsplit(self.path)
                seen = {"method": self.command, "path": split.path, "raw_query": split.query,
                        "query": parse_qsl(split.query, keep_blank_values=True),
                        "headers": {k.lower(): v for k, v in self.headers.items()}, "body": body}
                recorder.requests.append(seen)
                parts = split.path.strip("/").split("/")
                status, payload, ctype = 200, None, "application/json"
                if parts[0] == "status":
                    status = int(parts[1])
                    payload = b"" if parts[-1] == "empty" else f"status {status}".encode()
                    ctype = "text/plain"
                elif parts[0] == "slow":
                    time.sleep(2)
                    payload = b"late"
                elif parts[0] == "big":
                    payload = b"x" * int(parts[1])
                elif parts[0] == "latin1":
                    payload, ctype = "caf\u00e9".encode("latin-1"), "text/plain; charset=latin-1"
                if payload is None:
                    payload = json.dumps({"method": self.command, "path": split.path,
                                          "query": seen["query"],
                                          "body": body.decode() if body else None}).encode()
                self.send_response(status)
                if status != 204:
                    self.send_header("Content-Type", ctype)
                    self.send_header("Content-Length", str(len(payload)))
                self.end_headers()
                if status != 204 and self.command != "HEAD":
                    self.wfile.write(payload)

            do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = _any

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.base = f"http://127.0.0.1:{self.server.server_address[1]}"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)

    def __enter__(self) -> "Recorder":
        self.thread.start()
        return self

    def __exit__(self, *exc) -> None:
        self.server.shutdown()
        self.server.server_close()

    def last(self) -> dict:
        assert self.requests, "nothing reached the server"
        return self.requests[-1]


def write_settings(workdir: Path, **values) -> None:
    """The working directory's dw_config.ini with these [nlp] settings."""
    lines = ["[nlp]"] + [f"{key} = {value}" for key, value in values.items()]
    (workdir / "dw_config.ini").write_text("\n".join(lines) + "\n", encoding="utf-8")


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@contextlib.contextmanager
def served(app, port: int | None = None):
    """The ASGI app under uvicorn on 127.0.0.1; yields its base URL."""
    import uvicorn

    port = port or free_port()
    server = uvicorn.Server(uvicorn.Config(app, host="127.0.0.1", port=port, log_level="warning", lifespan="on"))
    thread = threading.Thread(target=server.run, daemon=True)
    thread.start()
    try:
        deadline = time.monotonic() + 120
        while not server.started:
            assert thread.is_alive() and time.monotonic() < deadline, "the server did not start"
            time.sleep(0.05)
        yield f"http://127.0.0.1:{port}"
    finally:
        server.should_exit = True
        thread.join(timeout=30)
