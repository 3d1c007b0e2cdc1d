"""Fixtures of the chat API tests: a host database with chats and sentences, a stand-in answering
pipeline in sys.modules, the API app with its login middleware, and a signed-in user."""
from __future__ import annotations

import html
import sys
import types

import pytest

PIPELINE = "kestrum.modules.nlp.nlp_chat_logic.quavel"


class StandInPipeline:
    """Answers every sentence with a small HTML text; records each call. `fail` names the sentence
    texts that raise, `answer` may replace the answer function."""

    def __init__(self):
        self.calls: list[dict] = []
        self.fail: set[str] = set()
        self.delimit: dict[str, list] = {}
        self.answer = None
        self.module = types.ModuleType(PIPELINE)
        self.module.parse_and_execute_actions_for_all_sentences = self.parse_and_execute_actions_for_all_sentences
        self.module.collect_delimit_SVO_structures_of_sentences = self.collect_delimit

    def parse_and_execute_actions_for_all_sentences(self, self_record, entity, **kwargs):
        text = entity.nl_sentence or ""
        call = {"self": self_record, "entity": entity, "kwargs": kwargs,
                "delimit_before": list(kwargs["SVO_sub_sentences_structures_to_append_to_sentences"])}
        self.calls.append(call)
        if text in self.fail:
            raise RuntimeError(f"cannot answer {text}")
        if self.answer is not None:
            view = self.answer(entity)
        else:
            view = f'<p class="answer">answer to {html.escape(text)}</p>'
        sro = list(kwargs["SRO_sentence_schemas_in_all_ask_sentences"]) + [f"sro:{entity.eid}"]
        delimit = kwargs["SVO_sub_sentences_structures_to_append_to_sentences"]
        delimit.extend(self.delimit.get(text, []))
        registry = kwargs["LLM_VuvedEdizIrid"]
        registry.append(f"dataset:{entity.eid}")
        return [view, sro, [], sro, registry, "select", f"connector-after-{entity.eid}"]

    def collect_delimit(self, sentences, connector=None):
        out = []
        for sentence in sentences:
            out.extend(self.delimit.get(sentence.nl_sentence or "", []))
        return out


@pytest.fixture
def pipeline(monkeypatch):
    stand_in = StandInPipeline()
    monkeypatch.setitem(sys.modules, PIPELINE, stand_in.module)
    parent = sys.modules.get("kestrum.modules.nlp.nlp_chat_logic")
    if parent is not None:
        monkeypatch.setattr(parent, "quavel", stand_in.module, raising=False)
    return stand_in


@pytest.fixture
def models():
    import kestrum.modules.nlp.models as module

    return module


@pytest.fixture
def quillet():
    import kestrum.modules.nlp.views.quillet as module

    return module


@pytest.fixture
def pelmar():
    import kestrum.modules.nlp.pelmar as module

    return module


@pytest.fixture
def no_model_downloads(monkeypatch):
    """Every language needs a model named after it, and every model is installed."""
    import kestrum.modules.nlp.nlp_chat_logic.vinsk as vinsk
    import kestrum.modules.nlp.platform.elbram as elbram

    monkeypatch.setattr(vinsk, "spacy_model_name_for_locale", lambda locale, high: f"{locale}_model")
    monkeypatch.setattr(elbram, "is_spacy_model_available", lambda name: True)


@pytest.fixture
def chat_env(workdir, host_engine, dw_log, no_model_downloads, pipeline, monkeypatch):
    """Settings from a temporary working directory, a fresh host database, a recording log, the
    stand-in pipeline and an Admin as the current user."""
    import kestrum.modules.nlp.views.quillet as quillet
    from corvane_framework import auth

    monkeypatch.setattr(quillet, "dw_log", dw_log)
    token = auth.current_user_var.set({"username": "alice", "roles": ["Admin"]})
    yield types.SimpleNamespace(engine=host_engine, log=dw_log, pipeline=pipeline)
    auth.current_user_var.reset(token)


def make_chat(engine, texts, *, eids=None, language="en", name="Chat", asks=None):
    """A chat with sentences (optionally at given eids, linked in the order given); returns
    (chat eid, [sentence eids])."""
    from corvane_framework.orm import Session
    from kestrum.modules.nlp.models import NLChat, NLSentence, has_nl_sentence

    with Session(engine) as session:
        chat = NLChat(nl_chat_name=name, nl_chat_language=language)
        session.add(chat)
        session.flush()
        sentence_eids = []
        for i, text in enumerate(texts):
            sentence = NLSentence(nl_sentence=text, nl_asks_sentence=(asks or {}).get(text))
            if eids is not None:
                sentence.eid = eids[i]
            session.add(sentence)
            session.flush()
            sentence_eids.append(sentence.eid)
        for eid in sentence_eids:
            session.add(has_nl_sentence(eid_from=chat.eid, eid_to=eid))
        session.commit()
        return chat.eid, sentence_eids


def load(engine, model, eid):
    from corvane_framework.orm import Session

    with Session(engine, expire_on_commit=False) as session:
        record = session.get(model, eid)
        if record is not None:
            session.expunge(record)
        return record


def add_answer(engine, sentence_eid, *, eid=None, confidence=None, connector_eid=None):
    from corvane_framework.orm import Session
    from kestrum.modules.nlp.models import NLAnswer, connects_via_db_connection, is_interpreted_as

    with Session(engine) as session:
        answer = NLAnswer(nl_answer_name=f"answer of {sentence_eid}", answer_confidence=confidence)
        if eid is not None:
            answer.eid = eid
        session.add(answer)
        session.flush()
        session.add(is_interpreted_as(eid_from=sentence_eid, eid_to=answer.eid))
        if connector_eid is not None:
            session.add(connects_via_db_connection(eid_from=answer.eid, eid_to=connector_eid))
        session.commit()
        return answer.eid


SECRET = "chat-api-tests-signing-key-long-enough-for-hs256"


@pytest.fixture
def api(chat_env, monkeypatch):
    """The API router under /api behind the host's login middleware, and Bearer headers of an Admin
    ("alice") and of a reader ("bob")."""
    from fastapi import FastAPI
    from fastapi.testclient import TestClient

    import kestrum.modules.nlp.pelmar as pelmar
    from corvane_framework import auth

    monkeypatch.setenv("AUTH_SECRET", SECRET)
    monkeypatch.delenv("CORVANE_AUTH_DISABLED", raising=False)
    app = FastAPI()
    app.add_middleware(auth.AuthMiddleware)
    app.include_router(pelmar.router, prefix="/api")
    with TestClient(app) as client:
        client.admin = {"Authorization": "Bearer " + auth.mint_token("alice", ["Admin"])}
        client.reader = {"Authorization": "Bearer " + auth.mint_token("bob", ["Reader"])}
        yield client
