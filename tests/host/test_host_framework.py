"""The host framework stand-in: translation, logging, the ORM base, eids, secrets and the app."""
from auth_support import bearer
import datetime as dt
import json
import os

import pytest
import sqlalchemy as sa

from corvane_framework.utils import orrin


@pytest.mark.parametrize(
    "header, supported, expected",
    [
        ("fr-CH, fr;q=0.9, en;q=0.8", None, "fr-ch"),
        ("fr-CH, fr;q=0.9, en;q=0.8", ["en", "fr"], "fr"),
        ("de;q=0.2, es;q=0.7", ["de", "es"], "es"),
        ("*;q=0.5", None, "en"),
        ("", None, "en"),
        ("xx-invalid-tag-that-is-long, en", None, "en"),
    ],
)
def test_resolve_locale_from_accept_language(header, supported, expected):
    assert orrin.resolve_locale_from_accept_language(header, supported) == expected


def test_translation_follows_the_request_locale(workdir):
    (workdir / "locales").mkdir()
    (workdir / "locales" / "fr.json").write_text(json.dumps({"Hello": "Bonjour"}), encoding="utf-8")
    assert orrin._("Hello") == "Hello"
    token = orrin.set_request_locale("fr-FR")
    try:
        assert orrin._("Hello") == "Bonjour"
        assert orrin._("NLChat not found") == "NLChat introuvable"  # packaged catalogue
        assert orrin._("Unknown text") == "Unknown text"
    finally:
        orrin.reset_request_locale(token)
    assert orrin._("Hello") == "Hello"


@pytest.mark.parametrize("locale", ["../../etc/passwd", "fr/../../x", "a" * 40])
def test_locale_names_never_become_paths(locale):
    token = orrin.set_request_locale(locale)
    try:
        assert orrin.get_request_locale() == "en"
    finally:
        orrin.reset_request_locale(token)


def test_dw_log_filters_by_relevance_and_never_raises(workdir, capsys, monkeypatch):
    from corvane_framework.utils.tamberl import dw_log

    dw_log(1, "an error", ValueError("bad"))
    dw_log(2, "a trace")
    monkeypatch.setenv("CORVANE_NLP_LOG_LEVEL", "2")
    dw_log(2, "now shown", text_color="GREEN")

    class Unprintable:
        def __str__(self):
            raise RuntimeError("no")

    dw_log(1, Unprintable())
    dw_log("not a number", "x")
    err = capsys.readouterr().err
    assert "an error ValueError: bad" in err
    assert "a trace" not in err
    assert "now shown" in err


def test_models_get_eids_from_the_entities_table(session):
    from kestrum.modules.nlp.models import DbConnector, NLChat, NLSentence

    chat = NLChat(nl_chat_name="Sales")
    sentence = NLSentence(nl_sentence="list the customers\nin Paris")
    chat.has_nl_sentence.append(sentence)
    session.add(chat)
    session.add(DbConnector(database_alias="crm"))
    session.commit()
    rows = session.execute(sa.text("SELECT eid, type FROM entities ORDER BY eid")).all()
    assert [r.type for r in rows] == ["NLChat", "NLSentence", "DbConnector"]
    assert sentence.eid == rows[1].eid
    assert sentence.dc_title() == "list the customers"
    assert sentence.absolute_url() == f"/nlsentence/show/{sentence.eid}"
    assert sentence.nlchat_parents == [chat]
    session.delete(sentence)
    session.commit()
    assert session.execute(sa.text("SELECT count(*) FROM has_nl_sentence")).scalar() == 0
    assert session.execute(sa.text("SELECT count(*) FROM entities WHERE eid = :e"), {"e": rows[1].eid}).scalar() == 0


def test_exec_returns_scalars_for_one_entity(session):
    from corvane_framework.orm import select
    from kestrum.modules.nlp.models import DbConnector

    session.add_all([DbConnector(database_alias="b", database_priority=2.0),
                     DbConnector(database_alias="a", database_priority=1.0)])
    session.commit()
    assert [c.database_alias for c in session.exec(select(DbConnector).order_by(DbConnector.database_priority))] == ["a", "b"]
    assert session.exec(select(DbConnector.database_alias, DbConnector.eid)).all()[0][0] in ("a", "b")
    found = session.exec(select(DbConnector).where(DbConnector.database_alias.ilike("%A%"))).one()
    assert found.model_dump(include={"database_alias"}) == {"database_alias": "a"}


def test_connector_passwords_are_sealed_at_rest(session, monkeypatch):
    from kestrum.modules.nlp.models import DbConnector, reveal_secret

    connector = DbConnector(database_alias="crm", database_password="s3cret%pw")
    session.add(connector)
    session.commit()
    stored = session.execute(sa.text("SELECT database_password FROM dw_dbconnector")).scalar()
    assert "s3cret" not in stored and stored.startswith("enc:v1:")
    assert reveal_secret(connector.database_password) == "s3cret%pw"
    assert "s3cret" not in repr(connector) and "database_password" not in repr(connector)
    connector.database_password = connector.database_password  # sealing is idempotent
    assert reveal_secret(connector.database_password) == "s3cret%pw"
    assert DbConnector(database_password="").database_password == ""
    monkeypatch.setenv("KESTRUM_SECRET_KEY", "another key")
    with pytest.raises(ValueError, match="KESTRUM_SECRET_KEY"):
        reveal_secret(stored)


def test_app_serves_the_shell_and_docs(tmp_path, auth_headers):
    from fastapi.testclient import TestClient

    from corvane_framework import db as host_db
    from corvane_framework.app import create_app
    from corvane_framework.sample_data import Customer

    previous = host_db._engine
    url = f"sqlite:///{tmp_path / 'app.db'}"
    try:
        with TestClient(create_app(url), headers=auth_headers) as client:
            assert client.get("/").status_code == 200
            assert "Langage naturel" in client.get("/?lang=fr").text
            assert client.get("/docs").status_code == 200
            assert client.get("/openapi.json").json()["info"]["title"] == "Corvane"
        engine = sa.create_engine(url)
        with engine.connect() as conn:
            count = conn.execute(sa.select(sa.func.count()).select_from(Customer.__table__)).scalar()
            paris = conn.execute(sa.text("SELECT count(*) FROM customer WHERE city = 'Paris'")).scalar()
        engine.dispose()
        assert count == 300 and paris > 0
    finally:
        host_db.set_engine(previous)


def test_the_tab_icon_is_served_to_anyone(tmp_path, auth_headers):
    """Browsers ask for /favicon.ico on their own, before anyone signs in (the login page too)."""
    import struct

    from fastapi.testclient import TestClient

    from corvane_framework import db as host_db
    from corvane_framework.app import create_app

    previous = host_db._engine
    try:
        with TestClient(create_app(f"sqlite:///{tmp_path / 'app.db'}", seed=False)) as client:
            response = client.get("/favicon.ico", follow_redirects=False)
    finally:
        host_db.set_engine(previous)
    assert response.status_code == 200 and response.headers["content-type"] == "image/x-icon"
    icon = response.content
    reserved, kind, count = struct.unpack("<HHH", icon[:6])
    width, height, _, _, _, bits, size, offset = struct.unpack("<BBBBHHII", icon[6:22])
    assert (reserved, kind, count, width, height, bits) == (0, 1, 1, 32, 32, 32)
    assert offset == 22 and offset + size == len(icon)


def test_home_page_leads_to_the_chats_and_the_admin(tmp_path, auth_headers):
    """A newcomer's first page: where to ask a question (the NL Chat list, then the seeded chat with its
    Ask box), the admin area for an Admin, the API documentation; every link answers."""
    import re

    from fastapi.testclient import TestClient

    from corvane_framework import auth
    from corvane_framework import db as host_db
    from corvane_framework.app import create_app

    previous = host_db._engine
    try:
        with TestClient(create_app(f"sqlite:///{tmp_path / 'app.db'}", seed_chat=True), headers=auth_headers) as client:
            home = client.get("/")
            links = re.findall(r'href="([^"]+)"', home.text)
            assert {"/nlchat", "/admin/", "/docs"} <= set(links)
            assert {link: client.get(link).status_code for link in links} == {link: 200 for link in links}
            chats = client.get("/nlchat").text
            (chat_link,) = re.findall(r'href="(/nlchat/\d+)"', chats)
            assert 'id="dw-ask-text"' in client.get(chat_link).text
            # Translated with the page, the language kept on the way to the chats.
            assert 'href="/nlchat?lang=fr"' in client.get("/?lang=fr").text
            # Only an Admin is offered the admin area.
            reader = bearer("reader", ["Reader"])
            reader_links = re.findall(r'href="([^"]+)"', client.get("/", headers=reader).text)
            assert "/nlchat" in reader_links and "/admin/" not in reader_links
    finally:
        host_db.set_engine(previous)


def test_sample_data_is_deterministic():
    from corvane_framework import sample_data
    from corvane_framework.orm import SQLModel

    digests = []
    for _ in range(2):
        engine = sa.create_engine("sqlite://")
        SQLModel.metadata.create_all(engine)
        assert sample_data.seed(engine, customers=40, orders=60)
        assert not sample_data.seed(engine)  # already filled
        with engine.connect() as conn:
            digests.append(conn.execute(sa.text(
                "SELECT count(*), sum(total_amount), max(reference) FROM sales_order")).one())
        engine.dispose()
    assert digests[0] == digests[1]


def test_app_serves_show_and_admin_details_pages(tmp_path, auth_headers):
    from fastapi.testclient import TestClient

    from corvane_framework import db as host_db
    from corvane_framework.app import create_app
    from corvane_framework.orm import Session
    from kestrum.modules.nlp.models import DbConnector

    previous = host_db._engine
    url = f"sqlite:///{tmp_path / 'pages.db'}"
    try:
        with TestClient(create_app(url, seed=False), headers=auth_headers) as client:
            with Session(host_db.get_engine(), expire_on_commit=False) as session:
                connector = DbConnector(database_alias="crm <main>", database_password="s3cret")
                session.add(connector)
                session.commit()
            eid = connector.eid
            show = client.get(f"/dbconnector/show/{eid}")
            details = client.get(f"/admin/dbconnector/details/{eid}")
            assert show.status_code == details.status_code == 200
            assert "crm &lt;main&gt;" in show.text and "crm <main>" not in show.text
            assert "database_alias" in details.text
            assert "database_password" not in show.text + details.text and "enc:v1:" not in show.text
            assert client.get(f"/dbconnector/show/{eid + 1000}").status_code == 404
            assert client.get("/nosuchmodel/show/1").status_code == 404
            assert client.get("/dbconnector/show/abc").status_code == 422
        host_db.get_engine().dispose()
    finally:
        host_db.set_engine(previous)


@pytest.mark.parametrize("model_name, by_columns, fallback", [
    ("Customer", True, True), ("OrderLine", True, True), ("Product", True, False),
    ("Order", True, False), ("Invoice", True, False)])
def test_plain_titles_are_the_loaded_objects_titles(host_engine, monkeypatch, model_name, by_columns, fallback):
    """A model titled by the default title, or by an own title that returns one column, reads the title
    columns alone, with every title the loaded object would get (an empty name falls through to the type
    and eid); a replaced label function needs the objects."""
    from corvane_framework import models, sample_data
    from corvane_framework.orm import Session, SQLModel, select

    SQLModel.metadata.create_all(host_engine)
    sample_data.seed(host_engine, customers=8, orders=6)
    model = getattr(sample_data, model_name)
    with Session(host_engine) as s:
        if model_name == "Customer":
            s.exec(select(model)).first().name = ""
            s.commit()
        objects = s.exec(select(model)).all()
        eids = [o.eid for o in objects][:5] + [10 ** 9]
        expected = sorted((o.eid, models.build_model_str_label(o)) for o in objects if o.eid in eids)
        titles = models.load_plain_titles(s, model, eids)
        assert (sorted(titles) == expected) if by_columns else titles is None
        if by_columns:
            assert any(t.startswith(f"{model_name} #") for _, t in titles) == fallback
            monkeypatch.setattr(models, "build_model_str_label", lambda obj: "own label")
            assert models.load_plain_titles(s, model, eids) is None


def _title_reference(self):
    return self.reference


def _title_status(self):
    return self.status


def _title_amount(self):
    """The amount, as the title."""
    return self.total_amount


def _title_upper(self):
    return self.reference.upper()


def _title_customer(self):
    return self.customer


def _title_url(self):
    return self.absolute_url


def _title_with_default(self, other=None):
    return self.reference


def _title_formatted(self):
    return f"{self.reference}"


def _title_getattr(self):
    return getattr(self, "reference")


@pytest.mark.parametrize("title, by_columns", [
    (_title_reference, True), (_title_status, True), (_title_amount, True), (lambda self: self.order_date, True),
    (_title_upper, False), (_title_customer, False), (_title_url, False), (_title_with_default, False),
    (_title_formatted, False), (_title_getattr, False), (staticmethod(lambda: "fixed"), False),
    (property(lambda self: self.reference), False)])
def test_own_titles_read_by_columns_only_when_they_return_one_column(host_engine, monkeypatch, title, by_columns):
    """An own title read from its column gives every title the loaded object gets (None for a null
    value, str() of a date or a number); any title that does more than return one column of the record
    needs the objects."""
    from corvane_framework import models, sample_data
    from corvane_framework.orm import Session, SQLModel, select

    SQLModel.metadata.create_all(host_engine)
    sample_data.seed(host_engine, customers=8, orders=6)
    model = sample_data.Order
    monkeypatch.setattr(model, "dc_title", title)
    with Session(host_engine) as s:
        first = s.exec(select(model).order_by(model.eid)).first()
        first.status = None
        s.commit()
        objects = s.exec(select(model)).all()
        eids = [o.eid for o in objects] + [10 ** 9]
        expected = sorted((o.eid, models.build_model_str_label(o)) for o in objects)
    with Session(host_engine) as s:
        titles = models.load_plain_titles(s, model, eids)
    if not by_columns:
        assert titles is None
        return
    assert sorted(titles) == expected
    if title is _title_status:
        assert (first.eid, None) in titles
    columns = models._plain_title_columns(model)
    assert len(columns) == 2 and columns[0] is model.eid


def test_insert_values_store_the_row_a_flush_stores(tmp_path):
    """The parameters insert_values gives, run as one INSERT, store the row the ORM's flush of the same
    new object stores: unset and None values left to the columns' defaults, None written where a
    column has none, None kept for a JSON column that was set to it."""
    from sqlalchemy import orm as sa_orm

    from corvane_framework.orm import insert_values

    registry = sa_orm.registry()

    @registry.mapped
    class Row:
        __tablename__ = "rows"
        eid = sa.Column(sa.Integer, primary_key=True)
        plain = sa.Column("stored_plain", sa.String)  # stored under another name than its attribute
        number = sa.Column(sa.Integer, default=7)
        server = sa.Column(sa.String, server_default="srv")
        doc = sa.Column(sa.JSON)
        stamp = sa.Column(sa.DateTime)

    cases = [{}, {"plain": "a", "number": 3, "server": "x", "doc": {"k": [1]}, "stamp": dt.datetime(2025, 1, 2, 3)},
             {"plain": None, "number": None, "server": None, "doc": None, "stamp": None}, {"doc": [None]}]
    engine = sa.create_engine(f"sqlite:///{tmp_path / 'rows.db'}")
    registry.metadata.create_all(engine)
    rows = {}
    with sa_orm.Session(engine) as session:
        for i, case in enumerate(cases):
            session.add(Row(eid=2 * i + 1, **case))
            session.flush()
        session.commit()
    with engine.begin() as conn:
        for i, case in enumerate(cases):
            conn.execute(Row.__table__.insert(), insert_values(Row(eid=2 * i + 2, **case)))
    with engine.connect() as conn:
        for row in conn.execute(sa.text("SELECT * FROM rows ORDER BY eid")).mappings():
            rows[row["eid"]] = {k: v for k, v in row.items() if k != "eid"}
    for i in range(len(cases)):
        assert rows[2 * i + 1] == rows[2 * i + 2]
    assert rows[1] == {"stored_plain": None, "number": 7, "server": "srv", "doc": None, "stamp": None}
    assert rows[5]["doc"] == "null" and rows[5]["number"] == 7 and rows[5]["server"] == "srv"
    assert insert_values(object()) is None
    engine.dispose()


def _sent_statements(engine):
    """Every statement sent to `engine` with its parameters, as the driver receives them."""
    seen = []
    sa.event.listen(engine, "before_cursor_execute",
                    lambda conn, cursor, statement, parameters, context, many: seen.append((statement, parameters)))
    return seen


@pytest.mark.parametrize("model_name", ["Customer", "OrderLine", "Product"])
def test_title_queries_kept_per_model_send_what_a_fresh_query_sends(host_engine, monkeypatch, model_name):
    """The title query kept for a model sends the SQL and parameters the query built afresh sends, for
    any number of eids in turn, gives the same rows, and follows the title columns when they change."""
    from corvane_framework import models, sample_data
    from corvane_framework.orm import Session, SQLModel

    SQLModel.metadata.create_all(host_engine)
    sample_data.seed(host_engine, customers=8, orders=6)
    model = getattr(sample_data, model_name)
    models._title_statements.clear()
    seen = _sent_statements(host_engine)
    with Session(host_engine) as s:
        all_eids = [row[0] for row in s.execute(sa.select(model.eid).order_by(model.eid)).all()]
        columns = models._plain_title_columns(model)
        for eids in ([all_eids[0]], all_eids[:3] + [10 ** 9], all_eids[1:4], all_eids, []):
            seen.clear()
            fresh = s.execute(models._fresh_title_statement(columns, eids)).all()
            titles = models.load_plain_titles(s, model, eids)
            assert len(seen) == 2 and seen[0] == seen[1]
            assert sorted(t for t in titles) == sorted(
                (eid, models.build_model_str_label(s.get(model, eid))) for eid, *_ in fresh)
        # Written for another database, the two queries still read alike, parameters and their types too.
        from sqlalchemy.dialects import postgresql

        kept = models._title_statement(model, columns)[0].compile(dialect=postgresql.dialect())
        built = models._fresh_title_statement(columns, all_eids[:2]).compile(dialect=postgresql.dialect())
        assert str(kept) == str(built)
        def binds(compiled):
            return {name: (type(b.type), b.expanding) for b, name in compiled.bind_names.items()}

        assert binds(kept) == binds(built) == {"eid_1": (sa.Integer, True)}
        # Other title columns: the kept query is not the one sent.
        other = [model.eid, model.eid]
        monkeypatch.setattr(models, "_plain_title_columns", lambda m: other)
        seen.clear()
        titles = models.load_plain_titles(s, model, all_eids[:2])
        s.execute(models._fresh_title_statement(other, all_eids[:2])).all()
        assert seen[0] == seen[1]
        assert sorted(titles) == [(eid, str(eid)) for eid in all_eids[:2]]


def test_title_queries_read_on_a_pooled_connection_send_and_give_what_the_session_does(tmp_path):
    """While nothing could tell the difference, the title query runs on a pooled DBAPI connection: the
    driver receives the same SQL and values as through the session, and the titles are the same, for
    several models and eid lists. A session with changes to flush or an open transaction reads through
    itself, so that it sees its own changes."""
    import sqlite3

    from corvane_framework import models, sample_data
    from corvane_framework.orm import Session, SQLModel

    sent = []

    class Cursor(sqlite3.Cursor):
        def execute(self, sql, parameters=()):
            sent.append((sql, tuple(parameters)))
            return super().execute(sql, parameters)

    class Connection(sqlite3.Connection):
        def cursor(self, factory=Cursor):
            return super().cursor(factory)

    path = tmp_path / "titles.db"
    engine = sa.create_engine("sqlite://", creator=lambda: sqlite3.connect(path, factory=Connection))
    SQLModel.metadata.create_all(engine)
    sample_data.seed(engine, customers=8, orders=6)

    def load(model, eids, through_session):
        sent.clear()
        with Session(engine) as s:
            if through_session:  # an execution listener: the session path is taken
                sa.event.listen(s, "do_orm_execute", lambda state: None)
            titles = models.load_plain_titles(s, model, eids)
        return titles, list(sent)

    models._plain_title_forms.clear()
    for model_name in ("Customer", "OrderLine", "Product"):
        model = getattr(sample_data, model_name)
        with engine.connect() as conn:
            all_eids = [row[0] for row in conn.execute(sa.select(model.eid).order_by(model.eid))]
        for eids in ([all_eids[0]], all_eids[:3] + [10 ** 9], all_eids[::-1], [all_eids[1], all_eids[1]], []):
            fast, fast_sent = load(model, eids, False)
            slow, slow_sent = load(model, eids, True)
            assert fast == slow and fast_sent == slow_sent and len(fast_sent) == 1, (model_name, eids)
    # The plain path was taken for each non-empty list.
    assert sum(form is not None for form in models._plain_title_forms.values()) >= 4

    customer = sample_data.Customer
    with engine.connect() as conn:
        first = conn.execute(sa.select(customer.eid).order_by(customer.eid)).first()[0]
    with Session(engine) as s:
        s.get(customer, first).name = "Renamed"  # to be flushed by the query
        assert dict(models.load_plain_titles(s, customer, [first]))[first] == "Renamed"
    with Session(engine) as s:
        s.get(customer, first).name = "Flushed"
        s.flush()  # in the session's open transaction only
        assert dict(models.load_plain_titles(s, customer, [first]))[first] == "Flushed"
        s.rollback()
        assert dict(models.load_plain_titles(s, customer, [first]))[first] != "Flushed"
    engine.dispose()


@pytest.mark.parametrize("column_type, dialect, lowest, highest", [
    ("Integer", "sqlite", -2**63, 2**63 - 1),
    ("SmallInteger", "sqlite", -2**63, 2**63 - 1),     # SQLite keeps every INTEGER in 64 bits
    ("Integer", "postgresql", -2**31, 2**31 - 1),
    ("SmallInteger", "postgresql", -2**15, 2**15 - 1),
    ("BigInteger", "postgresql", -2**63, 2**63 - 1),
    ("Integer", "mysql", -2**31, 2**31 - 1),
    ("unsigned Integer", "mysql", 0, 2**32 - 1),
    ("unsigned BigInteger", "mysql", 0, 2**64 - 1),
])
def test_integer_columns_hold_their_dialect_range(column_type, dialect, lowest, highest):
    from sqlalchemy.dialects import mysql, postgresql, sqlite

    from corvane_framework.keys import fits_column

    dialects = {"sqlite": sqlite.dialect(), "postgresql": postgresql.dialect(), "mysql": mysql.dialect()}
    if column_type.startswith("unsigned"):
        type_ = {"Integer": mysql.INTEGER, "BigInteger": mysql.BIGINT}[column_type.split()[1]](unsigned=True)
    else:
        type_ = getattr(sa, column_type)()
    column = sa.Column("n", type_)
    fits = [fits_column(column, v, dialects[dialect]) for v in (lowest - 1, lowest, highest, highest + 1)]
    assert fits == [False, True, True, False]
    # Other values and other columns are not the rule's business.
    assert fits_column(column, "12", dialects[dialect]) and fits_column(column, True, dialects[dialect])
    assert fits_column(sa.Column("t", sa.String()), 2**70, dialects[dialect])


@pytest.mark.parametrize("value, stored", [
    ("plain", "plain"), ("\U0001F600 paired", "\U0001F600 paired"), ("lone \ud800", None), ("\udfff", None),
])
def test_a_record_text_must_have_a_utf8_form(value, stored):
    """JSON lets a lone surrogate through ("\\ud800"); no database stores it, so it is refused naming
    the column, as any value the column cannot hold is."""
    from corvane_framework.crud import _coerce

    column = sa.Column("nl_sentence", sa.Text())
    if stored is not None:
        assert _coerce(column, value) == stored
    else:
        with pytest.raises(ValueError, match="nl_sentence"):
            _coerce(column, value)
