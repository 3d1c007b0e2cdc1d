"""Routes 1 to 21 over HTTP: content, chart tile, updates, clearing and deletion, pickers, scope,
sentence creation, suggestions; ownership and bad input."""
import json

import pytest

from chat_api_support import add_answer, load, make_chat


# ---- content ----------------------------------------------------------------------------------

def test_chat_content_whole_and_missing(api, chat_env):
    chat_eid, eids = make_chat(chat_env.engine, ["a", "b"])
    body = api.get(f"/api/nlchat/{chat_eid}/custom_content", headers=api.admin).json()
    assert list(body) == ["html"] and "answer to a" in body["html"] and "answer to b" in body["html"]
    missing = api.get("/api/nlchat/999999/custom_content", headers=api.admin)
    assert missing.status_code == 404 and missing.json() == {"detail": "NLChat not found"}
    assert api.get("/api/nlchat/abc/custom_content", headers=api.admin).status_code == 422


def test_chat_stream_sends_the_driver_chunks(api, chat_env, quillet, models):
    chat_eid, _ = make_chat(chat_env.engine, ["a", "b"])
    response = api.get(f"/api/nlchat/{chat_eid}/custom_content/stream", headers=api.admin)
    assert response.status_code == 200
    assert response.headers["content-type"].startswith("text/html")
    assert response.headers["cache-control"] == "no-cache" and response.headers["x-accel-buffering"] == "no"
    assert response.text == quillet.get_nlchat_custom_view_content(load(chat_env.engine, models.NLChat, chat_eid))
    assert api.get("/api/nlchat/424242/custom_content/stream", headers=api.admin).status_code == 404


def test_a_failing_stream_step_ends_with_the_error_card(api, chat_env, pelmar, monkeypatch):
    chat_eid, _ = make_chat(chat_env.engine, ["a"])

    def failing_stream(chat, session, target_entities=None):
        yield "<!--stream_start-->"
        yield "two"
        raise RuntimeError("the third chunk broke")

    monkeypatch.setattr(pelmar, "get_nlchat_custom_view_content_stream", failing_stream)
    response = api.get(f"/api/nlchat/{chat_eid}/custom_content/stream", headers=api.admin)
    assert response.status_code == 200
    assert response.text.startswith("<!--stream_start-->two<div class=\"dw-sentence-error-card\"")
    assert chat_env.log.contains("the third chunk broke")
    assert any("Traceback" in t and "the third chunk broke" in t for t in chat_env.log.texts())


def test_locale_and_user_reach_the_renderer_and_the_locale_is_reset(api, chat_env, pelmar, monkeypatch):
    from corvane_framework.utils.orrin import request_locale
    import kestrum.modules.nlp.nlp_agentic_logic.calvet as calvet

    seen = {}

    def render(chat, session, target_entities=None):
        seen.update(locale=request_locale.get(), user=calvet._current_request_user.get(), targets=target_entities)
        return "<p>ok</p>"

    monkeypatch.setattr(pelmar, "get_nlchat_custom_view_content", render)
    chat_eid, _ = make_chat(chat_env.engine, ["a"])
    headers = dict(api.admin, **{"Accept-Language": "fr"})
    api.get(f"/api/nlchat/{chat_eid}/custom_content?lang=es", headers=headers)
    assert seen == {"locale": "es", "user": "alice", "targets": None}
    api.get(f"/api/nlchat/{chat_eid}/custom_content", headers=headers)
    assert seen["locale"] == "fr"


def test_plain_routes_reset_the_locale_on_failure(chat_env, pelmar, monkeypatch):
    from starlette.requests import Request

    from corvane_framework.orm import Session
    from corvane_framework.utils.orrin import request_locale

    def render(chat, session, target_entities=None):
        assert request_locale.get() == "es"
        raise ValueError("render failed")

    monkeypatch.setattr(pelmar, "get_nlchat_custom_view_content", render)
    chat_eid, _ = make_chat(chat_env.engine, ["a"])
    request = Request({"type": "http", "headers": [], "state": {}})
    before = request_locale.get()
    with Session(chat_env.engine) as s, pytest.raises(ValueError):
        pelmar.get_nlchat_content(nl_chat_eid=chat_eid, request=request, lang="es", target_entity_type=None,
                                  target_entity_id=None, session=s)
    assert request_locale.get() == before


def test_target_entities(api, chat_env, pelmar, monkeypatch, models):
    seen = []
    monkeypatch.setattr(pelmar, "get_nlchat_custom_view_content",
                        lambda chat, session, target_entities=None: seen.append(target_entities) or "")
    chat_eid, (sentence_eid,) = make_chat(chat_env.engine, ["a"])
    url = f"/api/nlchat/{chat_eid}/custom_content"
    api.get(url + f"?target_entity_type=DW_NLSENTENCE&target_entity_id={sentence_eid}", headers=api.admin)
    assert [r.eid for r in seen[-1]] == [sentence_eid]
    api.get(url + "?target_entity_type=NLSentence", headers=api.admin)
    assert seen[-1] is None
    api.get(url + "?target_entity_type=nothing&target_entity_id=1", headers=api.admin)
    api.get(url + "?target_entity_type=NLSentence&target_entity_id=987654", headers=api.admin)
    api.get(url + "?target_entity_type=DbConnector&target_entity_id=1", headers=api.admin)
    assert seen[-3:] == [None, None, None]
    assert chat_env.log.contains("_resolve_target_entities: unknown target_entity_type 'nothing'")
    assert chat_env.log.contains("_resolve_target_entities: NLSentence 987654 not found")


@pytest.mark.parametrize("route", ["custom_content", "chart"])
def test_the_sales_placeholder(api, chat_env, pelmar, monkeypatch, route):
    def not_provided(sentence, session, results_only=False, target_entities=None):
        raise NotImplementedError("RQL")

    monkeypatch.setattr(pelmar, "get_nlsentence_custom_view_content", not_provided)
    _, (eid,) = make_chat(chat_env.engine, ["q"])
    body = api.get(f"/api/nlsentence/{eid}/{route}", headers=api.admin).json()
    html = body["html"] if route == "custom_content" else body["chart_html"]
    assert html == ('<div style="padding:8px 12px;border:1px dashed #d9d9d9;border-radius:6px;color:#8c8c8c;'
                    'font-size:13px;">Natural Language results are not available yet.</div>')
    from kestrum.modules.nlp.models import NLSentence
    monkeypatch.setattr(NLSentence, "title", "Sales <b>", raising=False)
    body = api.get(f"/api/nlsentence/{eid}/{route}", headers=api.admin).json()
    html = body["html"] if route == "custom_content" else body["chart_html"]
    assert html.endswith(" for \u201cSales &lt;b&gt;\u201d.</div>")
    if route == "custom_content":
        assert body["title"] == "Sales <b>"
    else:
        assert list(body) == ["chart_html"]


def test_sentence_content_and_chart(api, chat_env):
    _, (eid,) = make_chat(chat_env.engine, ["count the orders"])
    body = api.get(f"/api/nlsentence/{eid}/custom_content", headers=api.admin).json()
    assert list(body) == ["html", "title"] and body["title"] is None and "<textarea" in body["html"]
    assert api.get(f"/api/nlsentence/{eid}/custom_content?results_only=true", headers=api.admin).json()["html"] == \
        '<p class="answer">answer to count the orders</p>'
    chart = api.get(f"/api/nlsentence/{eid}/chart", headers=api.admin).json()
    assert chart == {"chart_html": '<p class="answer">answer to count the orders</p>'}
    assert api.get("/api/nlsentence/99999/chart", headers=api.admin).json() == {"detail": "NLSentence not found"}


# ---- settings and sentence updates --------------------------------------------------------------

def test_sync_settings_propagates_the_mirrored_fields(api, chat_env, models):
    chat_eid, eids = make_chat(chat_env.engine, ["a", "b", "c"])
    body = api.patch(f"/api/nlchat/{chat_eid}/sync_nlsentence_settings", headers=api.admin,
                     json={"row_limit": "50", "nl_chat_description": "d", "unknown": 1}).json()
    assert body == {"updated_nlchat_eid": chat_eid, "synced_sentence_eids": sorted(body["synced_sentence_eids"])}
    assert sorted(body["synced_sentence_eids"]) == eids
    assert [load(chat_env.engine, models.NLSentence, e).row_limit for e in eids] == [50, 50, 50]
    assert load(chat_env.engine, models.NLChat, chat_eid).nl_chat_description == "d"
    empty = api.patch(f"/api/nlchat/{chat_eid}/sync_nlsentence_settings", headers=api.admin, json={}).json()
    assert empty["synced_sentence_eids"] == []


@pytest.mark.parametrize("payload, detail_part", [
    ({"row_limit": "many"}, "row_limit"),
    ({"show_results_context": "yes"}, "show_results_context"),
    ({"nl_chat_name": 5}, "nl_chat_name"),
])
def test_values_a_column_cannot_hold_are_refused(api, chat_env, models, payload, detail_part):
    chat_eid, eids = make_chat(chat_env.engine, ["a"], name="before")
    response = api.patch(f"/api/nlchat/{chat_eid}/sync_nlsentence_settings", headers=api.admin,
                         json=dict(payload, nl_chat_description="changed"))
    assert response.status_code == 400 and detail_part in response.json()["detail"]
    chat = load(chat_env.engine, models.NLChat, chat_eid)
    assert chat.nl_chat_name == "before" and chat.nl_chat_description is None


def test_keys_relationships_and_dunder_names_are_not_assigned(api, chat_env, models):
    chat_eid, (eid,) = make_chat(chat_env.engine, ["a"])
    response = api.patch(f"/api/nlsentence/{eid}", headers=api.admin,
                         json={"eid": 1, "nl_answers": [], "nlchat_parents": [], "__class__": "x",
                               "nl_sentence_name": "named"})
    assert response.status_code == 200
    body = response.json()
    assert body["eid"] == eid and body["nl_sentence_name"] == "named"
    assert load(chat_env.engine, models.NLSentence, eid) is not None


def test_server_set_columns_are_not_the_clients_and_the_asker_is_stamped_at_creation(api, chat_env, models):
    """The asker, the creation date and the dw_ stamps are kept out of every body: the sentence's
    creator is its asker from the start, and neither its creator nor an Admin can change that."""
    from corvane_framework import auth

    token = auth.current_user_var.set({"username": "bob", "roles": ["Reader"]})
    try:
        chat_eid, _ = make_chat(chat_env.engine, [])
    finally:
        auth.current_user_var.reset(token)
    forged = {"dw_user_who_asked": "mallory", "creation_date": "2001-01-01T00:00:00"}
    created = api.post(f"/api/nlchat/{chat_eid}/nlsentence", headers=api.reader,
                       json={"nl_sentence": "count the orders", **forged})
    assert created.status_code == 200
    eid = created.json()["eid"]
    stored = load(chat_env.engine, models.NLSentence, eid)
    assert stored.dw_user_who_asked == "bob" and stored.creation_date.year != 2001
    made = stored.creation_date
    for url, headers in ((f"/api/nlsentence/{eid}", api.reader), (f"/api/nlsentence/{eid}", api.admin),
                         (f"/api/nlchat/{chat_eid}/nlsentence/{eid}", api.admin)):
        response = api.patch(url, headers=headers, json={"nl_sentence_name": "named", **forged})
        assert response.status_code == 200, url
    stored = load(chat_env.engine, models.NLSentence, eid)
    assert (stored.nl_sentence_name, stored.dw_user_who_asked, stored.creation_date) == ("named", "bob", made)
    # the stamp at answer time fills an empty asker only: an Admin answering bob's sentence is not its asker
    from kestrum.modules.nlp.nlp_agentic_logic import calvet

    calvet.stamp_nlsentence_user(eid, username="alice")
    assert load(chat_env.engine, models.NLSentence, eid).dw_user_who_asked == "bob"
    chat = api.patch(f"/api/nlchat/{chat_eid}/sync_nlsentence_settings", headers=api.admin,
                     json={"creation_date": "2001-01-01T00:00:00"})
    assert chat.status_code == 200
    assert load(chat_env.engine, models.NLChat, chat_eid).creation_date.year != 2001


def test_sentence_update_redetects_the_language(api, chat_env, pelmar, monkeypatch):
    import kestrum.modules.nlp.platform.tamberl as tamberl

    monkeypatch.setattr(tamberl, "detect_language", lambda text: {"hola amigos": "es", "bonjour": "fr"}.get(text, "en"))
    chat_eid, (eid,) = make_chat(chat_env.engine, ["a"])
    body = api.patch(f"/api/nlsentence/{eid}", headers=api.admin,
                     json={"nl_sentence": "hola amigos", "nl_sentence_language": "en"}).json()
    assert body["nl_sentence_language"] == "es" and body["nl_sentence"] == "hola amigos"
    body = api.patch(f"/api/nlchat/123456/nlsentence/{eid}", headers=api.admin, json={"nl_sentence": "bonjour"}).json()
    assert body["nl_sentence_language"] == "en"
    body = api.patch(f"/api/nlsentence/{eid}", headers=api.admin, json={"nl_sentence_language": "es"}).json()
    assert body["nl_sentence_language"] == "es"
    assert set(body) >= {"eid", "nl_sentence", "row_limit", "creation_date"}
    assert api.patch("/api/nlsentence/99999", headers=api.admin, json={}).status_code == 404
    assert api.patch(f"/api/nlsentence/{eid}", headers=api.admin, json=[1]).status_code == 422


def test_language_helpers(pelmar, monkeypatch):
    import kestrum.modules.nlp.platform.tamberl as tamberl

    monkeypatch.setattr(tamberl, "detect_language", lambda text: {"bonjour": "fr", "hola": "es"}[text])
    assert pelmar._detect_language_from_text("bonjour") == "en"
    assert pelmar._detect_language_from_text("hola") == "es"
    assert pelmar._detect_language_from_text("unknown") == "en"  # the detector fails: English
    assert pelmar._detect_language_from_text("   ") == "en"
    assert [pelmar._normalize_language(v) for v in (" Es ", "fr", 3, None)] == ["es", "en", "en", "en"]


def test_request_user_rules(pelmar, monkeypatch):
    from types import SimpleNamespace

    import kestrum.modules.nlp.nlp_agentic_logic.calvet as calvet

    def user_after(state, switch):
        monkeypatch.setenv("CORVANE_AUTH_DISABLED", switch)
        token = calvet._current_request_user.set(None)
        try:
            pelmar._set_request_user(SimpleNamespace(state=state))
            return calvet._current_request_user.get()
        finally:
            calvet._current_request_user.reset(token)

    assert user_after(SimpleNamespace(), "true") == "dev"
    assert user_after(SimpleNamespace(), "TRUE") is None
    assert user_after(SimpleNamespace(), "yes") is None
    assert user_after(SimpleNamespace(user={"username": "eve"}), "1") == "eve"
    assert user_after(SimpleNamespace(user={"name": "x"}), "") is None
    assert user_after(SimpleNamespace(user={"username": ""}), "") is None
    assert user_after(SimpleNamespace(user="carol"), "") == "carol"
    pelmar._set_request_user(object())  # no state: nothing, no error


def test_resolve_request_locale(pelmar):
    from types import SimpleNamespace

    request = SimpleNamespace(headers={"accept-language": "fr-CH, fr;q=0.9"})
    assert pelmar._resolve_request_locale("ES", request) == "ES"
    assert pelmar._resolve_request_locale(None, request) == "fr-ch"
    assert pelmar._resolve_request_locale(None, SimpleNamespace(headers={})) is None
    assert pelmar._resolve_request_locale(None, None) is None


# ---- clearing and deleting -------------------------------------------------------------------------

def _count(engine, model, **where):
    from corvane_framework.orm import Session, select

    with Session(engine) as s:
        statement = select(model)
        for key, value in where.items():
            statement = statement.where(getattr(model, key) == value)
        return len(s.exec(statement).all())


def test_clear_reports_12_5_9_ascending_and_removes_the_link_rows(api, chat_env, models):
    from corvane_framework.orm import Session

    with Session(chat_env.engine) as s:
        connector = models.DbConnector(database_alias="c")
        s.add(connector)
        s.commit()
        connector_eid = connector.eid
    chat_eid, (eid, other) = make_chat(chat_env.engine, ["a", "b"])
    for answer_eid in (12, 5, 9):
        add_answer(chat_env.engine, eid, eid=answer_eid, connector_eid=connector_eid)
    add_answer(chat_env.engine, other, eid=77)
    body = api.delete(f"/api/nlsentence/{eid}/answers", headers=api.admin).json()
    assert body == {"nl_sentence_eid": eid, "cleared_db_query_eids": [5, 9, 12], "cleared_count": 3}
    assert _count(chat_env.engine, models.is_interpreted_as, eid_from=eid) == 0
    assert _count(chat_env.engine, models.connects_via_db_connection) == 0
    assert _count(chat_env.engine, models.NLAnswer) == 1
    again = api.delete(f"/api/nlsentence/{eid}/answers", headers=api.admin).json()
    assert again["cleared_count"] == 0


def test_clear_chat_counts_a_shared_answer_once(api, chat_env, models):
    from corvane_framework.orm import Session

    chat_eid, (a, b) = make_chat(chat_env.engine, ["a", "b"])
    shared = add_answer(chat_env.engine, a)
    with Session(chat_env.engine) as s:
        s.add(models.is_interpreted_as(eid_from=b, eid_to=shared))
        s.commit()
    body = api.delete(f"/api/nlchat/{chat_eid}/answers", headers=api.admin).json()
    assert body["nl_sentence_eids"] == [a, b] and body["cleared_db_query_eids"] == [shared]
    assert body["cleared_count"] == 1
    empty_chat, _ = make_chat(chat_env.engine, [])
    assert api.delete(f"/api/nlchat/{empty_chat}/answers", headers=api.admin).json() == {
        "nl_chat_eid": empty_chat, "nl_sentence_eids": [], "cleared_db_query_eids": [], "cleared_count": 0}


def test_delete_removes_the_sentence_with_every_link_table(api, chat_env, models):
    from corvane_framework.orm import Session

    chat_eid, (eid, keep) = make_chat(chat_env.engine, ["a", "b"])
    add_answer(chat_env.engine, eid)
    with Session(chat_env.engine) as s:
        s.add(models.nlsentence_is_limited_to(eid_from=eid, eid_to=3))
        s.commit()
    response = api.delete(f"/api/nlsentence/{eid}", headers=api.admin)
    assert response.status_code == 204 and response.content == b""
    assert load(chat_env.engine, models.NLSentence, eid) is None
    for model in (models.has_nl_sentence, models.is_interpreted_as, models.nlsentence_is_limited_to):
        assert _count(chat_env.engine, model, eid_from=chat_eid if model is models.has_nl_sentence else eid) == \
            (1 if model is models.has_nl_sentence else 0)
    assert _count(chat_env.engine, models.has_nl_sentence, eid_to=eid) == 0
    assert _count(chat_env.engine, models.NLAnswer) == 0
    assert api.delete(f"/api/nlsentence/{eid}", headers=api.admin).status_code == 404


def test_clear_routine_edge_inputs(chat_env, pelmar):
    from corvane_framework.orm import Session

    with Session(chat_env.engine) as s:
        assert pelmar._clear_db_queries_for_sentences(s, []) == []
        assert pelmar._clear_db_queries_for_sentences(s, [None, None]) == []
        with pytest.raises(TypeError):
            pelmar._clear_db_queries_for_sentences(s, ["x"])


# ---- ownership ------------------------------------------------------------------------------------

def test_writes_need_the_chat_owner_reads_stay_open(api, chat_env, models):
    chat_eid, (eid,) = make_chat(chat_env.engine, ["a"])  # made outside a request: no creator
    writes = [("PATCH", f"/api/nlchat/{chat_eid}/sync_nlsentence_settings", {}),
              ("PATCH", f"/api/nlsentence/{eid}", {}),
              ("PATCH", f"/api/nlchat/{chat_eid}/nlsentence/{eid}", {}),
              ("DELETE", f"/api/nlsentence/{eid}/answers", None),
              ("DELETE", f"/api/nlsentence/{eid}", None),
              ("DELETE", f"/api/nlchat/{chat_eid}/answers", None),
              ("PATCH", f"/api/nlchat/{chat_eid}/scope", {}),
              ("POST", f"/api/nlchat/{chat_eid}/nlsentence", {"nl_sentence": "x"})]
    for method, url, body in writes:
        response = api.request(method, url, json=body, headers=api.reader)
        assert response.status_code == 403, url
    assert load(chat_env.engine, models.NLSentence, eid) is not None
    assert api.get(f"/api/nlchat/{chat_eid}/scope", headers=api.reader).status_code == 200
    assert api.get(f"/api/nlsentence/{eid}/chart", headers=api.reader).status_code == 200


def test_the_creator_of_a_chat_may_write_it_and_its_sentences(api, chat_env, models):
    from corvane_framework import auth

    token = auth.current_user_var.set({"username": "bob", "roles": ["Reader"]})
    try:
        chat_eid, _ = make_chat(chat_env.engine, [])
    finally:
        auth.current_user_var.reset(token)
    created = api.post(f"/api/nlchat/{chat_eid}/nlsentence", headers=api.reader, json={"nl_sentence": "q"})
    assert created.status_code == 200
    eid = created.json()["eid"]
    # Route 7 checks the sentence's chats, not the chat of the path.
    other_chat, _ = make_chat(chat_env.engine, [])
    assert api.patch(f"/api/nlchat/{other_chat}/nlsentence/{eid}", headers=api.reader,
                     json={"nl_sentence_name": "n"}).status_code == 200
    owned_elsewhere, (foreign,) = make_chat(chat_env.engine, ["f"])
    assert api.patch(f"/api/nlchat/{chat_eid}/nlsentence/{foreign}", headers=api.reader,
                     json={"nl_sentence_name": "n"}).status_code == 403


# ---- pickers ----------------------------------------------------------------------------------------

@pytest.fixture
def modules(monkeypatch):
    import kestrum.modules.nlp.nlp_chat_logic.wendle as wendle

    options = [{"id": f"app.modules.m{i:02d}", "label": f"Module {i}"} for i in range(25, 0, -1)]
    options.append({"id": "app.modules.Sales", "label": "Ventas Sales"})
    monkeypatch.setattr(wendle, "list_available_modules", lambda: list(options))
    monkeypatch.setattr(wendle, "list_model_names_for_module", lambda module_id: ["Invoice"] if "Sales" in module_id else [])
    return options


def test_module_picker_pages_and_searches(api, modules):
    page2 = api.get("/api/nlchat/scope-options/modules?page=2&page_size=20", headers=api.admin).json()
    assert page2["total"] == 26 and len(page2["items"]) == 6
    assert page2["items"][0]["id"] == "app.modules.m21"
    assert api.get("/api/nlchat/scope-options/modules?page=3&page_size=20", headers=api.admin).json() == \
        {"total": 26, "items": []}
    found = api.get("/api/nlchat/scope-options/modules?q=%20VENTAS%20", headers=api.admin).json()
    assert found == {"total": 1, "items": [{"id": "app.modules.Sales", "label": "Ventas Sales"}]}
    assert api.get("/api/nlchat/scope-options/modules?q=%20%20", headers=api.admin).json()["total"] == 26
    for bad in ("page=0", "page_size=0", "page_size=201"):
        assert api.get("/api/nlchat/scope-options/modules?" + bad, headers=api.admin).status_code == 422
    assert api.get("/api/nlchat/scope-options/modules?page_size=200", headers=api.admin).status_code == 200


# (page - 1) * page_size beyond 64 bits would wrap to 0 (the first page) or below (the last options).
@pytest.mark.parametrize("page, page_size", [(4, 200), (2**61 + 1, 200), (2**63 - 1, 2), (2**62, 200)])
def test_a_page_past_the_end_is_empty_however_large(api, modules, pelmar, page, page_size):
    body = api.get(f"/api/nlchat/scope-options/modules?page={page}&page_size={page_size}", headers=api.admin).json()
    assert body == {"total": 26, "items": []}
    assert pelmar._paginate(modules, None, page, page_size, lambda o: o["id"]) == {"total": 26, "items": []}


def test_paginate_is_stable_and_case_blind(pelmar):
    items = [{"k": "b"}, {"k": "A"}, {"k": "a"}, {"k": "B"}, {"k": "\u00c9"}]
    out = pelmar._paginate(items, None, 1, 10, lambda o: o["k"])
    assert [o["k"] for o in out["items"]] == ["A", "a", "b", "B", "\u00c9"]
    assert pelmar._paginate(items, "\u00e9", 1, 10, lambda o: o["k"]) == {"total": 1, "items": [{"k": "\u00c9"}]}


def test_document_urls_and_module_models(api, chat_env, modules):
    open("dw_config.ini", "w").write("[documents]\ndocument_source_urls = https://a.example/x\n"
                                     "  https://b.example/y ,, https://a.example/x\n")
    body = api.get("/api/nlchat/scope-options/document-urls", headers=api.admin).json()
    assert body == {"total": 3, "items": [{"url": "https://a.example/x"}, {"url": "https://a.example/x"},
                                          {"url": "https://b.example/y"}]}
    assert api.get("/api/nlchat/scope-options/modules/app.modules.Sales/models", headers=api.admin).json() == \
        {"names": ["Invoice"]}
    missing = api.get("/api/nlchat/scope-options/modules/app/modules/none/models", headers=api.admin)
    assert missing.status_code == 404 and missing.json() == {"detail": "Module not found"}


# ---- scope -----------------------------------------------------------------------------------------

def test_scope_read_and_update(api, chat_env, models, modules):
    from corvane_framework.orm import Session

    with Session(chat_env.engine) as s:
        connector = models.DbConnector(database_alias="chinook")
        s.add(connector)
        s.commit()
        connector_eid = connector.eid
    chat_eid, (eid,) = make_chat(chat_env.engine, ["a"])
    assert api.get(f"/api/nlchat/{chat_eid}/scope", headers=api.admin).json() == {
        "nl_chat_eid": chat_eid, "modules": [], "db_connectors": [], "document_urls": []}
    add_answer(chat_env.engine, eid)
    body = api.patch(f"/api/nlchat/{chat_eid}/scope", headers=api.admin, json={
        "modules": ["app.modules.Sales", "gone.module", "app.modules.Sales"],
        "db_connector_eids": [connector_eid, 999999], "document_urls": ["https://d.example"]}).json()
    assert body == {"nl_chat_eid": chat_eid, "modules": ["app.modules.Sales", "gone.module", "app.modules.Sales"],
                    "db_connector_eids": [connector_eid, 999999], "document_urls": ["https://d.example"],
                    "cleared_answer_count": 1}
    chat = load(chat_env.engine, models.NLChat, chat_eid)
    assert chat.scope_modules == json.dumps(["app.modules.Sales", "gone.module", "app.modules.Sales"])
    read = api.get(f"/api/nlchat/{chat_eid}/scope", headers=api.admin).json()
    assert read["modules"] == [{"id": "app.modules.Sales", "label": "Ventas Sales"},
                               {"id": "gone.module", "label": "gone.module"},
                               {"id": "app.modules.Sales", "label": "Ventas Sales"}]
    assert read["db_connectors"] == [{"eid": connector_eid, "database_alias": "chinook"}]
    cleared = api.patch(f"/api/nlchat/{chat_eid}/scope", headers=api.admin, json={"modules": []}).json()
    assert cleared["modules"] == [] and cleared["db_connector_eids"] == [connector_eid, 999999]
    assert load(chat_env.engine, models.NLChat, chat_eid).scope_modules is None


@pytest.mark.parametrize("payload", [{"modules": "app.modules.Sales"}, {"modules": [1]},
                                     {"db_connector_eids": [True]}, {"db_connector_eids": ["3"]},
                                     {"document_urls": {"a": 1}}, {"db_connector_eids": 3}])
def test_scope_values_must_be_lists_of_their_kind(api, chat_env, models, payload):
    chat_eid, _ = make_chat(chat_env.engine, [])
    response = api.patch(f"/api/nlchat/{chat_eid}/scope", headers=api.admin,
                         json=dict(payload, document_urls=payload.get("document_urls", ["https://ok"])))
    assert response.status_code == 400 and next(iter(payload)) in response.json()["detail"]
    assert load(chat_env.engine, models.NLChat, chat_eid).scope_document_urls is None


def test_connector_eids_without_a_fraction_are_integers(api, chat_env, models):
    chat_eid, _ = make_chat(chat_env.engine, [])
    response = api.patch(f"/api/nlchat/{chat_eid}/scope", headers=api.admin, json={"db_connector_eids": [3.0, 4]})
    assert response.status_code == 200 and response.json()["db_connector_eids"] == [3, 4]
    assert load(chat_env.engine, models.NLChat, chat_eid).scope_db_connector_eids == "[3, 4]"
    response = api.patch(f"/api/nlchat/{chat_eid}/scope", headers=api.admin, json={"db_connector_eids": [3.5]})
    assert response.status_code == 400


@pytest.mark.parametrize("eids, index", [([2**64], 0), ([1, -2**63 - 1], 1), ([1, 2, 1e30], 2)])
def test_connector_eids_beyond_the_eid_range_are_refused(api, chat_env, models, eids, index):
    chat_eid, _ = make_chat(chat_env.engine, [])
    response = api.patch(f"/api/nlchat/{chat_eid}/scope", headers=api.admin,
                         json={"db_connector_eids": eids, "modules": ["app.modules.Sales"]})
    assert response.status_code == 422
    assert [e["loc"] for e in response.json()["detail"]] == [["body", "db_connector_eids", index]]
    chat = load(chat_env.engine, models.NLChat, chat_eid)
    assert (chat.scope_db_connector_eids, chat.scope_modules) == (None, None)
    assert api.get(f"/api/nlchat/{chat_eid}/scope", headers=api.admin).status_code == 200


def send_json(api, method, url, text):
    """A request whose body is the JSON text as written (a lone surrogate escape included)."""
    return api.request(method, url, content=text.encode("ascii"),
                       headers={**api.admin, "Content-Type": "application/json"})


def test_lone_surrogates_are_refused_naming_the_member(api, chat_env, models):
    import sqlalchemy as sa

    chat_eid, (eid,) = make_chat(chat_env.engine, ["a"], name="before")
    before = load(chat_env.engine, models.NLSentence, eid).nl_sentence_name
    cases = [
        ("PATCH", f"/api/nlsentence/{eid}", '{"nl_sentence": "list \\ud800 customers"}', ["body", "nl_sentence"]),
        ("PATCH", f"/api/nlchat/{chat_eid}/nlsentence/{eid}", '{"nl_sentence_name": "\\udfff"}',
         ["body", "nl_sentence_name"]),
        ("POST", f"/api/nlchat/{chat_eid}/nlsentence", '{"nl_sentence": "a\\ud83d"}', ["body", "nl_sentence"]),
        ("PATCH", f"/api/nlchat/{chat_eid}/sync_nlsentence_settings", '{"nl_chat_name": "\\ud800"}',
         ["body", "nl_chat_name"]),
        ("PATCH", f"/api/nlchat/{chat_eid}/scope", '{"modules": ["app.modules.Sales", "\\ud800"]}',
         ["body", "modules", 1]),
        ("PATCH", f"/api/nlchat/{chat_eid}/scope", '{"document_urls": ["https://x/\\udc00"]}',
         ["body", "document_urls", 0]),
    ]
    for method, url, text, loc in cases:
        response = send_json(api, method, url, text)
        assert response.status_code == 422, (url, text, response.text)
        assert [e["loc"] for e in response.json()["detail"]] == [loc], (url, text)
    sentence, chat = load(chat_env.engine, models.NLSentence, eid), load(chat_env.engine, models.NLChat, chat_eid)
    assert (sentence.nl_sentence, sentence.nl_sentence_name) == ("a", before)
    assert (chat.nl_chat_name, chat.scope_modules, chat.scope_document_urls) == ("before", None, None)
    with chat_env.engine.connect() as connection:
        links = connection.execute(sa.select(sa.func.count()).select_from(models.has_nl_sentence.__table__)
                                   .where(models.has_nl_sentence.eid_from == chat_eid)).scalar()
    assert links == 1
    # A surrogate pair written as two escapes is one character, and is stored.
    assert send_json(api, "PATCH", f"/api/nlsentence/{eid}", '{"nl_sentence": "\\ud83d\\ude00"}').status_code == 200
    assert load(chat_env.engine, models.NLSentence, eid).nl_sentence == "\U0001F600"


@pytest.mark.parametrize("stored", ["not json", '"Sales"', "5", '{"a": 1}', "true"])
def test_undecodable_scope_reads_as_empty(api, chat_env, models, modules, stored):
    """Text that is not JSON, and JSON that is not an array (which the read would otherwise hand on as it
    is: text split into letters, a number that fails the listing), reads as [] in every column."""
    from corvane_framework.orm import Session

    chat_eid, _ = make_chat(chat_env.engine, [])
    with Session(chat_env.engine) as s:
        chat = s.get(models.NLChat, chat_eid)
        chat.scope_modules = chat.scope_db_connector_eids = chat.scope_document_urls = stored
        s.commit()
    read = api.get(f"/api/nlchat/{chat_eid}/scope", headers=api.admin)
    assert read.status_code == 200
    assert {k: read.json()[k] for k in ("modules", "db_connectors", "document_urls")} == \
        {"modules": [], "db_connectors": [], "document_urls": []}
    missing = api.get("/api/nlchat/999999/scope", headers=api.admin)
    assert missing.status_code == 404 and missing.json() == {"detail": "NLChat not found"}


# ---- creation ----------------------------------------------------------------------------------------

def test_english_in_a_spanish_chat(api, chat_env, models, monkeypatch):
    import kestrum.modules.nlp.platform.tamberl as tamberl

    monkeypatch.setattr(tamberl, "detect_language", lambda text: "en")
    from corvane_framework.orm import Session

    chat_eid, _ = make_chat(chat_env.engine, [], language="es", name="Ventas")
    with Session(chat_env.engine) as s:
        s.get(models.NLChat, chat_eid).row_limit = 7
        s.commit()
    body = api.post(f"/api/nlchat/{chat_eid}/nlsentence", headers=api.admin,
                    json={"nl_sentence": "list the invoices", "row_limit": 3, "bogus": 1}).json()
    assert body["nl_sentence_language"] == "en" and body["row_limit"] == 3 and body["nl_sentence_name"] is None
    assert _count(chat_env.engine, models.has_nl_sentence, eid_from=chat_eid, eid_to=body["eid"]) == 1
    inherited = api.post(f"/api/nlchat/{chat_eid}/nlsentence", headers=api.admin, json={}).json()
    assert inherited["nl_sentence_language"] == "es" and inherited["row_limit"] == 7
    blank = api.post(f"/api/nlchat/{chat_eid}/nlsentence", headers=api.admin, json={"nl_sentence": ""}).json()
    assert blank["nl_sentence_language"] == "en"
    bad = api.post(f"/api/nlchat/{chat_eid}/nlsentence", headers=api.admin, json={"row_limit": "lots"})
    assert bad.status_code == 400 and "row_limit" in bad.json()["detail"]
    assert api.post("/api/nlchat/999999/nlsentence", headers=api.admin, json={}).json() == {"detail": "NLChat not found"}


# ---- suggestions ------------------------------------------------------------------------------------

def test_suggestion_routes_answer_501_without_kelvane(api, chat_env, monkeypatch):
    from hidden_modules import hide_module

    hide_module(monkeypatch, "kestrum.modules.nlp.nlp_agentic_logic.kelvane")
    chat_eid, _ = make_chat(chat_env.engine, [])
    response = api.get(f"/api/nlchat/{chat_eid}/kelvane", headers=api.admin)
    assert response.status_code == 501 and response.json() == {"detail": "Not implemented yet: kelvane"}
    assert api.get("/api/nlchat/999999/kelvane", headers=api.admin).status_code == 404
    assert api.get("/api/kelvane/model/nothing_here", headers=api.admin).json() == {"detail": "Unknown model: nothing_here"}
    assert api.get("/api/kelvane/dashboard-tab?models=%20,%20", headers=api.admin).json() == \
        {"llm_available": True, "suggestions": []}


@pytest.fixture
def kelvane(monkeypatch):
    import sys
    import types

    calls = []
    module = types.ModuleType("kestrum.modules.nlp.nlp_agentic_logic.kelvane")
    state = {"available": False}
    module._llm_and_availability = lambda: (None, state["available"])
    module._llm_and_availability_for_suggestion_methods = lambda: (None, state["available"])

    def generator(name):
        def generate(*args, locale=None):
            calls.append((name, args, locale))
            return [{"category": "native_syntax", "text": name}]
        return generate

    for name in ("generate_chat_page_suggestions", "generate_model_list_suggestions",
                 "generate_model_show_suggestions", "generate_exceptionalert_show_suggestions",
                 "generate_dashboard_tab_suggestions", "generate_dbconnector_show_data_suggestions"):
        setattr(module, name, generator(name))
    monkeypatch.setitem(sys.modules, module.__name__, module)
    return types.SimpleNamespace(calls=calls, state=state)


def test_suggestion_routes_with_kelvane(api, chat_env, models, kelvane):
    from corvane_framework.orm import Session

    chat_eid, _ = make_chat(chat_env.engine, [], language="es")
    assert api.get(f"/api/nlchat/{chat_eid}/kelvane", headers=api.admin).json() == \
        {"llm_available": False, "suggestions": []}
    assert kelvane.calls == []
    kelvane.state["available"] = True
    api.get(f"/api/nlchat/{chat_eid}/kelvane", headers=api.admin)
    assert kelvane.calls[-1][0] == "generate_chat_page_suggestions" and kelvane.calls[-1][2] == "es"
    api.get(f"/api/nlchat/{chat_eid}/kelvane?lang=en", headers=api.admin)
    assert kelvane.calls[-1][2] == "en"
    api.get("/api/kelvane/object/dw_nlsentence/%2012%20", headers=api.admin)
    assert kelvane.calls[-1][0] == "generate_model_show_suggestions" and kelvane.calls[-1][1][1] == 12
    api.get("/api/kelvane/object/dw_nlsentence/ab12", headers=api.admin)
    assert kelvane.calls[-1][1][1] == "ab12"
    api.get("/api/kelvane/dashboard-tab?models=NLSentence,,dw_nlsentence,NLChat,nothing", headers=api.admin)
    assert kelvane.calls[-1][1][0] == [models.NLSentence, models.NLChat]
    assert api.get("/api/kelvane/model/DbConnector", headers=api.admin).status_code == 404
    with Session(chat_env.engine) as s:
        connector = models.DbConnector(database_alias="x")
        s.add(connector)
        s.commit()
        connector_eid = connector.eid
    for tables, scope in [("", None), (" , ", []), ("Invoice, Customer ", ["Invoice", "Customer"])]:
        body = api.get(f"/api/kelvane/dbconnector/{connector_eid}/data?tables={tables}", headers=api.admin).json()
        assert body["llm_available"] is True and kelvane.calls[-1][1][1] == scope
    assert api.get("/api/kelvane/dbconnector/999999/data", headers=api.admin).json() == {"detail": "DbConnector not found"}
