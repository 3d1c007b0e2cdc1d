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


def written(vinsk, doc, numbered_ids, monkeypatch, here):
    """The diagrams with the markup written here (True) or by displacy.render from the same dicts."""
    monkeypatch.setattr(vinsk, "_dependency_svg_direct", here)
    numbered_ids["n"] = 0
    return vinsk._dependency_diagrams(doc)


def made_doc(vocab, heads, deps, pos=None, words=None):
    import spacy

    n = len(heads)
    words = words or [f"w{i}" for i in range(n)]
    return spacy.tokens.Doc(vocab, words=words, heads=heads, deps=deps, pos=pos or ["NOUN"] * n,
                            sent_starts=[True] + [False] * (n - 1))


def test_diagram_markup_written_here_equals_displacys(vinsk, nlp, numbered_ids, monkeypatch):
    """The SVG markup written from the words and arcs equals displacy.render's of the same dicts: parsed
    sentences (punctuation runs, several sentences, quotes and ampersands in words) and made parses with
    deep nesting (many levels), arcs of one length that overlap (their order is the set's), both
    directions, and a label with markup characters."""
    texts = SENTENCES + ["Tom & Jerry's <b>\"best\"</b> episodes, sorted by year.",
                         "Show the customers whose invoices were paid by card and whose country is Brazil or Spain."]
    docs = [nlp(t) for t in texts]
    n = 14
    nested = [n - 1 - i if i < n // 2 else i for i in range(n)]  # arcs nested inside each other
    nested[n // 2] = n // 2
    docs.append(made_doc(nlp.vocab, [h if h != i else i for i, h in enumerate(nested)],
                         ["dep" if h != i else "ROOT" for i, h in enumerate(nested)]))
    docs.append(made_doc(nlp.vocab, [2, 3, 2, 3, 3, 3], ["a<b", "x&y", "ROOT", "ROOT", "c\"d", "e"]))
    docs.append(made_doc(nlp.vocab, [1, 1, 1, 2, 3, 4, 5, 6], ["nsubj", "ROOT", "dobj", "prep", "pobj", "prep",
                                                               "pobj", "punct"],
                         pos=["PRON", "VERB", "NOUN", "ADP", "NOUN", "ADP", "PROPN", "PUNCT"],
                         words=["I", "love", "cats", "from", "Rome", "in", "Italy", "!"]))
    for doc in docs:
        here = written(vinsk, doc, numbered_ids, monkeypatch, True)
        assert here == written(vinsk, doc, numbered_ids, monkeypatch, False), doc.text
        assert here.count("<svg") == len(list(doc.sents))


def test_diagram_markup_follows_displacys_templates_wrapper_and_direction(vinsk, nlp, numbered_ids, monkeypatch):
    """A changed template, escape function or renderer method, a render wrapper or a right-to-left
    language are displacy.render's: the markup equals the one it writes."""
    import importlib

    import spacy
    from spacy import displacy

    render_module = importlib.import_module("spacy.displacy.render")  # the module (displacy.render is its function)

    doc = nlp("Show the customers in Germany!! Then count them.")
    reference = written(vinsk, doc, numbered_ids, monkeypatch, False)
    assert written(vinsk, doc, numbered_ids, monkeypatch, True) == reference

    changes = [
        (render_module, "TPL_DEP_WORDS", render_module.TPL_DEP_WORDS.replace("displacy-word", "word")),
        (render_module, "escape_html", lambda text: text.upper()),
        (render_module.DependencyRenderer, "get_arc", lambda self, x, y, c, e: f"M{x} {e}"),
        (displacy, "RENDER_WRAPPER", lambda html: f"<div>{html}</div>"),
    ]
    for owner, name, value in changes:
        with monkeypatch.context() as patch:
            patch.setattr(owner, name, value)
            changed = written(vinsk, doc, numbered_ids, patch, False)
            assert changed != reference, name
            assert written(vinsk, doc, numbered_ids, patch, True) == changed, name
    assert written(vinsk, doc, numbered_ids, monkeypatch, True) == reference

    arabic = spacy.blank("ar")
    rtl = made_doc(arabic.vocab, [1, 1, 1], ["nsubj", "ROOT", "dobj"], words=["a", "b", "c"])
    rtl_markup = written(vinsk, rtl, numbered_ids, monkeypatch, True)
    assert 'direction="rtl"' in rtl_markup
    assert rtl_markup == written(vinsk, rtl, numbered_ids, monkeypatch, False)
    markup = written(vinsk, doc, numbered_ids, monkeypatch, True)
    assert displacy._html["parsed"] == markup  # kept where displacy.render keeps its last markup


@pytest.mark.parametrize("value", [0.0, -0.0, 0.25, -0.25, 0.5, 2.75, 1.0, -1.0, 62.0, 137.5, -75.0, 1e15, -1e15,
                                   2.0 ** 40 - 0.25, -(2.0 ** 40 - 0.75), 2.0 ** 40, 2.0 ** 50 - 0.25, 2.0 ** 52, 1e16, 0.1, 1 / 3, 271.875, -0.125,
                                   float("inf"), float("-inf"), float("nan")])
def test_diagram_numbers_are_written_as_repr_writes_them(vinsk, value):
    assert vinsk._float_repr(value) == repr(value)


def test_diagram_settings_and_ids_read_here_equal_displacys_and_uuids(vinsk, nlp, monkeypatch):
    """The document settings read, the render ids written and the arcs' levels worked out here equal
    get_doc_settings', uuid4().hex's for the same random bytes and the levels over the arcs' set; a replaced get_doc_settings, uuid4, UUID class or render
    module's uuid is the one called."""
    import importlib
    import os

    import spacy
    from spacy import displacy

    render_module = importlib.import_module("spacy.displacy.render")
    draws = {"n": 0}

    def fixed_bytes(n):
        draws["n"] += 1
        return bytes((draws["n"] * 37 + i * 11) % 256 for i in range(n))

    monkeypatch.setattr(os, "urandom", fixed_bytes)

    def both(doc, patch=monkeypatch):
        out = []
        for here in (True, False):
            patch.setattr(vinsk, "_diagram_parts_direct", here)
            draws["n"] = 0
            out.append(vinsk._dependency_diagrams(doc))
        return out

    docs = [nlp("Show the customers in Germany!! Then count them."), nlp("(Germany)"),
            made_doc(spacy.blank("ar").vocab, [1, 1, 1], ["nsubj", "ROOT", "dobj"], words=["a", "b", "c"]),
            nlp("Count the invoices whose total is larger than 10, and show their customers!"),
            # arcs of one length sharing positions (0-2 and 1-3), the same span twice with two labels
            made_doc(nlp.vocab, [2, 3, 2, 2, 2], ["a", "b", "ROOT", "c", "d"]),
            made_doc(nlp.vocab, [1, 1, 1, 2, 1], ["x", "ROOT", "y", "z", "x"])]
    # More of them, with other labels: their levels depend on the set's order, which changes with the labels.
    docs += [made_doc(nlp.vocab, [2, 3, 2, 2, 2], [f"a{k}", f"b{k}", "ROOT", "c", "d"]) for k in range(8)]
    for doc in docs:
        here, reference = both(doc)
        assert here == reference and "<svg" in here
    # Every byte value reaches the id: the version and variant bits are set as UUID sets them.
    for start in range(0, 256, 16):
        monkeypatch.setattr(os, "urandom", lambda n, start=start: bytes((start + i * 17) % 256 for i in range(n)))
        here, reference = both(docs[0])
        assert here == reference

    import uuid

    monkeypatch.setattr(os, "urandom", fixed_bytes)
    changes = [
        (displacy, "get_doc_settings", lambda doc: {"lang": "xx", "direction": "ltr"}),
        (uuid, "uuid4", lambda: uuid.UUID(int=7)),
        (uuid.UUID, "hex", property(lambda self: "feed" * 8)),
        (render_module, "uuid", type("Ids", (), {"uuid4": staticmethod(lambda: uuid.UUID(int=9))})),
    ]
    reference = both(docs[0])[1]
    for owner, name, value in changes:
        with monkeypatch.context() as patch:
            patch.setattr(owner, name, value)
            here, changed = both(docs[0], patch)
            assert changed != reference, name
            assert here == changed, name
