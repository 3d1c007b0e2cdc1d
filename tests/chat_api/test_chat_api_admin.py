"""The admin views of the engine's records (ismere) on the sqladmin layer, in the host's admin area."""
from auth_support import bearer
import re

import pytest


@pytest.fixture
def admin_client(tmp_path, monkeypatch):
    from fastapi.testclient import TestClient

    import corvane_framework.db as host_db
    from corvane_framework import auth
    from corvane_framework.app import create_app

    monkeypatch.setenv("AUTH_SECRET", "admin-tests-signing-key-long-enough-for-hs256")
    monkeypatch.delenv("CORVANE_AUTH_DISABLED", raising=False)
    previous = host_db._engine
    with TestClient(create_app(f"sqlite:///{tmp_path / 'admin.db'}", seed=False)) as client:
        client.admin = bearer("alice", ["Admin"])
        client.reader = bearer("bob", ["Reader"])
        client.engine = host_db.get_engine()
        yield client
    host_db.set_engine(previous)


def test_the_four_views(models):
    import kestrum.modules.nlp.admin.ismere as ismere
    from sqladmin import ModelView

    assert [v.__name__ for v in ismere.nlp_ismere] == ["NLChatAdmin", "NLSentenceAdmin", "DbConnectorAdmin",
                                                       "NLAnswerAdmin"]
    assert [v.model for v in ismere.nlp_ismere] == [models.NLChat, models.NLSentence, models.DbConnector,
                                                    models.NLAnswer]
    for view in ismere.nlp_ismere:
        assert issubclass(view, ModelView) and view.category == "Natural Language"
        assert view.column_default_sort == ("eid", False) and view.__module__ == ismere.__name__
    assert ismere.NLChatAdmin.name_plural == "NL Chats" and ismere.DbConnectorAdmin.icon == "fa-solid fa-plug"
    assert "database_password" in ismere.DbConnectorAdmin.form_columns
    assert "database_password" not in ismere.DbConnectorAdmin.column_list


def _rows(page):
    return re.findall(r'<tr data-pk="(\d+)">(.*?)</tr>', page, re.S)


def test_lists_sort_search_and_need_the_admin_role(admin_client, models):
    from corvane_framework.orm import Session

    with Session(admin_client.engine) as s:
        for name, language in [("b chat", "es"), ("a chat", "en"), ("c chat", "fr")]:
            s.add(models.NLChat(nl_chat_name=name, nl_chat_language=language, nl_chat_description=f"about {name}"))
        s.add(models.NLSentence(nl_sentence="list the invoices", nl_sentence_name="invoices"))
        s.add(models.NLSentence(nl_sentence="count orders", nl_sentence_name="orders"))
        s.commit()
    assert admin_client.get("/admin/nlchat/list", headers=admin_client.reader).status_code == 403
    page = admin_client.get("/admin/nlchat/list", headers=admin_client.admin).text
    eids = [int(pk) for pk, _ in _rows(page)]
    assert eids == sorted(eids) and len(eids) == 3
    by_language = admin_client.get("/admin/nlchat/list?sortBy=nl_chat_language&sort=desc",
                                   headers=admin_client.admin).text
    assert [re.findall(r"<td>(.*?)</td>", r)[2] for _, r in _rows(by_language)] == ["fr", "es", "en"]
    by_view_type = admin_client.get("/admin/nlchat/list?sortBy=nl_chat_view_type&sort=desc",
                                    headers=admin_client.admin).text
    assert [int(pk) for pk, _ in _rows(by_view_type)] == eids
    found = admin_client.get("/admin/nlsentence/list?search=INVOICES", headers=admin_client.admin).text
    assert len(_rows(found)) == 1 and "invoices" in found
    index = admin_client.get("/admin/", headers=admin_client.admin).text
    assert "Natural Language" in index and "NL Chats" in index and "DB Connectors" in index


def test_the_password_form(admin_client, models):
    from corvane_framework.orm import Session

    with Session(admin_client.engine, expire_on_commit=False) as s:
        connector = models.DbConnector(database_alias="chinook", database_user_name="reader",
                                       database_password="s3cret", database_priority=1.0)
        s.add(connector)
        s.commit()
    listing = admin_client.get("/admin/dbconnector/list", headers=admin_client.admin).text
    assert "chinook" in listing and "reader" not in listing and "s3cret" not in listing and "enc:v1" not in listing
    form = admin_client.get(f"/admin/dbconnector/edit/{connector.eid}", headers=admin_client.admin).text
    assert re.search(r'<input type="password" name="database_password" value=""', form)
    assert "enc:v1" not in form and "s3cret" not in form

    def stored():
        with Session(admin_client.engine) as s:
            return models.reveal_secret(s.get(models.DbConnector, connector.eid).database_password)

    fields = {"database_alias": "chinook2", "database_name": "", "database_server_type": "", "host_name": "",
              "database_host_port": "", "database_user_name": "reader", "database_password": "",
              "database_analytical_db_id": "", "database_priority": "2"}
    saved = admin_client.post(f"/admin/dbconnector/edit/{connector.eid}", data=fields, headers=admin_client.admin,
                              follow_redirects=False)
    assert saved.status_code == 303 and stored() == "s3cret"
    admin_client.post(f"/admin/dbconnector/edit/{connector.eid}", data=dict(fields, database_password="n3w"),
                      headers=admin_client.admin)
    assert stored() == "n3w"
    details = admin_client.get(f"/admin/dbconnector/details/{connector.eid}", headers=admin_client.admin).text
    assert "chinook2" in details and "enc:v1" not in details and "n3w" not in details
    bad = admin_client.post(f"/admin/dbconnector/edit/{connector.eid}", data=dict(fields, database_priority="high"),
                            headers=admin_client.admin)
    assert bad.status_code == 400


def test_sentence_form_edits_its_chats(admin_client, models):
    from corvane_framework.orm import Session

    with Session(admin_client.engine, expire_on_commit=False) as s:
        chat = models.NLChat(nl_chat_name="c")
        sentence = models.NLSentence(nl_sentence="q")
        s.add_all([chat, sentence])
        s.commit()
    form = admin_client.get(f"/admin/nlsentence/edit/{sentence.eid}", headers=admin_client.admin).text
    assert 'name="nlchat_parents" multiple' in form
    admin_client.post(f"/admin/nlsentence/edit/{sentence.eid}", headers=admin_client.admin,
                      data={"nl_sentence": "q2", "nlchat_parents": str(chat.eid)})
    with Session(admin_client.engine) as s:
        stored = s.get(models.NLSentence, sentence.eid)
        assert stored.nl_sentence == "q2" and [c.eid for c in stored.nlchat_parents] == [chat.eid]
    # A post that leaves the field out (not the form's: it always carries the field) keeps the links;
    # the form's "none chosen" (its empty hidden value alone) clears them.
    admin_client.post(f"/admin/nlsentence/edit/{sentence.eid}", headers=admin_client.admin, data={"nl_sentence": "q3"})
    with Session(admin_client.engine) as s:
        stored = s.get(models.NLSentence, sentence.eid)
        assert stored.nl_sentence == "q3" and [c.eid for c in stored.nlchat_parents] == [chat.eid]
    assert re.search(r'<input type="hidden" name="nlchat_parents" value="">\s*<select name="nlchat_parents"', form)
    admin_client.post(f"/admin/nlsentence/edit/{sentence.eid}", headers=admin_client.admin,
                      data={"nl_sentence": "q3", "nlchat_parents": ""})
    with Session(admin_client.engine) as s:
        assert s.get(models.NLSentence, sentence.eid).nlchat_parents == []


@pytest.mark.parametrize("change, kept", [
    ({"database_alias": "renamed", "database_priority": "3"}, True),
    ({"host_name": "127.0.0.2"}, False),
    ({"database_host_port": "6543"}, False),
    ({"database_user_name": "someone"}, False),
    ({"database_server_type": "mysql"}, False),
    ({"host_name": "127.0.0.2", "database_host_port": "6543", "database_password": "again"}, "again"),
])
def test_a_password_goes_only_to_the_server_it_was_entered_for(admin_client, models, change, kept):
    """A save that points the connector at another server type, host, port or user drops the stored
    password unless the same save enters it again; the form says so."""
    from corvane_framework.orm import Session

    with Session(admin_client.engine, expire_on_commit=False) as s:
        connector = models.DbConnector(database_alias="crm", database_name="crm", database_server_type="postgresql",
                                       host_name="127.0.0.1", database_host_port=5432, database_user_name="reader",
                                       database_password="s3cret", database_priority=1.0)
        s.add(connector)
        s.commit()
    form = admin_client.get(f"/admin/dbconnector/edit/{connector.eid}", headers=admin_client.admin).text
    assert re.search(r'data-field="database_password">[^<]*server type, host, port or user name', form)
    fields = {"database_alias": "crm", "database_name": "crm", "database_server_type": "postgresql",
              "host_name": "127.0.0.1", "database_host_port": "5432", "database_user_name": "reader",
              "database_password": "", "database_analytical_db_id": "", "database_priority": "1"}
    saved = admin_client.post(f"/admin/dbconnector/edit/{connector.eid}", data={**fields, **change},
                              headers=admin_client.admin, follow_redirects=False)
    assert saved.status_code == 303
    with Session(admin_client.engine) as s:
        stored = s.get(models.DbConnector, connector.eid)
        password = models.reveal_secret(stored.database_password)
    assert password == ("s3cret" if kept is True else kept if kept else None)
