"""Word scorers, tokenisers, the word-by-word scorer over ostrin and the semantic scorer."""
import numpy as np
import pytest

from kestrum.modules.nlp.nlp_chat_logic import oskarn

SCORERS_WITHOUT_OPTIONS = [oskarn.dw_fuzzy_text_scores, oskarn.dw_word_overlap_text_scores,
                           oskarn.dw_word_subset_text_scores]


@pytest.mark.parametrize("text, tokens", [
    ("Use 'anti flu' -- e.g. Agent", ["use", "anti", "flu", "e.g"]),
    ("please, find the following", []),
    ("  ΟΔΟΣ  (Main)  ", ["οδος", "main"]),
    ("order_line!", ["order_line"]),
])
def test_tokenize_for_word_overlap(text, tokens):
    assert oskarn.tokenize_for_word_overlap(text) == tokens


def test_plain_words_and_stopwords():
    assert oskarn._plain_words("Order_Line, total\u2003ΟΔΟΣ") == ["order", "line,", "total", "οδος"]
    assert len(oskarn._WORD_OVERLAP_STOPWORDS) == 19 and "agent" in oskarn._WORD_OVERLAP_STOPWORDS


@pytest.mark.parametrize("term, texts, expected", [
    ("Find the customer orders", ["customer", "customer orders list", "product"], [0.5, 1.0, 0.0]),
    ("order order", ["order", "order order order"], [0.5, 1.0]),
    ("please, find the following", ["the following", "x"], [0.0, 0.0]),
])
def test_word_overlap(term, texts, expected):
    assert oskarn.dw_word_overlap_text_scores(term, texts) == expected


@pytest.mark.parametrize("term, texts, expected", [
    ("item item name", ["item_name", "name", "item_id", ""], [1.0, 0.5, 0.0, 0.0]),
    ("", ["item", ""], [0.0, 0.0]),
    ("Order_Line total", [("x", "ORDER line"), ()], [2 / 3, 0.0]),
])
def test_word_subset(term, texts, expected):
    assert oskarn.dw_word_subset_text_scores(term, texts) == pytest.approx(expected)


@pytest.mark.parametrize("scorer", SCORERS_WITHOUT_OPTIONS)
def test_aligned_with_candidates(scorer):
    assert scorer("order", []) == []
    cands = ["order", ("order_line", "Order line"), (), None, ("x", None)]
    scores = scorer("order line", iter(cands))  # any iterable, walked once
    assert len(scores) == len(cands) and scores[2] == 0.0


def test_word_by_word_reaches_ostrin_at_call_time(stand_in_ostrin):
    scores = oskarn.dw_word_by_word_text_scores("total price", ["price", ("x", "total price"), "price"], 80)
    assert scores == [0.5, 1.0, 0.5]
    calls = [c for c in stand_in_ostrin.calls if c[0] == "percentage"]
    assert calls == [("percentage", "total price", t, 80) for t in ("price", "x", "total price")]  # each text once
    with pytest.raises(TypeError):
        oskarn.dw_word_by_word_text_scores("total", ["x"])


def test_semantic_scores_are_raw_cosines(fake_library):
    fake_library.vectors.update({"term": [1, 0], "near": [0.8, 0.6], "opposed": [-0.6, 0.8], "order line": [0, 1]})
    prepare = lambda t: {"OrderLine": "order line"}.get(t, t)
    scores = oskarn.dw_semantic_text_scores("term", ["near", ("opposed", "OrderLine"), "opposed", ()], prepare=prepare)
    assert scores == pytest.approx([0.8, 0.0, -0.6, 0.0], abs=1e-6)
    assert scores[2] < 0
    assert "order line" in oskarn._label_embedding_cache and "OrderLine" not in oskarn._label_embedding_cache
    assert "term" in oskarn._query_embedding_cache
    oskarn.dw_semantic_text_scores("near", ["near"], term_cache="label")
    assert "near" not in oskarn._query_embedding_cache


def test_semantic_without_model(fake_library, monkeypatch):
    fake_library.fail = OSError("no model here")
    assert oskarn.dw_semantic_text_scores("term", [(), ()]) == [0.0, 0.0]
    assert fake_library.loads == []
    calls = []
    real = oskarn.dw_embed_texts
    monkeypatch.setattr(oskarn, "dw_embed_texts", lambda texts, cache="label": calls.append(cache) or real(texts, cache))
    with pytest.raises(oskarn.EmbeddingModelUnavailable, match="^The sentence-transformer model is unavailable.$"):
        oskarn.dw_semantic_text_scores("term", ["x"])
    assert calls == ["query", "label"]  # both embedding calls, term first
    assert issubclass(oskarn.EmbeddingModelUnavailable, RuntimeError)


def test_tokenisers_follow_python_string_rules():
    """The C++ tokenisers against the same rules written with str.lower, str.split and string.punctuation."""
    import random
    import string

    stop = oskarn._WORD_OVERLAP_STOPWORDS

    def overlap_ref(text):
        tokens = (t.strip(string.punctuation) for t in str(text).lower().split())
        return [t for t in tokens if t and t not in stop]

    def plain_ref(text):
        return str(text).lower().replace("_", " ").split()

    rng = random.Random(3)
    alphabet = "aB_ .,'\"-!?()ΣσİI\u0130ß\x1c\x1f\u2028\u00a0\u3000\t\nTheFOR\u0307日"
    for _ in range(3000):
        text = "".join(rng.choice(alphabet) for _ in range(rng.randint(0, 40)))
        assert oskarn.tokenize_for_word_overlap(text) == overlap_ref(text), repr(text)
        assert oskarn._plain_words(text) == plain_ref(text), repr(text)
        words = [text, text.upper()[::-1], "the " + text]
        term = "".join(rng.choice(alphabet) for _ in range(rng.randint(0, 20)))
        tw = set(plain_ref(term))
        subset = [max([len(set(plain_ref(w))) / len(tw)] if tw and set(plain_ref(w)) and set(plain_ref(w)) <= tw
                      else [0.0]) for w in words]
        assert oskarn.dw_word_subset_text_scores(term, words) == subset, (term, words)
        from collections import Counter
        tc = Counter(overlap_ref(term))
        raw = [sum(min(n, Counter(overlap_ref(w))[t]) for t, n in tc.items()) for w in words]
        top = max(raw) or 1
        assert oskarn.dw_word_overlap_text_scores(term, words) == [r / top for r in raw], (term, words)
