"""A sentence term that names no entity type or attribute but a stored value ("customers in Germany")
filters the attribute that holds it: the value search looks through the attributes the packaged
classification files list, and the "similar" condition it adds is read as a comparison, not as a value."""
from __future__ import annotations

import importlib

import pytest

from quality_support import answer

TAMBERL = "kestrum.modules.nlp.platform.tamberl"


def test_the_packaged_classification_lists_the_host_values(workdir):
    vinsk = importlib.import_module("kestrum.modules.nlp.nlp_chat_logic.vinsk")
    types = vinsk.initialize_entity_types_classification(None)
    attributes = vinsk.initialize_attribute_types_classification(None)
    assert "Customer" in list(types["entity_type_name"]) and "country" in list(attributes["attribute_type_name"])


def test_similar_is_a_comparison_keyword_of_the_packaged_synonyms(workdir):
    grellin = importlib.import_module("kestrum.modules.nlp.nlp_chat_logic.grellin")
    ostrin = importlib.import_module("kestrum.modules.nlp.nlp_chat_logic.ostrin")
    synonyms = grellin.initialize_synonyms("en", None)
    found, rest = ostrin.identify_keywords("en", "similar", include_keyword_types=["comparison_operand"],
                                           synonyms_df=synonyms, match_probability_threshold=90)
    assert found == "similar" and rest == []


@pytest.mark.parametrize("country", ["Germany", "France"])
def test_invoices_of_customers_in_a_country_on_the_host(sample_host, sentence, dw_log, country):
    command, frame, chosen = answer(sentence, f"list the invoices of customers in {country}")
    assert chosen.database_alias == "local_app_db"
    assert "customer.country" in command.split("WHERE", 1)[1] and "'similar'" not in command, command
    from corvane_framework.orm import Session
    import sqlalchemy as sa
    with Session(sample_host) as s:
        expected = s.execute(sa.text("SELECT count(*) FROM invoice JOIN customer ON customer.eid = invoice.customer_eid "
                                     "WHERE customer.country = :c"), {"c": country}).scalar()
    assert expected > 0 and len(frame) == expected
    # The invoices by themselves: the customers' country that filters them is not a column of theirs.
    assert "country" not in frame.columns and len(frame.columns) == 1, list(frame.columns)


def _host_values(engine, sql):
    import sqlalchemy as sa

    with engine.connect() as c:
        return [r[0] for r in c.execute(sa.text(sql))]


@pytest.mark.parametrize("semantic", ["false", "true"])
@pytest.mark.parametrize("text, sql", [
    ("list the customers in Germany", "SELECT name FROM customer WHERE country = 'Germany'"),
    ("show the customers whose city is Paris", "SELECT name FROM customer WHERE city = 'Paris'"),
    ("list the invoices of customers in Germany",
     "SELECT i.number FROM invoice i JOIN customer c ON c.eid = i.customer_eid WHERE c.country = 'Germany'"),
    # "Paris" resembles the invoice's attribute paid by spelling: a stored city still wins.
    ("show the invoices of the customers in Paris",
     "SELECT i.number FROM invoice i JOIN customer c ON c.eid = i.customer_eid WHERE c.city = 'Paris'"),
])
def test_a_named_value_filters_the_host_rows(sample_host, sentence, workdir, dw_log, semantic, text, sql):
    # With the semantic tier on, "Germany" also resembles the attribute country by meaning: the stored
    # value wins over that loose match.
    (workdir / "dw_config.ini").write_text(f"[nlp]\nenable_nlp_using_external_libraries = {semantic}\n",
                                           encoding="utf-8")
    command, frame, chosen = answer(sentence, text)
    expected = _host_values(sample_host, sql)
    assert 0 < len(expected) == len(frame), command
    assert "WHERE" in command and "'similar'" not in command, command


@pytest.mark.parametrize("chinook", ["sqlite", "postgres", "mariadb"], indirect=True)
@pytest.mark.parametrize("text, sql", [
    # "Germany" resembles the attribute Company by spelling; the value search runs on the connector.
    ("list the customers in Germany", "SELECT \"FirstName\" FROM \"Customer\" WHERE \"Country\" = 'Germany'"),
    # A copular clause's complement is the value of its subject.
    ("list the employees whose title is Sales Support Agent",
     "SELECT \"LastName\" FROM \"Employee\" WHERE \"Title\" = 'Sales Support Agent'"),
    # A name in apposition to the attribute is its value; "with" is none.
    ("show the invoices with billing country Brazil",
     "SELECT \"InvoiceId\" FROM \"Invoice\" WHERE \"BillingCountry\" = 'Brazil'"),
    # A name after the noun of an entity type is the value of its main attribute, spelled as written.
    ("list the albums of the artist AC/DC",
     "SELECT a.\"Title\" FROM \"Album\" a JOIN \"Artist\" r ON r.\"ArtistId\" = a.\"ArtistId\" WHERE r.\"Name\" = 'AC/DC'"),
    ("list the tracks of albums of the artist Queen",
     "SELECT t.\"Name\" FROM \"Track\" t JOIN \"Album\" a ON a.\"AlbumId\" = t.\"AlbumId\" "
     "JOIN \"Artist\" r ON r.\"ArtistId\" = a.\"ArtistId\" WHERE r.\"Name\" = 'Queen'"),
])
def test_a_named_value_filters_chinook_rows(sample_host, sentence, chinook, chinook_sqlite_file, dw_log, text, sql):
    import sqlalchemy as sa

    command, frame, chosen = answer(sentence, text, chinook)
    assert chosen is chinook
    engine = sa.create_engine(f"sqlite:///{chinook_sqlite_file}")
    with engine.connect() as c:
        expected = [r[0] for r in c.execute(sa.text(sql))]
    engine.dispose()
    assert 0 < len(expected) == len(frame), command


@pytest.mark.parametrize("text, paid", [
    ("list the unpaid invoices", False),
    ("list the paid invoices", True),  # a participle the tagger reads as a verb
])
def test_a_word_naming_a_boolean_attribute_filters_by_it(sample_host, sentence, dw_log, text, paid):
    command, frame, chosen = answer(sentence, text)
    expected = _host_values(sample_host, f"SELECT number FROM invoice WHERE paid = {int(paid)}")
    assert 0 < len(expected) == len(frame), command
    assert f"invoice.paid = {str(paid).upper()}" in command, command


def test_a_name_after_the_noun_of_an_entity_type_filters_its_main_attribute(sample_host, sentence, dw_log):
    name = _host_values(sample_host, "SELECT name FROM customer ORDER BY eid LIMIT 1")[0]
    command, frame, chosen = answer(sentence, f"list the invoices of the customer {name}")
    expected = _host_values(sample_host, "SELECT count(*) FROM invoice i JOIN customer c ON c.eid = i.customer_eid "
                                         f"WHERE c.name = '{name}'")[0]
    assert 0 < expected == len(frame), command
    assert "customer.name" in command.split("WHERE", 1)[1], command
