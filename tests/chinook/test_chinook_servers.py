"""The Chinook sample database is whole on every test database: SQLite, PostgreSQL and MariaDB hold
the same eleven tables, rows, primary keys and foreign keys, so a connector test can run on any."""
import re

import pytest
import sqlalchemy as sa

from db_servers import CHINOOK_TABLES


def _snake(name: str) -> str:
    return re.sub(r"(?<!^)(?=[A-Z])", "_", name).lower()


@pytest.fixture(scope="module")
def engines(chinook_sqlite_file, postgres_server, mariadb_server):
    made = {"sqlite": sa.create_engine(f"sqlite:///{chinook_sqlite_file}"),
            "postgres": sa.create_engine(postgres_server.sqlalchemy_url()),
            "mariadb": sa.create_engine(mariadb_server.sqlalchemy_url())}
    yield made
    for engine in made.values():
        engine.dispose()


def _name(backend: str, name: str) -> str:
    """PostgreSQL's Chinook script names tables and columns in snake case."""
    return _snake(name) if backend == "postgres" else name


def _plain(name: str) -> str:
    return name.lower().replace("_", "")


def _keys(engine, backend, table):
    inspector = sa.inspect(engine)
    name = _name(backend, table)
    primary = [_plain(c) for c in inspector.get_pk_constraint(name)["constrained_columns"]]
    foreign = sorted((tuple(_plain(c) for c in fk["constrained_columns"]), _plain(fk["referred_table"]))
                     for fk in inspector.get_foreign_keys(name))
    return primary, foreign


@pytest.mark.parametrize("table", CHINOOK_TABLES)
def test_every_table_has_the_same_rows_and_keys_everywhere(engines, table):
    counts, keys = {}, {}
    for backend, engine in engines.items():
        with engine.connect() as conn:
            count = sa.select(sa.func.count()).select_from(sa.table(_name(backend, table)))
            counts[backend] = conn.execute(count).scalar()
        keys[backend] = _keys(engine, backend, table)
    assert counts["sqlite"] > 0
    assert counts["postgres"] == counts["mariadb"] == counts["sqlite"], counts
    assert keys["postgres"] == keys["mariadb"] == keys["sqlite"], keys


def test_a_query_across_customers_invoices_and_employees_agrees(engines):
    """Sales per support representative: five tables joined, money summed exactly."""
    query = ("SELECT e.{LastName}, count(DISTINCT c.{CustomerId}), sum(l.{UnitPrice} * l.{Quantity}) "
             "FROM {Employee} e JOIN {Customer} c ON c.{SupportRepId} = e.{EmployeeId} "
             "JOIN {Invoice} i ON i.{CustomerId} = c.{CustomerId} "
             "JOIN {InvoiceLine} l ON l.{InvoiceId} = i.{InvoiceId} "
             "JOIN {Track} t ON t.{TrackId} = l.{TrackId} "
             "GROUP BY e.{LastName} ORDER BY e.{LastName}")
    words = set(re.findall(r"\{(\w+)\}", query))
    results = {}
    for backend, engine in engines.items():
        with engine.connect() as conn:
            text = query.format(**{w: _name(backend, w) for w in words})
            results[backend] = [(name, n, round(float(total), 2)) for name, n, total in conn.execute(sa.text(text))]
    assert len(results["sqlite"]) == 3
    assert results["postgres"] == results["mariadb"] == results["sqlite"]


def test_employees_keep_their_reporting_line_on_mariadb(engines):
    with engines["mariadb"].connect() as conn:
        rows = conn.execute(sa.text("SELECT EmployeeId, ReportsTo FROM Employee ORDER BY EmployeeId")).all()
        with pytest.raises(sa.exc.IntegrityError):
            conn.execute(sa.text("UPDATE Employee SET ReportsTo = 999 WHERE EmployeeId = 2"))
    assert rows[0] == (1, None) and all(r.ReportsTo is not None for r in rows[1:])
