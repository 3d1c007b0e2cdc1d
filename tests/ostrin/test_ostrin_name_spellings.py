"""The module's names found by their spelling's address: a spelling written over another at the same
address is looked up as itself, exactly as by its hash (value, NameError, interned text, own test)."""
import sys

import pytest

# Prefixes and extensions of each other, a missing name, the empty spelling and repeats, in an order that
# writes a shorter spelling over a longer one at the same address and back.
NAMES = ["identify_keywords", "identify_keyword", "identify_keywords", "dw_log", "dw_lo", "dw_log",
         "define_keywords", "best_text_match", "no_such_name_anywhere", "", "d", "best_text_match",
         "define_keywords"]


def expected(ostrin, spelling):
    if spelling in vars(ostrin):
        return vars(ostrin)[spelling]
    return NameError(f"name '{spelling}' is not defined")


def same(got, want):
    if isinstance(want, NameError):
        return type(got) is NameError and got.args == want.args
    return got is want


def check(ostrin, names):
    rows = ostrin._names_from_one_buffer(names)
    assert len(rows) == len(names)
    for spelling, (by_address, by_hash, text, own) in zip(names, rows):
        want = expected(ostrin, spelling)
        assert same(by_address, want), spelling
        assert same(by_hash, want), spelling
        assert text == spelling and text is sys.intern(spelling)
        yield spelling, by_address, own


def test_each_spelling_at_one_address_is_looked_up_as_itself(ostrin):
    owns = {spelling: own for spelling, _, own in check(ostrin, NAMES)}
    assert owns["identify_keywords"] and owns["define_keywords"] and owns["best_text_match"]
    assert not owns["identify_keyword"] and not owns["no_such_name_anywhere"] and not owns[""]


def test_a_replaced_name_is_read_at_each_lookup(ostrin, monkeypatch):
    list(check(ostrin, NAMES))  # the address table filled with the module's own names
    stand_in = lambda *args, **kwargs: None  # noqa: E731
    monkeypatch.setattr(ostrin, "identify_keywords", stand_in)
    rows = {spelling: (value, own) for spelling, value, own in check(ostrin, NAMES)}
    assert rows["identify_keywords"] == (stand_in, False)
    monkeypatch.undo()
    rows = {spelling: (value, own) for spelling, value, own in check(ostrin, NAMES)}
    assert rows["identify_keywords"][1] is True


def test_oskarn_state_is_read_from_its_sys_modules_entry(monkeypatch):
    """oskarn's state (the verb tags here) is read from the module sys.modules holds at each call."""
    import importlib
    import types

    import spacy
    name = "kestrum.modules.nlp.nlp_chat_logic.oskarn"
    loaded = importlib.import_module(name)
    doc = spacy.blank("en")("list the customers")
    for token in doc:
        token.pos_ = "NOUN"
        token.lemma_ = "Client"
    reset = loaded.set_matching_sentence_doc(doc)
    try:
        assert loaded.verb_lemma_in_sentence("customers") is None
        stand_in = types.ModuleType(name)
        stand_in.__dict__.update(vars(loaded))
        stand_in._VERB_POS = frozenset({"NOUN"})
        monkeypatch.setitem(sys.modules, name, stand_in)
        assert loaded.verb_lemma_in_sentence("Customers") == "client"
        monkeypatch.undo()
        assert loaded.verb_lemma_in_sentence("customers") is None
    finally:
        loaded.reset_matching_sentence_doc(reset)
