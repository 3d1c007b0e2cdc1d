"""Records of one entity type asked for through others ("the books written by French authors", "the
members who borrowed books published after 1990"): each record is listed once, by its own columns,
whatever the rows of the tables joined on the way; records paired with others ("the members with their
loans", "the books and the loans of ..."), rows over a many-to-one path and answers of groups keep
their rows. Through the whole pipeline on the sample host, on a small lending library of the test's
own (a many-to-many link table, people of the same name) and on Chinook served by PostgreSQL and
MariaDB."""
from __future__ import annotations

import sqlite3
from collections import Counter

import pytest

from quality2_support import answering, ask  # noqa: F401  (fixture)

BOOKS_OF_AUTHORS = "books b JOIN book_authors ba ON ba.book_id = b.id JOIN authors a ON a.id = ba.author_id"


def _library(path):
    db = sqlite3.connect(path)
    db.executescript("""
        CREATE TABLE authors (id INTEGER PRIMARY KEY, first_name TEXT NOT NULL, last_name TEXT NOT NULL,
                              nationality TEXT);
        CREATE TABLE books (id INTEGER PRIMARY KEY, title TEXT NOT NULL, genre TEXT, published_year INTEGER);
        CREATE TABLE book_authors (book_id INTEGER REFERENCES books(id), author_id INTEGER REFERENCES authors(id),
                                   PRIMARY KEY (book_id, author_id));
        CREATE TABLE members (id INTEGER PRIMARY KEY, first_name TEXT NOT NULL, last_name TEXT NOT NULL,
                              city TEXT);
        CREATE TABLE loans (id INTEGER PRIMARY KEY, book_id INTEGER REFERENCES books(id),
                            member_id INTEGER REFERENCES members(id), loaned_on DATE);
    """)
    authors = [("Anna", "Dupont", "French"), ("Sean", "Byrne", "Irish"), ("Luca", "Conti", "Italian"),
               ("Marie", "Leclerc", "French"), ("Niamh", "Walsh", "Irish"), ("Paolo", "Ricci", "Italian")]
    db.executemany("INSERT INTO authors VALUES (?, ?, ?, ?)", [(i + 1, *a) for i, a in enumerate(authors)])
    words = ["Silent", "River", "Stone", "Light", "Winter", "Garden"]
    db.executemany("INSERT INTO books VALUES (?, ?, ?, ?)",
                   [(i + 1, f"The {words[i % 6]} {['Road', 'House'][i % 2]} {i + 1}", ["Mystery", "Poetry"][i % 2],
                     1970 + 3 * i) for i in range(12)])
    # Most books have two authors, often of one nationality: a book reached through its authors repeats.
    db.executemany("INSERT INTO book_authors VALUES (?, ?)",
                   [(b + 1, b % 6 + 1) for b in range(12)] + [(b + 1, (b + 3) % 6 + 1) for b in range(0, 12, 2)])
    # Members 1 and 5, 2 and 6 share their names.
    members = [("Ines", "Moreau", "Lyon"), ("Tomas", "Lenz", "Dublin"), ("Clara", "Nowak", "Turin"),
               ("Pierre", "Rossi", "Dublin"), ("Ines", "Moreau", "Turin"), ("Tomas", "Lenz", "Lyon")]
    db.executemany("INSERT INTO members VALUES (?, ?, ?, ?)", [(i + 1, *m) for i, m in enumerate(members)])
    db.executemany("INSERT INTO loans VALUES (?, ?, ?, ?)",
                   [(i + 1, (5 * i) % 12 + 1, i % 6 + 1, f"2023-{i % 12 + 1:02d}-10") for i in range(48)])
    db.commit()
    db.close()


@pytest.fixture
def library(answering, tmp_path):
    from kestrum.modules.nlp.models import DbConnector

    path = tmp_path / "library.sqlite"
    _library(path)
    connector = DbConnector(database_alias="library", database_server_type="Sqlite", database_name=str(path))
    answering.session.add(connector)
    answering.session.commit()
    return connector, path


def _ask_library(answering, library, question):
    import kestrum.modules.nlp.nlp_chat_logic.quavel as quavel
    from kestrum.modules.nlp.models import NLSentence

    connector, _ = library
    sentence = NLSentence(nl_sentence=question, nl_sentence_language="en")
    answering.session.add(sentence)
    answering.session.commit()
    lake = []
    result = quavel.parse_and_execute_actions_for_all_sentences(
        None, sentence, reuse_existing_db_query_sentences=False, LLM_VuvedEdizIrid=lake, DbConnector_entity=connector)
    commands = [s.sentence_executable_command for entry in result[1] for s in (entry or [])]
    return commands, (lake[-1] if lake else None)


def _library_rows(library, sql):
    db = sqlite3.connect(library[1])
    try:
        return [tuple(r) for r in db.execute(sql)]
    finally:
        db.close()


def _columns(frame):
    return [Counter(frame[c].tolist()) for c in frame.columns]


@pytest.mark.parametrize("question, records, shown", [
    # Over the many-to-many link: each book once, though two of its authors are French.
    ("show the books written by French authors",
     f"SELECT DISTINCT b.id, b.title FROM {BOOKS_OF_AUTHORS} WHERE a.nationality = 'French'", ["title"]),
    # Through the loans: each book once, by its title only.
    ("show the books borrowed by members in Dublin",
     "SELECT DISTINCT b.id, b.title FROM books b JOIN loans l ON l.book_id = b.id JOIN members m ON m.id = l.member_id "
     "WHERE m.city = 'Dublin'", ["title"]),
    # Each member once by record, not by name: two members of one name are two rows.
    ("which members borrowed books published after 1990",
     "SELECT DISTINCT m.id, m.first_name, m.last_name FROM members m JOIN loans l ON l.member_id = m.id "
     "JOIN books b ON b.id = l.book_id WHERE b.published_year > 1990", ["first_name", "last_name"]),
])
def test_records_asked_for_through_others_are_listed_once(answering, library, question, records, shown):
    commands, frame = _ask_library(answering, library, question)
    expected = _library_rows(library, records)
    assert frame is not None and len(frame) == len(expected), commands
    # Only the head's columns: the joined tables' titles and the filter columns are not shown.
    assert len(frame.columns) == len(shown), (commands, list(frame.columns))
    columns = _columns(frame)
    for i, _ in enumerate(shown):
        assert Counter(r[i + 1] for r in expected) in columns, commands


@pytest.mark.parametrize("question, sql", [
    # Paired records keep one row per pair, both shown.
    ("show the members with their loans",
     "SELECT m.first_name, l.id FROM members m JOIN loans l ON l.member_id = m.id"),
    # So do records coordinated with the head.
    ("show the books and the loans of members in Dublin",
     "SELECT b.title, l.id FROM loans l JOIN books b ON b.id = l.book_id JOIN members m ON m.id = l.member_id "
     "WHERE m.city = 'Dublin'"),
    # A many-to-one path keeps its rows.
    ("list the loans of members in Lyon",
     "SELECT l.id FROM loans l JOIN members m ON m.id = l.member_id WHERE m.city = 'Lyon'"),
    # Groups are untouched.
    ("how many loans does each book have",
     "SELECT b.title, count(*) FROM loans l JOIN books b ON b.id = l.book_id GROUP BY b.id"),
])
def test_pairs_many_to_one_rows_and_groups_keep_their_rows(answering, library, question, sql):
    commands, frame = _ask_library(answering, library, question)
    expected = _library_rows(library, sql)
    assert frame is not None and len(frame) == len(expected), commands
    columns = _columns(frame)
    for i in range(len(expected[0])):
        assert Counter(r[i] for r in expected) in columns, commands


@pytest.mark.parametrize("question, count_sql, columns", [
    ("show the products ordered by customers in Germany",
     "SELECT count(DISTINCT l.product_eid) FROM order_line l JOIN sales_order o ON o.eid = l.order_eid "
     "JOIN customer c ON c.eid = o.customer_eid WHERE c.country = 'Germany'", 1),
    ("show the orders of customers in Paris",
     "SELECT count(*) FROM sales_order o JOIN customer c ON c.eid = o.customer_eid WHERE c.city = 'Paris'", 1),
    ("show the customers with their orders", "SELECT count(*) FROM sales_order", 2),
])
def test_host_records_through_others(answering, question, count_sql, columns):
    import sqlalchemy as sa

    commands, frame, _ = ask(answering, question)
    with answering.engine.connect() as conn:
        expected = conn.execute(sa.text(count_sql)).scalar()
    assert frame is not None and len(frame) == expected, commands
    assert len(frame.columns) == columns, (commands, list(frame.columns))


@pytest.mark.parametrize("backend", ["postgres", "mariadb"])
def test_records_through_others_are_grouped_by_their_key_on_postgresql_and_mariadb(answering, backend, request):
    import sqlalchemy as sa
    from kestrum.modules.nlp.models import DbConnector

    server = request.getfixturevalue("postgres_server" if backend == "postgres" else "mariadb_server")
    customer, rep, country = (("customer", "support_rep_id", "country") if backend == "postgres"
                              else ("Customer", "SupportRepId", "Country"))
    engine = sa.create_engine(server.sqlalchemy_url())
    try:
        with engine.connect() as conn:
            expected = conn.execute(sa.text(f"SELECT count(DISTINCT {rep}) FROM {customer} "
                                            f"WHERE {country} = 'Germany'")).scalar()
    finally:
        engine.dispose()
    connector = DbConnector(database_alias=f"chinook_{backend}", database_server_type=server.kind,
                            host_name=server.host, database_host_port=server.port,
                            database_user_name=server.user, database_password=server.password,
                            database_name=server.database)
    answering.session.add(connector)
    answering.session.commit()
    commands, frame = _ask_library(answering, (connector, None), "which employees support customers in Germany")
    assert any("GROUP BY" in c for c in commands), commands
    # Each employee once, by both names; the customers and their country are not shown.
    assert frame is not None and len(frame) == expected and len(frame.columns) == 2, (commands, frame)
