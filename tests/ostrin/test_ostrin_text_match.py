"""Fuzzy and word-by-word matching, the word-overlap percentage and relation ranking."""
import logging
import random

import pandas as pd
import pytest
from fuzzywuzzy import fuzz, process

logging.getLogger().setLevel(logging.ERROR)  # fuzzywuzzy warns about queries processed to ""


@pytest.mark.parametrize("text, candidates, threshold, expected", [
    ("  customer ", ["Customer", "Customers"], 90, (True, "Customer", 100)),
    ("   ", ["Customer"], 0, (False, "", 0)),
    ("customer", [], 0, (False, "", 0)),
    ("custmer", ["Customer"], 93, (True, "Customer", 93)),        # equal to the threshold
    ("custmer", ["Customer"], 94, (False, None, 0)),              # one point below
    ("ab", ["ax", "bx", "ab"], 0, (True, "ab", 100)),
    ("ax", ["ab", "ac"], 0, (True, "ab", 50)),                    # ties: the earlier candidate
    ("zzz", ["Customer"], 0, (True, "Customer", 0)),
    ("?", ["!"], 0, (True, "!", 0)),                              # punctuation never matches punctuation
    ("Order-Line", ["order line"], 100, (True, "order line", 100)),
    ("name", [float("nan"), None, pd.NA, "Name"], 90, (True, "Name", 100)),  # missing cells left out
    ("name", [float("nan")], 0, (False, "", 0)),
])
def test_best_text_match(ostrin, dw_log, text, candidates, threshold, expected):
    assert ostrin.best_text_match(text, candidates, threshold) == expected
    lines = [c for c in dw_log.calls if c[0] == 3]
    assert [c[1] for c in lines] == ["matches for:", "best_match_text:"]
    assert lines[0][2] == text.strip()


def test_best_text_match_equals_process_extract(ostrin):
    rng = random.Random(7)
    alphabet = "abcdeéèàßİı日本語😀_- ?AB"
    pool = ["".join(rng.choice(alphabet) for _ in range(rng.randint(0, 9))) for _ in range(400)]
    for _ in range(10_000 // 5):
        text = rng.choice(pool)
        candidates = [rng.choice(pool) for _ in range(5)]
        threshold = rng.randint(0, 100)
        got = ostrin.best_text_match(text, candidates, threshold)
        trimmed = text.strip()
        matches = process.extract(trimmed, candidates, scorer=fuzz.ratio) if trimmed else []
        if not matches:
            assert got == (False, "", 0)
            continue
        best, score = matches[0]
        processed = fuzz.utils.full_process
        if not processed(trimmed) or not processed(best):
            continue  # the empty-side rule differs on purpose
        assert got == ((True, best, score) if score >= threshold else (False, None, 0)), (text, candidates)


def test_best_text_match_is_late_bound_and_log_is_skipped_when_host_filters(ostrin, monkeypatch):
    calls = []
    monkeypatch.setattr(ostrin, "best_text_match", lambda t, c, th: calls.append(t) or (True, c[0], 100))
    assert ostrin.dw_words_within_other_words_percentage_using_best_text_match("a b", "a b", 50) == 100.0
    assert calls == ["a", "b"]


@pytest.mark.parametrize("find, within, fuzzy, plain, combined", [
    ("elasticity", "price elasticity of demand", 81.25, 76.92, 81.25),
    ("price", "price elasticity of demand", 81.25, 75.38, 81.25),
    ("elasticity demand", "price elasticity of demand", 87.5, 72.31, 87.5),
    ("elasticity zzzzzz", "price elasticity of demand", 0, 0, 0),
    ("", "price elasticity of demand", 0, 0, 0),
    ("price", "", 0, 0, 0),                       # nothing to look in
])
def test_word_overlap_table(ostrin, find, within, fuzzy, plain, combined):
    got_fuzzy = ostrin.dw_words_within_other_words_percentage_using_best_text_match(find, within, 70)
    got_plain = ostrin.dw_words_within_other_words_percentage_using_plain_in_strings(find, within, 70)
    assert got_fuzzy == pytest.approx(fuzzy, abs=0.005)
    assert got_plain == pytest.approx(plain, abs=0.005)
    assert ostrin.dw_words_within_other_words_percentage(find, within, 70) == pytest.approx(combined, abs=0.005)


def transcription(words_to_find, in_these_words, threshold, best_text_match, detect):
    """The percentage as written in plain Python, in the same order of operations."""
    def split(text):
        d = detect(text) if text else None
        return text.split(d) if d else [text]

    find_list, in_list = split(words_to_find.lower()), split(in_these_words.lower())
    p, f = 0, 0
    for seq, w in enumerate(find_list):
        if seq == 0:
            p = 100
        score = best_text_match(w, in_list, threshold)[2]
        f += score > 0
        p = p * score / 100
    p = p * (1 - (abs(f - len(in_list)) / len(in_list)) / 4)
    fuzzy = 0 if p < threshold else p
    in_list, length = split(in_these_words), len(in_these_words)
    t = c = r = 0
    for seq, w in enumerate(words_to_find.lower().split()):
        b = s = k = 0
        matched = False
        for v in in_list:
            if v.lower().startswith(w):
                s, matched = 40, True
            if w in v.lower():
                k, matched = 40, True
            if matched:
                c += len(w)
        b = max(b, s + k)
        t += b
        r = t / (seq + 1)
    r = r * (1 - (abs(c - length) / length) / 4)
    plain = 0 if r < threshold else r
    return plain if plain > fuzzy else fuzzy


def test_word_overlap_equals_transcription(ostrin):
    rng = random.Random(3)
    words = ["price", "elasticity", "of", "demand", "order", "line", "ordr", "naïve", "İd", "größe", "日本", "x"]
    for _ in range(300):
        sep = rng.choice([" ", "_", "-", ","])
        find = " ".join(rng.sample(words, rng.randint(1, 3)))
        within = sep.join(rng.sample(words, rng.randint(1, 5)))
        threshold = rng.choice([0, 30, 60, 80])
        expected = transcription(find, within, threshold, ostrin.best_text_match, ostrin.detect)
        assert ostrin.dw_words_within_other_words_percentage(find, within, threshold) == expected, (find, within)


def test_word_overlap_logs_and_switches(ostrin, dw_log):
    assert ostrin.dw_words_within_other_words_percentage("price", "price of demand", 0, False, False) == 0
    assert dw_log.calls == []
    ostrin.dw_words_within_other_words_percentage("price", "price of demand", 80)
    rel15 = [c for c in dw_log.calls if c[0] == 1.5]
    assert len(rel15) == 6 + 8  # the plain variant's block, then the combination's
    assert rel15[2] == (1.5, "In dw_words_within_other_words_percentage_using_plain_in_strings:")
    assert rel15[7] == (1.5, "In dw_words_within_other_words_percentage to find:<", "price", "> in <",
                        "price of demand", ">")
    assert rel15[12] == (1.5, "words_matching_similarity_percentage:", pytest.approx(250 / 3))


@pytest.mark.parametrize("rows, expected", [
    ([("a", 0.0, "L"), ("bb", 80.3, "L"), ("cc", 80.4, "L")], (80, "cc", False)),
    ([("a", 62.5, "L")], (62, "a", False)),
    ([("a", 63.5, "L")], (64, "a", False)),
    ([("a", 50.0, "a2"), ("b", 50.0, "b2")], (50, "a", False)),    # a later equal name does not replace
    ([("a", 10.0, "lab")], (90, "lab", True)),
    ([], (0, " ", False)),
])
def test_word_by_word_tier(ostrin, monkeypatch, rows, expected):
    scores = {name: p for name, p, _ in rows}
    scores.update({"L": 0.0, "a2": 50.0, "b2": 50.0, "lab": 90.0})
    computed = []

    def percentage(term, text, threshold):
        computed.append(text)
        return scores[text]

    monkeypatch.setattr(ostrin, "dw_words_within_other_words_percentage", percentage)
    names, labels = [r[0] for r in rows], [r[2] for r in rows]
    assert ostrin.best_word_by_word_name_or_label_match("term", names, labels, 80) == expected
    assert len(computed) == len(set(computed))  # each distinct text once per call
    assert ostrin.best_word_by_word_name_or_label_match("term", names, None, 80)[2] is False


def test_relation_ordering_and_ranking(ostrin):
    df = pd.DataFrame({"ENTITY_RELATION_NAME": ["abcdefghijkl", "abcde", "abcdefghi", "vwxyz"],
                       "ENTITY_RELATION_NAME_LOCALE": ["x", "y", "z", "w"]}, index=[10, 11, 12, 13])
    assert list(ostrin.order_relations_by_name_length(df).index) == [11, 13, 12, 10]
    one = df.head(1)
    assert ostrin.order_relations_by_name_length(one) is one
    rel = pd.DataFrame({"ENTITY_RELATION_NAME": ["has_invoices", "bought", "sells", "bought", "owns"],
                        "ENTITY_RELATION_NAME_LOCALE": ["purchased", "got", "sold", "purchased", None]})
    assert ostrin.rank_relation_names_by_text_match(" purchased ", rel) == ["bought", "has_invoices", "sells", "owns"]
    assert ostrin.rank_relation_names_by_text_match("  ", rel) == []
    assert ostrin.rank_relation_names_by_text_match("x", rel.head(0)) == []


@pytest.mark.parametrize("level, printed", [("0", False), ("3", True)])
def test_host_log_level_decides_the_trace_lines(ostrin, workdir, monkeypatch, capsys, level, printed):
    from corvane_framework.utils import _log

    assert ostrin.dw_log is _log.dw_log  # the host's own function
    monkeypatch.setenv("CORVANE_NLP_LOG_LEVEL", level)
    _log.refresh_log_level()
    assert ostrin.best_text_match("customer", ["Customer"], 90) == (True, "Customer", 100)
    assert ("matches for: customer [('Customer', 100)]" in capsys.readouterr().err) is printed
