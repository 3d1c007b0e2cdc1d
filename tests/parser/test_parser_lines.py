"""Cutting a text into the sentence texts to parse, and the "What is X?" rewrite."""
import types

import pytest


@pytest.mark.parametrize(
    "text, expected",
    [
        ("What is a role?", "Explain role."),
        ("Who is the manager ?", "Explain manager."),
        ("  WHAT ARE the items ?  ", "Explain items."),
        ("What is the role of a manager?", "Explain role of a manager."),
        ("What is an item?", "Explain item."),
        ("What is theory?", "Explain theory."),
        ("Who are they?", "Explain they."),
        ("What is another one?", "Explain another one."),
        ("What is a?", "Explain a."),
        ("what  is\tthe   total sales  ?", "Explain total sales."),
        ("What is a role", "What is a role"),
        ("What is a role? Thanks", "What is a role? Thanks"),
        ("Whatis a role?", "Whatis a role?"),
        ("What is ?", "What is ?"),
        ("Show what is a role?", "Show what is a role?"),
        ("", ""),
        (None, None),
    ],
)
def test_explain_rewrite(vinsk, text, expected):
    assert vinsk._normalize_explain_question_sentences([text]) == [expected]


def test_explain_rewrite_keeps_the_given_list_and_its_order(vinsk):
    given = ["Show the orders.", "What is a role?", None, "Who is the boss?"]
    out = vinsk._normalize_explain_question_sentences(given)
    assert out == ["Show the orders.", "Explain role.", None, "Explain boss."]
    assert given == ["Show the orders.", "What is a role?", None, "Who is the boss?"]
    assert vinsk._normalize_explain_question_sentences([]) == []


def test_explain_rewrite_takes_a_list_only(vinsk):
    """An element that is None stays None; None in place of the list is no list of sentences."""
    assert vinsk._normalize_explain_question_sentences([None]) == [None]
    with pytest.raises(TypeError):
        vinsk._normalize_explain_question_sentences(None)


def test_the_pattern_is_a_compiled_case_insensitive_expression(vinsk):
    import re

    pattern = vinsk._WHAT_IS_EXPLAIN_QUESTION_RE
    assert isinstance(pattern, re.Pattern) and pattern.flags & re.IGNORECASE
    assert pattern.fullmatch("who ARE  an  apples ?").group(1) == "apples"


def sentence(language):
    return types.SimpleNamespace(nl_sentence_language=language)


@pytest.mark.parametrize("language", ["en", "", None])
def test_segmenter_path_returns_the_given_locale_and_pipeline(vinsk, language):
    marker = object()
    text = "Show the customers.  What is a role?\nList the orders by Mr. Smith"
    locale, pipeline, texts = vinsk.split_lines_to_parse(
        sentence(language), ["ignored line."], text, None, marker, False, None, None
    )
    assert locale is None and pipeline is marker
    assert texts == ["Show the customers.", "Explain role.", "List the orders by Mr. Smith"]


def test_segmenter_path_with_a_missing_language_attribute(vinsk):
    assert vinsk.split_lines_to_parse(object(), [], "One. Two.", "es", None, False, None, None) == (
        "es", None, ["One.", "Two."])


def test_spanish_and_unsupported_languages(vinsk):
    texts = vinsk.split_lines_to_parse(sentence("es"), [], "Hola Sr. Pérez. ¿Qué es un rol?", None, None,
                                       False, None, None)[2]
    assert texts == ["Hola Sr. Pérez.", "¿Qué es un rol?"]
    with pytest.raises(ValueError):
        vinsk.split_lines_to_parse(sentence("de"), [], "Hallo.", None, None, False, None, None)


def test_empty_text_gives_no_sentences(vinsk):
    assert vinsk.split_lines_to_parse(sentence("en"), [], "", None, None, False, None, None) == (None, None, [])


def test_pipeline_path_reads_the_lines_with_the_loaded_pipeline(vinsk, nlp, monkeypatch):
    monkeypatch.setattr(vinsk, "nlp", nlp, raising=False)
    monkeypatch.setattr(vinsk, "locale", "en", raising=False)
    lines = ["Show the customers. What is a role?", "List the orders."]
    locale, pipeline, texts = vinsk.split_lines_to_parse(
        sentence("en"), lines, "not read", None, None, False, None, None, True
    )
    assert locale == "en" and pipeline is nlp
    expected = [s.text for doc in nlp.pipe(lines) for s in doc.sents]
    assert texts == vinsk._normalize_explain_question_sentences(expected)
    assert "Explain role." in texts and "not read" not in texts
