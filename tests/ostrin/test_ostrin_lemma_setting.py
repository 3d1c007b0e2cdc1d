"""The verb-lemma setting read from a plain ConfigParser's sections gives what getboolean gives, and the
keywords found with it are those of the read through the settings object's methods."""
import configparser

import pytest

from ostrin_helpers import synonyms_table


class CountingParser(configparser.ConfigParser):
    reads = 0

    def getboolean(self, *args, **kwargs):
        CountingParser.reads += 1
        return super().getboolean(*args, **kwargs)


def plain(text, **kwargs):
    settings = configparser.ConfigParser(interpolation=None, **kwargs)
    settings.read_string(text)
    return settings


CASES = [
    ("false", lambda: plain("[nlp]\nkeyword_verb_lemma_fallback = false\n")),
    ("upper case yes", lambda: plain("[nlp]\nkeyword_verb_lemma_fallback = YES\n")),
    ("off", lambda: plain("[nlp]\nkeyword_verb_lemma_fallback = off\n")),
    ("one", lambda: plain("[nlp]\nkeyword_verb_lemma_fallback = 1\n")),
    ("not a boolean", lambda: plain("[nlp]\nkeyword_verb_lemma_fallback = maybe\n")),
    ("empty", lambda: plain("[nlp]\nkeyword_verb_lemma_fallback =\n")),
    ("no option", lambda: plain("[nlp]\nother = 1\n")),
    ("no section", lambda: plain("[chat]\nkeyword_verb_lemma_fallback = false\n")),
    ("from the defaults", lambda: plain("[DEFAULT]\nkeyword_verb_lemma_fallback = no\n[nlp]\n")),
    ("option spelled in capitals", lambda: plain("[nlp]\nKEYWORD_VERB_LEMMA_FALLBACK = false\n")),
    ("basic interpolation", lambda: _interpolated()),
    ("subclass", lambda: _subclassed()),
    ("instance getboolean", lambda: _shadowed()),
    ("raw parser", lambda: _raw()),
]


def _interpolated():
    settings = configparser.ConfigParser()
    settings.read_string("[nlp]\nv = false\nkeyword_verb_lemma_fallback = %(v)s\n")
    return settings


def _subclassed():
    settings = CountingParser(interpolation=None)
    settings.read_string("[nlp]\nkeyword_verb_lemma_fallback = false\n")
    return settings


def _shadowed():
    settings = plain("[nlp]\nkeyword_verb_lemma_fallback = true\n")
    settings.getboolean = lambda *args, **kwargs: False
    return settings


def _raw():
    settings = configparser.RawConfigParser()
    settings.read_string("[nlp]\nkeyword_verb_lemma_fallback = false\n")
    return settings


def outcome(call):
    try:
        return call()
    except Exception as e:  # noqa: BLE001 - the type and message are what is compared
        return type(e), str(e)


@pytest.mark.parametrize("label, make", CASES, ids=[c[0] for c in CASES])
def test_setting_and_keywords_equal_on_both_paths(label, make, ostrin, monkeypatch):
    table = synonyms_table([("optimize", "optimize", "action_to_execute")])
    monkeypatch.setattr(ostrin, "verb_lemma_in_sentence", lambda word: {"optimizing": "optimize"}.get(word))
    results = {}
    for direct in (True, False):
        settings = make()
        monkeypatch.setattr(ostrin, "dw_obtain_config", lambda: settings)
        monkeypatch.setattr(ostrin, "_lemma_setting_direct", direct)
        CountingParser.reads = 0
        results[direct] = (outcome(ostrin.keyword_verb_lemma_fallback_is_enabled),
                           outcome(lambda: ostrin.identify_keywords("en", "optimizing sales", synonyms_df=table)),
                           CountingParser.reads)
        expected = outcome(lambda: settings.getboolean("nlp", "keyword_verb_lemma_fallback", fallback=True))
        assert results[direct][0] == expected
    assert results[True] == results[False]
    if label == "subclass":
        assert results[True][2] == 2  # the subclass's own read is asked on the direct path too


@pytest.mark.parametrize("owner, member, replacement", [
    (configparser.ConfigParser, "getboolean", lambda self, *args, **kwargs: False),
    (configparser.RawConfigParser, "_convert_to_boolean", lambda self, value: False),
    (configparser.RawConfigParser, "optionxform", lambda self, option: "other"),
])
def test_a_replaced_library_read_is_asked(owner, member, replacement, ostrin, monkeypatch):
    settings = plain("[nlp]\nkeyword_verb_lemma_fallback = true\nother = false\n")
    monkeypatch.setattr(ostrin, "dw_obtain_config", lambda: settings)
    assert ostrin._lemma_setting_direct is True
    monkeypatch.setattr(owner, member, replacement)
    assert ostrin.keyword_verb_lemma_fallback_is_enabled() is False
