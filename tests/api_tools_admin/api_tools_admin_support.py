"""What the API-tool administration tests share: the signing key, the settings file, the routes route
discovery is made to find, and hand-made registry entries."""
from __future__ import annotations

import contextlib
import socket
import threading
import time
from pathlib import Path

SECRET = "api-tools-admin-tests-signing-key-of-32-bytes"

# Two routes of the application as route discovery describes them.
DISCOVERED = {
    "GET__nlchat__nl_chat_eid": {
        "http_method": "GET", "path": "/nlchat/{nl_chat_eid}", "summary": "One chat", "description": "Reads a chat",
        "module": "kestrum.modules.nlp.pelmar", "source_file": "routes.cpp", "source": "auto-discovered",
        "enabled": True, "allowed_roles": ["*"], "parameters": {"path": [{"name": "nl_chat_eid"}], "query": []},
        "request_body": None, "response_type": "object", "output_fields": [],
    },
    "DELETE__nlchat__nl_chat_eid": {
        "http_method": "DELETE", "path": "/nlchat/{nl_chat_eid}", "summary": "Deletes a chat", "description": "",
        "module": "kestrum.modules.nlp.pelmar", "source_file": "routes.cpp", "source": "auto-discovered",
        "enabled": False, "allowed_roles": ["Admin"], "parameters": {"path": [{"name": "nl_chat_eid"}], "query": []},
        "request_body": None, "response_type": "object", "output_fields": [],
    },
}


def write_settings(workdir: Path, **nlp) -> None:
    lines = ["[nlp]", "enable_nlp_using_external_libraries = false"] + [f"{k} = {v}" for k, v in nlp.items()]
    (workdir / "dw_config.ini").write_text("\n".join(lines) + "\n", encoding="utf-8")


def hand_made(key: str, **fields) -> dict:
    entry = {"tool_key": key, "http_method": "GET", "path": f"/{key.lower()}", "base_url": "https://api.example.test",
             "source": "manually_added", "enabled": False, "allowed_roles": ["*"], "status": "active"}
    entry.update(fields)
    return entry


def promoted(key: str, placeholder: str = "https://YOUR-HOST.example", **fields) -> dict:
    return hand_made(key, source="pre_configured_promoted", requires_configuration=True, base_url=placeholder,
                     base_url_placeholder=placeholder, **fields)


@contextlib.contextmanager
def served(app):
    """The ASGI app under uvicorn on 127.0.0.1 (a free port); yields its base URL."""
    import uvicorn

    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    server = uvicorn.Server(uvicorn.Config(app, host="127.0.0.1", port=port, log_level="warning", lifespan="off"))
    thread = threading.Thread(target=server.run, daemon=True)
    thread.start()
    try:
        deadline = time.monotonic() + 60
        while not server.started:
            assert thread.is_alive() and time.monotonic() < deadline, "the server did not start"
            time.sleep(0.05)
        yield f"http://127.0.0.1:{port}"
    finally:
        server.should_exit = True
        thread.join(timeout=30)
