"""The admin area in headless Chromium: an Admin signs in, registers the Chinook SQLite file as a DB
connector from /admin, asks about it in a new chat on the NL Chat page and gets its rows, then deletes
the connector from the admin list."""
from __future__ import annotations

import json
import os
import sqlite3
import time

import pytest

from browser_support import HostApp, require_chromium

PASSWORD = "admin area browser password"


def _pipeline_installed() -> bool:
    try:
        import kestrum.modules.nlp.nlp_chat_logic.quavel as quavel
    except ImportError:
        return False
    return hasattr(quavel, "parse_and_execute_actions_for_all_sentences")


def _wait(page, condition: str, timeout: float = 60) -> None:
    deadline = time.time() + timeout
    while page.run(f"!!({condition})") is not True:
        if time.time() > deadline:
            shown = page.run("document.body ? document.body.innerText.slice(0, 2000) : ''")
            raise AssertionError(f"the page did not get there: {condition}\n{page.run('location.href')}\n{shown}")
        time.sleep(0.1)


def _connectors(engine):
    from corvane_framework.orm import Session
    from kestrum.modules.nlp.models import DbConnector

    with Session(engine) as s:
        return [(c.database_alias, c.database_name, c.database_password) for c in s.query(DbConnector).all()]


def _answer_links(engine) -> int:
    import sqlalchemy as sa

    from kestrum.modules.nlp.models import connects_via_db_connection

    with engine.connect() as conn:
        return conn.execute(sa.select(sa.func.count()).select_from(connects_via_db_connection.__table__)).scalar()


@pytest.mark.skipif(not _pipeline_installed(), reason="the answering pipeline (quavel) is not built")
def test_an_admin_registers_chinook_asks_about_it_and_deletes_it(tmp_path, workdir, chinook_sqlite_file):
    require_chromium()
    from dremont_cards.browser import Chromium

    with sqlite3.connect(chinook_sqlite_file) as conn:
        genres = sorted(name for (name,) in conn.execute("SELECT Name FROM Genre"))
    with HostApp(f"sqlite:///{tmp_path / 'host.db'}", seed=False) as app:
        os.environ.pop("CORVANE_AUTH_DISABLED", None)  # a real login; restored when the app stops
        from corvane_framework import auth
        from corvane_framework import db as host_db

        engine = host_db.get_engine()
        auth.create_user(engine, "alice", PASSWORD, [auth.ADMIN_ROLE])
        browser = Chromium(require_chromium())
        try:
            page = browser.page()
            page.open(f"{app.base}/login?next=/admin/")
            page.run("document.querySelector('[name=username]').value = 'alice';"
                     f"document.querySelector('[name=password]').value = {json.dumps(PASSWORD)};"
                     "document.querySelector('form').submit()")
            _wait(page, "location.pathname === '/admin/' && document.readyState === 'complete'")

            # /admin -> DB Connectors -> New DB Connector, filled in and saved
            page.run("Array.from(document.querySelectorAll('nav a')).find(a => a.textContent === 'DB Connectors').click()")
            _wait(page, "location.pathname === '/admin/dbconnector/list' && document.readyState === 'complete'")
            page.run("document.querySelector('a.create').click()")
            _wait(page, "location.pathname === '/admin/dbconnector/create' && !!document.querySelector('form.admin-form')")
            fields = {"database_alias": "chinook", "database_name": str(chinook_sqlite_file),
                      "database_server_type": "Sqlite", "database_priority": "0",
                      "database_password": "never used by sqlite"}
            page.run(f"var f = {json.dumps(fields)};"
                     "Object.keys(f).forEach(k => { document.querySelector('form.admin-form [name=' + k + ']').value = f[k]; });"
                     "document.querySelector('form.admin-form').submit()")
            _wait(page, "/^\\/admin\\/dbconnector\\/details\\/\\d+$/.test(location.pathname)")
            details = page.run("document.body.innerText")
            assert "chinook" in details and "never used" not in details
            (stored,) = _connectors(engine)
            assert stored[:2] == ("chinook", str(chinook_sqlite_file)) and stored[2].startswith("enc:v1:")

            # a new chat on the NL Chat page, and a question about the connector's data
            page.open(f"{app.base}/nlchat")
            page.run("document.querySelector('[name=nl_chat_name]').value = 'music';"
                     "document.querySelector('form[action=\"/nlchat\"]').submit()")
            _wait(page, "/^\\/nlchat\\/\\d+$/.test(location.pathname) && window.dwNlchat && window.dwNlchat.done")
            page.run("document.getElementById('dw-ask-text').value = 'list the genres';"
                     "document.getElementById('dw-ask-button').click()")
            _wait(page, "document.querySelectorAll('.dw-slot-body').length === 1 && window.dwNlchat.done", timeout=240)
            assert page.run("window.dwNlchat.error || null") is None
            cells = page.run("Array.from(document.querySelectorAll('.dw-slot-body tbody tr'))"
                             ".filter(r => !r.querySelector('table'))"
                             ".map(r => Array.from(r.querySelectorAll('td')).map(c => c.textContent.trim()))")
            # the answer's grid: Chinook's genres, a page of them, and the count of all
            shown = [c for row in cells for c in row if c in genres]
            assert len(shown) == len(set(shown)) == 10, cells[:5]
            text = page.run("document.querySelector('.dw-slot-body').innerText")
            assert f"({len(genres)} rows)" in text

            # the list's delete link, its confirmation, and the list again without the connector
            page.open(f"{app.base}/admin/dbconnector/list")
            page.run("document.querySelector('tr[data-pk] a[href*=\"/delete/\"]').click()")
            _wait(page, "/^\\/admin\\/dbconnector\\/delete\\/\\d+$/.test(location.pathname) && "
                        "!!document.querySelector('form.admin-delete')")
            assert _connectors(engine) != [] and _answer_links(engine) > 0  # the answer names its connector
            page.run("document.querySelector('form.admin-delete').submit()")
            _wait(page, "location.pathname === '/admin/dbconnector/list' && document.readyState === 'complete'")
            assert page.run("document.querySelectorAll('tr[data-pk]').length") == 0
        finally:
            browser.close()
        assert _connectors(engine) == [] and _answer_links(engine) == 0
