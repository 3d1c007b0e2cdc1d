"""Helpers of the OpenAPI importer and catalogue tests: a threaded HTTP server on 127.0.0.1 that serves
fixed answers and records what it was asked, and settings of the outbound checks."""
from __future__ import annotations

import configparser
import importlib
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


def belcroft_module():
    return importlib.import_module("kestrum.modules.nlp.nlp_agentic_logic.belcroft")


def dunmere_module():
    return importlib.import_module("kestrum.modules.nlp.nlp_agentic_logic.dunmere")


class Answer:
    def __init__(self, status=200, body=b"", headers=None):
        self.status = status
        self.body = body if isinstance(body, bytes) else body.encode("utf-8")
        self.headers = dict(headers or {})


class RecordingServer:
    """Serves `answers[path]` (an Answer) and records (method, path, headers) of every request."""

    def __init__(self):
        self.answers: dict[str, Answer] = {}
        self.requests: list[tuple[str, str, dict]] = []
        server = self

        class Handler(BaseHTTPRequestHandler):
            def do_GET(self):
                server.requests.append(("GET", self.path, dict(self.headers)))
                answer = server.answers.get(self.path, Answer(404, b"not here"))
                self.send_response(answer.status)
                for name, value in answer.headers.items():
                    self.send_header(name, value)
                self.send_header("Content-Length", str(len(answer.body)))
                self.end_headers()
                self.wfile.write(answer.body)

            def log_message(self, *args):
                pass

        self.httpd = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.httpd.server_address[1]
        self.origin = f"http://127.0.0.1:{self.port}"
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def url(self, path: str) -> str:
        return self.origin + path

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


def settings(**nlp: str) -> configparser.ConfigParser:
    parser = configparser.ConfigParser()
    parser["nlp"] = nlp
    return parser
