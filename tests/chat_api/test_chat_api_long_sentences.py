"""A sentence longer than `[nlp] max_sentence_characters` (2000 by default) is refused with 422 naming the
limit: nothing of it is stored, by the chat routes and by the generic record routes, and a stored one is
not answered."""
import pytest

from auth_support import bearer
from chat_api_support import load, make_chat

LIMIT = 2000
LONG = ("list the customers in " + "Paris " * 400)[:LIMIT + 1]
AT_LIMIT = LONG[:LIMIT]


def _sentence_count(engine, models):
    import sqlalchemy as sa

    with engine.connect() as connection:
        return connection.execute(sa.select(sa.func.count()).select_from(models.NLSentence.__table__)).scalar()


def _names_the_limit(response, limit=LIMIT):
    assert response.status_code == 422, response.text
    detail = response.json()["detail"]
    assert isinstance(detail, str) and f"{limit} characters" in detail
    return detail


@pytest.mark.parametrize("field", ["nl_sentence", "nl_asks_sentence"])
def test_a_new_sentence_too_long_is_refused_and_not_stored(api, chat_env, models, field):
    chat, _ = make_chat(chat_env.engine, [])
    before = _sentence_count(chat_env.engine, models)
    detail = _names_the_limit(api.post(f"/api/nlchat/{chat}/nlsentence", json={field: LONG}, headers=api.admin))
    assert field in detail and str(len(LONG)) in detail
    assert _sentence_count(chat_env.engine, models) == before
    # At the limit it is taken.
    created = api.post(f"/api/nlchat/{chat}/nlsentence", json={field: AT_LIMIT}, headers=api.admin)
    assert created.status_code == 200 and created.json()[field] == AT_LIMIT


@pytest.mark.parametrize("route", ["/api/nlsentence/{s}", "/api/nlchat/{c}/nlsentence/{s}"])
@pytest.mark.parametrize("field", ["nl_sentence", "nl_asks_sentence"])
def test_an_update_too_long_is_refused_and_changes_nothing(api, chat_env, models, route, field):
    chat, (eid,) = make_chat(chat_env.engine, ["count the invoices"])
    path = route.format(c=chat, s=eid)
    _names_the_limit(api.patch(path, json={"nl_sentence_name": "renamed", field: LONG}, headers=api.admin))
    kept = load(chat_env.engine, models.NLSentence, eid)
    assert (kept.nl_sentence, kept.nl_asks_sentence, kept.nl_sentence_name) == ("count the invoices", None, None)


def test_the_limit_is_a_setting_read_when_asked(api, chat_env, models, workdir):
    chat, _ = make_chat(chat_env.engine, [])
    (workdir / "dw_config.ini").write_text("[nlp]\nmax_sentence_characters = 10\n", encoding="utf-8")
    _names_the_limit(api.post(f"/api/nlchat/{chat}/nlsentence", json={"nl_sentence": "count the invoices"},
                              headers=api.admin), limit=10)
    (workdir / "dw_config.ini").write_text("[nlp]\nmax_sentence_characters = 0\n", encoding="utf-8")  # no limit
    created = api.post(f"/api/nlchat/{chat}/nlsentence", json={"nl_sentence": LONG}, headers=api.admin)
    assert created.status_code == 200


def test_a_stored_sentence_too_long_is_not_answered(api, chat_env, models):
    chat, (short, long_) = make_chat(chat_env.engine, ["count the invoices", LONG])
    for path in (f"/api/nlsentence/{long_}/custom_content", f"/api/nlsentence/{long_}/chart"):
        detail = _names_the_limit(api.get(path, headers=api.admin))
        assert "nl_sentence" in detail
    for path in (f"/api/nlchat/{chat}/custom_content", f"/api/nlchat/{chat}/custom_content/stream"):
        detail = _names_the_limit(api.get(path, headers=api.admin))
        assert f"NLSentence {long_}" in detail
    assert chat_env.pipeline.calls == []
    # Its neighbour still answers.
    answered = api.get(f"/api/nlsentence/{short}/custom_content", headers=api.admin)
    assert answered.status_code == 200 and "answer to count the invoices" in answered.json()["html"]


@pytest.fixture
def crud_api(chat_env, monkeypatch):
    """The generic record routes of NL Sentences behind the host's login middleware, and an Admin's header."""
    from fastapi import FastAPI
    from fastapi.testclient import TestClient

    from chat_api_support import SECRET
    from corvane_framework import auth
    from corvane_framework.crud import create_crud_router
    from kestrum.modules.nlp.models import NLSentence

    monkeypatch.setenv("AUTH_SECRET", SECRET)
    monkeypatch.delenv("CORVANE_AUTH_DISABLED", raising=False)
    app = FastAPI()
    app.add_middleware(auth.AuthMiddleware)
    app.include_router(create_crud_router(NLSentence), prefix="/api")
    with TestClient(app) as client:
        client.admin = bearer("alice", ["Admin"], chat_env.engine)
        yield client


@pytest.mark.parametrize("field", ["nl_sentence", "nl_asks_sentence"])
def test_the_record_routes_refuse_a_sentence_too_long(crud_api, chat_env, models, field):
    before = _sentence_count(chat_env.engine, models)
    detail = _names_the_limit(crud_api.post("/api/dw_nlsentence", json={"nl_sentence_name": "x", field: LONG},
                                            headers=crud_api.admin))
    assert field in detail
    assert _sentence_count(chat_env.engine, models) == before
    _, (eid,) = make_chat(chat_env.engine, ["count the invoices"])
    _names_the_limit(crud_api.patch(f"/api/dw_nlsentence/{eid}", json={"nl_sentence_name": "renamed", field: LONG},
                                    headers=crud_api.admin))
    kept = load(chat_env.engine, models.NLSentence, eid)
    assert (kept.nl_sentence, kept.nl_asks_sentence, kept.nl_sentence_name) == ("count the invoices", None, None)
    created = crud_api.post("/api/dw_nlsentence", json={field: AT_LIMIT}, headers=crud_api.admin)
    assert created.status_code == 201 and created.json()[field] == AT_LIMIT


def test_one_users_answers_leave_a_slot_to_another_user(chat_env, quillet, models, monkeypatch):
    """Two answer slots: while one user's two long answers are asked at once, one of them waits behind the
    other, and another user's question is answered meanwhile."""
    import threading

    import kestrum.modules.nlp.nlp_agentic_logic.calvet as calvet

    monkeypatch.delenv("CORVANE_AUTH_DISABLED", raising=False)  # signed-in users
    monkeypatch.setenv("CORVANE_NLP_CONCURRENT_ANSWERS", "2")
    monkeypatch.setattr(quillet, "_answer_slots", None)
    release, started = threading.Event(), []

    def answer(entity):
        started.append(entity.nl_sentence)
        if entity.nl_sentence.startswith("long"):
            release.wait(20)
        return "<p>answered</p>"

    chat_env.pipeline.answer = answer
    _, (first, second, short) = make_chat(chat_env.engine, ["long one", "long two", "count the invoices"])
    done = []

    def ask(eid, user):
        calvet._current_request_user.set(user)
        quillet.get_nlsentence_custom_view_content(load(chat_env.engine, models.NLSentence, eid))
        done.append(eid)

    long_answers = [threading.Thread(target=ask, args=(eid, "alice")) for eid in (first, second)]
    try:
        for t in long_answers:
            t.start()
        other = threading.Thread(target=ask, args=(short, "bob"))
        for _ in range(200):
            if started:
                break
            release.wait(0.01)
        other.start()
        other.join(10)
        assert done == [short]
        assert len([text for text in started if text.startswith("long")]) == 1
    finally:
        release.set()
        for t in long_answers:
            t.join(20)
    assert sorted(done) == sorted([first, second, short])

