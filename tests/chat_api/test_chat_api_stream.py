"""The streamed chat route over uvicorn with a gated stand-in pipeline: the first sentence's chunks
arrive while the second waits, the steps run on worker threads that see the request's locale and
user, and a client that goes away closes the driver's session."""
from auth_support import bearer
import threading
import time

import httpx
import pytest

from chat_api_support import SECRET, make_chat


@pytest.fixture
def server(chat_env, monkeypatch):
    import uvicorn
    from fastapi import FastAPI

    import kestrum.modules.nlp.pelmar as pelmar
    from browser_support import free_port
    from corvane_framework import auth

    monkeypatch.setenv("AUTH_SECRET", SECRET)
    monkeypatch.delenv("CORVANE_AUTH_DISABLED", raising=False)
    app = FastAPI()
    app.add_middleware(auth.AuthMiddleware)
    app.include_router(pelmar.router, prefix="/api")
    port = free_port()
    config = uvicorn.Config(app, host="127.0.0.1", port=port, log_level="warning", lifespan="off")
    srv = uvicorn.Server(config)
    thread = threading.Thread(target=srv.run, daemon=True)
    thread.start()
    deadline = time.time() + 20
    while not srv.started:
        assert time.time() < deadline and thread.is_alive()
        time.sleep(0.02)
    yield {"base": f"http://127.0.0.1:{port}",
           "headers": bearer("alice", ["Admin"])}
    srv.should_exit = True
    thread.join(timeout=10)


@pytest.fixture
def gate(chat_env):
    """Sentence "two" waits for the gate; every answer records the locale, user and thread it saw."""
    import kestrum.modules.nlp.nlp_agentic_logic.calvet as calvet
    from corvane_framework.utils.orrin import request_locale

    state = {"gate": threading.Event(), "waiting": threading.Event(), "seen": []}

    def answer(entity):
        state["seen"].append((entity.nl_sentence, request_locale.get(), calvet._current_request_user.get(),
                              threading.current_thread() is threading.main_thread()))
        if entity.nl_sentence == "two":
            state["waiting"].set()
            assert state["gate"].wait(20)
        return f"<p>answer {entity.nl_sentence}</p>"

    chat_env.pipeline.answer = answer
    return state


def test_first_sentence_arrives_while_the_second_waits(server, chat_env, gate):
    chat_eid, eids = make_chat(chat_env.engine, ["one", "two", "three"])
    url = f"{server['base']}/api/nlchat/{chat_eid}/custom_content/stream?lang=es"
    text = ""
    with httpx.stream("GET", url, headers=server["headers"], timeout=30) as response:
        assert response.status_code == 200
        chunks = response.iter_text()
        end_of_first = f"<!--dw-sentence:{eids[0]}:end-->"
        while end_of_first not in text:
            text += next(chunks)
        assert "<p>answer one</p>" in text
        assert gate["waiting"].wait(10) and "answer two" not in text
        gate["gate"].set()
        for chunk in chunks:
            text += chunk
    assert text.endswith(f"<!--dw-sentence:{eids[2]}:end-->") and "<p>answer three</p>" in text
    assert gate["seen"] == [(s, "es", "alice", False) for s in ("one", "two", "three")]


def test_a_client_gone_closes_the_session(server, chat_env, gate, monkeypatch):
    import corvane_framework.orm as orm

    closed = threading.Event()
    real = orm.Session

    class Watched(real):
        def __init__(self, *args, **kwargs):
            self._driver = kwargs.get("expire_on_commit") is False
            super().__init__(*args, **kwargs)

        def close(self):
            if self._driver:
                closed.set()
            super().close()

    monkeypatch.setattr(orm, "Session", Watched)
    chat_eid, eids = make_chat(chat_env.engine, ["one", "two", "three"])
    url = f"{server['base']}/api/nlchat/{chat_eid}/custom_content/stream"
    with httpx.stream("GET", url, headers=server["headers"], timeout=30) as response:
        text = ""
        chunks = response.iter_text()
        while f"<!--dw-sentence:{eids[0]}:end-->" not in text:
            text += next(chunks)
        assert gate["waiting"].wait(10)
    # The client went away while the second sentence was being answered.
    gate["gate"].set()
    assert closed.wait(15)
    time.sleep(0.3)
    assert [s for s, *_ in gate["seen"]] == ["one", "two"]
