"""Helpers of the usage-reporting tests: a fake usage endpoint on loopback, scratch host databases on
SQLite and the test PostgreSQL, and small record makers."""
from __future__ import annotations

import datetime as dt
import http.server
import json
import threading
import time
import uuid

PRANDEL = "kestrum.modules.usage.prandel"
ONBOARDING = "kestrum.modules.usage.onboarding"


class Request:
    def __init__(self, method, path, headers, body):
        self.method = method
        self.path = path
        self.headers = headers  # [(name, value)] as sent
        self.body = body

    def header(self, name):
        values = [v for k, v in self.headers if k.lower() == name.lower()]
        return values[0] if len(values) == 1 else values or None

    def json(self):
        return json.loads(self.body.decode("utf-8"))


class FakeUsageEndpoint:
    """An HTTP server on 127.0.0.1 that records every request (POST or GET) and answers with `status`
    after `delay` seconds (a delay longer than the client's time-out: an endpoint that answers too late),
    with a Location header when `location` is set."""

    def __init__(self):
        self.requests: list[Request] = []
        self.status = 200
        self.delay = 0.0
        self.location = None
        self._lock = threading.Lock()
        endpoint = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):  # noqa: N802
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length)
                with endpoint._lock:
                    endpoint.requests.append(Request(self.command, self.path, list(self.headers.items()), body))
                if endpoint.delay:
                    time.sleep(endpoint.delay)
                try:
                    self.send_response(endpoint.status)
                    if endpoint.location:
                        self.send_header("Location", endpoint.location)
                    self.send_header("Content-Type", "application/json")
                    self.send_header("Content-Length", "2")
                    self.end_headers()
                    self.wfile.write(b"{}")
                except OSError:
                    pass  # the client gave up waiting

            do_GET = do_POST

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}/usage"
        self.thread = threading.Thread(target=self.server.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def now() -> dt.datetime:
    return dt.datetime.now(dt.timezone.utc).replace(tzinfo=None)


def create_tables(engine) -> None:
    """The engine's records and the usage records on a scratch database."""
    import kestrum.modules.nlp.models  # noqa: F401
    import kestrum.modules.usage.models  # noqa: F401
    from corvane_framework.orm import SQLModel

    SQLModel.metadata.create_all(engine)


def scratch_engine(kind: str, tmp_path, request):
    """(engine, drop) of an empty database on `kind` ("sqlite" or "postgres")."""
    import sqlalchemy as sa

    if kind == "sqlite":
        import corvane_framework.db as host_db

        engine = host_db.create_host_engine(f"sqlite:///{tmp_path / 'usage.db'}")
        return engine, lambda: None
    server = request.getfixturevalue("postgres_server")
    name = f"usage_{uuid.uuid4().hex[:10]}"
    server.create_database(name)
    engine = sa.create_engine(server.sqlalchemy_url(name))

    def drop():
        admin = sa.create_engine(server.sqlalchemy_url("postgres"), isolation_level="AUTOCOMMIT")
        with admin.connect() as conn:
            conn.execute(sa.text(f'DROP DATABASE IF EXISTS "{name}" WITH (FORCE)'))
        admin.dispose()

    return engine, drop


def add(session, *records):
    for record in records:
        session.add(record)
    session.commit()
    return records[0] if len(records) == 1 else records
