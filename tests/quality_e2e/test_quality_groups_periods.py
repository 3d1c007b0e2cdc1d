"""Grouped answers end to end: a group by an attribute shows that attribute's values, a group by an
entity type shows the entity, not its foreign key; "each"/"every" groups like "per"; per-period figures
("per year", "by quarter", "each year", "per month in 2023") group by the period of a date on every
dialect; several aggregate words give each aggregate in one command; and an answer of aggregates
shows only its groups and aggregates (no MAX() of the records it counted)."""
from __future__ import annotations

import re

import pytest
import sqlalchemy as sa

from quality_support import answer, parse


def chinook_rows(chinook_sqlite_file, sql):
    engine = sa.create_engine(f"sqlite:///{chinook_sqlite_file}")
    try:
        with engine.connect() as c:
            return [tuple(r) for r in c.execute(sa.text(sql))]
    finally:
        engine.dispose()


def host_rows(sample_host, sql):
    with sample_host.connect() as c:
        return [tuple(r) for r in c.execute(sa.text(sql))]


def as_pairs(frame, key_column, value_column):
    """{str(group): number} of two columns of an answer."""
    return {str(k): float(str(v).replace(",", "")) for k, v in zip(frame[key_column], frame[value_column])}


def column_named(frame, pattern):
    found = [c for c in frame.columns if re.search(pattern, str(c), re.IGNORECASE)]
    assert found, (pattern, list(frame.columns))
    return found[0]


def select_list(command):
    return command.split("FROM", 1)[0]


# Per-period groups --------------------------------------------------------------------------------

HOST_PERIODS = [
    ("how many employees were hired each year", "year",
     "SELECT strftime('%Y', hire_date), count(*) FROM employee GROUP BY 1"),
    ("number of orders per month", "month",
     "SELECT strftime('%Y-%m', order_date), count(*) FROM sales_order GROUP BY 1"),
    ("total amount of orders per quarter", "quarter",
     "SELECT strftime('%Y', order_date) || '-Q' || ((CAST(strftime('%m', order_date) AS INTEGER) + 2) / 3), "
     "sum(total_amount) FROM sales_order GROUP BY 1"),
]


@pytest.mark.parametrize("text, period, sql", HOST_PERIODS, ids=[t for t, _, _ in HOST_PERIODS])
def test_per_period_figures_on_the_host(sample_host, sentence, dw_log, text, period, sql):
    command, frame, chosen = answer(sentence, text)
    assert "GROUP BY" in command and "strftime(" in command, command
    assert "MAX(" not in command, command
    expected = {str(k): round(float(v), 2) for k, v in host_rows(sample_host, sql)}
    figures = [c for c in frame.columns if c != period]
    assert len(figures) == 1, list(frame.columns)
    got = {k: round(v, 2) for k, v in as_pairs(frame, period, figures[0]).items()}
    assert got == expected
    # Chronological, one row per period.
    assert list(frame[period]) == sorted(expected)


CHINOOK_PERIODS = [
    ("number of invoices per year", "year", 'SELECT strftime(\'%Y\', "InvoiceDate"), count(*) FROM "Invoice" GROUP BY 1'),
    ("how many employees were hired each year", "year",
     'SELECT strftime(\'%Y\', "HireDate"), count(*) FROM "Employee" GROUP BY 1'),
    ("number of invoices by quarter", "quarter",
     'SELECT strftime(\'%Y\', "InvoiceDate") || \'-Q\' || ((CAST(strftime(\'%m\', "InvoiceDate") AS INTEGER) + 2) / 3), '
     'count(*) FROM "Invoice" GROUP BY 1'),
    ("monthly total of invoices", "month",
     'SELECT strftime(\'%Y-%m\', "InvoiceDate"), sum("Total") FROM "Invoice" GROUP BY 1'),
    ("number of invoices per month in 2022", "month",
     'SELECT strftime(\'%Y-%m\', "InvoiceDate"), count(*) FROM "Invoice" '
     "WHERE \"InvoiceDate\" >= '2022-01-01' AND \"InvoiceDate\" < '2023-01-01' GROUP BY 1"),
]


@pytest.mark.parametrize("chinook", ["sqlite", "postgres", "mariadb"], indirect=True)
@pytest.mark.parametrize("text, period, sql", CHINOOK_PERIODS, ids=[t for t, _, _ in CHINOOK_PERIODS])
def test_per_period_figures_on_chinook(sample_host, sentence, chinook, chinook_sqlite_file, dw_log, text, period, sql):
    command, frame, chosen = answer(sentence, text, chinook)
    assert chosen is chinook and "GROUP BY" in command, command
    expected = {str(k): round(float(v), 2) for k, v in chinook_rows(chinook_sqlite_file, sql)}
    figures = [c for c in frame.columns if c != period]
    assert len(figures) == 1, list(frame.columns)
    got = {k: round(v, 2) for k, v in as_pairs(frame, period, figures[0]).items()}
    # A year is a number on PostgreSQL and MariaDB, a text on SQLite.
    assert {str(int(float(k))) if period == "year" else k: v for k, v in got.items()} == expected
    assert len(frame) == len(expected)


# Groups by an attribute, by an entity type, by "each" / "every" -----------------------------------

def test_a_group_by_an_attribute_shows_its_values(sample_host, sentence, dw_log):
    command, frame, chosen = answer(sentence, "count the orders by status")
    expected = dict(host_rows(sample_host, "SELECT status, count(*) FROM sales_order GROUP BY status"))
    status = column_named(frame, "^status$")
    count = column_named(frame, "count")
    assert as_pairs(frame, status, count) == {k: float(v) for k, v in expected.items()}
    assert "MAX(" not in command, command


@pytest.mark.parametrize("chinook", ["sqlite", "postgres", "mariadb"], indirect=True)
@pytest.mark.parametrize("text", ["how many tracks are there for every genre", "how many tracks does each genre have",
                                  "number of tracks in each genre"])
def test_each_and_every_group_by_the_entity(sample_host, sentence, chinook, chinook_sqlite_file, dw_log, text):
    command, frame, chosen = answer(sentence, text, chinook)
    expected = dict(chinook_rows(chinook_sqlite_file, 'SELECT g."Name", count(*) FROM "Track" t JOIN "Genre" g '
                                                      'ON g."GenreId" = t."GenreId" GROUP BY g."GenreId"'))
    assert "GROUP BY" in command and "MAX(" not in command, command
    genre = column_named(frame, "genre")
    count = column_named(frame, "count")
    assert as_pairs(frame, genre, count) == {k: float(v) for k, v in expected.items()}


@pytest.mark.parametrize("chinook", ["sqlite", "postgres"], indirect=True)
def test_a_group_by_a_foreign_key_shows_the_entity(sample_host, sentence, chinook, chinook_sqlite_file, dw_log):
    """"per support rep" reads as Customer.SupportRepId: the group is the employee it refers to."""
    command, frame, chosen = answer(sentence, "number of customers per support rep", chinook)
    assert not re.search(r"support_?rep_?id", select_list(command), re.IGNORECASE), command
    expected = sorted(n for _, n in chinook_rows(
        chinook_sqlite_file, 'SELECT e."EmployeeId", count(*) FROM "Customer" c JOIN "Employee" e '
                             'ON e."EmployeeId" = c."SupportRepId" GROUP BY e."EmployeeId"'))
    count = column_named(frame, "count")
    assert sorted(int(v) for v in frame[count]) == expected
    assert len(frame.columns) >= 2
    # The employees are joined and shown by their own title (whichever the display rule picks).
    assert re.search(r"\bemployee\b", command.split("FROM", 1)[1], re.IGNORECASE) and column_named(frame, "employee")


# Several aggregates at once ------------------------------------------------------------------------

@pytest.mark.parametrize("text, functions, column", [
    ("the minimum and maximum salary of employees", ["MIN", "MAX"], "employee.salary"),
    ("what is the lowest, average and highest salary of the employees", ["MIN", "AVG", "MAX"], "employee.salary"),
    # The tagger coordinates "unit" and "hire" with the adjectives; they are the compounds of the noun.
    ("the minimum and maximum unit price of products", ["MIN", "MAX"], "product.unit_price"),
    ("the earliest and latest hire date of employees", ["MIN", "MAX"], "employee.hire_date"),
    # An adjective taken for the root, its noun in apposition.
    ("the average, lowest and highest salary of employees", ["AVG", "MIN", "MAX"], "employee.salary"),
])
def test_several_aggregates_of_one_attribute_on_the_host(sample_host, sentence, dw_log, text, functions, column):
    command, frame, chosen = answer(sentence, text)
    for f in functions:
        assert f"{f}({column})" in command, command
    table, attribute = column.split(".")
    [expected] = host_rows(sample_host, "SELECT " + ", ".join(f"{f}({attribute})" for f in functions) +
                           f" FROM {table}")
    assert len(frame) == 1 and len(frame.columns) == len(functions)
    def plain(v):
        try:
            return round(float(str(v).replace(",", "")), 2)
        except ValueError:
            return str(v)[:10]  # a date
    got = {f: plain(frame.iloc[0][column_named(frame, rf"\({f}\)")]) for f in functions}
    assert got == {f: plain(v) for f, v in zip(functions, expected)}


@pytest.mark.parametrize("chinook", ["sqlite", "postgres", "mariadb"], indirect=True)
def test_several_aggregates_per_group_on_chinook(sample_host, sentence, chinook, chinook_sqlite_file, dw_log):
    command, frame, chosen = answer(sentence, "the lowest and highest unit price of tracks per genre", chinook)
    assert 'MIN("Track"."UnitPrice")' in command.replace("`", '"') or "MIN(" in command, command
    expected = {name: (low, high) for name, low, high in chinook_rows(
        chinook_sqlite_file, 'SELECT g."Name", min(t."UnitPrice"), max(t."UnitPrice") FROM "Track" t '
                             'JOIN "Genre" g ON g."GenreId" = t."GenreId" GROUP BY g."GenreId"')}
    low, high = column_named(frame, r"\(MIN\)"), column_named(frame, r"\(MAX\)")
    genre = column_named(frame, "genre")
    got = {g: (float(a), float(b)) for g, a, b in zip(frame[genre], frame[low], frame[high])}
    assert got == expected
    assert len(frame.columns) == 3


@pytest.mark.parametrize("chinook", ["sqlite"], indirect=True)
@pytest.mark.parametrize("text", ["sort the invoices by year", "list the invoices ordered by year"])
def test_ordering_by_a_period_word_is_no_group(sample_host, sentence, chinook, dw_log, text):
    schemas, chosen, score = parse(sentence, text, chinook)
    command = schemas[0].sentence_executable_command
    assert "GROUP BY" not in command and "strftime(" not in command, command


@pytest.mark.parametrize("chinook", ["sqlite", "postgres", "mariadb"], indirect=True)
def test_per_week_figures_run_on_every_dialect(sample_host, sentence, chinook, chinook_sqlite_file, dw_log):
    """Weeks are numbered by each dialect's own calendar (ISO weeks on PostgreSQL and MariaDB): the
    figures cover every record once, one row per week."""
    command, frame, chosen = answer(sentence, "number of invoices per week", chinook)
    assert chosen is chinook and "GROUP BY" in command, command
    [(total,)] = chinook_rows(chinook_sqlite_file, 'SELECT count(*) FROM "Invoice"')
    count = column_named(frame, "count")
    assert sum(int(v) for v in frame[count]) == total
    assert frame["week"].is_unique and len(frame) > 52


# A connector whose tables the packaged synonyms name for other schemas ----------------------------

@pytest.fixture
def logistics(session, tmp_path):
    """The shipping company's database of the test data as a SQLite connector: its "clients" table is
    what the packaged synonyms call the host's Customer."""
    import shutil
    from pathlib import Path

    from kestrum.modules.nlp.models import DbConnector

    source = Path(__file__).resolve().parent.parent / "data" / "logistics" / "logistics.sqlite"
    copy = tmp_path / "logistics.sqlite"
    shutil.copyfile(source, copy)
    row = DbConnector(database_alias="logistics", database_priority=0.0, database_server_type="Sqlite",
                      database_name=str(copy))
    session.add(row)
    session.commit()
    session.refresh(row)
    return row, copy


@pytest.mark.parametrize("text, sql", [
    ("show all the clients", "SELECT full_name FROM clients"),
    ("how many clients per city", "SELECT city, count(*) FROM clients GROUP BY city"),
])
def test_a_synonym_for_another_schema_leaves_the_own_table(sample_host, sentence, logistics, dw_log, text, sql):
    connector, path = logistics
    command, frame, chosen = answer(sentence, text, connector)
    assert chosen is connector and "clients" in command.split("FROM", 1)[1], command
    engine = sa.create_engine(f"sqlite:///{path}")
    with engine.connect() as c:
        expected = [tuple(r) for r in c.execute(sa.text(sql))]
    engine.dispose()
    assert len(frame) == len(expected)
    if len(expected[0]) == 2:
        count = column_named(frame, "count")
        city = column_named(frame, "^city$")
        assert as_pairs(frame, city, count) == {k: float(v) for k, v in expected}


def test_coordinated_superlatives_are_aggregates_not_an_ordering(sample_host, sentence, logistics, dw_log):
    """"earliest" alone picks the record with the first date; with "latest" beside it both are asked."""
    connector, path = logistics
    command, frame, chosen = answer(sentence, "the earliest and latest birth date of drivers", connector)
    assert "MIN(" in command and "MAX(" in command and "ORDER BY" not in command, command
    engine = sa.create_engine(f"sqlite:///{path}")
    with engine.connect() as c:
        [(low, high)] = [tuple(r) for r in c.execute(sa.text("SELECT min(birth_date), max(birth_date) FROM drivers"))]
    engine.dispose()
    assert len(frame) == 1
    assert str(frame.iloc[0][column_named(frame, r"\(MIN\)")])[:10] == low
    assert str(frame.iloc[0][column_named(frame, r"\(MAX\)")])[:10] == high
