"""Questions over one table whose words name an attribute loosely, through the whole pipeline on small
schemas of the tests' own:
- a word of an attribute's name stands for that attribute ("the largest area" over SurfaceArea, not a
  Region found by meaning, nor a stored value holding the word);
- "most populated" measures a population;
- a modifier word that is the whole name of an attribute, beside a superlative, is the attribute the
  noun after it measures ("the highest average attendance" over a column Average); "the largest number
  of products" over a column Number_products orders by it;
- "not higher than" and its kin bound a number from the other side (<=, >=);
- "in total" asks for the whole and aggregates nothing more ("how many clerks are there in total");
- an aggregate word before "amount" or "value of" an attribute aggregates that attribute ("the total
  amount of bonus"), and one before "number of" the name of a number attribute aggregates that number
  ("the maximum number of final tables made");
- "What are the birth year and citizenship of singers?" asks for both attributes, though the question
  comes without the article after its rewrite; "the final tables made" names Final_Table_Made whole;
- a form of "be" is no stored value ("how many lands are in Asia" over a code 'ARE'), and an adjective of
  a continent names the continent a column stores ("Asian lands"); "covered by lands" groups nothing,
  and "the continents Asia and Europe" holds either;
- a plural word a column stores only in the singular is compared as that singular ("governments that
  are republics": 'Republic'), on SQLite, PostgreSQL and MariaDB."""
from __future__ import annotations

import sqlite3
from collections import Counter

import pytest

from quality_support import ask_pipeline, server_connector, sqlite_connector

LANDS = """
CREATE TABLE land (Code TEXT PRIMARY KEY, Name TEXT NOT NULL, Continent TEXT, Region TEXT, GovernmentForm TEXT,
                   SurfaceArea REAL, Population INTEGER, LifeExpectancy REAL);
INSERT INTO land VALUES
  ('ALD', 'Aldoria', 'Europe', 'Northern Reach', 'Republic', 120500.0, 3400000, 78.1),
  ('BRV', 'Brevik', 'Asia', 'Southern Coast', 'Similar Administrative Area', 9800.0, 15800000, 71.4),
  ('CAL', 'Calmont', 'Europe', 'Northern Reach', 'Monarchy', 402000.0, 890000, 80.2),
  ('ARE', 'Dunmere', 'Asia', 'Eastern Plains', 'Republic', 56000.0, 7200000, 69.9),
  ('ESK', 'Eskar', 'Africa', 'Southern Coast', 'Federation', 2100.0, 410000, 75.5),
  ('FEN', 'Fenmark', 'Asia', 'Eastern Plains', 'Monarchy', 3300.0, 120000, 73.0);
"""

ARENAS = """
CREATE TABLE arena (Arena_ID INTEGER PRIMARY KEY, Name TEXT NOT NULL, Location TEXT, Capacity INTEGER,
                    Highest INTEGER, Lowest INTEGER, Average INTEGER);
INSERT INTO arena VALUES
  (1, 'Harbour Dome', 'Portlen', 52000, 4100, 900, 2300), (2, 'Quarry Park', 'Stonebury', 11000, 9800, 2100, 6400),
  (3, 'Mill Ground', 'Ashford', 8000, 3000, 400, 1200), (4, 'Lakeside Bowl', 'Wendmere', 30500, 8800, 1500, 4900);
"""

REWARDS = """
CREATE TABLE clerk (Clerk_ID INTEGER PRIMARY KEY, Name TEXT NOT NULL, Age INTEGER, City TEXT);
CREATE TABLE appraisal (Clerk_ID INTEGER REFERENCES clerk(Clerk_ID), Year_awarded TEXT, Bonus REAL,
                        PRIMARY KEY (Clerk_ID, Year_awarded));
INSERT INTO clerk VALUES (1, 'Tomas Birk', 31, 'Ostwald'), (2, 'Lena Marsh', 44, 'Ostwald'), (3, 'Odile Frey', 27, 'Brenz');
INSERT INTO appraisal VALUES (1, '2019', 1500.0), (1, '2020', 900.0), (2, '2019', 3200.0), (3, '2021', 450.0);
"""

CARDS = """
CREATE TABLE player (Player_ID INTEGER PRIMARY KEY, Name TEXT NOT NULL, Final_Table_Made REAL, Best_Finish REAL,
                     Money_Rank REAL, Earnings REAL);
INSERT INTO player VALUES
  (1, 'Ivo Sand', 42.0, 1.0, 68.0, 476090.0), (2, 'Rui Mota', 10.0, 2.0, 141.0, 189233.0),
  (3, 'Kai Lund', 21.0, 1.0, 166.0, 104871.0), (4, 'Ada Weir', 19.0, 2.0, 58.0, 596462.0),
  (5, 'Eli Varn', 26.0, 3.0, 154.0, 142800.0);
"""

VISITORS = """
CREATE TABLE guest (ID INTEGER PRIMARY KEY, Name TEXT NOT NULL, Level_of_membership INTEGER, Age INTEGER);
INSERT INTO guest VALUES (1, 'Nora Quist', 8, 35), (2, 'Paul Ekes', 4, 52), (3, 'Mia Tors', 2, 24),
  (4, 'Jon Hale', 6, 41), (5, 'Sara Lind', 4, 30), (6, 'Ola Brun', 1, 63);
"""

SINGERS = """
CREATE TABLE singer (Singer_ID INTEGER PRIMARY KEY, Name TEXT NOT NULL, Birth_Year REAL, Net_Worth_Millions REAL,
                     Citizenship TEXT);
INSERT INTO singer VALUES (1, 'Lia Moren', 1949.0, 12.5, 'Norway'), (2, 'Tor Aske', 1962.0, 30.0, 'Sweden'),
  (3, 'Ines Valt', 1941.0, 8.0, 'Portugal'), (4, 'Ben Orr', 1970.0, 21.0, 'Norway');
"""

STORES = """
CREATE TABLE store (Store_ID INTEGER PRIMARY KEY, Name TEXT NOT NULL, Location TEXT, District TEXT,
                    Number_products INTEGER, Manager_name TEXT);
INSERT INTO store VALUES (1, 'North Gate', 'Harwell', 'Tarn', 1650, 'Ola Vik'), (2, 'Riverside', 'Dunmore', 'Feld', 15000, 'Ana Roe'),
  (3, 'Old Market', 'Harwell', 'Tarn', 2900, 'Ben Dahl'), (4, 'Hill Top', 'Strand', 'Weir', 8200, 'Eva Holm');
"""

SCHEMAS = {"stores": STORES, "lands": LANDS, "arenas": ARENAS, "rewards": REWARDS, "cards": CARDS, "visitors": VISITORS,
           "singers": SINGERS}


@pytest.fixture
def schema(tmp_path, session, request):
    name = request.param
    path = tmp_path / f"{name}.sqlite"
    return sqlite_connector(session, path, name, SCHEMAS[name]), path


def _rows(path, sql):
    with sqlite3.connect(path) as c:
        return [tuple(r) for r in c.execute(sql)]


def _covers(frame, expected, ordered):
    """As many rows as expected, each expected column's values one of the answer's columns (in the
    expected order where it orders)."""
    assert frame is not None
    assert len(frame) == len(expected), frame
    columns = [list(frame.iloc[:, i]) for i in range(frame.shape[1])]

    def same(got, wanted):
        norm = lambda v: round(float(v), 6) if isinstance(v, (int, float)) else str(v)
        return [norm(v) for v in got] == [norm(v) for v in wanted] if ordered else \
            Counter(norm(v) for v in got) == Counter(norm(v) for v in wanted)

    for k in range(len(expected[0]) if expected else 0):
        wanted = [r[k] for r in expected]
        assert any(same(col, wanted) for col in columns), (k, wanted, frame)


@pytest.mark.parametrize("schema, text, sql, ordered", [
    ("lands", "Give the name, population, and region for the land that has the largest area.",
     "SELECT Name, Population, Region FROM land ORDER BY SurfaceArea DESC LIMIT 1", True),
    ("lands", "What are the names and areas of lands with the top 2 largest area?",
     "SELECT Name, SurfaceArea FROM land ORDER BY SurfaceArea DESC LIMIT 2", True),
    ("lands", "Return the names of the 2 most populated lands.",
     "SELECT Name FROM land ORDER BY Population DESC LIMIT 2", True),
    ("arenas", "What is the name and capacity for the arena with the highest average attendance?",
     "SELECT Name, Capacity FROM arena ORDER BY Average DESC LIMIT 1", True),
    # The superlative of the count word whose "of" names the number attribute (Number_products).
    ("stores", "What are the manager name and district of the store that sells the largest number of products?",
     "SELECT Manager_name, District FROM store ORDER BY Number_products DESC LIMIT 1", True),
], indirect=["schema"])
def test_the_attribute_a_superlative_orders_by(sample_host, session, schema, dw_log, text, sql, ordered):
    connector, path = schema
    command, frame = ask_pipeline(session, text, connector)
    assert "LIMIT" in command, command
    _covers(frame, _rows(path, sql), ordered)


@pytest.mark.parametrize("schema, text, sql, operator", [
    ("visitors", "What is the average age of the guests whose membership level is not higher than 4?",
     "SELECT avg(Age) FROM guest WHERE Level_of_membership <= 4", "<="),
    ("visitors", "What is the average age of the guests whose membership level is not lower than 4?",
     "SELECT avg(Age) FROM guest WHERE Level_of_membership >= 4", ">="),
], indirect=["schema"])
def test_a_negated_comparison_bounds_from_the_other_side(sample_host, session, schema, dw_log, text, sql, operator):
    connector, path = schema
    command, frame = ask_pipeline(session, text, connector)
    assert operator in command and "NOT" not in command.upper().replace("NOT NULL", ""), command
    _covers(frame, _rows(path, sql), False)


@pytest.mark.parametrize("schema, text, sql", [
    # A form of "be" is no stored value, though a code holds it ('ARE').
    ("lands", "how many lands are in Asia?", "SELECT count(*) FROM land WHERE Continent = 'Asia'"),
    # An adjective of a continent names the continent a column stores.
    ("lands", "What is the average life expectancy in Asian lands that are republics?",
     "SELECT avg(LifeExpectancy) FROM land WHERE Continent = 'Asia' AND GovernmentForm = 'Republic'"),
    ("lands", "Find the name and population of the Asian land with the largest area.",
     "SELECT Name, Population FROM land WHERE Continent = 'Asia' ORDER BY SurfaceArea DESC LIMIT 1"),
    # "by" after a passive participle names who does it: no group per land.
    ("lands", "Give the total surface area covered by lands in Asia or Europe.",
     "SELECT sum(SurfaceArea) FROM land WHERE Continent = 'Asia' OR Continent = 'Europe'"),
    # The names coordinated with an apposition are each a value of the attribute.
    ("lands", "What is the total surface area of the continents Asia and Europe?",
     "SELECT sum(SurfaceArea) FROM land WHERE Continent IN ('Asia', 'Europe')"),
], indirect=["schema"])
def test_the_values_a_question_names(sample_host, session, schema, dw_log, text, sql):
    connector, path = schema
    command, frame = ask_pipeline(session, text, connector)
    assert "'ARE'" not in command.upper(), command
    _covers(frame, _rows(path, sql), False)


@pytest.mark.parametrize("schema, text", [
    ("rewards", "How many clerks are there in total?"),
    ("cards", "How many players are there in total?"),
], indirect=["schema"])
def test_in_total_aggregates_nothing_more(sample_host, session, schema, dw_log, text):
    connector, path = schema
    command, frame = ask_pipeline(session, text, connector)
    table = "clerk" if "clerks" in text else "player"
    assert "SUM(" not in command.upper() and "COUNT(" in command.upper(), command
    _covers(frame, _rows(path, f"SELECT count(*) FROM {table}"), False)


@pytest.mark.parametrize("schema, text, sql", [
    ("rewards", "Find the total amount of bonus given in all the appraisals.", "SELECT sum(Bonus) FROM appraisal"),
    ("cards", "What is the maximum number of final tables made among players with earnings less than 200000?",
     "SELECT max(Final_Table_Made) FROM player WHERE Earnings < 200000"),
], indirect=["schema"])
def test_an_aggregate_of_the_attribute_a_quantity_noun_names(sample_host, session, schema, dw_log, text, sql):
    connector, path = schema
    command, frame = ask_pipeline(session, text, connector)
    assert "COUNT" not in command.upper(), command
    _covers(frame, _rows(path, sql), False)


@pytest.mark.parametrize("schema, text, sql", [
    ("singers", "What are the birth year and citizenship of singers?", "SELECT Birth_Year, Citizenship FROM singer"),
    # A noun with its adjective and participle names an attribute whole (Final_Table_Made).
    ("cards", "List the final tables made and the best finishes of players.",
     "SELECT Final_Table_Made, Best_Finish FROM player"),
], indirect=["schema"])
def test_the_attributes_a_rewritten_question_asks(sample_host, session, schema, dw_log, text, sql):
    connector, path = schema
    command, frame = ask_pipeline(session, text, connector)
    _covers(frame, _rows(path, sql), False)


NATIONS = """
CREATE TABLE nation (Code VARCHAR(3) PRIMARY KEY, Name VARCHAR(40) NOT NULL, GovernmentForm VARCHAR(60));
INSERT INTO nation VALUES ('ALD', 'Aldoria', 'Republic'), ('BRV', 'Brevik', 'Monarchy'), ('CAL', 'Calmont', 'Republic'),
  ('DUN', 'Dunmere', 'Federal Republic'), ('ESK', 'Eskar', 'Republic')
"""


@pytest.mark.parametrize("backend", ["sqlite", "postgres", "mariadb"])
def test_a_plural_value_stored_in_the_singular(sample_host, session, tmp_path, dw_log, backend, request):
    if backend == "sqlite":
        connector = sqlite_connector(session, tmp_path / "nations.sqlite", "nations", NATIONS)
    else:
        connector = server_connector(session, request, backend, "test_nations", NATIONS)
    command, frame = ask_pipeline(session, "How many nations have governments that are republics?", connector)
    assert "'republics'" not in command.lower(), command
    # 'Republic' alone: the federal one is another form of government.
    assert frame is not None and len(frame) == 1 and int(frame.iloc[0, 0]) == 3, (command, frame)
