"""Counts and sums per group: the packaged synonyms name the grouping words and the aggregate words, a
grouping preposition ("per country", "by genre", "for each region") makes its object a group, and the
composed GROUP BY with COUNT gives one row per group with the right counts. Only a sentence that
aggregates groups by such a preposition: elsewhere "by" orders or filters."""
from __future__ import annotations

import importlib

import pytest
import sqlalchemy as sa

from quality_support import answer


@pytest.mark.parametrize("locale, word, keyword_type, term", [
    ("en", "per", "group_type", "group"), ("en", "by", "group_type", "group"),
    ("en", "for each", "group_type", "group"), ("en", "grouped by", "group_type", "group"),
    ("en", "how many", "attribute_aggregate_modifier", "count"), ("en", "number of", "attribute_aggregate_modifier", "count"),
    ("en", "count", "attribute_aggregate_modifier", "count"), ("en", "total", "attribute_aggregate_modifier", "sum"),
    ("en", "sum", "attribute_aggregate_modifier", "sum"), ("en", "average", "attribute_aggregate_modifier", "avg"),
    ("en", "mean", "attribute_aggregate_modifier", "avg"), ("en", "maximum", "attribute_aggregate_modifier", "max"),
    ("en", "highest", "attribute_aggregate_modifier", "max"), ("en", "minimum", "attribute_aggregate_modifier", "min"),
    ("en", "lowest", "attribute_aggregate_modifier", "min"),
    ("es", "por", "group_type", "group"), ("es", "cuántos", "attribute_aggregate_modifier", "count"),
    ("es", "promedio", "attribute_aggregate_modifier", "avg"), ("es", "suma", "attribute_aggregate_modifier", "sum"),
])
def test_packaged_group_and_aggregate_words(workdir, locale, word, keyword_type, term):
    grellin = importlib.import_module("kestrum.modules.nlp.nlp_chat_logic.grellin")
    ostrin = importlib.import_module("kestrum.modules.nlp.nlp_chat_logic.ostrin")
    synonyms = grellin.initialize_synonyms(locale, None)
    found, rest = ostrin.identify_keywords(locale, word, include_keyword_types=[keyword_type], synonyms_df=synonyms,
                                           match_probability_threshold=100)
    assert found == term and rest == []


def counts(frame):
    """{group value: count} of a two-column answer (the count column first)."""
    return {row[1]: int(row[0]) for row in frame.itertuples(index=False)}


@pytest.mark.parametrize("text", ["how many customers per country", "show how many customers per country"])
def test_customers_per_country_on_the_host(sample_host, sentence, dw_log, text):
    command, frame, chosen = answer(sentence, text)
    assert "COUNT(customer.eid)" in command and "GROUP BY  customer.country" in command, command
    with sample_host.connect() as c:
        expected = dict((country, n) for n, country in
                        c.execute(sa.text("SELECT count(*), country FROM customer GROUP BY country")))
    assert counts(frame) == expected


@pytest.mark.parametrize("text", ["sort the products by price", "order customers by name", "show the customers per segment"])
def test_by_without_an_aggregate_groups_nothing(sample_host, sentence, dw_log, text):
    command, frame, chosen = answer(sentence, text)
    assert "GROUP BY" not in command and "MAX(" not in command, command
    assert len(frame) > 1


@pytest.mark.parametrize("chinook", ["sqlite", "postgres", "mariadb"], indirect=True)
@pytest.mark.parametrize("text", ["how many tracks per genre", "show how many tracks per genre"])
def test_tracks_per_genre_on_chinook(sample_host, sentence, chinook, chinook_sqlite_file, dw_log, text):
    command, frame, chosen = answer(sentence, text, chinook)
    assert chosen is chinook and "COUNT(" in command and "GROUP BY" in command, command
    engine = sa.create_engine(f"sqlite:///{chinook_sqlite_file}")
    with engine.connect() as c:
        expected = {name: n for n, name in c.execute(sa.text(
            'SELECT count(*), g."Name" FROM "Track" t JOIN "Genre" g ON g."GenreId" = t."GenreId" GROUP BY g."Name"'))}
    engine.dispose()
    assert counts(frame) == expected
