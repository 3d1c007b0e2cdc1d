"""Forged posts in headless Chromium: a page on another port of the same host (same site, another
origin) submits forms and a fetch to the app for a logged-in Admin, whose session cookie the browser
sends along. The app refuses them and nothing changes; its own pages go on saving."""
from __future__ import annotations

import json
import os
import time

import sqlalchemy as sa

from browser_support import HostApp, require_chromium

PASSWORD = "correct horse battery"
SENTENCES = 5

FORGED_PAGE = """<!doctype html><html><body>
<iframe name="t1"></iframe><iframe name="t2"></iframe>
<form id="f1" method="post" action="%(base)s/admin/nlchat/edit/%(eid)s" target="t1">
<input name="nl_chat_name" value="renamed by another site"></form>
<form id="f2" method="post" action="%(base)s/nlchat" target="t2"><input name="nl_chat_name" value="forged chat"></form>
<script>
var sent = 0;
function one() { sent += 1; document.body.setAttribute('data-sent', String(sent)); }
setTimeout(function () {
  document.getElementsByName('t1')[0].onload = one;
  document.getElementsByName('t2')[0].onload = one;
  document.getElementById('f1').submit();
  document.getElementById('f2').submit();
  fetch('%(base)s/api/nlchat/%(eid)s/nlsentence', {method: 'POST', mode: 'no-cors', credentials: 'include',
        headers: {'Content-Type': 'text/plain'}, body: JSON.stringify({nl_sentence: 'forged sentence'})})
    .then(one, one);
}, 50);
</script></body></html>"""


def _wait(page, condition: str, timeout: float = 30) -> None:
    deadline = time.time() + timeout
    while page.run(f"!!({condition})") is not True:
        if time.time() > deadline:
            raise AssertionError(f"the page did not get there: {condition}")
        time.sleep(0.1)


def _state(engine, chat_eid):
    from corvane_framework.orm import Session
    from kestrum.modules.nlp.models import NLChat, NLSentence, has_nl_sentence

    with Session(engine) as s:
        names = sorted(c.nl_chat_name for c in s.query(NLChat).all())
        links = s.execute(sa.select(sa.func.count()).select_from(has_nl_sentence)
                          .where(has_nl_sentence.eid_from == chat_eid)).scalar()
        sentences = sorted(x.nl_sentence for x in s.query(NLSentence).all())
    return names, links, sentences


def test_forged_posts_from_another_origin_are_refused_and_own_pages_still_save(tmp_path, workdir):
    require_chromium()
    from dremont_cards.browser import Chromium, PageServer

    with HostApp(f"sqlite:///{tmp_path / 'host.db'}", seed=False) as app:
        os.environ.pop("CORVANE_AUTH_DISABLED", None)  # a real login; restored when the app stops
        from corvane_framework import auth
        from corvane_framework import db as host_db
        from corvane_framework.orm import Session
        from kestrum.modules.nlp.models import NLChat, NLSentence, has_nl_sentence

        engine = host_db.get_engine()
        auth.create_user(engine, "alice", PASSWORD, [auth.ADMIN_ROLE])
        with Session(engine) as s:
            chat = NLChat(nl_chat_name="sales")
            s.add(chat)
            s.flush()
            for i in range(SENTENCES):
                sentence = NLSentence(nl_sentence=f"question {i}")
                s.add(sentence)
                s.flush()
                s.add(has_nl_sentence(eid_from=chat.eid, eid_to=sentence.eid))
            s.commit()
            chat_eid = chat.eid
        before = _state(engine, chat_eid)
        assert before[:2] == (["sales"], SENTENCES)

        attacker = PageServer()
        browser = Chromium(require_chromium())
        try:
            page = browser.page()
            page.open(f"{app.base}/login?next=/nlchat")
            page.run("document.querySelector('[name=username]').value = 'alice';"
                     f"document.querySelector('[name=password]').value = {json.dumps(PASSWORD)};"
                     "document.querySelector('form').submit()")
            _wait(page, "location.pathname === '/nlchat' && document.readyState === 'complete'")

            # the other origin's page: two forms and a fetch, all with the session cookie
            page.open(attacker.add("/win.html", FORGED_PAGE % {"base": app.base, "eid": chat_eid}))
            _wait(page, "document.body.getAttribute('data-sent') === '3'")
            time.sleep(0.5)
            assert _state(engine, chat_eid) == before

            # the app's own admin form saves, and its multi-select keeps the links it shows
            page.open(f"{app.base}/admin/nlchat/edit/{chat_eid}")
            page.run("document.querySelector('[name=nl_chat_name]').value = 'sales 2026';"
                     "document.querySelector('form.admin-form').submit()")
            _wait(page, f"location.pathname === '/admin/nlchat/details/{chat_eid}'")
            names, links, _ = _state(engine, chat_eid)
            assert names == ["sales 2026"] and links == SENTENCES

            # the NL Chat list's form makes a chat; a script of the app's page adds a sentence
            page.open(f"{app.base}/nlchat")
            page.run("document.querySelector('[name=nl_chat_name]').value = 'mine';"
                     "document.querySelector('form[action=\"/nlchat\"]').submit()")
            _wait(page, "/^\\/nlchat\\/\\d+$/.test(location.pathname)")
            status = page.run(f"fetch('/api/nlchat/{chat_eid}/nlsentence', {{method: 'POST', "
                              "headers: {'Content-Type': 'application/json'}, "
                              "body: JSON.stringify({nl_sentence: 'count the orders'})}).then(r => r.status)")
            assert status == 200
        finally:
            browser.close()
            attacker.close()
        names, links, sentences = _state(engine, chat_eid)
        assert names == ["mine", "sales 2026"] and links == SENTENCES + 1
        assert "forged sentence" not in sentences and "count the orders" in sentences
        with Session(engine) as s:
            asked = s.execute(sa.select(NLSentence.dw_user_who_asked)
                              .where(NLSentence.nl_sentence == "count the orders")).scalar()
        assert asked == "alice"
