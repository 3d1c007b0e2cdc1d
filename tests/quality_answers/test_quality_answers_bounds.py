"""Bounds on numbers and dates: "cheaper than N", "at least N", "N or less", "between N and M", "longer
than N minutes" compare the numeric column the words name or imply (with the number converted when
the column's unit differs), never a LIKE on a text column nor a row limit; a period ("in March 2024",
"on 2024-03-05", "between 2018 and 2020", "before 2015") is a range on the date the verb names, on
SQLite, PostgreSQL and MariaDB alike."""
from __future__ import annotations

import calendar
import datetime as dt
import re
import shutil
from pathlib import Path

import pytest

from quality2_support import answering, ask, rows  # noqa: F401  (fixture)

LOGISTICS = Path(__file__).resolve().parents[1] / "data" / "logistics" / "logistics.sqlite"


def _command_over(commands, table):
    return next(c for c in commands if table in c)


def _flat(command):
    return " ".join(command.split())


NUMBER_BOUNDS = [
    # sentence, condition in the command, rows expected (SQL), on Chinook
    ("products cheaper than 5", "product.unit_price < 5", "SELECT count(*) FROM product WHERE unit_price < 5", False),
    ("products that cost more than 30", "product.unit_price > 30",
     "SELECT count(*) FROM product WHERE unit_price > 30", False),
    ("employees with a salary of at least 90000", "employee.salary >= 90000",
     "SELECT count(*) FROM employee WHERE salary >= 90000", False),
    # A clause the sub-sentences leave out is read in the whole sentence's parse.
    ("show me the products whose price is above 30", "product.unit_price > 30",
     "SELECT count(*) FROM product WHERE unit_price > 30", False),
    ("products with a stock quantity of 200 or less", "product.stock_quantity <= 200",
     "SELECT count(*) FROM product WHERE stock_quantity <= 200", False),
    # Minutes and seconds against a column in milliseconds.
    ("tracks longer than 5 minutes", '"Track"."Milliseconds" > 300000',
     "SELECT count(*) FROM Track WHERE Milliseconds > 300000", True),
    ("tracks shorter than 90 seconds", '"Track"."Milliseconds" < 90000',
     "SELECT count(*) FROM Track WHERE Milliseconds < 90000", True),
    # Megabytes (decimal) against a column in bytes; "larger" implies a size, a synonyms row names Bytes.
    ("tracks larger than 10 MB", '"Track"."Bytes" > 10000000', "SELECT count(*) FROM Track WHERE Bytes > 10000000",
     True),
    # Nothing named or implied: the entity's only number column.
    ("invoices above 15", '"Invoice"."Total" > 15', "SELECT count(*) FROM Invoice WHERE Total > 15", True),
]


@pytest.mark.parametrize("sentence, condition, expected_sql, on_chinook", NUMBER_BOUNDS,
                         ids=[c[0] for c in NUMBER_BOUNDS])
def test_a_number_bound_compares_the_numeric_column_it_names_or_implies(answering, sentence, condition,
                                                                       expected_sql, on_chinook):
    commands, df, _ = ask(answering, sentence, on_chinook=on_chinook)
    command = _flat(" ".join(commands))
    assert condition in command
    assert " LIKE " not in command and "LIMIT" not in command
    assert df is not None and len(df) == rows(answering, expected_sql, on_chinook)[0][0]


DATE_BOUNDS = [
    # sentence, date column, its bounds, rows expected (SQL), on Chinook
    ("orders placed in March 2024", "sales_order.order_date", ">= '2024-03-01'", "< '2024-04-01'",
     "SELECT count(*) FROM sales_order WHERE order_date >= '2024-03-01' AND order_date < '2024-04-01'", False),
    ("orders placed on 2024-03-05", "sales_order.order_date", ">= '2024-03-05'", "< '2024-03-06'",
     "SELECT count(*) FROM sales_order WHERE order_date = '2024-03-05'", False),
    # Years after "between" bound a date when no number column is named; dates with a time of day.
    ("employees hired between 2002 and 2003", '"Employee"."HireDate"', ">= '2002-01-01'", "< '2004-01-01'",
     "SELECT count(*) FROM Employee WHERE HireDate >= '2002-01-01' AND HireDate < '2004-01-01'", True),
    ("show the employees hired before 2003", '"Employee"."HireDate"', "< '2003-01-01'", None,
     "SELECT count(*) FROM Employee WHERE HireDate < '2003-01-01'", True),
    ("invoices issued on 2021-01-02", '"Invoice"."InvoiceDate"', ">= '2021-01-02'", "< '2021-01-03'",
     "SELECT count(*) FROM Invoice WHERE InvoiceDate >= '2021-01-02' AND InvoiceDate < '2021-01-03'", True),
    # Dates written in numbers after "between" are dates, not two numbers.
    ("invoices dated between 2021-01-01 and 2021-01-31", '"Invoice"."InvoiceDate"', ">= '2021-01-01'",
     "< '2021-02-01'", "SELECT count(*) FROM Invoice WHERE InvoiceDate >= '2021-01-01' AND InvoiceDate < '2021-02-01'",
     True),
]


@pytest.mark.parametrize("sentence, column, low, high, expected_sql, on_chinook", DATE_BOUNDS,
                         ids=[c[0] for c in DATE_BOUNDS])
def test_a_period_is_a_range_on_the_date_the_verb_names(answering, sentence, column, low, high, expected_sql,
                                                        on_chinook):
    commands, df, _ = ask(answering, sentence, on_chinook=on_chinook)
    command = _flat(_command_over(commands, column.split(".")[0]))
    assert f"{column} {low}" in command
    if high:
        assert f"{column} {high}" in command
    assert df is not None and len(df) == rows(answering, expected_sql, on_chinook)[0][0]


def test_older_than_a_number_of_years_bounds_the_birth_date(answering):
    commands, df, _ = ask(answering, "employees older than 60", on_chinook=True)
    today = dt.date.today()
    cutoff = dt.date(today.year - 60, today.month, min(today.day, calendar.monthrange(today.year - 60, today.month)[1]))
    command = _flat(" ".join(commands))
    assert f"\"Employee\".\"BirthDate\" < '{cutoff.isoformat()}'" in command
    expected = rows(answering, f"SELECT count(*) FROM Employee WHERE BirthDate < '{cutoff.isoformat()}'", True)[0][0]
    assert df is not None and len(df) == expected


@pytest.fixture
def logistics(answering, tmp_path):
    from kestrum.modules.nlp.models import DbConnector

    copy = tmp_path / "logistics.sqlite"
    shutil.copyfile(LOGISTICS, copy)
    connector = DbConnector(database_alias="shipping", database_server_type="Sqlite", database_name=str(copy))
    answering.session.add(connector)
    answering.session.commit()
    return connector, copy


def _ask_on(answering, connector, question):
    import kestrum.modules.nlp.nlp_chat_logic.quavel as quavel
    from kestrum.modules.nlp.models import NLSentence

    sentence = NLSentence(nl_sentence=question, nl_sentence_language="en")
    answering.session.add(sentence)
    answering.session.commit()
    lake = []
    result = quavel.parse_and_execute_actions_for_all_sentences(
        None, sentence, reuse_existing_db_query_sentences=False, LLM_VuvedEdizIrid=lake, DbConnector_entity=connector)
    commands = [s.sentence_executable_command for entry in result[1] for s in (entry or [])]
    return [_flat(c) for c in commands], (lake[-1] if lake else None)


UNIT_BOUNDS = [
    # A unit after the number names the column that holds it; a verb or a comparative implies it.
    ("parcels of 300 kg or more", "parcel.weight_kg >= 300", "SELECT count(*) FROM parcel WHERE weight_kg >= 300"),
    ("shipments lighter than 50 kg", "shipments.weight_kg < 50", "SELECT count(*) FROM shipments WHERE weight_kg < 50"),
    ("shipments that cost between 100 and 150", "shipments.cost >= 100",
     "SELECT count(*) FROM shipments WHERE cost BETWEEN 100 AND 150"),
    ("vehicles with a max load of at most 8000 kg", "vehicle.max_load_kg <= 8000",
     "SELECT count(*) FROM vehicle WHERE max_load_kg <= 8000"),
    # A year after a verb that names a column of years compares that number.
    ("carriers founded before 2000", "carrier.founded_year < 2000", "SELECT count(*) FROM carrier WHERE founded_year < 2000"),
    ("vehicles built in 2019", "vehicle.year_built = 2019", "SELECT count(*) FROM vehicle WHERE year_built = 2019"),
    # "born" names the birth date.
    ("drivers born before 1980", "drivers.birth_date < '1980-01-01'",
     "SELECT count(*) FROM drivers WHERE birth_date < '1980-01-01'"),
]


@pytest.mark.parametrize("sentence, condition, expected_sql", UNIT_BOUNDS, ids=[c[0] for c in UNIT_BOUNDS])
def test_a_unit_or_a_comparative_names_the_column_on_a_connector(answering, logistics, sentence, condition,
                                                                 expected_sql):
    import sqlalchemy as sa

    connector, copy = logistics
    commands, df = _ask_on(answering, connector, sentence)
    command = " ".join(commands)
    assert condition in command and " LIKE " not in command and "LIMIT" not in command
    with sa.create_engine(f"sqlite:///{copy}").connect() as conn:
        expected = conn.execute(sa.text(expected_sql)).scalar()
    assert df is not None and len(df) == expected


@pytest.mark.parametrize("backend", ["postgres", "mariadb"])
def test_a_month_is_a_range_on_postgresql_and_mariadb(answering, backend, request):
    import sqlalchemy as sa
    from kestrum.modules.nlp.models import DbConnector

    server = request.getfixturevalue("postgres_server" if backend == "postgres" else "mariadb_server")
    table, column = ("invoice", "invoice_date") if backend == "postgres" else ("Invoice", "InvoiceDate")
    engine = sa.create_engine(server.sqlalchemy_url())
    try:
        with engine.connect() as conn:
            first = conn.execute(sa.text(f"SELECT min({column}) FROM {table}")).scalar()
            start = dt.date(first.year, first.month, 1)
            end = dt.date(first.year + (first.month == 12), first.month % 12 + 1, 1)
            expected = conn.execute(sa.text(f"SELECT count(*) FROM {table} WHERE {column} >= :a AND {column} < :b"),
                                    {"a": start, "b": end}).scalar()
    finally:
        engine.dispose()
    connector = DbConnector(database_alias=f"chinook_{backend}", database_server_type=server.kind,
                            host_name=server.host, database_host_port=server.port,
                            database_user_name=server.user, database_password=server.password,
                            database_name=server.database)
    answering.session.add(connector)
    answering.session.commit()
    month = calendar.month_name[start.month]
    commands, df = _ask_on(answering, connector, f"invoices issued in {month} {start.year}")
    command = _command_over(commands, "nvoice")
    assert re.search(rf"{column}\W* >= '{start.isoformat()}'", command, re.I)
    assert re.search(rf"{column}\W* < '{end.isoformat()}'", command, re.I)
    assert df is not None and len(df) == expected


def test_a_period_counted_back_from_today_ends_today(answering):
    # "the last 2 years": from the same day two years ago up to today, today included.
    commands, df, _ = ask(answering, "invoices from the last 2 years", on_chinook=True)
    today = dt.date.today()
    start = dt.date(today.year - 2, today.month, min(today.day, calendar.monthrange(today.year - 2, today.month)[1]))
    end = today + dt.timedelta(days=1)
    command = _flat(_command_over(commands, '"Invoice"'))
    assert f"\"Invoice\".\"InvoiceDate\" >= '{start.isoformat()}'" in command
    assert f"\"Invoice\".\"InvoiceDate\" < '{end.isoformat()}'" in command
    expected = rows(answering, f"SELECT count(*) FROM Invoice WHERE InvoiceDate >= '{start.isoformat()}' "
                               f"AND InvoiceDate < '{end.isoformat()}'", True)[0][0]
    assert df is not None and len(df) == expected
