"""The fuzzy scorer gives fuzzywuzzy's `process.extract` + `fuzz.ratio` scores / 100, except that
a side empty after processing scores 0 unless both texts are equal ignoring case."""
import logging
import random

import pytest
from fuzzywuzzy import fuzz, process, utils

from kestrum.modules.nlp.nlp_chat_logic import oskarn

logging.getLogger().setLevel(logging.ERROR)  # fuzzywuzzy warns about queries processed to ""


def reference(term, texts):
    """fuzzywuzzy's scores with the empty-side rule."""
    term = term.strip()
    if not term:
        return [0.0] * len(texts)
    scores = dict(process.extract(term, texts, scorer=fuzz.ratio, limit=None))
    out = []
    for t in texts:
        if not utils.full_process(term) or not utils.full_process(t):
            out.append(1.0 if term.lower() == t.strip().lower() else 0.0)
        else:
            out.append(scores[t] / 100)
    return out


@pytest.mark.parametrize("term, texts", [
    ("Customer", ["customer", "customers", "Custom", "order"]),
    ("order_line", ["Order line", "orderline", "ORDER-LINE", "order__line"]),
    ("ΟΔΟΣ", ["οδος", "οδοσ", "Οδός"]),          # final sigma
    ("İstanbul", ["istanbul", "i̇stanbul"]),        # U+0130 lowers to two code points
    ("straße", ["STRASSE", "strasse", "Straße"]),
    ("日本語のテキスト", ["日本語", "テキスト"]),
    ("x" * 70 + "yz", ["x" * 65, "y" * 70, "x" * 140]),  # patterns over 64 code points
    ("Ⅻ ²", ["ⅻ", "²"]),
    ("naïve café", ["naive cafe", "NAÏVE CAFÉ"]),
])
def test_table_matches_fuzzywuzzy(term, texts):
    assert oskarn.dw_fuzzy_text_scores(term, texts) == reference(term, texts)


def test_random_texts_match_fuzzywuzzy():
    rng = random.Random(7)
    alphabet = "aAbBcC_ -.!'·çÇßİIıΣσς日本Ⅻ²0189xyz\u0307\u00a0"
    for _ in range(3000):
        term = "".join(rng.choice(alphabet) for _ in range(rng.randint(1, 100)))
        texts = ["".join(rng.choice(alphabet) for _ in range(rng.randint(0, 100))) for _ in range(4)]
        assert oskarn.dw_fuzzy_text_scores(term, texts) == reference(term, texts), (term, texts)


def test_ratio_formula_rounds_the_double_ratio():
    # 40 + 40 code points, 17 in common: 1 - 46/80 is 0.42500000000000004, so 43 (not 42).
    a, b = "abcdefghijklmnopq" + "0" * 23, "abcdefghijklmnopq" + "9" * 23
    assert fuzz.ratio(a, b) == 43
    assert oskarn.dw_fuzzy_text_scores(a, [b]) == [0.43]


@pytest.mark.parametrize("term, texts, expected", [
    ("!!!", ["", "-", "!!!", " !!! "], [0.0, 0.0, 1.0, 1.0]),  # fuzzywuzzy gives 1.0 to all four
    ("abc", ["", "---", "ABC"], [0.0, 0.0, 1.0]),
    ("   ", ["a", "   "], [0.0, 0.0]),                      # blank term: all 0
    ("Σ!", ["σ?"], [1.0]),                                  # both process to "σ"
])
def test_empty_side_after_processing(term, texts, expected):
    assert oskarn.dw_fuzzy_text_scores(term, texts) == expected


def test_candidates_alternatives_and_non_text():
    scores = oskarn.dw_fuzzy_text_scores("order line", [("order_line", "Order line"), (), [None, "x"], None, 12, "12"])
    assert scores[0] == 1.0 and scores[1] == 0.0 and scores[2] == 0.0
    assert scores[3] == 0.0  # None is the empty text
    assert oskarn.dw_fuzzy_text_scores("12", [12, "12", 12.0]) == [1.0, 1.0, 0.67]
    assert oskarn.dw_fuzzy_text_scores("x", []) == []
