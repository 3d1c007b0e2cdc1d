"""The native-syntax offer under an answer, on the host's chat page in headless Chromium: keep hides it, add
asks its text as a new sentence, replace makes it the sentence's text; markup in the text stays text."""
from __future__ import annotations

import html
import json
import sys
import types

import pytest

from browser_support import HostApp, require_chromium, run_page

PIPELINE = "kestrum.modules.nlp.nlp_chat_logic.quavel"
ALTERNATIVE = 'Find all "customers" <b>now</b> & then'

SCENARIO = r"""
(function () {
  var results = {steps: []};
  function wait(cond, then, left, stage) {
    left = left === undefined ? 600 : left;
    var ok = false;
    try { ok = cond(); } catch (e) { ok = false; }
    if (ok) return then();
    if (left <= 0) return dw.fail('timeout waiting: ' + (stage || ''));
    fetch('/_test_pause').then(function () { wait(cond, then, left - 1, stage); });
  }
  var frame = document.createElement('iframe');
  frame.style.width = '1000px'; frame.style.height = '900px';
  frame.src = CHAT_URL;
  document.body.appendChild(frame);
  function w() { return frame.contentWindow; }
  function d() { return frame.contentDocument; }
  function sentences() {
    return Array.prototype.map.call(d().querySelectorAll('textarea[data-attr="nl_sentence"]'), function (t) { return t.value; });
  }
  function offers() { return d().querySelectorAll('.dw-native-alt-suggestion'); }
  wait(function () { return w().dwNlchat && w().dwNlchat.done && offers().length === 1; }, function () {
    var offer = offers()[0];
    results.alt_text = offer.getAttribute('data-alt-text');
    results.italic_text = offer.querySelector('i').textContent;
    results.markup_elements = offer.querySelectorAll('i b, i *').length;
    results.before = sentences();
    offer.querySelector('[data-alt-action="keep"]').click();
    results.kept_hidden = offer.hidden;
    var streams = w().dwNlchat.streams;
    offers()[0].querySelector('[data-alt-action="add"]').click();
    wait(function () { return w().dwNlchat.streams > streams && w().dwNlchat.done && sentences().length === 4; }, function () {
      results.after_add = sentences();
      streams = w().dwNlchat.streams;
      offers()[0].querySelector('[data-alt-action="replace"]').click();
      wait(function () { return w().dwNlchat.streams > streams && w().dwNlchat.done && sentences()[0] !== results.before[0]; },
        function () {
          results.after_replace = sentences();
          results.offers_left = offers().length;
          results.suggest_hidden = d().getElementById('dw-suggest-panel').hidden;
          dw.done(results);
        }, 600, 'replace');
    }, 600, 'add');
  }, 600, 'offer');
})();
"""


@pytest.fixture
def stand_in(monkeypatch, kelvane):
    import kestrum.modules.nlp.nlp_chat_logic.vinsk as vinsk
    import kestrum.modules.nlp.platform.elbram as elbram

    monkeypatch.setattr(vinsk, "spacy_model_name_for_locale", lambda locale, high: f"{locale}_model")
    monkeypatch.setattr(elbram, "is_spacy_model_available", lambda name: True)
    module = types.ModuleType(PIPELINE)

    def answer(self_record, entity, **kwargs):
        text = entity.nl_sentence or ""
        view = f'<p class="answer">answer to {html.escape(text)}</p>'
        if text == "list the customers in Paris":
            view += kelvane.render_native_syntax_alternative_html(entity.eid, ALTERNATIVE)
        sro = list(kwargs["SRO_sentence_schemas_in_all_ask_sentences"])
        return [view, sro, [], sro, kwargs["LLM_VuvedEdizIrid"], "select", None]

    module.parse_and_execute_actions_for_all_sentences = answer
    module.collect_delimit_SVO_structures_of_sentences = lambda sentences, connector=None: []
    monkeypatch.setitem(sys.modules, PIPELINE, module)
    parent = sys.modules.get("kestrum.modules.nlp.nlp_chat_logic")
    if parent is not None:
        monkeypatch.setattr(parent, "quavel", module, raising=False)
    return module


def test_keep_add_and_replace_in_the_browser(tmp_path, workdir, stand_in, monkeypatch):
    import time

    require_chromium()
    monkeypatch.setenv("AUTH_SECRET", "offer-browser-tests-signing-key-long-enough")
    with HostApp(f"sqlite:///{tmp_path / 'host.db'}") as app:
        from corvane_framework import db as host_db
        from corvane_framework.nlchat_pages import seed_nlchat
        from corvane_framework.orm import Session, select
        from kestrum.modules.nlp.models import NLChat

        seed_nlchat(host_db.get_engine())
        app.route("/_test_pause", lambda: time.sleep(0.05) or {"ok": True})
        with Session(host_db.get_engine()) as s:
            eid = s.exec(select(NLChat)).first().eid
        script = f"var CHAT_URL = {json.dumps(f'{app.base}/nlchat/{eid}')};" + SCENARIO
        results = run_page(app.page("/_test/offer", "<h1>harness</h1>", script), budget_ms=120000)
    assert results["alt_text"] == ALTERNATIVE and results["italic_text"] == ALTERNATIVE
    assert results["markup_elements"] == 0 and results["kept_hidden"] is True
    seeded = ["list the customers in Paris", "count the orders", "chart total sales by country"]
    assert results["before"] == seeded
    assert results["after_add"] == seeded + [ALTERNATIVE]
    assert results["after_replace"] == [ALTERNATIVE] + seeded[1:] + [ALTERNATIVE]
    assert results["offers_left"] == 0 and results["suggest_hidden"] is True


SHOW_SCENARIO = r"""
(function () {
  function wait(cond, then, left) {
    left = left === undefined ? 400 : left;
    var ok = false;
    try { ok = cond(); } catch (e) { ok = false; }
    if (ok) return then();
    if (left <= 0) return dw.done({timeout: true, hidden: frames[0].document.getElementById('dw-show-suggestions').hidden});
    fetch('/_test_pause').then(function () { wait(cond, then, left - 1); });
  }
  var frame = document.createElement('iframe');
  frame.src = SHOW_URL;
  document.body.appendChild(frame);
  wait(function () {
    var el = frame.contentDocument.getElementById('dw-show-suggestions');
    return el && (!el.hidden || WANT_EMPTY && frame.contentDocument.readyState === 'complete' && window.__polls++ > 40);
  }, function () {
    var el = frame.contentDocument.getElementById('dw-show-suggestions');
    dw.done({hidden: el.hidden, source: el.getAttribute('data-source'),
             texts: Array.prototype.map.call(el.querySelectorAll('.dw-suggestion'), function (x) { return x.textContent; }),
             markup: el.querySelectorAll('.dw-suggestion *').length});
  });
})();
"""


def test_show_page_panel_shows_items_as_text(tmp_path, llm, stand_in, monkeypatch):
    import time

    from fake_llm import chat_completion
    from suggestions_support import CHAT_URL, write_settings

    require_chromium()
    write_settings(tmp_path / "work", {"kelvane_native_proportion": "0", "kelvane_deterministic_plan_proportion": "0"})
    monkeypatch.setenv("AUTH_SECRET", "offer-browser-tests-signing-key-long-enough")
    text = "Count the <img src=x onerror=alert(1)> orders"
    llm.route("POST", CHAT_URL, chat_completion(json.dumps([{"category": "interesting_fact", "text": text}])))
    with HostApp(f"sqlite:///{tmp_path / 'host.db'}") as app:
        from corvane_framework import db as host_db
        from corvane_framework import sample_data
        from corvane_framework.orm import Session, select

        app.route("/_test_pause", lambda: time.sleep(0.05) or {"ok": True})
        with Session(host_db.get_engine()) as s:
            eid = s.exec(select(sample_data.Customer)).first().eid
        results = []
        for url, empty in ((f"{app.base}/customer/show/{eid}", False), (f"{app.base}/customer/show/{eid}", True)):
            if empty:
                llm.route("POST", CHAT_URL, chat_completion("[]"))
            script = (f"var SHOW_URL = {json.dumps(url)}; var WANT_EMPTY = {json.dumps(empty)}; window.__polls = 0;"
                      + SHOW_SCENARIO)
            results.append(run_page(app.page(f"/_test/show{int(empty)}", "<h1>harness</h1>", script), budget_ms=60000))
    shown, empty = results
    assert shown["hidden"] is False and shown["texts"] == [text] and shown["markup"] == 0
    assert shown["source"] == f"/api/kelvane/object/Customer/{eid}"
    assert empty["hidden"] is True


def test_a_connector_show_page_asks_about_its_data(tmp_path, workdir):
    from corvane_framework.app import _suggestion_panel
    from kestrum.modules.nlp.models import DbConnector

    assert 'data-source="/api/kelvane/dbconnector/5/data"' in _suggestion_panel(DbConnector, 5)
    assert 'data-source="/api/kelvane/object/DbConnector/5"' not in _suggestion_panel(DbConnector, 5)
