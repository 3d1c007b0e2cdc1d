"""Questions without a verb ("how many customers per country") are read as a query with an implied
verb: one record with no verb token and the empty verb, the same objects and modifiers as the phrase after
an imperative verb, answered end to end."""
from __future__ import annotations

import pytest

from quality_support import answer, svo_records


@pytest.mark.parametrize("verbless, with_verb", [
    ("how many customers per country", "show how many customers per country"),
    ("how many tracks per genre", "show how many tracks per genre"),
    ("number of customers per country", "show the number of customers per country"),
])
def test_a_verbless_question_reads_as_the_phrase_after_a_verb(sample_host, sentence, dw_log, verbless, with_verb):
    records, _ = svo_records(sentence, verbless)
    (reference,), _ = svo_records(sentence, with_verb)
    assert len(records) == 1
    record = records[0]
    assert record.type == "Sentence_0.1" and record.verbs == [""] and record.verb_tokens == []
    assert record.objects == reference.objects and record.object_modifiers == reference.object_modifiers
    assert record.nl_sentence_text.strip().rstrip(".") == verbless


def test_a_sentence_with_a_verb_gets_no_implied_one(sample_host, sentence, dw_log):
    records, _ = svo_records(sentence, "list the invoices of customers in Germany")
    assert [r.verbs for r in records] == [["list"]]


def test_how_many_customers_per_country_on_the_host(sample_host, sentence, dw_log):
    command, frame, chosen = answer(sentence, "how many customers per country")
    assert chosen.database_alias == "local_app_db" and "customer" in command and len(frame) > 0


@pytest.mark.parametrize("chinook", ["sqlite", "postgres", "mariadb"], indirect=True)
def test_how_many_tracks_per_genre_on_chinook(sample_host, sentence, chinook, dw_log):
    command, frame, chosen = answer(sentence, "how many tracks per genre", chinook)
    assert chosen is chinook and len(frame) > 0, command
