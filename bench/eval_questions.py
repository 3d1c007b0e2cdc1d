"""How many typical questions the answering pipeline answers right, end to end: lists, filters,
counts, sums and averages per group, top n, ordering, dates and joins over two and three tables, on
the sample host database (asked before any connector is registered) and on Chinook as a connector
(a SQLite copy). Each question carries the SQL
that gives the rows it should return, written from the data; an answer is right when its published
DataFrame has as many rows and every expected column's values appear in one of its columns.

A measurement, not a test. Run with `.venv/bin/python bench/eval_questions.py` (add -v for every
question)."""
from __future__ import annotations

import math
import os
import shutil
import statistics
import sys
import time
from collections import defaultdict
from pathlib import Path

import pandas as pd

import runner

REPO = Path(__file__).resolve().parent.parent
CHINOOK = REPO / "tests" / "data" / "chinook" / "Chinook_Sqlite.sqlite"

# (kind, database, question, SQL of the expected rows)
QUESTIONS = [
    ("list", "host", "list the customers", "SELECT name FROM customer"),
    ("list", "host", "show the products", "SELECT name FROM product"),
    ("list", "host", "list the employees", "SELECT name FROM employee"),
    ("list", "host", "show the invoices", "SELECT number FROM invoice"),
    ("filter", "host", "list the customers in Germany", "SELECT name FROM customer WHERE country = 'Germany'"),
    ("filter", "host", "show the customers whose city is Paris", "SELECT name FROM customer WHERE city = 'Paris'"),
    ("filter", "host", "list the unpaid invoices", "SELECT number FROM invoice WHERE paid = 0"),
    ("filter", "host", "show the products of category Dairy", "SELECT name FROM product WHERE category = 'Dairy'"),
    ("count", "host", "how many customers are there", "SELECT count(*) FROM customer"),
    ("count", "host", "show the number of customers per country",
     "SELECT country, count(*) FROM customer GROUP BY country"),
    ("count", "host", "count the orders per status", "SELECT status, count(*) FROM sales_order GROUP BY status"),
    ("sum", "host", "show the total amount of orders per customer",
     # Per customer, not per name: the sample data's 300 customers share 184 names.
     "SELECT c.name, sum(o.total_amount) FROM sales_order o JOIN customer c ON c.eid = o.customer_eid GROUP BY c.eid"),
    ("sum", "host", "show the total sales by country",
     "SELECT c.country, sum(o.total_amount) FROM sales_order o JOIN customer c ON c.eid = o.customer_eid "
     "GROUP BY c.country"),
    ("average", "host", "show the average salary per job title",
     "SELECT job_title, avg(salary) FROM employee GROUP BY job_title"),
    ("average", "host", "show the average unit price per category",
     "SELECT category, avg(unit_price) FROM product GROUP BY category"),
    ("top", "host", "show the top 5 countries by total sales",
     "SELECT c.country, sum(o.total_amount) t FROM sales_order o JOIN customer c ON c.eid = o.customer_eid "
     "GROUP BY c.country ORDER BY t DESC LIMIT 5"),
    ("top", "host", "show the 3 most expensive products",
     "SELECT name, unit_price FROM product ORDER BY unit_price DESC LIMIT 3"),
    ("order", "host", "list the employees ordered by salary", "SELECT name, salary FROM employee ORDER BY salary"),
    ("order", "host", "list the products sorted by stock quantity",
     "SELECT name, stock_quantity FROM product ORDER BY stock_quantity"),
    ("date", "host", "list the orders of 2024",
     "SELECT reference FROM sales_order WHERE order_date >= '2024-01-01' AND order_date < '2025-01-01'"),
    ("date", "host", "show the employees hired after 2020",
     "SELECT name FROM employee WHERE hire_date >= '2021-01-01'"),
    ("join2", "host", "list the invoices of customers in Germany",
     "SELECT i.number FROM invoice i JOIN customer c ON c.eid = i.customer_eid WHERE c.country = 'Germany'"),
    ("join2", "host", "show the orders of customers in Paris",
     "SELECT o.reference FROM sales_order o JOIN customer c ON c.eid = o.customer_eid WHERE c.city = 'Paris'"),
    ("join3", "host", "show the products ordered by customers in Germany",
     "SELECT DISTINCT p.name FROM product p JOIN order_line l ON l.product_eid = p.eid "
     "JOIN sales_order o ON o.eid = l.order_eid JOIN customer c ON c.eid = o.customer_eid WHERE c.country = 'Germany'"),
    ("join3", "host", "show the total quantity of products per customer country",
     "SELECT c.country, sum(l.quantity) FROM order_line l JOIN sales_order o ON o.eid = l.order_eid "
     "JOIN customer c ON c.eid = o.customer_eid GROUP BY c.country"),
    ("list", "chinook", "list the artists", "SELECT Name FROM Artist"),
    ("list", "chinook", "show the genres", "SELECT Name FROM Genre"),
    ("list", "chinook", "list the playlists", "SELECT Name FROM Playlist"),
    ("filter", "chinook", "list the customers in Germany", "SELECT FirstName FROM Customer WHERE Country = 'Germany'"),
    ("filter", "chinook", "show the invoices with billing country Brazil",
     "SELECT InvoiceId FROM Invoice WHERE BillingCountry = 'Brazil'"),
    ("filter", "chinook", "list the employees whose title is Sales Support Agent",
     "SELECT LastName FROM Employee WHERE Title = 'Sales Support Agent'"),
    ("count", "chinook", "how many tracks are there", "SELECT count(*) FROM Track"),
    ("count", "chinook", "show the number of customers per country",
     "SELECT Country, count(*) FROM Customer GROUP BY Country"),
    ("count", "chinook", "count the tracks per genre",
     "SELECT g.Name, count(*) FROM Track t JOIN Genre g ON g.GenreId = t.GenreId GROUP BY g.Name"),
    ("sum", "chinook", "show the total sales by country",
     "SELECT BillingCountry, sum(Total) FROM Invoice GROUP BY BillingCountry"),
    # A Chinook customer is shown by its first name (its first name-like column), an employee by its last.
    ("sum", "chinook", "show the total of invoices per customer",
     "SELECT c.FirstName, sum(i.Total) FROM Invoice i JOIN Customer c ON c.CustomerId = i.CustomerId GROUP BY c.CustomerId"),
    ("average", "chinook", "show the average unit price of tracks per genre",
     "SELECT g.Name, avg(t.UnitPrice) FROM Track t JOIN Genre g ON g.GenreId = t.GenreId GROUP BY g.Name"),
    ("top", "chinook", "show the top 5 countries by total sales",
     "SELECT BillingCountry, sum(Total) s FROM Invoice GROUP BY BillingCountry ORDER BY s DESC LIMIT 5"),
    ("top", "chinook", "show the 10 longest tracks",
     "SELECT Name, Milliseconds FROM Track ORDER BY Milliseconds DESC LIMIT 10"),
    ("order", "chinook", "list the albums ordered by title", "SELECT Title FROM Album ORDER BY Title"),
    ("date", "chinook", "list the invoices of 2023",
     "SELECT InvoiceId FROM Invoice WHERE InvoiceDate >= '2023-01-01' AND InvoiceDate < '2024-01-01'"),
    ("join2", "chinook", "list the albums of the artist AC/DC",
     "SELECT a.Title FROM Album a JOIN Artist r ON r.ArtistId = a.ArtistId WHERE r.Name = 'AC/DC'"),
    ("join2", "chinook", "list the invoices of customers in Germany",
     "SELECT i.InvoiceId FROM Invoice i JOIN Customer c ON c.CustomerId = i.CustomerId WHERE c.Country = 'Germany'"),
    ("join3", "chinook", "list the tracks of albums of the artist Queen",
     "SELECT t.Name FROM Track t JOIN Album a ON a.AlbumId = t.AlbumId JOIN Artist r ON r.ArtistId = a.ArtistId "
     "WHERE r.Name = 'Queen'"),
    ("join3", "chinook", "show the total sales per genre",
     "SELECT g.Name, sum(l.UnitPrice * l.Quantity) FROM InvoiceLine l JOIN Track t ON t.TrackId = l.TrackId "
     "JOIN Genre g ON g.GenreId = t.GenreId GROUP BY g.Name"),
]


def _norm(value):
    # A missing cell: NULL from the database, NaN or NA in a DataFrame's column (pandas' string columns
    # hold NaN for NULL).
    if value is None or value is getattr(pd, "NA", None) or (isinstance(value, float) and math.isnan(value)):
        return None
    if isinstance(value, float):
        return round(value, 2)
    if isinstance(value, bool):
        return int(value)
    try:
        f = float(value)
        return round(f, 2) if not float(f).is_integer() or "." in str(value) else int(f)
    except (TypeError, ValueError):
        return str(value).strip()


def _bag(values):
    out = defaultdict(int)
    for v in values:
        out[_norm(v)] += 1
    return dict(out)


def is_right(expected_rows, df) -> bool:
    """Same number of rows, and each expected column's values (as a multiset) are one of the answer's
    columns."""
    if df is None or len(df) != len(expected_rows):
        return False
    if not expected_rows:
        return True
    columns = [_bag(df[c].tolist()) for c in df.columns]
    for i in range(len(expected_rows[0])):
        wanted = _bag(row[i] for row in expected_rows)
        if wanted not in columns:
            return False
    return True


# What the answer's result card says when its query ran and returned no rows.
_NO_ROWS = "No results found for this ask. (1)."


def run_questions(questions, connectors: dict[str, Path], verbose: bool, *, percentage: bool = False) -> int:
    """Asks each of `questions` ((kind, database, question, SQL of the expected rows)) end to end and
    prints how many are right by kind and the median time per question. `database` is "host" (the
    seeded sample host database, asked with no connector) or a key of `connectors`, a SQLite file that is
    copied into the work folder and registered as a DbConnector right before its first question."""
    # A composed command without its join conditions can ask for a cross product of several tables:
    # cap the address space so that it ends as a MemoryError (a wrong answer), not the machine's memory.
    import resource

    cap = 6 << 30
    resource.setrlimit(resource.RLIMIT_AS, (cap, cap))
    work = Path(runner.work_folder(prefix="kestrum-eval-"))
    os.chdir(work)
    import sqlalchemy as sa

    import corvane_framework.db as host_db
    import corvane_framework.models  # noqa: F401
    import kestrum.modules.nlp.models as models
    from corvane_framework import sample_data
    from corvane_framework.orm import Session, SQLModel

    engine = host_db.create_host_engine(f"sqlite:///{work / 'host.db'}")
    SQLModel.metadata.create_all(engine)
    host_db.set_engine(engine)
    sample_data.seed(engine)
    files = {}
    engines = {"host": engine}
    for alias, source in connectors.items():
        files[alias] = work / f"{alias}.sqlite"
        shutil.copyfile(source, files[alias])
        engines[alias] = sa.create_engine(f"sqlite:///{files[alias]}")

    import kestrum.modules.nlp.nlp_chat_logic.quavel as quavel

    session = Session(engine, expire_on_commit=False)
    registered = {}

    # The engine logs every step: only warnings are printed while measuring.
    (work / "dw_config.ini").write_text("[logging]\nlog_up_to_relevance = 0\n")
    right = defaultdict(int)
    asked = defaultdict(int)
    counted = 0  # answers with as many rows as expected, whatever their columns
    times = []
    devnull = open(os.devnull, "w")
    # The host's questions come first, asked before any connector is registered: at equal scores a
    # registered connector is tried before the host, and a connector can have tables of the same names.
    for kind, database, question, sql in sorted(questions, key=lambda q: q[1] != "host"):
        if database != "host" and database not in registered:
            registered[database] = models.DbConnector(database_alias=database, database_server_type="Sqlite",
                                                      database_name=str(files[database]))
            session.add(registered[database])
            session.commit()
        with engines[database].connect() as conn:
            expected = [tuple(r) for r in conn.execute(sa.text(sql))]
        sentence = models.NLSentence(nl_sentence=question, nl_sentence_language="en")
        session.add(sentence)
        session.commit()
        lake = []
        stderr, sys.stderr = sys.stderr, devnull
        started = time.perf_counter()
        error = None
        answer = None
        try:
            answer = quavel.parse_and_execute_actions_for_all_sentences(
                None, sentence, reuse_existing_db_query_sentences=False, LLM_VuvedEdizIrid=lake,
                DbConnector_entity=registered.get(database))
        except Exception as exc:  # a measurement: an error is a wrong answer
            error = exc
        finally:
            elapsed = time.perf_counter() - started
            sys.stderr = stderr
        times.append(elapsed)
        df = lake[-1] if lake else None
        # A query that ran and returned no rows publishes no dataset: its answer is the card that says so.
        if df is None and error is None and answer is not None and _NO_ROWS in str(answer[0]):
            df = pd.DataFrame()
        ok = error is None and is_right(expected, df)
        counted += error is None and df is not None and len(df) == len(expected)
        asked[kind] += 1
        right[kind] += ok
        if verbose:
            shape = "error " + type(error).__name__ if error else (f"{len(df)} rows" if df is not None else "no rows")
            print(f"{'RIGHT' if ok else 'wrong'}  {database:8s} {kind:8s} {question!r}: {shape}, expected "
                  f"{len(expected)} rows, {elapsed * 1000:.0f} ms")
    session.close()
    total = sum(right.values())
    share = f" ({100 * total / len(questions):.0f}%)" if percentage else ""
    print(f"{total} of {len(questions)} questions answered right{share} "
          f"({counted} with as many rows as expected, whatever their columns)")
    for kind in asked:
        print(f"  {kind:8s} {right[kind]}/{asked[kind]}")
    print(f"median time per question: {statistics.median(times) * 1000:.0f} ms "
          f"(first question, with the model loads: {times[0] * 1000:.0f} ms)")
    runner.record("questions answered right", f"{total} of {len(questions)}{share}", goal=None)
    runner.record("median time per question", f"{statistics.median(times) * 1000:.0f} ms", goal=None)
    return 0


def main(verbose: bool) -> int:
    return run_questions(QUESTIONS, {"chinook": CHINOOK}, verbose)


if __name__ == "__main__":
    sys.exit(main("-v" in sys.argv[1:]))
