"""dw_similarity_matches: cascade and product modes, floors, margins, ties and failures."""
import pytest

from kestrum.modules.nlp.nlp_chat_logic import oskarn


@pytest.fixture
def fixed(monkeypatch):
    """Replaces SCORERS entries with scorers returning fixed scores (recording their calls)."""
    calls = []

    def install(name, scores):
        def scorer(term, candidates, **options):
            calls.append((name, options))
            if scores is None:
                raise oskarn.EmbeddingModelUnavailable("The sentence-transformer model is unavailable.")
            return list(scores)
        monkeypatch.setitem(oskarn.SCORERS, name, scorer)
    install.calls = calls
    return install


@pytest.mark.parametrize("scores, floors, margins, expected", [
    ([0.0, 0.0], None, None, []),
    ([0.9, 0.6, 0.4], {"fuzzy": 0.5}, None, [("a", 0.9), ("b", 0.6)]),
    ([0.8, 0.8], None, None, [("a", 0.8), ("b", 0.8)]),
    ([0.8, 0.8], None, {"fuzzy": 0.01}, []),
    ([0.9, 0.85], {"fuzzy": 0.88}, {"fuzzy": 0.1}, []),
    ([0.9], None, {"fuzzy": 0.5}, [("a", 0.9)]),
    ([0.3, 0.7, 0.7], None, None, [("b", 0.7), ("c", 0.7), ("a", 0.3)]),
])
def test_acceptance_rule(fixed, scores, floors, margins, expected):
    fixed("fuzzy", scores)
    cands = ["a", "b", "c"][: len(scores)]
    assert oskarn.dw_similarity_matches("t", cands, floors=floors, margins=margins) == [
        (c, s, "fuzzy") for c, s in expected]


def test_cascade_stops_at_first_match_and_skips_unavailable(fixed):
    fixed("fuzzy", [0.9, 0.1])
    fixed("semantic", [0.1, 0.95])
    assert oskarn.dw_similarity_matches("t", ["a", "b"], scorers=("fuzzy", "semantic")) == [
        ("a", 0.9, "fuzzy"), ("b", 0.1, "fuzzy")]
    assert [c[0] for c in fixed.calls] == ["fuzzy"]
    fixed("fuzzy", [0.0, 0.0])
    fixed("semantic", None)
    assert oskarn.dw_similarity_matches("t", ["a", "b"], scorers=("fuzzy", "semantic")) == []
    assert oskarn.dw_similarity_matches("t", ["a"], scorers=()) == []


def test_product_mode(fixed):
    fixed("fuzzy", [0.5, 1.0])
    fixed("word_subset", [0.8, 0.25])
    assert oskarn.dw_similarity_matches("t", ["a", "b"], scorers=["fuzzy", "word_subset"], mode="product",
                                        floors={"fuzzy": 0.9}) == [("a", 0.4, "product"), ("b", 0.25, "product")]
    assert oskarn.dw_similarity_matches("t", ["a", "b"], scorers=[], mode="product") == [
        ("a", 1.0, "product"), ("b", 1.0, "product")]
    assert oskarn.dw_similarity_matches("t", ["a", "b"], scorers=[], mode="product", margins={"product": 0.1}) == []
    fixed("semantic", None)
    assert oskarn.dw_similarity_matches("t", ["a", "b"], scorers=["fuzzy", "semantic", "word_subset"],
                                        mode="product") == []
    assert [c[0] for c in fixed.calls][-2:] == ["fuzzy", "semantic"]


def test_bad_input(fixed, stand_in_ostrin):
    assert oskarn.dw_similarity_matches("t", [], scorers=("nope",), mode="Cascade") == []
    with pytest.raises(ValueError) as err:
        oskarn.dw_similarity_matches("t", ["a"], mode="Cascade")
    assert str(err.value) == "Unknown matching mode: Cascade"
    with pytest.raises(KeyError, match="nope"):
        oskarn.dw_similarity_matches("t", ["a"], scorers=("nope",))
    with pytest.raises(TypeError):
        oskarn.dw_similarity_matches("t", ["a"], scorers=("word_by_word",))
    with pytest.raises(TypeError):
        oskarn.dw_similarity_matches("t", ["a"], scorer_options={"fuzzy": [("x", 1)]})


def test_real_scorers_with_options(stand_in_ostrin):
    cands = [("item_name", "Item name"), "item_id", "name"]
    assert oskarn.dw_similarity_matches("item item name", cands, scorers=("word_by_word", "word_subset"),
                                        scorer_options={"word_by_word": {"match_probability_threshold": 80}},
                                        floors={"word_by_word": 1.1}, margins={"word_subset": 0.2}) == [
        (cands[0], 1.0, "word_subset"), ("name", 0.5, "word_subset")]
    # The plan executor's pairing: fuzzy first, then word_subset with a margin (a tie matches none).
    assert oskarn.dw_similarity_matches("total price", ["price", "total"], scorers=("fuzzy", "word_subset"),
                                        floors={"fuzzy": 0.9}, margins={"word_subset": 0.1}) == []


@pytest.mark.parametrize("name", ["fuzzy", "word_overlap", "word_subset"])
@pytest.mark.parametrize("mode", ["cascade", "product"])
def test_own_scorers_agree_with_their_python_calls(monkeypatch, name, mode):
    """The combiner runs its own scorers on one shared conversion; a wrapper goes through Python."""
    cands = ["order_line", ("Order line", None), "line order order", (), "ΟΔΟΣ order", 12, None, "!!!", "the order"]
    for term in ("order line", "Order order", "!!!", "οδος", "   "):
        direct = oskarn.dw_similarity_matches(term, cands, scorers=(name, name), mode=mode)
        scorer = oskarn.SCORERS[name]
        monkeypatch.setitem(oskarn.SCORERS, name, lambda t, c: scorer(t, c))
        assert oskarn.dw_similarity_matches(term, cands, scorers=(name, name), mode=mode) == direct
        monkeypatch.setitem(oskarn.SCORERS, name, scorer)
    assert oskarn.dw_similarity_matches("!!!", ["", "-", "?"]) == []
