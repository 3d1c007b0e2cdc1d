"""The columns an answer shows, quoted values and bounds by an average. The attributes a sentence asks for before the
records they belong to ("the names and ages of the musicians", "the title of the albums of ...") are the
answer's columns, in the order named: the records' titles and the columns of the conditions and of the
order are not shown beside them, and an id asked for is the key of the records named after it. Records
named first ("the musicians ordered by age") keep their titles; "in descending order", "from the oldest to the
youngest" order downwards. A quoted text is a value searched in the
text columns of the records read: inside the values when the words ask for a part ("having 'Hey' in its
name", "contains", "starts with"), else whole, "not" excluding it. A number joined by "or" to a value is another value, and a number alone after an attribute is
its value, no row limit; a value the column it is compared with does not hold is compared with the
one column of the same records (their title first) that holds it. "above the average age", "more than the
average number of ..." bound a column by its own average over its table, a sub-query, on SQLite,
PostgreSQL and MariaDB alike. Through the whole pipeline, on a small label database of the test's own."""
from __future__ import annotations

import sqlite3
import uuid
from collections import Counter

import pytest

from quality2_support import answering, ask_on  # noqa: F401  (answering: a fixture)

SCHEMA = [
    """CREATE TABLE musician (musician_id INTEGER PRIMARY KEY, name VARCHAR(40) NOT NULL, country VARCHAR(40),
                              age INTEGER, hit_song VARCHAR(60), hit_year INTEGER)""",
    """CREATE TABLE album (album_id INTEGER PRIMARY KEY, title VARCHAR(60) NOT NULL, musician_id INTEGER
                           REFERENCES musician (musician_id), copies_sold INTEGER)""",
]
MUSICIANS = [(1, "Ana Lopes", "Portugal", 52, "Hey Lisboa", 1998), (2, "Ben Cole", "England", 32, "Rainfall", 2012),
             (3, "Eva Marek", "Czechia", 29, "Hey There", 2016), (4, "Ines Sousa", "Portugal", 41, "Sunday", 2004),
             (5, "Tom Hale", "England", 25, "Glass", 2020)]
ALBUMS = [(1, "First Light", 1, 900), (2, "Harbour", 1, 1500), (3, "Northern Roads", 2, 300),
          (4, "Small Hours", 3, 2500), (5, "Open Fields", 4, 700), (6, "Static", 5, 100)]


def _fill(execute):
    for statement in SCHEMA:
        execute(statement, None)
    for row in MUSICIANS:
        execute("INSERT INTO musician VALUES (:a, :b, :c, :d, :e, :f)", dict(zip("abcdef", row)))
    for row in ALBUMS:
        execute("INSERT INTO album VALUES (:a, :b, :c, :d)", dict(zip("abcd", row)))


@pytest.fixture
def label(answering, tmp_path):
    from kestrum.modules.nlp.models import DbConnector

    path = tmp_path / "label.sqlite"
    db = sqlite3.connect(path)
    _fill(lambda sql, values: db.execute(sql, values or {}))
    db.commit()
    db.close()
    connector = DbConnector(database_alias="label", database_server_type="Sqlite", database_name=str(path))
    answering.session.add(connector)
    answering.session.commit()
    return connector, path


def _ask(answering, connector, question):
    """Asked in a chat whose scope is the label database alone (its module scope names no host model:
    the host's models, and those other tests declared, are no candidates)."""
    import json

    from kestrum.modules.nlp.models import NLChat

    chat = NLChat(nl_chat_name="label", scope_db_connector_eids=json.dumps([connector.eid]),
                  scope_modules=json.dumps(["label.no_host_module"]))
    answering.session.add(chat)
    answering.session.commit()
    return ask_on(answering, connector, question, chat)


def _gold(path, sql):
    db = sqlite3.connect(path)
    try:
        return [tuple(r) for r in db.execute(sql)]
    finally:
        db.close()


def _same_rows(frame, expected, commands, ordered=False):
    """The frame holds exactly the expected rows with as many columns, in any column order."""
    assert frame is not None and len(frame) == len(expected), (commands, frame)
    assert len(frame.columns) == len(expected[0]), (commands, list(frame.columns))

    def cells(row):
        return tuple(sorted(repr(v) for v in row))
    got = [cells(r) for r in frame.itertuples(index=False, name=None)]
    want = [cells(r) for r in expected]
    if ordered:
        assert got == want, (commands, got)
    else:
        assert Counter(got) == Counter(want), (commands, got)


@pytest.mark.parametrize("question, gold, ordered", [
    # Attributes named before their records: just those, in the order named.
    ("what are the names and ages of the musicians", "SELECT name, age FROM musician", False),
    ("show the country and name of the musicians", "SELECT country, name FROM musician", False),
    # Records under "each" or "every" are shown by their titles too.
    ("what is the hit year of each musician", "SELECT name, hit_year FROM musician", False),
    # The condition's and the order's columns are not shown beside them.
    ("what are the names of the musicians from Portugal", "SELECT name FROM musician WHERE country = 'Portugal'",
     False),
    ("list the names of musicians in ascending order of age", "SELECT name FROM musician ORDER BY age", True),
    # Words asking for a falling order order the column downwards.
    ("list the names of musicians in descending order of age", "SELECT name FROM musician ORDER BY age DESC", True),
    # An id asked for is the key of the records named after it.
    ("what are the ids and titles of the albums", "SELECT album_id, title FROM album", False),
])
def test_the_attributes_asked_for_are_the_columns_shown(answering, label, question, gold, ordered):
    commands, frame = _ask(answering, label[0], question)
    _same_rows(frame, _gold(label[1], gold), commands, ordered)


def test_records_named_first_keep_their_titles(answering, label):
    commands, frame = _ask(answering, label[0], "list the musicians ordered by age")
    expected = _gold(label[1], "SELECT name, age FROM musician ORDER BY age")
    assert frame is not None and len(frame) == len(expected), commands
    columns = [frame[c].tolist() for c in frame.columns]
    assert [r[0] for r in expected] in columns and [r[1] for r in expected] in columns, (commands, frame)


AVERAGE_BOUNDS = [
    ("what are the names of musicians above the average age",
     "SELECT name FROM musician WHERE age > (SELECT avg(age) FROM musician)"),
    ("what are the names of the musicians who are older than average",
     "SELECT name FROM musician WHERE age > (SELECT avg(age) FROM musician)"),
    ("show the titles of albums whose copies sold is less than the average copies sold",
     "SELECT title FROM album WHERE copies_sold < (SELECT avg(copies_sold) FROM album)"),
]


@pytest.mark.parametrize("question, gold", AVERAGE_BOUNDS, ids=[q for q, _ in AVERAGE_BOUNDS])
def test_a_bound_by_the_average_is_a_sub_query(answering, label, question, gold):
    commands, frame = _ask(answering, label[0], question)
    assert any("(SELECT AVG(" in c for c in commands), commands
    _same_rows(frame, _gold(label[1], gold), commands)


@pytest.mark.parametrize("backend", ["postgres", "mariadb"])
def test_average_bounds_and_quoted_texts_on_postgresql_and_mariadb(answering, label, backend, request):
    import sqlalchemy as sa
    from kestrum.modules.nlp.models import DbConnector

    server = request.getfixturevalue("postgres_server" if backend == "postgres" else "mariadb_server")
    name = f"test_label_{uuid.uuid4().hex[:8]}"
    engine = sa.create_engine(server.create_database(name))
    try:
        with engine.begin() as conn:
            _fill(lambda sql, values: conn.execute(sa.text(sql), values or {}))
    finally:
        engine.dispose()
    connector = DbConnector(database_alias=f"label_{backend}", **server.connector_fields(database_name=name))
    answering.session.add(connector)
    answering.session.commit()
    for question, gold in AVERAGE_BOUNDS[:1] + AVERAGE_BOUNDS[2:]:
        commands, frame = _ask(answering, connector, question)
        assert any("(SELECT AVG(" in c for c in commands), commands
        _same_rows(frame, _gold(label[1], gold), commands)
    # Quoted texts, as patterns and whole, written as the server's literals.
    for question, gold in QUOTED[:1] + QUOTED[3:4]:
        commands, frame = _ask(answering, connector, question)
        _same_rows(frame, _gold(label[1], gold), commands)


QUOTED = [
    ("what are the names of the musicians who have a hit song having 'Hey' in its name",
     "SELECT name FROM musician WHERE hit_song LIKE '%Hey%'"),
    ("show the titles of the albums whose title contains 'Hour'", "SELECT title FROM album WHERE title LIKE '%Hour%'"),
    ("show the titles of the albums starting with 'Ha'", "SELECT title FROM album WHERE title LIKE 'Ha%'"),
    ("what is the hit year of the musician named \"Eva Marek\"", "SELECT hit_year FROM musician WHERE name = 'Eva Marek'"),
    ("what are the names of the musicians whose hit song is not 'Glass'",
     "SELECT name FROM musician WHERE hit_song <> 'Glass'"),
]


@pytest.mark.parametrize("question, gold", QUOTED, ids=[q for q, _ in QUOTED])
def test_a_quoted_text_is_a_value_searched_in_the_text_columns(answering, label, question, gold):
    commands, frame = _ask(answering, label[0], question)
    _same_rows(frame, _gold(label[1], gold), commands)


def test_a_number_joined_by_or_is_another_value_and_no_row_limit(answering, label):
    # "either 29 or 41": both ages, though the parse keeps the first with its attribute; a number alone
    # after an attribute is its value, not a count of rows.
    commands, frame = _ask(answering, label[0], "list the names of musicians whose age is either 29 or 41")
    assert not any("LIMIT" in c for c in commands), commands
    _same_rows(frame, _gold(label[1], "SELECT name FROM musician WHERE age IN (29, 41)"), commands)


def test_a_value_no_column_named_holds_is_compared_with_the_one_that_holds_it(answering, label):
    # "which country is Eva Marek in": the name is no country; the musicians' name column holds it.
    commands, frame = _ask(answering, label[0], "Which country is Eva Marek in?")
    assert any("musician.name" in c.replace('"', "") for c in commands), commands
    assert frame is not None and len(frame) == 1, (commands, frame)
    assert "Czechia" in [v for c in frame.columns for v in frame[c].tolist()], (commands, frame)
