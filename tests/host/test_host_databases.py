"""The host app on each database it supports: started with CORVANE_DATABASE_URL pointing at SQLite,
PostgreSQL or MariaDB, it creates every table, seeds the sample domain and stores the engine's records."""
import uuid

import pytest
import sqlalchemy as sa

BACKENDS = ["sqlite", "postgres", "mariadb"]


@pytest.fixture
def host_database_url(request, tmp_path):
    """A URL of an empty database on the backend the test is parametrised with."""
    backend = request.param
    if backend == "sqlite":
        return f"sqlite:///{tmp_path / 'host.db'}"
    server = request.getfixturevalue(f"{backend}_server")
    return server.create_database(f"test_host_{uuid.uuid4().hex[:12]}")


@pytest.fixture
def started_app(host_database_url, monkeypatch):
    """The host app started (lifespan run) on CORVANE_DATABASE_URL; yields the client and its engine."""
    from fastapi.testclient import TestClient

    from corvane_framework import db as host_db
    from corvane_framework.app import create_app

    monkeypatch.setenv("CORVANE_DATABASE_URL", host_database_url)
    previous = host_db._engine
    try:
        with TestClient(create_app()) as client:
            engine = host_db.get_engine()
            yield client, engine
            engine.dispose()
    finally:
        host_db.set_engine(previous)


def _counts(engine, tables):
    with engine.connect() as conn:
        return {t: conn.execute(sa.select(sa.func.count()).select_from(sa.table(t))).scalar() for t in tables}


@pytest.mark.parametrize("host_database_url", BACKENDS, indirect=True)
def test_app_creates_and_seeds_its_tables(started_app, host_database_url):
    from corvane_framework.orm import SQLModel

    client, engine = started_app
    assert engine.url.render_as_string(hide_password=False) == sa.make_url(host_database_url).render_as_string(
        hide_password=False)
    assert set(SQLModel.metadata.tables) <= set(sa.inspect(engine).get_table_names())
    counts = _counts(engine, ["customer", "employee", "product", "sales_order", "order_line", "invoice", "entities"])
    assert counts["customer"] == 300 and counts["employee"] == 24 and counts["sales_order"] == 1500
    # One entities row per seeded object, each typed by its model.
    assert counts["entities"] == sum(v for k, v in counts.items() if k != "entities")
    with engine.connect() as conn:
        # Non-ASCII names survive the round trip (utf8mb4 on MariaDB).
        assert conn.execute(sa.text("SELECT count(*) FROM customer WHERE name LIKE :n"), {"n": "%Müller%"}).scalar() > 0
        typed = conn.execute(sa.text(
            "SELECT count(*) FROM entities e JOIN customer c ON c.eid = e.eid WHERE e.type = 'Customer'")).scalar()
        assert typed == 300
    assert client.get("/health").json() == {"status": "ok"}


@pytest.mark.parametrize("host_database_url", BACKENDS, indirect=True)
def test_engine_records_are_stored_after_the_seed(started_app):
    """New objects get fresh eids after the seeded ones, long texts fit their columns, and a sealed
    password (several times the length of the password) is stored whole."""
    from corvane_framework.orm import Session
    from kestrum.modules.nlp.models import DbConnector, NLAnswer, NLChat, NLSentence, reveal_secret

    client, engine = started_app
    password = "p@ss:/%" * 40  # 280 characters, sealed to well over 255
    long_text = "list the invoices of customers in Paris " * 200
    with Session(engine, expire_on_commit=False) as session:
        chat = NLChat(nl_chat_name="Sales")
        sentence = NLSentence(nl_sentence=long_text)
        answer = NLAnswer(nl_answer_name="invoices", db_query_string="SELECT 1", answering_method="sql",
                          published_dataset_names=",".join(f"dataset_{i}" for i in range(100)))
        connector = DbConnector(database_alias="crm", database_name="crm", database_password=password)
        chat.has_nl_sentence.append(sentence)
        sentence.nl_answers.append(answer)
        session.add_all([chat, connector])
        session.commit()
    with engine.connect() as conn:
        seeded_max = conn.execute(sa.text("SELECT max(eid) FROM invoice")).scalar()
        types = dict(conn.execute(sa.text("SELECT eid, type FROM entities WHERE eid > :m"), {"m": seeded_max}).all())
    assert types == {chat.eid: "NLChat", sentence.eid: "NLSentence", answer.eid: "NLAnswer",
                     connector.eid: "DbConnector"}
    with Session(engine) as session:
        stored = session.get(DbConnector, connector.eid)
        assert reveal_secret(stored.database_password) == password
        assert session.get(NLSentence, sentence.eid).nl_sentence == long_text
        assert len(session.get(NLAnswer, answer.eid).published_dataset_names.split(",")) == 100
    assert client.get(f"/nlchat/show/{chat.eid}").status_code == 200


@pytest.mark.parametrize("host_database_url", BACKENDS, indirect=True)
def test_titles_read_by_columns_are_the_loaded_objects_titles(started_app):
    """On every backend, the titles read from their columns (the default title's fields, or the one
    column an own title returns: an order's reference, an invoice's number) are the titles the loaded
    objects give, for eids in any order, repeated or missing."""
    from corvane_framework import models, sample_data
    from corvane_framework.orm import Session, select

    _, engine = started_app
    for model in (sample_data.Order, sample_data.Invoice, sample_data.Customer, sample_data.OrderLine):
        with Session(engine) as session:
            objects = session.exec(select(model).order_by(model.eid).limit(40)).all()
            expected = sorted((o.eid, models.build_model_str_label(o)) for o in objects)
        eids = [o.eid for o in objects][::-1] + [objects[0].eid, 10 ** 9]
        with Session(engine) as session:
            titles = models.load_plain_titles(session, model, eids)
        assert titles is not None and sorted(titles) == expected, model.__name__


def test_sqlite_host_database_runs_in_wal_mode(tmp_path, monkeypatch):
    from corvane_framework import db as host_db

    monkeypatch.setenv("CORVANE_DATABASE_URL", f"sqlite:///{tmp_path / 'wal.db'}")
    engine = host_db.create_host_engine()
    try:
        with engine.connect() as conn:
            assert conn.exec_driver_sql("PRAGMA journal_mode").scalar() == "wal"
            assert conn.exec_driver_sql("PRAGMA synchronous").scalar() == 1  # NORMAL
            conn.exec_driver_sql("CREATE TABLE t (a INTEGER)")
            conn.commit()
        assert (tmp_path / "wal.db-wal").exists()
    finally:
        engine.dispose()
    # A database in memory has no WAL and is left as it is.
    memory = host_db.create_host_engine("sqlite://")
    with memory.connect() as conn:
        assert conn.exec_driver_sql("PRAGMA journal_mode").scalar() == "memory"
    memory.dispose()


@pytest.mark.parametrize("model, column, type_name, on_mysql", [
    ("DbConnector", "database_name", "String", "VARCHAR(255)"),
    ("DbConnector", "database_password", "String", "TEXT"),  # sealed secrets outgrow 255
    ("NLAnswer", "answering_method", "String", "VARCHAR(255)"),
    ("NLAnswer", "published_dataset_names", "String", "TEXT"),
    ("NLSentence", "nl_sentence", "Text", "TEXT"),
])
def test_text_columns_keep_their_type_and_get_a_length_on_mysql(model, column, type_name, on_mysql):
    """Schema readers tell text columns by their type's class name; MySQL and MariaDB need a length."""
    from sqlalchemy.dialects import mysql, postgresql

    import kestrum.modules.nlp.models as models

    col = getattr(models, model).__table__.c[column]
    assert type(col.type).__name__ == type_name
    assert col.type.compile(dialect=mysql.dialect()) == on_mysql
    assert "(" not in col.type.compile(dialect=postgresql.dialect())


# Integers beyond what the database holds, in paths, queries and bodies of the app's routes: an id
# names no record (404), a row count or a number to store is refused (422). 2**40 fits SQLite's
# INTEGER but not PostgreSQL's or MariaDB's; 2**70 fits none.
OUT_OF_RANGE_CASES = [
    ("GET", "/api/nlsentence/{big}/chart", None, 404),
    ("GET", "/api/nlsentence/-{big}/custom_content", None, 404),
    ("GET", "/api/nlchat/{big}/custom_content", None, 404),
    ("DELETE", "/api/nlchat/{big}/answers", None, 404),
    ("PATCH", "/api/nlsentence/{big}", {"nl_sentence": "x"}, 404),
    ("GET", "/api/kelvane/dbconnector/{big}/data", None, 404),
    ("GET", "/api/is_interpreted_as/{big}", None, 404),
    ("DELETE", "/api/has_nl_sentence/-{big}", None, 404),
    ("GET", "/embedded/customer/show/{big}", None, 404),
    ("GET", "/file/show/{big}", None, 404),
    ("GET", "/nlchat/{big}", None, 404),
    ("GET", "/admin/nlchat/details/{big}", None, 404),
    ("GET", "/admin/nlsentence/edit/{big}", None, 404),
    ("GET", "/api/is_interpreted_as?offset={huge}", None, 422),
    ("GET", "/api/nlchat/{chat}/custom_content?target_entity_type=Customer&target_entity_id={huge}", None, 422),
    ("GET", "/api/nlchat/scope-options/modules?page={huge}", None, 422),
    ("POST", "/api/has_nl_sentence", {"eid_from": "{huge}", "eid_to": 1}, 422),
    ("PATCH", "/api/nlsentence/{sentence}", {"row_limit": "{huge}"}, 400),
]


@pytest.mark.parametrize("host_database_url", BACKENDS, indirect=True)
def test_integers_beyond_the_database_range_name_no_record(started_app, auth_headers, host_database_url):
    from corvane_framework.orm import Session
    from kestrum.modules.nlp.models import NLChat, NLSentence

    client, engine = started_app
    with Session(engine, expire_on_commit=False) as session:
        chat, sentence = NLChat(nl_chat_name="Sales"), NLSentence(nl_sentence="count the orders")
        session.add_all([chat, sentence])
        session.commit()
    # Beyond 32 bits on the servers; beyond 64 bits everywhere.
    big = 2**40 if not host_database_url.startswith("sqlite") else 2**70
    values = {"big": big, "huge": 2**70, "chat": chat.eid, "sentence": sentence.eid}
    answers = []
    for method, path, body, _ in OUT_OF_RANGE_CASES:
        if body is not None:
            body = {k: (int(v.format(**values)) if isinstance(v, str) and "{" in v else v) for k, v in body.items()}
        response = client.request(method, path.format(**values), json=body, headers=auth_headers)
        answers.append(response.status_code)
    assert answers == [case[3] for case in OUT_OF_RANGE_CASES]
    # The admin's edit form refuses a number the database cannot hold.
    edit = client.post(f"/admin/nlsentence/edit/{sentence.eid}", data={"row_limit": str(2**70)},
                       headers=auth_headers, follow_redirects=False)
    assert edit.status_code == 400 and "Could not save" in edit.text
    # A number as a search text finds no row it cannot be compared with, and no error.
    found = client.get(f"/api/has_nl_sentence?q={2**40}", headers=auth_headers)
    assert found.status_code == 200 and found.json() == {"data": [], "total": 0}
