"""The typical questions answered right through the whole pipeline, on the sample host database and on
Chinook as a connector (SQLite, PostgreSQL, MariaDB): the published rows are those of SQL written from
the data."""
from __future__ import annotations

from collections import Counter
from decimal import Decimal

import pytest
import sqlalchemy as sa

HOST = {
    "list the invoices of customers in Germany":
        "SELECT i.number FROM invoice i JOIN customer c ON c.eid = i.customer_eid WHERE c.country = 'Germany'",
    "how many customers per country": "SELECT country, count(*) FROM customer GROUP BY country",
    "top 5 countries by total sales":
        "SELECT c.country, sum(o.total_amount) t FROM sales_order o JOIN customer c ON c.eid = o.customer_eid "
        "GROUP BY c.country ORDER BY t DESC LIMIT 5",
    "chart total sales by country":
        "SELECT c.country, sum(o.total_amount) FROM sales_order o JOIN customer c ON c.eid = o.customer_eid "
        "GROUP BY c.country",
}

# An invoice of Chinook is shown by its date (its main attribute, keys aside): its rows are counted.
CHINOOK = {
    "list the invoices of customers in Germany":
        "SELECT i.InvoiceId FROM Invoice i JOIN Customer c ON c.CustomerId = i.CustomerId WHERE c.Country = 'Germany'",
    "how many customers per country": "SELECT Country, count(*) FROM Customer GROUP BY Country",
    "top 5 countries by total sales":
        "SELECT BillingCountry, sum(Total) s FROM Invoice GROUP BY BillingCountry ORDER BY s DESC LIMIT 5",
    "chart total sales by country": "SELECT BillingCountry, sum(Total) FROM Invoice GROUP BY BillingCountry",
}
COUNTED_ONLY = {"list the invoices of customers in Germany"}


def _value(v):
    if isinstance(v, bool):
        return int(v)
    if isinstance(v, (int, float, Decimal)):
        return round(float(v), 2)
    try:
        return round(float(v), 2)
    except (TypeError, ValueError):
        return str(v).strip()


def _published(text, engine, **kw):
    from corvane_framework.orm import Session
    import kestrum.modules.nlp.nlp_chat_logic.quavel as quavel
    from kestrum.modules.nlp.models import NLSentence

    session = Session(engine, expire_on_commit=False)
    sentence = NLSentence(nl_sentence=text, nl_sentence_language="en")
    session.add(sentence)
    session.commit()
    lake = []
    result = quavel.parse_and_execute_actions_for_all_sentences(
        None, sentence, reuse_existing_db_query_sentences=False, LLM_VuvedEdizIrid=lake, **kw)
    session.close()
    assert lake, result[0]
    return result, lake[-1]


def _assert_rows(frame, expected, counted_only=False):
    assert len(frame) == len(expected), frame
    if counted_only:
        return
    columns = [Counter(_value(v) for v in frame[c].tolist()) for c in frame.columns]
    for i in range(len(expected[0])):
        assert Counter(_value(r[i]) for r in expected) in columns, (i, frame)


@pytest.mark.parametrize("text", list(HOST))
def test_host_answers(sample_host, text):
    with sample_host.connect() as conn:
        expected = [tuple(r) for r in conn.execute(sa.text(HOST[text]))]
    result, frame = _published(text, sample_host)
    _assert_rows(frame, expected)
    if text.startswith("chart"):
        assert "plotly" in result[0].lower()


@pytest.fixture(params=["sqlite", "postgres", "mariadb"])
def chinook(request, chinook_sqlite_file):
    from kestrum.modules.nlp.models import DbConnector

    if request.param == "sqlite":
        return DbConnector(eid=911, database_alias="chinook", database_server_type="Sqlite",
                           database_name=str(chinook_sqlite_file))
    server = request.getfixturevalue(f"{request.param}_server")
    return DbConnector(eid=912, database_alias=f"chinook_{request.param}", **server.connector_fields())


@pytest.mark.parametrize("text", list(CHINOOK))
def test_chinook_answers(sample_host, chinook, chinook_sqlite_file, text):
    engine = sa.create_engine(f"sqlite:///{chinook_sqlite_file}")
    with engine.connect() as conn:
        expected = [tuple(r) for r in conn.execute(sa.text(CHINOOK[text]))]
    engine.dispose()
    result, frame = _published(text, sample_host, DbConnector_entity=chinook)
    assert result[6] is chinook
    _assert_rows(frame, expected, counted_only=text in COUNTED_ONLY)
    if text.startswith("chart"):
        assert "plotly" in result[0].lower()
