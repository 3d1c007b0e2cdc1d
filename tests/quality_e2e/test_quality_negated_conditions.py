"""Conditions the words around a value set: a negation the parse places over a value ("customers not in
Paris", "who do not live in Brazil", "whose billing country is not Germany"), or a word that leaves out what
it governs ("except rock", "outside Brazil", "other than those in Paris"), excludes the rows holding it;
a participle, an adjective or "in stock" standing alone as the predicate of a noun ("doctors that are
retired", "which patients are not insured", "medications out of stock", "prescriptions that were
dispensed") sets a flag, a stored value or a date of that noun's records; a title before a person's name
("Dr. Ana Costa", "Mrs. Jane Peacock") is no part of the name, and a name owning the records asked for
("Dr Smith's appointments") filters them as "the appointments of Smith" does; and several values of one attribute
("from Brazil or Canada", "either Porto or Braga") are all asked for.

A row whose attribute holds no value is not known to differ from the value negated: it is left out, as
SQL's <> leaves it out ("patients not from Lisbon" are the patients from another city)."""
from __future__ import annotations

import re
import sqlite3

import pytest

from quality_support import answer

CLINIC = """
CREATE TABLE insurer (id INTEGER PRIMARY KEY, name TEXT NOT NULL, country TEXT);
CREATE TABLE doctor (id INTEGER PRIMARY KEY, first_name TEXT, last_name TEXT, specialty TEXT, city TEXT,
                     is_retired BOOLEAN, hired_on DATE);
CREATE TABLE patient (id INTEGER PRIMARY KEY, first_name TEXT, last_name TEXT, city TEXT, birth_date DATE,
                      insured BOOLEAN, insurer_id INTEGER REFERENCES insurer(id));
CREATE TABLE appointment (id INTEGER PRIMARY KEY, patient_id INTEGER REFERENCES patient(id),
                          doctor_id INTEGER REFERENCES doctor(id), scheduled_on DATE, status TEXT, fee REAL);
CREATE TABLE medication (id INTEGER PRIMARY KEY, name TEXT, form TEXT, in_stock BOOLEAN, price REAL);
CREATE TABLE prescription (id INTEGER PRIMARY KEY, code TEXT, patient_id INTEGER REFERENCES patient(id),
                           medication_id INTEGER REFERENCES medication(id), issued_on DATE, dispensed_on DATE,
                           approved_by_id INTEGER REFERENCES doctor(id));
INSERT INTO insurer VALUES (1, 'Fidelis', 'Portugal'), (2, 'Medis', 'Portugal');
INSERT INTO doctor VALUES
  (1, 'Ana', 'Costa', 'cardiology', 'Lisbon', 0, '2012-03-01'),
  (2, 'John', 'Smith', 'dermatology', 'Porto', 1, '1998-06-15'),
  (3, 'Rita', 'Silva', 'pediatrics', 'Lisbon', 0, '2019-09-01'),
  (4, 'Paul', 'Weber', 'cardiology', 'Porto', 1, '2001-01-10'),
  (5, 'Marta', 'Costa', 'neurology', 'Braga', 0, '2016-02-20');
INSERT INTO patient VALUES
  (1, 'Luis', 'Ferreira', 'Lisbon', '1980-01-02', 1, 1), (2, 'Maria', 'Santos', 'Porto', '1975-05-06', 1, 2),
  (3, 'Pedro', 'Pereira', 'Braga', '1990-03-04', 0, NULL), (4, 'Ines', 'Gomes', NULL, '2001-07-08', 1, 1),
  (5, 'Tiago', 'Sousa', 'Lisbon', '1965-11-12', 0, NULL), (6, 'Sara', 'Martins', 'Faro', '1999-09-09', 1, 2),
  (7, 'Joao', 'Rodrigues', 'Porto', '1985-02-03', 1, 1), (8, 'Lara', 'Oliveira', NULL, '1970-04-05', 0, NULL);
INSERT INTO appointment VALUES
  (1, 1, 1, '2024-01-10', 'completed', 60), (2, 2, 1, '2024-01-11', 'cancelled', 60),
  (3, 3, 2, '2024-02-01', 'completed', 80), (4, 4, 3, '2024-02-02', 'scheduled', 50),
  (5, 5, 4, '2024-02-03', 'cancelled', 90), (6, 6, 5, '2024-03-01', 'completed', 70),
  (7, 7, 1, '2024-03-02', 'no show', 60), (8, 8, 2, '2024-03-03', 'completed', 80),
  (9, 1, 3, '2024-04-01', 'scheduled', 50), (10, 2, 4, '2024-04-02', 'completed', 90);
INSERT INTO medication VALUES (1, 'Ibuprofen', 'tablet', 1, 4.5), (2, 'Amoxicillin', 'capsule', 0, 8.0),
  (3, 'Paracetamol', 'tablet', 1, 3.2), (4, 'Insulin', 'injection', 0, 25.0), (5, 'Salbutamol', 'inhaler', 1, 12.0);
INSERT INTO prescription VALUES
  (1, 'RX-1', 1, 1, '2024-01-10', '2024-01-11', 1), (2, 'RX-2', 2, 2, '2024-01-11', NULL, NULL),
  (3, 'RX-3', 3, 3, '2024-02-01', '2024-02-01', 3), (4, 'RX-4', 4, 4, '2024-02-02', NULL, 3),
  (5, 'RX-5', 5, 5, '2024-02-03', '2024-02-05', NULL), (6, 'RX-6', 6, 1, '2024-03-01', NULL, NULL);
"""


def _ask(session, text, connector):
    """The whole answering pipeline: (the commands that ran, joined, and the last answer's rows)."""
    import kestrum.modules.nlp.nlp_chat_logic.quavel as quavel
    from kestrum.modules.nlp.models import NLSentence

    sentence = NLSentence(nl_sentence=text, nl_sentence_language="en")
    session.add(sentence)
    session.commit()
    lake = []
    result = quavel.parse_and_execute_actions_for_all_sentences(
        None, sentence, reuse_existing_db_query_sentences=False, LLM_VuvedEdizIrid=lake,
        DbConnector_entity=connector)
    commands = [s.sentence_executable_command or "" for entry in result[1] for s in (entry or [])]
    return "\n".join(commands), (lake[-1] if lake else None)


def _rows(path, sql):
    with sqlite3.connect(path) as c:
        return c.execute(sql).fetchall()


def _literals(command):
    return [m.lower() for m in re.findall(r"'((?:[^']|'')*)'", command)]


@pytest.fixture
def clinic(tmp_path, session):
    from kestrum.modules.nlp.models import DbConnector

    path = tmp_path / "clinic.sqlite"
    with sqlite3.connect(path) as c:
        c.executescript(CLINIC)
    row = DbConnector(database_alias="clinic", database_priority=0.0, database_server_type="Sqlite",
                      database_name=str(path))
    session.add(row)
    session.commit()
    session.refresh(row)
    return row, path


@pytest.fixture
def chinook_sqlite(session, chinook_sqlite_file):
    from kestrum.modules.nlp.models import DbConnector

    row = DbConnector(database_alias="chinook", database_priority=0.0, database_server_type="Sqlite",
                      database_name=str(chinook_sqlite_file))
    session.add(row)
    session.commit()
    session.refresh(row)
    return row, chinook_sqlite_file


def _same_count(frame, expected, command):
    assert frame is not None, command
    assert 0 < len(expected) == len(frame), command


@pytest.mark.parametrize("text, sql", [
    ("customers not in Paris", "SELECT count(*) FROM customer WHERE city <> 'Paris'"),
    ("list the customers who are not from Germany", "SELECT count(*) FROM customer WHERE country <> 'Germany'"),
    ("orders whose status is not shipped", "SELECT count(*) FROM sales_order WHERE status <> 'shipped'"),
    ("which orders are not pending", "SELECT count(*) FROM sales_order WHERE status <> 'pending'"),
    ("products not in the Dairy category", "SELECT count(*) FROM product WHERE category <> 'Dairy'"),
    # Several negated values exclude together; several plain ones are each asked for.
    ("customers not from Paris or Lyon", "SELECT count(*) FROM customer WHERE city NOT IN ('Paris', 'Lyon')"),
    ("customers from Paris or Lyon", "SELECT count(*) FROM customer WHERE city IN ('Paris', 'Lyon')"),
    ("customers in either Paris or Lyon", "SELECT count(*) FROM customer WHERE city IN ('Paris', 'Lyon')"),
    # Words that leave out what they govern; a relative clause's word that is one of the type's values.
    ("customers other than those in Paris", "SELECT count(*) FROM customer WHERE city <> 'Paris'"),
    ("products that are not beverages", "SELECT count(*) FROM product WHERE category <> 'Beverages'"),
    # The positive sentences keep their plain conditions.
    ("customers in Paris", "SELECT count(*) FROM customer WHERE city = 'Paris'"),
    ("which orders are pending", "SELECT count(*) FROM sales_order WHERE status = 'pending'"),
])
def test_a_negated_value_excludes_its_rows_on_the_host(sample_host, sentence, dw_log, text, sql):
    import sqlalchemy as sa

    command, frame, chosen = answer(sentence, text)
    with sample_host.connect() as c:
        expected = c.execute(sa.text(sql)).scalar()
    assert 0 < expected == len(frame), command
    assert "either" not in _literals(command), command


@pytest.mark.parametrize("text, sql", [
    ("which invoices are paid", "SELECT count(*) FROM invoice WHERE paid"),
    ("how many invoices are unpaid", None),
    ("list the invoices that are not paid", "SELECT count(*) FROM invoice WHERE NOT paid"),
    # A plural noun the tagger, reading it cut from its clause, would take for a verb.
    ("invoices that are not paid", "SELECT count(*) FROM invoice WHERE NOT paid"),
])
def test_a_flag_named_by_the_predicate_on_the_host(sample_host, sentence, dw_log, text, sql):
    import sqlalchemy as sa

    command, frame, chosen = answer(sentence, text)
    assert "invoice.paid" in command.split("WHERE", 1)[-1], command
    with sample_host.connect() as c:
        if sql is None:
            assert frame.iloc[0, 0] == c.execute(sa.text("SELECT count(*) FROM invoice WHERE NOT paid")).scalar()
        else:
            assert 0 < c.execute(sa.text(sql)).scalar() == len(frame), command


@pytest.mark.parametrize("text, sql", [
    ("invoices whose billing country is not Germany", "SELECT InvoiceId FROM Invoice WHERE BillingCountry <> 'Germany'"),
    ("customers who do not live in Brazil", "SELECT CustomerId FROM Customer WHERE Country <> 'Brazil'"),
    ("employees not in Calgary", "SELECT EmployeeId FROM Employee WHERE City <> 'Calgary'"),
    # A value of a related entity type, which the query joins.
    ("albums not by AC/DC", "SELECT a.AlbumId FROM Album a JOIN Artist r ON r.ArtistId = a.ArtistId WHERE r.Name <> 'AC/DC'"),
    # A relative clause's word that is a stored value of a related entity type: a genre's name.
    ("show the tracks that are rock",
     "SELECT t.TrackId FROM Track t JOIN Genre g ON g.GenreId = t.GenreId WHERE g.Name = 'Rock'"),
    ("tracks that are not rock",
     "SELECT t.TrackId FROM Track t JOIN Genre g ON g.GenreId = t.GenreId WHERE g.Name <> 'Rock'"),
    ("list all tracks except rock",
     "SELECT t.TrackId FROM Track t JOIN Genre g ON g.GenreId = t.GenreId WHERE g.Name <> 'Rock'"),
    ("customers outside Brazil", "SELECT CustomerId FROM Customer WHERE Country <> 'Brazil'"),
    # A sentence opening with a plural noun the tagger would take for a verb ("tracks").
    ("tracks not in the Rock genre",
     "SELECT t.TrackId FROM Track t JOIN Genre g ON g.GenreId = t.GenreId WHERE g.Name <> 'Rock'"),
    ("customers from Brazil or Canada", "SELECT CustomerId FROM Customer WHERE Country IN ('Brazil', 'Canada')"),
    ("customers who are not from Brazil or Canada",
     "SELECT CustomerId FROM Customer WHERE Country NOT IN ('Brazil', 'Canada')"),
    # A title before the name.
    ("customers served by Mrs. Jane Peacock",
     "SELECT c.CustomerId FROM Customer c JOIN Employee e ON e.EmployeeId = c.SupportRepId "
     "WHERE e.FirstName = 'Jane' AND e.LastName = 'Peacock'"),
    ("show Leonie Köhler's invoices",
     "SELECT i.InvoiceId FROM Invoice i JOIN Customer c ON c.CustomerId = i.CustomerId "
     "WHERE c.FirstName = 'Leonie' AND c.LastName = 'Köhler'"),
    ("the invoices of Mr Frank Harris",
     "SELECT i.InvoiceId FROM Invoice i JOIN Customer c ON c.CustomerId = i.CustomerId "
     "WHERE c.FirstName = 'Frank' AND c.LastName = 'Harris'"),
])
def test_negated_values_lists_and_titles_on_chinook(sample_host, session, chinook_sqlite, dw_log, text, sql):
    connector, path = chinook_sqlite
    command, frame = _ask(session, text, connector)
    _same_count(frame, _rows(path, sql), command)
    assert not {"mrs", "mrs.", "mr", "mr."} & set(_literals(command)), command


@pytest.mark.parametrize("text, sql", [
    # Negated values; the patients without a city are not known to live elsewhere: they are left out.
    ("patients not from Lisbon", "SELECT id FROM patient WHERE city <> 'Lisbon'"),
    ("doctors who are not in cardiology", "SELECT id FROM doctor WHERE specialty <> 'cardiology'"),
    # A flag the participle or adjective names, set or not.
    ("which patients are not insured", "SELECT id FROM patient WHERE NOT insured"),
    ("patients who are insured", "SELECT id FROM patient WHERE insured"),
    ("doctors that are retired", "SELECT id FROM doctor WHERE is_retired"),
    ("doctors who are not retired", "SELECT id FROM doctor WHERE NOT is_retired"),
    ("medications in stock", "SELECT id FROM medication WHERE in_stock"),
    ("medications out of stock", "SELECT id FROM medication WHERE NOT in_stock"),
    ("which medications are not in stock", "SELECT id FROM medication WHERE NOT in_stock"),
    # A stored value of a text attribute.
    ("appointments that were cancelled", "SELECT id FROM appointment WHERE status = 'cancelled'"),
    ("appointments that are not cancelled", "SELECT id FROM appointment WHERE status <> 'cancelled'"),
    ("appointments that are scheduled or cancelled", "SELECT id FROM appointment WHERE status IN ('scheduled', 'cancelled')"),
    # A date the participle names, set or not.
    ("prescriptions that were dispensed", "SELECT id FROM prescription WHERE dispensed_on IS NOT NULL"),
    ("which prescriptions are not dispensed", "SELECT id FROM prescription WHERE dispensed_on IS NULL"),
    # A reference the participle names, set or not.
    ("prescriptions that were approved", "SELECT id FROM prescription WHERE approved_by_id IS NOT NULL"),
    ("prescriptions that are not approved", "SELECT id FROM prescription WHERE approved_by_id IS NULL"),
    # A title before the name; several values of one attribute.
    ("appointments with Dr. Ana Costa",
     "SELECT a.id FROM appointment a JOIN doctor d ON d.id = a.doctor_id WHERE d.first_name = 'Ana' AND d.last_name = 'Costa'"),
    ("show the appointments of Doctor Weber",
     "SELECT a.id FROM appointment a JOIN doctor d ON d.id = a.doctor_id WHERE d.last_name = 'Weber'"),
    ("patients from either Porto or Braga", "SELECT id FROM patient WHERE city IN ('Porto', 'Braga')"),
    # A negated name found across the first and the last name leaves out that one doctor, not every
    # Costa nor every Ana.
    ("appointments not with Ana Costa",
     "SELECT a.id FROM appointment a JOIN doctor d ON d.id = a.doctor_id "
     "WHERE NOT (d.first_name = 'Ana' AND d.last_name = 'Costa')"),
    ("appointments of doctors other than Ana Costa",
     "SELECT a.id FROM appointment a JOIN doctor d ON d.id = a.doctor_id "
     "WHERE NOT (d.first_name = 'Ana' AND d.last_name = 'Costa')"),
    # A name owning the records asked for, after a title or not; "Costa" alone is two doctors'.
    ("Dr Smith's appointments",
     "SELECT a.id FROM appointment a JOIN doctor d ON d.id = a.doctor_id WHERE d.last_name = 'Smith'"),
    ("Ana Costa's appointments",
     "SELECT a.id FROM appointment a JOIN doctor d ON d.id = a.doctor_id WHERE d.first_name = 'Ana' AND d.last_name = 'Costa'"),
])
def test_conditions_on_a_small_connector(sample_host, session, clinic, dw_log, text, sql):
    connector, path = clinic
    command, frame = _ask(session, text, connector)
    _same_count(frame, _rows(path, sql), command)
    literals = set(_literals(command))
    assert not {"dr.", "dr", "doctor", "either", "not"} & literals, command


def test_how_many_with_a_flag_predicate(sample_host, session, clinic, dw_log):
    connector, path = clinic
    command, frame = _ask(session, "how many patients are uninsured", connector)
    assert frame.iloc[0, 0] == _rows(path, "SELECT count(*) FROM patient WHERE NOT insured")[0][0], command


@pytest.mark.parametrize("text, expected", [
    ("appointments with Dr. Ana Costa", "appointments with Ana Costa."),
    ("dr smith's appointments", "smith's appointments."),
    ("Prof. Clara Costa's courses", "Clara Costa's courses."),
    ("show the appointments of Doctor Weber", "show the appointments of Weber."),
    # Not a title: a noun of the sentence, a unit, a lower-case word before a lower-case one.
    ("list the doctors", "list the doctors."),
    ("show the doctor of each patient", "show the doctor of each patient."),
    ("queries slower than 5 ms for each user", "queries slower than 5 ms for each user."),
])
def test_a_title_is_left_out_of_the_parsed_text(text, expected):
    import kestrum.modules.nlp.nlp_chat_logic.vinsk as vinsk

    assert vinsk.sanitize_sentence_for_parsing(text) == expected


@pytest.mark.parametrize("text, sql, column", [
    # Years between which no number column the sentence names lies bound the entity's date.
    ("invoices between 2022 and 2023",
     "SELECT InvoiceId FROM Invoice WHERE InvoiceDate >= '2022-01-01' AND InvoiceDate < '2024-01-01'", "InvoiceDate"),
    ("employees hired between 2002 and 2003",
     "SELECT EmployeeId FROM Employee WHERE HireDate >= '2002-01-01' AND HireDate < '2004-01-01'", "HireDate"),
    # A number column named keeps its numbers.
    ("invoices with a total between 10 and 15", "SELECT InvoiceId FROM Invoice WHERE Total BETWEEN 10 AND 15", "Total"),
])
def test_years_between_bound_a_date_unless_a_number_is_named(sample_host, session, chinook_sqlite, dw_log, text,
                                                             sql, column):
    connector, path = chinook_sqlite
    command, frame = _ask(session, text, connector)
    _same_count(frame, _rows(path, sql), command)
    assert f'"{column}"' in command.split("WHERE", 1)[1], command


@pytest.mark.parametrize("chinook", ["sqlite", "postgres", "mariadb"], indirect=True)
@pytest.mark.parametrize("text, sql", [
    ("customers who do not live in Brazil", "SELECT count(*) FROM Customer WHERE Country <> 'Brazil'"),
    ("customers who are not from Brazil or Canada", "SELECT count(*) FROM Customer WHERE Country NOT IN ('Brazil', 'Canada')"),
    ("albums not by AC/DC",
     "SELECT count(*) FROM Album a JOIN Artist r ON r.ArtistId = a.ArtistId WHERE r.Name <> 'AC/DC'"),
])
def test_a_negated_value_on_every_server(sample_host, session, chinook, chinook_sqlite_file, dw_log, text, sql):
    command, frame = _ask(session, text, chinook)
    assert frame is not None, command
    assert 0 < _rows(chinook_sqlite_file, sql)[0][0] == len(frame), command
    assert "NOT" in command.split("WHERE", 1)[1], command


@pytest.mark.parametrize("text, column", [
    ("which doctors are retired", "is_retired"),
    ("which medications are in stock", "in_stock"),
    ("which patients are insured", "insured"),
])
def test_a_flag_the_predicate_sets_is_written_once(sample_host, session, clinic, dw_log, text, column):
    connector, path = clinic
    command, frame = _ask(session, text, connector)
    where = command.split("WHERE", 1)[1]
    assert len(re.findall(rf'\."?{column}"? =', where)) == 1, command
