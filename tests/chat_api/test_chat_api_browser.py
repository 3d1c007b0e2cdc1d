"""The host's NL Chat page in headless Chromium (outside hosts unreachable), signed in as the seeded
Admin: the seeded chat's blocks fill in order, scripts run, fields save, Spanish pages, a screenshot.
The tests with real answers run when the answering pipeline is installed."""
from __future__ import annotations

import html
import json
import os
import subprocess
import tempfile

import pytest

from browser_support import HostApp, require_chromium, run_page

PASSWORD = "chat-page-admin-password"

SCENARIO = r"""
(function () {
  var results = {};
  function wait(cond, then, left, stage) {
    left = left === undefined ? 600 : left;
    var ok = false;
    try { ok = cond(); } catch (e) { ok = false; }
    if (ok) return then();
    if (left <= 0) return dw.fail('timeout waiting: ' + (stage || ''));
    // A pending request holds virtual time still: each poll waits on the server's clock.
    fetch('/_test_pause').then(function () { wait(cond, then, left - 1, stage); });
  }
  function resources(w) {
    return w.performance.getEntriesByType('resource').map(function (e) { return e.name; })
      .filter(function (n) { return n.indexOf('/_test_pause') < 0; });
  }
  var body = 'username=admin&password=' + encodeURIComponent(PASSWORD) + '&next=/';
  fetch('/login', {method: 'POST', headers: {'Content-Type': 'application/x-www-form-urlencoded'}, body: body})
    .then(function () {
      var frame = document.createElement('iframe');
      frame.style.width = '1000px'; frame.style.height = '900px';
      frame.src = CHAT_URL;
      document.body.appendChild(frame);
      wait(function () {
        var w = frame.contentWindow;
        return w.dwNlchat.done && (!WANT_SVG || w.document.querySelector('.dw-slot-body svg'));
      }, function () {
        var w = frame.contentWindow, d = frame.contentDocument;
        var bodies = Array.prototype.slice.call(d.querySelectorAll('.dw-slot-body'));
        results.svgs = bodies.map(function (b) { return b.querySelectorAll('svg').length; });
        results.rows = bodies.map(function (b) { return b.querySelectorAll('tbody tr').length; });
        results.blocks = w.dwNlchat.blocks;
        results.error = w.dwNlchat.error || null;
        results.sentences = Array.prototype.map.call(d.querySelectorAll('textarea[data-attr="nl_sentence"]'),
          function (t) { return t.value; });
        results.slot_text = Array.prototype.map.call(d.querySelectorAll('.dw-slot-body'),
          function (s) { return s.textContent; });
        results.cards = d.querySelectorAll('.dw-sentence-error-card').length;
        results.card_text = d.querySelector('.dw-sentence-error-card') ? d.querySelector('.dw-sentence-error-card').textContent : '';
        results.clear_button = d.getElementById('dw-clear-chat').textContent;
        results.script_order = w.__order || [];
        results.script_target = (d.getElementById('c1') || {}).textContent || '';
        results.pwned = !!w.__pwned;
        results.scope_hidden = d.getElementById('dw-scope-panel').hidden;
        results.suggest_hidden = d.getElementById('dw-suggest-panel').hidden;
        if (!EDIT) {
          results.resources = resources(window).concat(resources(w));
          return dw.done(results);
        }
        var box = d.querySelector('textarea[data-attr="nl_asks_sentence"]');
        box.value = 'and by month';
        box.dispatchEvent(new Event('change', {bubbles: true}));
        wait(function () { return box.getAttribute('data-saved') === 'yes'; }, function () {
          results.saved = true;
          w.__before_reload = true;
          w.location.reload();
          wait(function () { return !frame.contentWindow.__before_reload && frame.contentWindow.dwNlchat &&
                                    frame.contentWindow.dwNlchat.done &&
                                    frame.contentWindow.document.querySelector('textarea[data-attr="nl_asks_sentence"]'); },
            function () {
              results.after_reload = frame.contentDocument.querySelector('textarea[data-attr="nl_asks_sentence"]').value;
              results.resources = resources(window).concat(resources(frame.contentWindow));
              dw.done(results);
            }, 600, 'reload');
        }, 600, 'save:' + box.getAttribute('data-eid'));
      });
    }).catch(dw.fail);
})();
"""


@pytest.fixture
def chat_host(tmp_path, workdir, no_model_downloads, monkeypatch):
    require_chromium()
    monkeypatch.setenv("CORVANE_ADMIN_PASSWORD", PASSWORD)
    monkeypatch.setenv("AUTH_SECRET", "browser-tests-signing-key-long-enough-for-hs256")
    with HostApp(f"sqlite:///{tmp_path / 'host.db'}") as app:
        from corvane_framework import db as host_db
        from corvane_framework.nlchat_pages import seed_nlchat

        seed_nlchat(host_db.get_engine())
        _add_pause(app)
        yield app


def _add_pause(app):
    import time

    def pause():
        time.sleep(0.05)
        return {"ok": True}

    app.route("/_test_pause", pause)


def _chat_eid():
    from corvane_framework import db as host_db
    from corvane_framework.orm import Session, select
    from kestrum.modules.nlp.models import NLChat

    with Session(host_db.get_engine()) as s:
        return s.exec(select(NLChat)).first().eid


def _scenario(app, chat_url, edit=False, want_svg=False):
    script = (f"var PASSWORD = {json.dumps(PASSWORD)}; var CHAT_URL = {json.dumps(chat_url)}; "
              f"var EDIT = {json.dumps(edit)}; var WANT_SVG = {json.dumps(want_svg)};" + SCENARIO)
    return app.page("/_test/nlchat", "<h1>harness</h1>", script)


def _stand_in_answers(pipeline):
    import time

    def answer(entity):
        time.sleep(0.4)  # each answer takes a while, so that the blocks arrive one by one
        if entity.nl_sentence == "count the orders":
            return ('<div id="c1"></div><script>document.getElementById("c1").textContent = "ran";'
                    'window.__order = (window.__order || []).concat(["a"]);</script>'
                    '<script>window.__order.push("b");</script>')
        return f'<p class="answer">answer to {html.escape(entity.nl_sentence)}</p>'

    pipeline.answer = answer


def test_the_seeded_chat_fills_in_order_and_an_edit_survives_a_reload(chat_host, pipeline):
    _stand_in_answers(pipeline)
    eid = _chat_eid()
    results = run_page(_scenario(chat_host, f"{chat_host.base}/nlchat/{eid}", edit=True), budget_ms=120000)
    assert results["error"] is None
    blocks = results["blocks"]
    eids = [b["eid"] for b in blocks]
    assert len(eids) == 3 and eids == sorted(eids, key=int)
    # Each block went in once its own answer had arrived (a read may bring more than one), and the first
    # long before the last answer was there.
    for i, block in enumerate(blocks):
        assert set(eids[:i + 1]) <= set(block["answers_present"])
    assert blocks[0]["answers_present"] != eids
    assert results["sentences"] == ["list the customers in Paris", "count the orders", "chart total sales by country"]
    assert results["script_order"] == ["a", "b"] and results["script_target"] == "ran"
    assert results["after_reload"] == "and by month"
    assert results["scope_hidden"] is False and results["suggest_hidden"] is True  # no LLM: nothing to suggest
    assert all(r.startswith(chat_host.base) for r in results["resources"]), results["resources"]


def test_a_script_sentence_shows_as_text_and_spanish_pages(chat_host, pipeline):
    from corvane_framework import db as host_db
    from corvane_framework.orm import Session
    from kestrum.modules.nlp.models import NLSentence, has_nl_sentence

    eid = _chat_eid()
    with Session(host_db.get_engine()) as s:
        sentence = NLSentence(nl_sentence="<script>window.__pwned = 1</script>")
        s.add(sentence)
        s.flush()
        s.add(has_nl_sentence(eid_from=eid, eid_to=sentence.eid))
        s.commit()
    pipeline.fail.add("count the orders")
    results = run_page(_scenario(chat_host, f"{chat_host.base}/nlchat/{eid}?lang=es"), budget_ms=30000)
    assert results["sentences"][-1] == "<script>window.__pwned = 1</script>" and results["pwned"] is False
    assert any("answer to <script>window.__pwned = 1</script>" in t for t in results["slot_text"])
    assert results["clear_button"] == "Borrar todas las respuestas"
    assert results["cards"] == 1 and results["card_text"].startswith("No se pudo responder a esta frase")


def test_a_screenshot_of_the_chat_page(chat_host, pipeline, tmp_path):
    chromium = require_chromium()
    eid = _chat_eid()
    shot = tmp_path / "nlchat.png"
    with tempfile.TemporaryDirectory(prefix="dw-chromium-") as profile:
        subprocess.run([chromium, "--headless", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                        "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1", f"--user-data-dir={profile}",
                        "--virtual-time-budget=15000", "--window-size=1200,1000", f"--screenshot={shot}",
                        f"{chat_host.base}/nlchat/{eid}"],
                       capture_output=True, timeout=90, env=dict(os.environ, HOME=profile))
    assert shot.exists() and shot.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n" and shot.stat().st_size > 5000


def _pipeline_installed() -> bool:
    try:
        import kestrum.modules.nlp.nlp_chat_logic.quavel as quavel
    except ImportError:
        return False
    return hasattr(quavel, "parse_and_execute_actions_for_all_sentences")


real_pipeline = pytest.mark.skipif(not _pipeline_installed(), reason="the answering pipeline (quavel) is not built")

@real_pipeline
def test_real_answers_chart_and_germany_invoices(tmp_path, workdir, monkeypatch):
    require_chromium()
    monkeypatch.setenv("CORVANE_ADMIN_PASSWORD", PASSWORD)
    monkeypatch.setenv("AUTH_SECRET", "browser-tests-signing-key-long-enough-for-hs256")
    import sqlalchemy as sa

    with HostApp(f"sqlite:///{tmp_path / 'host.db'}") as app:
        from corvane_framework import db as host_db
        from corvane_framework.orm import Session
        from kestrum.modules.nlp.models import NLChat, NLSentence, has_nl_sentence

        _add_pause(app)
        engine = host_db.get_engine()
        with Session(engine) as s:
            chat = NLChat(nl_chat_name="real")
            s.add(chat)
            s.flush()
            for text in ("chart total sales by country", "list the invoices of customers in Germany"):
                sentence = NLSentence(nl_sentence=text, nl_sentence_language="en")
                s.add(sentence)
                s.flush()
                s.add(has_nl_sentence(eid_from=chat.eid, eid_to=sentence.eid))
            s.commit()
            chat_eid = chat.eid
        with engine.connect() as conn:
            expected = conn.execute(sa.text(
                "SELECT count(*) FROM invoice i JOIN customer c ON c.eid = i.customer_eid WHERE c.country = 'Germany'"
            )).scalar()
        results = run_page(_scenario(app, f"{app.base}/nlchat/{chat_eid}", want_svg=True), budget_ms=120000,
                           timeout=300)
    assert results["error"] is None and len(results["blocks"]) == 2 and results["cards"] == 0
    assert results["svgs"][0] > 0  # the Plotly chart, drawn in the page
    assert expected > 0 and (results["rows"][1] == expected or str(expected) in results["slot_text"][1])
    assert all(r.startswith(app.base) for r in results["resources"]), results["resources"]
