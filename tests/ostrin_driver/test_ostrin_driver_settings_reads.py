"""The parse's settings (the match threshold, the attribute determination from classification, the
value synonyms and their cap) read from a plain ConfigParser's sections give the parse that the settings
object's own getint, getboolean and get give."""
from __future__ import annotations

import configparser
import importlib

import pytest

from test_ostrin_driver_sentences import parse

OSTRIN = "kestrum.modules.nlp.nlp_chat_logic.ostrin"
TEXT = "list the invoices of customers in Germany"


def settings(nlp, interpolation=None, cls=configparser.ConfigParser):
    made = cls(interpolation=interpolation) if interpolation is not False else cls()
    made.read_string("[nlp]\nenable_nlp_using_external_libraries = false\n")
    for option, value in nlp.items():
        made.set("nlp", option, value)
    return made


CASES = [
    ("as written", lambda: settings({})),
    ("threshold high", lambda: settings({"SRO_to_SVO_match_probability_threshold": "100"})),
    ("threshold not a number", lambda: settings({"SRO_to_SVO_match_probability_threshold": "seventy"})),
    ("no attributes from classification", lambda: settings({"determine_attributes_from_classification": "off"})),
    ("attributes flag not a boolean", lambda: settings({"determine_attributes_from_classification": "sure"})),
    ("no value synonyms", lambda: settings({"enable_attribute_value_entity_synonyms": "No"})),
    ("value synonyms flag not a boolean", lambda: settings({"enable_attribute_value_entity_synonyms": "2"})),
    ("cap of one", lambda: settings({"attribute_value_entity_synonyms_max_distinct_count": "1"})),
    ("cap not a number", lambda: settings({"attribute_value_entity_synonyms_max_distinct_count": "many"})),
    ("basic interpolation", lambda: settings({"SRO_to_SVO_match_probability_threshold": "%(low)s", "low": "100"},
                                             interpolation=False)),
    ("raw parser", lambda: settings({"determine_attributes_from_classification": "false"},
                                    cls=configparser.RawConfigParser)),
]


def outcome(sentence):
    try:
        (schemas, _, score), _ = parse(sentence, TEXT)
    except Exception as e:  # noqa: BLE001 - the type and message are what is compared
        return type(e), str(e)
    return [s.sentence_executable_command for s in schemas], score


@pytest.mark.parametrize("label, make", CASES, ids=[c[0] for c in CASES])
def test_parse_equal_on_both_paths(label, make, sample_host, sentence, monkeypatch):
    ostrin = importlib.import_module(OSTRIN)
    seen = {}
    for direct in (True, False, True):
        config = make()
        monkeypatch.setattr(ostrin, "dw_obtain_config", lambda: config)
        monkeypatch.setattr(ostrin, "_settings_direct", direct)
        monkeypatch.setattr(ostrin, "_attribute_value_synonym_cache", {})
        seen.setdefault(direct, []).append(outcome(sentence))
    assert seen[True][0] == seen[False][0] == seen[True][1]
    if label == "as written":
        assert seen[True][0][0] and "Germany" in seen[True][0][0][0]


def test_the_settings_read_are_those_written(sample_host, sentence, monkeypatch):
    ostrin = importlib.import_module(OSTRIN)
    found = {}
    for label, make in CASES:
        config = make()
        monkeypatch.setattr(ostrin, "dw_obtain_config", lambda: config)
        monkeypatch.setattr(ostrin, "_attribute_value_synonym_cache", {})
        found[label] = outcome(sentence)
    assert found["threshold not a number"][0] is ValueError
    assert found["no attributes from classification"] == found["raw parser"] != found["as written"]
    assert found["attributes flag not a boolean"] != found["as written"]
