"""Model helpers: columns by name, SQL literals for a column's values, page addresses, mail and
plain SQL on the host engine."""
from __future__ import annotations

import datetime as dt
from decimal import Decimal

import pytest
import sqlalchemy as sa
from sqlalchemy.dialects import mysql, postgresql, sqlite

from kestrum.modules.nlp.models import NLAnswer, NLSentence
from orm_query_support import OsTyped

T = "OsTyped"


# -- columns by name ------------------------------------------------------------------------------

@pytest.mark.parametrize("model, attribute, key, name", [
    ("NLSentence", "EID", "eid", "eid"),
    ("dw_nlanswer", "answer_confidence", "answer_confidence", "dw_answer_confidence"),
    ("NLAnswer", "DW_ANSWER_CONFIDENCE", "answer_confidence", "dw_answer_confidence"),
    (T, "label", "label", "label_col"),
    (T, "Label_Col", "label", "label_col"),
])
def test_attribute_found_by_key_or_column_name(tamberl, log, model, attribute, key, name):
    column, column_name = tamberl.dw_obtain_model_attribute_by_name(model, attribute)
    assert (column.key, column_name) == (key, name)


def test_attribute_lookup_misses(tamberl, log):
    assert tamberl.dw_obtain_model_attribute_by_name("NLSentence", "nope") == (None, None)
    assert tamberl.dw_obtain_model_attribute_by_name("NoSuchModel", "eid") == (None, None)
    assert log.calls == [(1, "Model NoSuchModel not found")]


# -- SQL literals ---------------------------------------------------------------------------------

TODAY = dt.date.today()
DIALECTS = {"sqlite": sqlite.dialect(), "postgresql": postgresql.dialect(), "mysql": mysql.dialect()}

LITERALS = [
    # (attribute, value, {dialect: expected})
    ("label", 'say "hi"', {"sqlite": "'say \"hi\"'", "postgresql": "'say \"hi\"'", "mysql": "'say \"hi\"'"}),
    ("label", "it's", {"sqlite": "'it''s'", "postgresql": "'it''s'", "mysql": "'it''s'"}),
    ("body", "a\\b", {"sqlite": "'a\\b'", "postgresql": "E'a\\\\b'", "mysql": "'a\\\\b'"}),
    ("title", "x\\' OR 1=1 -- ", {"sqlite": "'x\\'' OR 1=1 -- '", "postgresql": "E'x\\\\'' OR 1=1 -- '",
                                  "mysql": "'x\\\\'' OR 1=1 -- '"}),
    ("kind", "red", {"sqlite": "'red'", "postgresql": "'red'", "mysql": "'red'"}),
    ("label", "100%", {"sqlite": "'100%'", "postgresql": "'100%'", "mysql": "'100%'"}),
    ("count", 5, {"sqlite": "5", "postgresql": "5", "mysql": "5"}),
    ("count", " -12 ", {"sqlite": "-12", "postgresql": "-12", "mysql": "-12"}),
    ("price", "2.50", {"sqlite": "2.50", "postgresql": "2.50", "mysql": "2.50"}),
    ("price", Decimal("1.5e3"), {"sqlite": "1.5E+3", "postgresql": "1.5E+3", "mysql": "1.5E+3"}),
    ("price", 0.25, {"sqlite": "0.25", "postgresql": "0.25", "mysql": "0.25"}),
    ("price", None, {"sqlite": "NULL", "postgresql": "NULL", "mysql": "NULL"}),
    ("active", "TRUE", {"sqlite": "1", "postgresql": "true", "mysql": "true"}),
    ("born", "2024-05-03", {"sqlite": "'2024-05-03'", "postgresql": "'2024-05-03'", "mysql": "'2024-05-03'"}),
    ("born", "3 May 2024", {"sqlite": "'2024-05-03'", "postgresql": "'2024-05-03'", "mysql": "'2024-05-03'"}),
    ("born", dt.date(2024, 5, 3), {"sqlite": "'2024-05-03'", "postgresql": "'2024-05-03'", "mysql": "'2024-05-03'"}),
    ("born", "Today()", {d: f"'{TODAY.isoformat()}'" for d in DIALECTS}),
    ("born", "now", {d: f"'{TODAY.isoformat()}'" for d in DIALECTS}),
    ("born", "today() - 1", {d: f"'{(TODAY - dt.timedelta(days=1)).isoformat()}'" for d in DIALECTS}),
    ("born", "TODAY() + 1", {d: f"'{(TODAY + dt.timedelta(days=1)).isoformat()}'" for d in DIALECTS}),
    ("seen_at", "2024-05-03 10:20:30", {"sqlite": "'2024-05-03 10:20:30.000000'",
                                         "postgresql": "'2024-05-03 10:20:30'", "mysql": "'2024-05-03 10:20:30'"}),
    ("seen_at", "today() - 1", {"sqlite": f"'{TODAY - dt.timedelta(days=1)} 00:00:00.000000'",
                                "postgresql": f"'{TODAY - dt.timedelta(days=1)} 00:00:00'",
                                "mysql": f"'{TODAY - dt.timedelta(days=1)} 00:00:00'"}),
    ("blob", "it's", {"sqlite": "'it''s'", "postgresql": "'it''s'", "mysql": "'it''s'"}),
    ("no_such_column", 7, {"sqlite": "7", "postgresql": "7", "mysql": "7"}),
    ("no_such_column", "a'b", {"sqlite": "'a''b'", "postgresql": "'a''b'", "mysql": "'a''b'"}),
]


@pytest.mark.parametrize("dialect", list(DIALECTS))
@pytest.mark.parametrize("attribute, value, expected", LITERALS)
def test_literal_for_each_dialect(tamberl, log, dialect, attribute, value, expected):
    assert tamberl.dw_format_model_attribute_value(T, attribute, value, dialect=dialect) == expected[dialect]
    assert tamberl.dw_format_model_attribute_value(T, attribute, value, dialect=DIALECTS[dialect]) == expected[dialect]


@pytest.mark.parametrize("attribute, value, error", [
    ("count", "1; DROP TABLE os_typed_tbl", ValueError),
    ("count", "1e", ValueError),
    ("price", float("nan"), ValueError),
    ("count", "nan", ValueError),
    ("active", "maybe", ValueError),
    ("born", "not a date", ValueError),
    ("born", "2024-05-03'); DROP TABLE x; --", ValueError),
    ("label", 5, AttributeError),
    ("born", 5, AttributeError),
    ("no_such_column", [1], ValueError),
])
def test_values_that_are_not_what_the_column_holds_are_refused(tamberl, log, attribute, value, error):
    with pytest.raises(error):
        tamberl.dw_format_model_attribute_value(T, attribute, value, dialect="sqlite")


def test_literal_defaults_to_the_host_dialect_and_reads_back(tamberl, log, session):
    """Literals written for the host's SQLite database select the values they name."""
    session.add(OsTyped(label="it's \\ \"q\"", count=3, born=dt.date(2024, 5, 3), seen_at=dt.datetime(2024, 5, 3, 1, 2, 3)))
    session.commit()
    label = tamberl.dw_format_model_attribute_value(T, "label", "it's \\ \"q\"")
    born = tamberl.dw_format_model_attribute_value(T, "born", "May 3, 2024")
    seen = tamberl.dw_format_model_attribute_value(T, "seen_at", "2024-05-03T01:02:03")
    count = tamberl.dw_format_model_attribute_value(T, "count", "3")
    row = session.execute(sa.text(
        f"SELECT count(*) FROM os_typed_tbl WHERE label_col = {label} AND born = {born} "
        f"AND seen_at = {seen} AND count = {count}")).scalar()
    assert row == 1


def test_postgresql_literals_read_back(tamberl, postgres_url):
    engine = sa.create_engine(postgres_url)
    try:
        with engine.connect() as connection:
            for value in ["a\\b", "it's", "x\\' OR 1=1 --", 'q"q']:
                literal = tamberl.dw_format_model_attribute_value(T, "label", value, dialect=connection.dialect)
                assert connection.execute(sa.text(f"SELECT {literal}")).scalar() == value
            born = tamberl.dw_format_model_attribute_value(T, "born", "today() - 1", dialect=connection.dialect)
            assert connection.execute(sa.text(f"SELECT CAST({born} AS date)")).scalar() == TODAY - dt.timedelta(days=1)
    finally:
        engine.dispose()


# -- page addresses -------------------------------------------------------------------------------

@pytest.mark.parametrize("eid, show, admin", [
    (12, "/nlsentence/show/12", "/admin/nlsentence/details/12"),
    ("12", "/nlsentence/show/12", "/admin/nlsentence/details/12"),
    (True, "/nlsentence/show/1", "/admin/nlsentence/details/True"),
    (0, "/admin/nlsentence/details/0", "/admin/nlsentence/details/0"),
    (-3, "/admin/nlsentence/details/-3", "/admin/nlsentence/details/-3"),
    (None, "/admin/nlsentence/details/None", "/admin/nlsentence/details/None"),
    ("abc", "/admin/nlsentence/details/abc", "/admin/nlsentence/details/abc"),
])
def test_show_and_admin_addresses(tamberl, eid, show, admin):
    sentence = NLSentence(nl_sentence="q")
    sentence.eid = eid
    assert tamberl.absolute_url(sentence) == show
    assert tamberl.obtain_model_admin_url_from_model_object(sentence) == admin


def test_address_of_an_object_without_eid(tamberl):
    class Plain:
        pass

    with pytest.raises(AttributeError):
        tamberl.absolute_url(Plain())
    with pytest.raises(AttributeError):
        tamberl.obtain_model_admin_url_from_model_object(model_object=Plain())


# -- mail -----------------------------------------------------------------------------------------

class FakeSMTP:
    instances: list["FakeSMTP"] = []

    def __init__(self, host, port, context=None):
        self.host, self.port, self.context, self.events = host, port, context, []
        FakeSMTP.instances.append(self)

    def login(self, user, password):
        self.events.append(("login", user, password))
        if password == "wrong":
            raise OSError("535 authentication failed")

    def sendmail(self, sender, receiver, message):
        self.events.append(("sendmail", sender, receiver, message))

    def close(self):
        self.events.append(("close",))


@pytest.fixture
def fake_smtp(monkeypatch):
    import smtplib

    FakeSMTP.instances = []
    monkeypatch.setattr(smtplib, "SMTP_SSL", FakeSMTP)
    return FakeSMTP


NO_CONFIG = ("************* No SendMail server config found "
             "*****************************************************************************************")


@pytest.mark.parametrize("host, port", [("", 465), ("smtp.example.org", 0)])
def test_sendmail_without_configuration_sends_nothing(tamberl, log, fake_smtp, host, port):
    assert tamberl.SendMail(host, "a@example.org", "pw", "b@example.org", port, "S", "p", "<p>h</p>") is None
    assert fake_smtp.instances == []
    assert log.calls == [(2, NO_CONFIG)]


def test_sendmail_logs_in_sends_and_closes(tamberl, log, fake_smtp):
    import ssl

    tamberl.SendMail(host="smtp.example.org", sender_email="a@example.org", password="pw",
                     receiver_email="b@example.org", port=465, subject="Hello", plain="plain body", html="<b>html</b>")
    (server,) = fake_smtp.instances
    assert (server.host, server.port) == ("smtp.example.org", 465)
    assert isinstance(server.context, ssl.SSLContext) and server.context.check_hostname
    assert [e[0] for e in server.events] == ["login", "sendmail", "close"]
    message = server.events[1][3]
    assert "Subject: Hello" in message and "To: b@example.org" in message
    assert message.index("text/plain") < message.index("text/html")
    assert not any("pw" in t for t in log.texts())

    with pytest.raises(OSError):
        tamberl.SendMail("smtp.example.org", "a@example.org", "wrong", "b@example.org", 465, "S", "p", "h")
    assert fake_smtp.instances[-1].events[-1] == ("close",)


# -- plain SQL on the host engine -----------------------------------------------------------------

@pytest.fixture
def statements(host_engine):
    seen: list[str] = []

    def record(conn, cursor, statement, parameters, context, executemany):
        seen.append(statement)

    sa.event.listen(host_engine, "before_cursor_execute", record)
    yield seen
    sa.event.remove(host_engine, "before_cursor_execute", record)


def test_basic_sql_rows_and_statements_without_rows(tamberl, session, shop, statements):
    rows = tamberl.dw_execute_basic_sql(None, "SELECT name FROM os_customer_tbl WHERE city = %(city)s", {"city": "Oslo"})
    assert [tuple(r) for r in rows] == [("Ann",)]
    assert statements == ["SELECT name FROM os_customer_tbl WHERE city = ?"]
    assert tamberl.dw_execute_basic_sql(None, "UPDATE os_customer_tbl SET city = 'X'", None) == []
    # the change is committed, not rolled back when the connection closes
    again = tamberl.dw_execute_basic_sql(None, "SELECT DISTINCT city FROM os_customer_tbl", None)
    assert [tuple(r) for r in again] == [("X",)]
    entity = tamberl.dw_execute_basic_sql(None, "SELECT eid, type FROM entities WHERE eid = :entity_id",
                                          {"entity_id": shop["ann"]})
    assert [tuple(r) for r in entity] == [(shop["ann"], "OsCustomer")]


@pytest.mark.parametrize("timeout_ms", [None, 0, 5000])
def test_no_timeout_statement_outside_postgresql(tamberl, host_engine, statements, timeout_ms):
    assert [tuple(r) for r in tamberl.dw_execute_basic_sql(None, "SELECT 1", None, timeout_ms)] == [(1,)]
    assert statements == ["SELECT 1"]


def test_postgresql_timeout_is_local_to_the_call(tamberl, postgres_url, monkeypatch):
    import corvane_framework.db as host_db

    engine = sa.create_engine(postgres_url, pool_size=1, max_overflow=0)
    seen: list[str] = []
    sa.event.listen(engine, "before_cursor_execute", lambda c, cur, statement, *a: seen.append(statement))
    monkeypatch.setattr(host_db, "_engine", engine)
    try:
        rows = tamberl.dw_execute_basic_sql(None, "SELECT current_setting('statement_timeout')", None, 5000)
        assert [tuple(r) for r in rows] == [("5s",)]
        assert seen[-2:] == ["SET LOCAL statement_timeout = 5000", "SELECT current_setting('statement_timeout')"]
        # The one pooled connection comes back without the time-out.
        after = tamberl.dw_execute_basic_sql(None, "SELECT current_setting('statement_timeout')", None)
        assert [tuple(r) for r in after] == [("0",)]
        with pytest.raises(sa.exc.OperationalError):
            tamberl.dw_execute_basic_sql(None, "SELECT pg_sleep(2)", None, 100)
    finally:
        engine.dispose()
