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
    assert set(frame["country"]) == {country}
