"""Building the colloquial context of one sentence piece."""
from __future__ import annotations

import pytest

from modifier_helpers import PREMIUM, needs_vinsk, synonyms

TABLE = synonyms([
    ["Item", "premium priced item", "colloquial_term", PREMIUM],
    ["Vendor", "top vendor", "colloquial_term", "Delimit the vendor which has the rating higher than 4."],
    ["Item", "item", "entity_type", ""],
])


@pytest.mark.parametrize("text, table", [
    ("", TABLE),
    ("Find the premium priced items", synonyms([["Item", "premium priced item", "colloquial_term", ""]])),
    ("Find the items", TABLE),
])
def test_no_context(lurrow, nlp, fake_vinsk, text, table):
    assert lurrow.build_sentence_context(text, table, nlp) is None
    assert fake_vinsk.calls == []


def test_context_with_interpretations_and_its_log(lurrow, nlp, fake_vinsk, dw_log):
    context = lurrow.build_sentence_context("Find the premium priced items of the top vendors", TABLE, nlp)
    assert [m.matched_text for m in context.matches] == ["premium priced items", "top vendors"]
    assert context.replaced_text == "Find the items of the vendors"
    assert context.sentence_text == "Find the premium priced items of the top vendors"
    assert [s.nl_sentence_text for s in context.SVO_structures] == [
        PREMIUM, "Delimit the vendor which has the rating higher than 4."]
    assert context.unapplied_delimit_texts == []
    _nlp, structures, text, corpus, kind, separator, included, html = fake_vinsk.calls[0]
    assert (_nlp, text, corpus.text, kind, separator, included, html) == (nlp, "", PREMIUM, "Sentence", "", 0, "")
    assert dw_log.texts()[0] == "Colloquial terms found in: Find the premium priced items of the top vendors"
    assert dw_log.calls[1] == (1, "   ", "'premium priced items'", "->", "'items'", "interpreted as:", PREMIUM)
    assert len(dw_log.calls) == 3


def test_without_parsing_interpretations(lurrow, nlp, fake_vinsk):
    context = lurrow.build_sentence_context("Find the premium priced items", TABLE, nlp, parse_interpretations=0)
    assert context.replaced_text == "Find the items" and len(context.matches) == 1
    assert context.SVO_structures == [] and fake_vinsk.calls == []


def test_a_failing_interpretation_costs_only_its_structures(lurrow, nlp, fake_vinsk, dw_log):
    table = synonyms([
        ["Item", "premium priced item", "colloquial_term", "Delimit BROKEN."],
        ["Vendor", "top vendor", "colloquial_term", "Delimit the vendor which has the rating higher than 4."],
    ])
    context = lurrow.build_sentence_context("Find the premium priced items of the top vendors", table, nlp)
    assert len(context.matches) == 2 and context.replaced_text == "Find the items of the vendors"
    assert [s.nl_sentence_text for s in context.SVO_structures] == [
        "Delimit the vendor which has the rating higher than 4."]
    failure = [c for c in dw_log.calls if "could not be parsed:" in c]
    assert len(failure) == 1 and failure[0][:5] == (
        1, "The interpretation of colloquial term", "premium priced item", "could not be parsed:", "Delimit BROKEN.")


def broken(*args):
    raise RuntimeError("lookup broke")


@pytest.mark.parametrize("part", ["matcher", "pipeline"])
def test_a_failing_lookup_gives_no_context_and_one_line(lurrow, nlp, dw_log, monkeypatch, part):
    pipeline = nlp
    if part == "matcher":
        monkeypatch.setattr(lurrow, "find_colloquial_term_matches", broken)
    else:
        pipeline = broken
    assert lurrow.build_sentence_context("Find the premium priced items", TABLE, pipeline) is None
    assert len(dw_log.calls) == 1
    assert dw_log.texts()[0].startswith("Colloquial terms could not be looked for in: Find the premium priced items")
    assert "lookup broke" in dw_log.texts()[0]


def test_the_log_function_is_read_at_each_call(lurrow, nlp, fake_vinsk, monkeypatch):
    lines = []
    monkeypatch.setattr(lurrow, "dw_log", lambda *parts: lines.append(parts))
    lurrow.build_sentence_context("Find the premium priced items", TABLE, nlp, False)
    assert lines and lines[0][1] == "Colloquial terms found in:"


@needs_vinsk
def test_interpretations_parse_with_the_sentence_parser(lurrow, nlp):
    table = synonyms([
        ["Item", "premium priced item", "colloquial_term", "Delimit the premium priced item which has the cost higher than 1."],
    ])
    context = lurrow.build_sentence_context("Find the premium priced items", table, nlp)
    assert context.replaced_text == "Find the items"
    assert context.SVO_structures
    # the definition is parsed as written, never expanded into itself (nested clauses are cut off
    # into sub-sentences of their own, so the whole-sentence records carry the term)
    sentences = [s for s in context.SVO_structures if "Sentence" in s.type]
    assert sentences and all("premium priced item" in s.nl_sentence_text for s in sentences)
    assert not any("premium priced items" in s.nl_sentence_text for s in context.SVO_structures)


SEARCHED = ["Find the premium priced items of the top vendors", "Show the top vendor in Paris and the premium priced item.",
            "Find the items", "List the premium-priced items of Apple Inc. in 2023!"]


def recorded_calls(monkeypatch):
    from spacy.language import Language

    calls = []
    call = Language.__call__

    def recording(self, text, **options):
        calls.append((text, options))
        return call(self, text, **options)

    monkeypatch.setattr(Language, "__call__", recording)
    return calls


def matches_of(context):
    return None if context is None else [
        (m.term, m.synonym, m.matched_text, m.replacement_text, m.start_char, m.end_char) for m in context.matches]


def test_the_term_search_parses_without_the_entity_recognizer(lurrow, nlp, fake_vinsk, monkeypatch):
    calls = recorded_calls(monkeypatch)
    for text in SEARCHED:
        monkeypatch.setattr(lurrow, "_term_search_without_entities", False)
        expected = lurrow.build_sentence_context(text, TABLE, nlp, False)
        monkeypatch.setattr(lurrow, "_term_search_without_entities", True)
        calls.clear()
        found = lurrow.build_sentence_context(text, TABLE, nlp, False)
        assert matches_of(found) == matches_of(expected), text
        assert (found and found.replaced_text) == (expected and expected.replaced_text)
        assert calls == [(text, {"disable": ["ner"]})]

    # A term search put in its place may read the entities: it gets the whole parse.
    own = lurrow.find_colloquial_term_matches
    documents = []
    monkeypatch.setattr(lurrow, "find_colloquial_term_matches",
                        lambda doc, definitions, pipeline: documents.append(doc) or own(doc, definitions, pipeline))
    calls.clear()
    context = lurrow.build_sentence_context(SEARCHED[-1], TABLE, nlp, False)
    assert calls[0][1] == {} and [e.text for e in documents[0].ents] == [e.text for e in nlp(SEARCHED[-1]).ents]
    assert context.replaced_text == "List the items of Apple Inc. in 2023!"


@pytest.mark.parametrize("interrupt", [KeyboardInterrupt, SystemExit])
@pytest.mark.parametrize("part", ["pipeline", "interpretation"])
def test_an_interrupt_in_the_lookup_goes_on(lurrow, nlp, fake_vinsk, monkeypatch, part, interrupt):
    """A failing lookup or interpretation is logged and left (above); an interrupt or an exit is not."""
    def interrupted(*args):
        raise interrupt()
    pipeline = interrupted if part == "pipeline" else nlp
    if part == "interpretation":
        monkeypatch.setattr(lurrow, "parse_interpretation_into_SVO_structures", interrupted)
    with pytest.raises(interrupt):
        lurrow.build_sentence_context("Find the premium priced items", TABLE, pipeline)
