"""The NL Chat pages of the host: `/nlchat` lists the chats and makes one, `/nlchat/{eid}` shows a
chat whose answers stream in from the engine's API (route /api/nlchat/{eid}/custom_content/stream),
sentence by sentence, with its editable fields, the Ask box and the maintenance buttons."""
from __future__ import annotations

import html
import json

from fastapi import FastAPI, HTTPException, Request
from fastapi.responses import HTMLResponse, RedirectResponse

from corvane_framework import db as host_db
from corvane_framework.utils.orrin import _, reset_request_locale, resolve_locale_from_accept_language, set_request_locale

# The sentences of the chat `make run` seeds: a table, a count and a chart.
SEEDED_CHAT_NAME = "Sales questions"
SEEDED_SENTENCES = ["list the customers in Paris", "count the orders", "chart total sales by country"]

PAGE_STYLE = """body{font-family:system-ui,sans-serif;margin:1.5rem auto;max-width:72rem;color:#222}
.dw-toolbar{display:flex;gap:.5rem;align-items:center;margin:.5rem 0}
.dw-slot{margin:0 0 .5rem}.dw-slot-tools{display:flex;gap:.4rem;justify-content:flex-end;font-size:12px}
.dw-panel{border:1px solid #dbe3ef;border-radius:8px;padding:.6rem 1rem;margin:.6rem 0}
#dw-ask textarea{width:100%;box-sizing:border-box}"""


def _locale_token(request: Request, lang: str | None):
    return set_request_locale(lang or resolve_locale_from_accept_language(request.headers.get("accept-language")))


def _page(title: str, body: str, lang: str | None) -> str:
    return f"""<!doctype html>
<html lang="{html.escape(lang or 'en')}"><head><meta charset="utf-8"><title>{html.escape(title)} · Corvane</title>
<style>{PAGE_STYLE}</style></head><body>{body}</body></html>"""


def seed_nlchat(engine) -> None:
    """Creates the sample chat with its three sentences when the host has no chat yet."""
    from kestrum.modules.nlp.models import NLChat, NLSentence, has_nl_sentence
    from corvane_framework.orm import Session, select

    with Session(engine) as session:
        if session.exec(select(NLChat)).first() is not None:
            return
        chat = NLChat(nl_chat_name=SEEDED_CHAT_NAME, nl_chat_language="en")
        session.add(chat)
        session.flush()
        for text in SEEDED_SENTENCES:
            sentence = NLSentence(nl_sentence=text, nl_sentence_language="en", nl_sentence_view_type="table")
            session.add(sentence)
            session.flush()
            session.add(has_nl_sentence(eid_from=chat.eid, eid_to=sentence.eid))
        session.commit()


# The chat page's script. The stream is read with a streaming decoder and the markers are looked for
# in the whole text received so far (a read may end anywhere, inside a marker too). The sentence list
# marker makes one slot per sentence; a sentence block goes into its slot once its end marker has
# arrived; the scripts of the block are re-created in order, an external one loaded before the next.
CHAT_SCRIPT = r"""
(function () {
  var root = document.getElementById('dw-nlchat');
  var EID = root.getAttribute('data-eid');
  var LANG = root.getAttribute('data-lang');
  var CSRF = root.getAttribute('data-csrf') || '';
  var API = '/api';
  var content = document.getElementById('dw-nlchat-content');
  var status = document.getElementById('dw-nlchat-status');
  window.dwNlchat = {blocks: [], streams: 0, done: false};

  function q(extra) {
    var p = [];
    if (LANG) p.push('lang=' + encodeURIComponent(LANG));
    if (extra) p.push(extra);
    return p.length ? '?' + p.join('&') : '';
  }
  function api(method, path, body) {
    var init = {method: method, credentials: 'same-origin', headers: {}};
    if (CSRF && method !== 'GET') init.headers['X-CSRF-Token'] = CSRF;
    if (body !== undefined) { init.headers['Content-Type'] = 'application/json'; init.body = JSON.stringify(body); }
    return fetch(API + path, init);
  }
  function runScripts(container) {
    var olds = Array.prototype.slice.call(container.querySelectorAll('script'));
    var chain = Promise.resolve();
    olds.forEach(function (old) {
      chain = chain.then(function () {
        return new Promise(function (resolve) {
          var s = document.createElement('script');
          for (var i = 0; i < old.attributes.length; i++) s.setAttribute(old.attributes[i].name, old.attributes[i].value);
          if (old.src) { s.async = false; s.onload = resolve; s.onerror = resolve; }
          else s.text = old.text;
          old.parentNode.replaceChild(s, old);
          if (!old.src) resolve();
        });
      });
    });
    return chain;
  }
  function makeSlot(eid) {
    var slot = document.createElement('div');
    slot.className = 'dw-slot';
    slot.setAttribute('data-sentence-eid', eid);
    var tools = document.createElement('div');
    tools.className = 'dw-slot-tools';
    tools.innerHTML = '<button type="button" class="dw-clear-sentence">' + T.clear + '</button>' +
                      '<button type="button" class="dw-delete-sentence">' + T.del + '</button>';
    tools.querySelector('.dw-clear-sentence').onclick = function () {
      api('DELETE', '/nlsentence/' + eid + '/answers').then(stream);
    };
    tools.querySelector('.dw-delete-sentence').onclick = function () {
      api('DELETE', '/nlsentence/' + eid).then(stream);
    };
    var body = document.createElement('div');
    body.className = 'dw-slot-body';
    body.textContent = T.waiting;
    slot.appendChild(tools);
    slot.appendChild(body);
    return slot;
  }
  function stream() {
    var run = ++window.dwNlchat.streams;
    window.dwNlchat.done = false;
    window.dwNlchat.blocks = [];
    content.innerHTML = '';
    status.textContent = T.answering;
    var text = '', slots = null, order = [], filled = {}, notice = false;
    function scan(final) {
      if (!slots) {
        var m = /<!--dw-nlchat-sentences:([^>]*?)-->/.exec(text);
        if (!m) return;
        slots = {};
        order = m[1] ? m[1].split(',') : [];
        order.forEach(function (eid) { slots[eid] = makeSlot(eid); content.appendChild(slots[eid]); });
      }
      if (!notice) {
        var listEnd = text.indexOf('-->', text.indexOf('<!--dw-nlchat-sentences:')) + 3;
        var first = text.indexOf('<!--dw-sentence:', listEnd);
        var between = first >= 0 ? text.slice(listEnd, first) : (final ? text.slice(listEnd) : '');
        if (between.trim()) {
          var n = document.createElement('div');
          n.className = 'dw-nlchat-notice';
          n.innerHTML = between;
          content.insertBefore(n, content.firstChild);
        }
        if (first >= 0 || final) notice = true;
      }
      order.forEach(function (eid) {
        if (filled[eid]) return;
        var start = '<!--dw-sentence:' + eid + ':start-->', end = '<!--dw-sentence:' + eid + ':end-->';
        var s = text.indexOf(start), e = text.indexOf(end);
        if (s < 0 || e < 0) return;
        filled[eid] = true;
        var block = text.slice(s, e + end.length);
        var body = slots[eid].querySelector('.dw-slot-body');
        body.innerHTML = block;
        window.dwNlchat.blocks.push({eid: eid, filled: Object.keys(filled).length,
          answers_present: order.filter(function (x) { return text.indexOf('<!--dw-sentence-answer:' + x + ':end-->') >= 0; })});
        runScripts(body);
      });
    }
    return fetch(API + '/nlchat/' + EID + '/custom_content/stream' + q(), {credentials: 'same-origin'})
      .then(function (res) {
        if (!res.ok) throw new Error('HTTP ' + res.status);
        var reader = res.body.getReader(), decoder = new TextDecoder();
        function pump() {
          return reader.read().then(function (r) {
            if (run !== window.dwNlchat.streams) { reader.cancel(); return; }
            if (r.done) { text += decoder.decode(); scan(true); return; }
            text += decoder.decode(r.value, {stream: true});
            scan(false);
            return pump();
          });
        }
        return pump();
      })
      .then(function () { if (run === window.dwNlchat.streams) { status.textContent = ''; window.dwNlchat.done = true; } })
      .catch(function (err) { status.textContent = String(err); window.dwNlchat.done = true; window.dwNlchat.error = String(err); });
  }
  // Fields save on change.
  content.addEventListener('change', function (ev) {
    var el = ev.target;
    if (!el.classList || !el.classList.contains('dw-editable-input')) return;
    var body = {};
    body[el.getAttribute('data-attr')] = el.value;
    api('PATCH', '/nlsentence/' + el.getAttribute('data-eid'), body).then(function (res) {
      el.setAttribute('data-saved', res.ok ? 'yes' : 'no');
    });
  });
  document.getElementById('dw-ask-button').onclick = function () {
    var box = document.getElementById('dw-ask-text');
    var text = box.value.trim();
    if (!text) return;
    api('POST', '/nlchat/' + EID + '/nlsentence', {nl_sentence: text}).then(function (res) {
      if (res.ok) { box.value = ''; return stream(); }
      status.textContent = 'HTTP ' + res.status;
    });
  };
  document.getElementById('dw-clear-chat').onclick = function () {
    api('DELETE', '/nlchat/' + EID + '/answers').then(stream);
  };
  // The native-syntax rephrasing offered under an answer: keep hides it; add asks it as a new sentence;
  // replace makes it the sentence's text and answers it again. The text is read from the block's
  // attribute and sent as data, never put into the page as markup.
  content.addEventListener('click', function (ev) {
    var button = ev.target.closest ? ev.target.closest('[data-alt-action]') : null;
    if (!button) return;
    var block = button.closest('.dw-native-alt-suggestion');
    if (!block) return;
    var action = button.getAttribute('data-alt-action');
    var text = block.getAttribute('data-alt-text') || '';
    var sentence = block.getAttribute('data-sentence-eid');
    if (action === 'keep') { block.hidden = true; return; }
    if (action === 'add') {
      api('POST', '/nlchat/' + EID + '/nlsentence', {nl_sentence: text}).then(function (res) {
        if (res.ok) return stream();
        status.textContent = 'HTTP ' + res.status;
      });
    } else if (action === 'replace') {
      api('PATCH', '/nlsentence/' + sentence, {nl_sentence: text}).then(function (res) {
        if (!res.ok) { status.textContent = 'HTTP ' + res.status; return; }
        return api('DELETE', '/nlsentence/' + sentence + '/answers').then(stream);
      });
    }
  });
  // Panels: shown only when their route answers with something to show.
  function panel(id, path, render) {
    var el = document.getElementById(id);
    api('GET', path).then(function (res) {
      if (!res.ok) return;
      return res.json().then(function (data) {
        var body = render(data);
        if (body === null) return;
        el.querySelector('.dw-panel-body').innerHTML = body;
        el.hidden = false;
      });
    }).catch(function () {});
  }
  function esc(s) { var d = document.createElement('div'); d.textContent = String(s); return d.innerHTML; }
  panel('dw-scope-panel', '/nlchat/' + EID + '/scope', function (d) {
    var parts = d.modules.map(function (m) { return esc(m.label); })
      .concat(d.db_connectors.map(function (c) { return esc(c.database_alias); }))
      .concat(d.document_urls.map(esc));
    return parts.length ? parts.join(', ') : esc(T.unrestricted);
  });
  panel('dw-suggest-panel', '/nlchat/' + EID + '/kelvane' + q(), function (d) {
    var items = d.suggestions || [];
    if (!items.length) return null;
    return items.map(function (s) { return '<div class="dw-suggestion">' + esc(s.text) + '</div>'; }).join('');
  });
  window.dwNlchat.stream = stream;
  stream();
})();
"""


def add_nlchat_pages(app: FastAPI) -> None:
    from kestrum.modules.nlp.models import NLChat
    from corvane_framework.auth import CSRF_FIELD, request_csrf_token
    from corvane_framework.keys import get_by_key
    from corvane_framework.orm import Session, select

    @app.get("/nlchat", response_class=HTMLResponse, include_in_schema=False)
    def nlchat_list(request: Request, lang: str | None = None) -> str:
        token = _locale_token(request, lang)
        try:
            with Session(host_db.get_engine()) as session:
                chats = session.exec(select(NLChat).order_by(NLChat.eid)).all()
                items = "".join(
                    f'<li><a href="/nlchat/{chat.eid}{"?lang=" + html.escape(lang) if lang else ""}">'
                    f"{html.escape(chat.dc_title())}</a></li>" for chat in chats)
            body = f"""<h1>{html.escape(_("NL Chat"))}</h1><ul id="dw-nlchat-list">{items}</ul>
<form method="post" action="/nlchat"><input type="hidden" name="{CSRF_FIELD}" value="{html.escape(request_csrf_token(request))}">
<input name="nl_chat_name" required placeholder="{html.escape(_("Name"))}">
<button type="submit">{html.escape(_("New NL Chat"))}</button></form>"""
            return _page(_("NL Chat"), body, lang)
        finally:
            reset_request_locale(token)

    @app.post("/nlchat", include_in_schema=False)
    async def nlchat_create(request: Request):
        from urllib.parse import parse_qs

        fields = parse_qs((await request.body()).decode("utf-8", "replace"))
        name = (fields.get("nl_chat_name") or [""])[0].strip()
        if not name:
            raise HTTPException(status_code=400, detail="nl_chat_name is required")
        with Session(host_db.get_engine(), expire_on_commit=False) as session:
            chat = NLChat(nl_chat_name=name)
            session.add(chat)
            session.commit()
            eid = chat.eid
        return RedirectResponse(f"/nlchat/{eid}", status_code=303)

    @app.get("/nlchat/{eid}", response_class=HTMLResponse, include_in_schema=False)
    def nlchat_page(eid: int, request: Request, lang: str | None = None) -> str:
        token = _locale_token(request, lang)
        try:
            with Session(host_db.get_engine()) as session:
                chat = get_by_key(session, NLChat, eid)
                if chat is None:
                    raise HTTPException(status_code=404, detail="NLChat not found")
                title = chat.dc_title()
            texts = {"clear": _("Clear answers"), "del": _("Delete"), "waiting": _("Waiting for the answer…"),
                     "answering": _("Answering…"), "unrestricted": _("All data sources")}
            script = "var T = " + json.dumps(texts).replace("</", "<\\/") + ";" + CHAT_SCRIPT
            body = f"""<div id="dw-nlchat" data-eid="{eid}" data-lang="{html.escape(lang or '')}"
 data-csrf="{html.escape(request_csrf_token(request))}">
<h1>{html.escape(title)}</h1>
<div class="dw-toolbar"><a href="/nlchat">{html.escape(_("NL Chat"))}</a>
<button type="button" id="dw-clear-chat">{html.escape(_("Clear all answers"))}</button>
<span id="dw-nlchat-status" role="status"></span></div>
<section id="dw-scope-panel" class="dw-panel" hidden><strong>{html.escape(_("Delimit scope"))}</strong>
<div class="dw-panel-body"></div></section>
<section id="dw-suggest-panel" class="dw-panel" hidden><strong>{html.escape(_("Suggest what to ask"))}</strong>
<div class="dw-panel-body"></div></section>
<div id="dw-nlchat-content"></div>
<div id="dw-ask"><textarea id="dw-ask-text" rows="2" placeholder="{html.escape(_("Ask in natural language…"))}"></textarea>
<button type="button" id="dw-ask-button">{html.escape(_("Ask"))}</button></div></div>
<script>{script}</script>"""
            return _page(title, body, lang)
        finally:
            reset_request_locale(token)
