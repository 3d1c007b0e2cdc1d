"""The parse details' dependency diagrams: the words and arcs read from the parse itself (runs of
punctuation merged into the word before them) give the diagrams of displaCy's merge on a copy of each
sentence."""
from __future__ import annotations

import uuid

import pytest

SENTENCES = [
    "list the customers in Germany.", "list the customers in Germany . ", "What?! Really...",
    "Show the customers!!! Then count the invoices.", "Show the vendors (rated 4+), sorted by name;",
    "\"Rock\" albums, e.g. the U.S. ones -- and the rest?", "Show  the customers .", "... show the customers",
    "Show the customers\n\n.", "Count the invoices whose total is larger than 10, and show their customers!",
    "Hi. Show the orders. Count the items!", "(Germany)", "?!", "The customers, the vendors, the invoices...",
]


@pytest.fixture
def numbered_ids(monkeypatch):
    counter = {"n": 0}

    def next_id():
        counter["n"] += 1
        return uuid.UUID(int=counter["n"])

    monkeypatch.setattr(uuid, "uuid4", next_id)
    return counter


def diagrams(vinsk, doc, numbered_ids, direct, monkeypatch):
    monkeypatch.setattr(vinsk, "_dependency_words_direct", direct)
    numbered_ids["n"] = 0
    return vinsk._dependency_diagrams(doc)


@pytest.mark.parametrize("text", SENTENCES)
def test_diagrams_read_from_the_parse_equal_the_merged_copies(vinsk, nlp, numbered_ids, monkeypatch, text):
    doc = nlp(text)
    strings = len(nlp.vocab.strings)
    direct = diagrams(vinsk, doc, numbered_ids, True, monkeypatch)
    assert len(nlp.vocab.strings) == strings  # no copy was merged
    merged = diagrams(vinsk, doc, numbered_ids, False, monkeypatch)
    assert direct == merged and "<svg" in direct
    # A part of a document: its sentences as the part gives them.
    if len(doc) > 2:
        assert diagrams(vinsk, doc[1:], numbered_ids, True, monkeypatch) == \
            diagrams(vinsk, doc[1:], numbered_ids, False, monkeypatch)


def test_diagrams_with_user_hooks_or_vectors_are_merged_copies(vinsk, nlp, numbered_ids, monkeypatch):
    """A document with hooks of the user's, or a vocabulary with vectors (which the merge fills), goes
    through the copies: the merged word's vector is stored as before."""
    import numpy

    doc = nlp("Show the customers in Germany!!")
    doc.user_span_hooks["root"] = lambda span: span[0]
    strings = len(nlp.vocab.strings)
    hooked = diagrams(vinsk, doc, numbered_ids, True, monkeypatch)
    assert hooked == diagrams(vinsk, doc, numbered_ids, False, monkeypatch)
    assert len(nlp.vocab.strings) > strings or "Germany!!" in nlp.vocab.strings

    import spacy

    with_vectors = spacy.blank("en")
    with_vectors.vocab.set_vector("customers", numpy.ones(3, dtype="float32"))
    words = ["Show", "the", "customers", "!", "!"]
    vdoc = spacy.tokens.Doc(with_vectors.vocab, words=words, spaces=[True, True, False, False, False],
                            heads=[0, 2, 0, 0, 0], deps=["ROOT", "det", "dobj", "punct", "punct"],
                            pos=["VERB", "DET", "NOUN", "PUNCT", "PUNCT"])
    assert diagrams(vinsk, vdoc, numbered_ids, True, monkeypatch) == \
        diagrams(vinsk, vdoc, numbered_ids, False, monkeypatch)
    assert with_vectors.vocab.get_vector("customers!!").any()  # the merge stored the merged word's vector


def test_diagrams_of_a_document_without_labels_warn_as_displacy_does(vinsk, nlp, numbered_ids, monkeypatch):
    import spacy

    doc = spacy.tokens.Doc(nlp.vocab, words=["Show", "it", "!"], sent_starts=[True, False, False])
    with pytest.warns(UserWarning):
        unlabelled = diagrams(vinsk, doc, numbered_ids, True, monkeypatch)
    with pytest.warns(UserWarning):
        assert unlabelled == diagrams(vinsk, doc, numbered_ids, False, monkeypatch)


def test_diagrams_read_from_the_parse_merge_no_copy(vinsk, nlp, numbered_ids, monkeypatch):
    """Only the copies' merge adds the merged words to the vocabulary: the direct reading makes none."""
    word = "Zqxv" + uuid.UUID(bytes=__import__("os").urandom(16)).hex[:8]
    doc = nlp(f"Show the customers in {word}!!")
    diagrams(vinsk, doc, numbered_ids, True, monkeypatch)
    assert f"{word}!!" not in nlp.vocab.strings
    diagrams(vinsk, doc, numbered_ids, False, monkeypatch)
    assert f"{word}!!" in nlp.vocab.strings
