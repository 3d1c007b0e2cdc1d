"""The admin views of the engine's records (ismere) on the sqladmin layer, in the host's admin area."""
from auth_support import bearer
import re

import pytest


@pytest.fixture
def admin_client(request, tmp_path, monkeypatch):
    """The host app on SQLite, or on the backend ("postgres", "mariadb") a test names indirectly."""
    import uuid

    from fastapi.testclient import TestClient

    import corvane_framework.db as host_db
    from corvane_framework import auth
    from corvane_framework.app import create_app

    monkeypatch.setenv("AUTH_SECRET", "admin-tests-signing-key-long-enough-for-hs256")
    monkeypatch.delenv("CORVANE_AUTH_DISABLED", raising=False)
    backend = getattr(request, "param", "sqlite")
    if backend == "sqlite":
        url = f"sqlite:///{tmp_path / 'admin.db'}"
    else:
        url = request.getfixturevalue(f"{backend}_server").create_database(f"test_admin_{uuid.uuid4().hex[:12]}")
    previous = host_db._engine
    with TestClient(create_app(url, seed=False)) as client:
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


# ---- what the admin area gives every view besides list, details and edit ---------------------------

CONNECTOR_FIELDS = {"database_alias": "crm", "database_name": "crm", "database_server_type": "postgresql",
                    "host_name": "127.0.0.1", "database_host_port": "5432", "database_user_name": "reader",
                    "database_password": "", "database_analytical_db_id": "", "database_priority": "1"}


def _field_names(form):
    return re.findall(r'<(?:input|select|textarea) [^>]*?name="(\w+)"', form)


def _connectors(engine, models):
    from corvane_framework.orm import Session

    with Session(engine) as s:
        return {c.database_alias: c.database_password for c in s.query(models.DbConnector).all()}


def test_create_has_the_edit_forms_fields_and_stores_the_password_sealed(admin_client, models):
    client, admin = admin_client, admin_client.admin
    form = client.get("/admin/dbconnector/create", headers=admin).text
    assert "New DB Connector" in form
    assert re.search(r'<input type="password" name="database_password" value=""', form)
    saved = client.post("/admin/dbconnector/create", data=dict(CONNECTOR_FIELDS, database_password="s3cret"),
                        headers=admin, follow_redirects=False)
    assert saved.status_code == 303
    eid = int(saved.headers["location"].rsplit("/", 1)[1])
    assert saved.headers["location"] == f"/admin/dbconnector/details/{eid}"
    stored = _connectors(client.engine, models)["crm"]
    assert stored.startswith("enc:v1:") and models.reveal_secret(stored) == "s3cret"
    edit = client.get(f"/admin/dbconnector/edit/{eid}", headers=admin).text
    assert _field_names(form) == _field_names(edit)
    for page in (edit, client.get(f"/admin/dbconnector/details/{eid}", headers=admin).text,
                 client.get("/admin/dbconnector/list", headers=admin).text):
        assert "s3cret" not in page and "enc:v1" not in page
    # the password rule of the edit form holds for a connector made here
    client.post(f"/admin/dbconnector/edit/{eid}", data=dict(CONNECTOR_FIELDS, host_name="127.0.0.2"), headers=admin)
    assert _connectors(client.engine, models)["crm"] is None
    # an empty password input makes a connector without one
    client.post("/admin/dbconnector/create", data=dict(CONNECTOR_FIELDS, database_alias="nopass"), headers=admin)
    assert _connectors(client.engine, models)["nopass"] is None


def test_a_create_that_does_not_fit_shows_the_form_again_and_stores_nothing(admin_client, models):
    bad = admin_client.post("/admin/dbconnector/create", headers=admin_client.admin,
                            data=dict(CONNECTOR_FIELDS, database_alias="kept alias", database_priority="high"))
    assert bad.status_code == 400 and "Could not save" in bad.text
    assert 'name="database_alias" value="kept alias"' in bad.text  # what was entered is still there
    assert _connectors(admin_client.engine, models) == {}


def test_create_a_sentence_with_its_chats(admin_client, models):
    from corvane_framework.orm import Session

    with Session(admin_client.engine, expire_on_commit=False) as s:
        chat = models.NLChat(nl_chat_name="c")
        s.add(chat)
        s.commit()
    form = admin_client.get("/admin/nlsentence/create", headers=admin_client.admin).text
    assert 'name="nlchat_parents" multiple' in form and f'<option value="{chat.eid}"' in form
    saved = admin_client.post("/admin/nlsentence/create", headers=admin_client.admin, follow_redirects=False,
                              data={"nl_sentence": "count the orders", "nlchat_parents": ["", str(chat.eid)]})
    assert saved.status_code == 303
    with Session(admin_client.engine) as s:
        (sentence,) = s.query(models.NLSentence).all()
        assert sentence.nl_sentence == "count the orders" and [c.eid for c in sentence.nlchat_parents] == [chat.eid]


@pytest.mark.parametrize("admin_client", ["sqlite", "postgres", "mariadb"], indirect=True)
def test_delete_asks_first_and_removes_the_record_and_its_links(admin_client, models):
    import sqlalchemy as sa

    from corvane_framework.orm import Session

    with Session(admin_client.engine, expire_on_commit=False) as s:
        connector = models.DbConnector(database_alias="old", database_name="old")
        chat = models.NLChat(nl_chat_name="doomed")
        sentence = models.NLSentence(nl_sentence="q")
        answer = models.NLAnswer(nl_answer_name="a")
        s.add_all([connector, chat, sentence, answer])
        s.flush()
        s.add_all([models.has_nl_sentence(eid_from=chat.eid, eid_to=sentence.eid),
                   models.connects_via_db_connection(eid_from=answer.eid, eid_to=connector.eid)])
        s.commit()

    def count(table, **where):
        with admin_client.engine.connect() as conn:
            statement = sa.select(sa.func.count()).select_from(table.__table__)
            for column, value in where.items():
                statement = statement.where(table.__table__.c[column] == value)
            return conn.execute(statement).scalar()

    for view, record, link, column in [("dbconnector", connector, models.connects_via_db_connection, "eid_to"),
                                       ("nlchat", chat, models.has_nl_sentence, "eid_from")]:
        model = type(record)
        page = admin_client.get(f"/admin/{view}/delete/{record.eid}", headers=admin_client.admin)
        assert page.status_code == 200 and 'form method="post" class="admin-delete"' in page.text
        assert count(model, eid=record.eid) == 1  # asking is not deleting
        done = admin_client.post(f"/admin/{view}/delete/{record.eid}", headers=admin_client.admin,
                                 follow_redirects=False)
        assert done.status_code == 303 and done.headers["location"] == f"/admin/{view}/list"
        assert count(model, eid=record.eid) == 0 and count(link, **{column: record.eid}) == 0
    assert count(models.NLSentence) == 1 and count(models.NLAnswer) == 1  # what they linked to stays
    assert admin_client.post(f"/admin/nlchat/delete/{chat.eid}", headers=admin_client.admin).status_code == 404


def _csv(text):
    import csv
    import io

    return list(csv.reader(io.StringIO(text)))


def test_export_has_the_lists_columns_search_and_sort_and_every_page(admin_client, models):
    from corvane_framework.orm import Session

    with Session(admin_client.engine) as s:
        for i in range(12):
            s.add(models.DbConnector(database_alias=f"shop{i:02d}" if i % 3 else f"crm{i:02d}",
                                     database_name=f"db{i}", database_user_name="reader",
                                     database_password="s3cret", database_priority=float(i % 4)))
        s.commit()
    listing = admin_client.get("/admin/dbconnector/list?search=shop&sortBy=database_priority&sort=desc",
                               headers=admin_client.admin).text
    link = re.search(r'<a class="export" href="([^"]+)"', listing).group(1).replace("&amp;", "&")
    exported = admin_client.get(link, headers=admin_client.admin)
    assert exported.status_code == 200 and exported.headers["content-type"].startswith("text/csv")
    assert "attachment" in exported.headers["content-disposition"]
    rows = _csv(exported.text)
    assert rows[0] == ["eid", "database_alias", "database_name", "database_server_type", "host_name",
                       "database_host_port", "database_priority"]
    assert len(rows) == 1 + 8  # every match, not only the list's first page
    assert all(r[1].startswith("shop") for r in rows[1:])
    priorities = [float(r[6]) for r in rows[1:]]
    assert priorities == sorted(priorities, reverse=True)
    assert "s3cret" not in exported.text and "enc:v1" not in exported.text and "reader" not in exported.text
    everything = _csv(admin_client.get("/admin/dbconnector/export/csv", headers=admin_client.admin).text)
    assert [int(r[0]) for r in everything[1:]] == sorted(int(r[0]) for r in everything[1:]) and len(everything) == 13
    assert admin_client.get("/admin/dbconnector/export/xlsx", headers=admin_client.admin).status_code == 404


@pytest.mark.parametrize("asked, shown", [
    ("", 10), ("25", 25), ("100", 100), ("1000", 100), ("abc", 10), ("0", 10), ("-5", 10), ("3", 3),
])
def test_the_page_size_choice_is_bounded(admin_client, models, asked, shown):
    from corvane_framework.orm import Session

    with Session(admin_client.engine) as s:
        s.add_all([models.NLChat(nl_chat_name=f"chat {i:03d}") for i in range(120)])
        s.commit()
    page = admin_client.get(f"/admin/nlchat/list?pageSize={asked}", headers=admin_client.admin).text
    assert len(_rows(page)) == shown
    assert f"Page 1 of {-(-120 // shown)}" in page
    assert re.search(r'class="page-sizes">Rows per page: (<a [^>]*>\d+</a> |<strong>\d+</strong> ){4}', page)
    # the next page keeps the size, search and sort
    following = re.search(r'<a rel="next" href="([^"]+)"', page).group(1).replace("&amp;", "&")
    assert f"pageSize={shown}" in following
    second = admin_client.get("/admin/nlchat/list" + following, headers=admin_client.admin).text
    assert len(_rows(second)) == min(shown, 120 - shown) and not set(_rows(second)) & set(_rows(page))


def _login_cookie(client, username, password):
    response = client.post("/login", data={"username": username, "password": password}, follow_redirects=False)
    assert response.status_code == 303
    client.cookies.clear()
    return {"Cookie": f"corvane_session={response.cookies['corvane_session']}"}


def test_create_delete_and_export_need_the_admin_role_and_the_form_token(admin_client, models):
    from corvane_framework import auth
    from corvane_framework.orm import Session

    client = admin_client
    with Session(client.engine, expire_on_commit=False) as s:
        kept = models.DbConnector(database_alias="kept", database_name="kept")
        s.add(kept)
        s.commit()
    requests = [("GET", "/admin/dbconnector/create"), ("POST", "/admin/dbconnector/create"),
                ("GET", f"/admin/dbconnector/delete/{kept.eid}"), ("POST", f"/admin/dbconnector/delete/{kept.eid}"),
                ("GET", "/admin/dbconnector/export/csv")]
    for method, path in requests:
        refused = client.request(method, path, headers=client.reader, data=CONNECTOR_FIELDS if method == "POST" else None)
        assert refused.status_code == 403, path
        assert "kept" not in refused.text
    assert set(_connectors(client.engine, models)) == {"kept"}

    # an Admin's cookie session: a post from no page of the app (no origin, no form token) is refused
    auth.create_user(client.engine, "carol", "carol's long password", [auth.ADMIN_ROLE])
    cookie = _login_cookie(client, "carol", "carol's long password")
    form = {**cookie, "Content-Type": "application/x-www-form-urlencoded"}
    from urllib.parse import urlencode

    for path in ("/admin/dbconnector/create", f"/admin/dbconnector/delete/{kept.eid}"):
        forged = client.post(path, headers=form, content=urlencode(dict(CONNECTOR_FIELDS, csrf_token="forged")))
        assert forged.status_code == 403, path
    assert set(_connectors(client.engine, models)) == {"kept"}
    # the pages' own forms carry the session's token, and their posts go through
    for path, body in (("/admin/dbconnector/create", CONNECTOR_FIELDS), (f"/admin/dbconnector/delete/{kept.eid}", {})):
        page = client.get(path, headers=cookie).text
        token = re.search(r'name="csrf_token" value="([^"]+)"', page).group(1)
        done = client.post(path, headers=form, content=urlencode({**body, "csrf_token": token}),
                           follow_redirects=False)
        assert done.status_code == 303, path
    assert set(_connectors(client.engine, models)) == {"crm"}
