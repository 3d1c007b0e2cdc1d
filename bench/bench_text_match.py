"""Fuzzy text matching, keyword identification and the word-overlap percentage against plain-Python
transcriptions over fuzzywuzzy (python-Levenshtein) and pandas, measured side by side at log level 0."""
import logging
import os
import random
import time

os.environ["CORVANE_NLP_LOG_LEVEL"] = "0"
logging.getLogger().setLevel(logging.ERROR)

import pandas as pd  # noqa: E402
from fuzzywuzzy import fuzz, process  # noqa: E402

import runner  # noqa: E402


def per_call_us(fn, calls, rounds=3):
    best = float("inf")
    for _ in range(rounds):
        start = time.perf_counter()
        for args in calls:
            fn(*args)
        best = min(best, time.perf_counter() - start)
    return best / len(calls) * 1e6


def ref_best_text_match(text, candidates, threshold):
    text = text.strip()
    if not candidates or not text:
        return False, "", 0
    best, score = process.extract(text, candidates, scorer=fuzz.ratio)[0]
    return (True, best, score) if score >= threshold else (False, None, 0)


def ref_define_keywords(include, df):
    out = {}
    for kt in df["keyword_type"].unique():
        if kt not in include and "*" not in include:
            continue
        rows = df[df["keyword_type"] == kt]
        for term in rows["term"].unique():
            syns = list(rows[rows["term"] == term]["synonym"].dropna().unique())
            out.setdefault(term, []).extend(syns)
    return out


def ref_identify_keywords(text, threshold, df, lemma):
    kd = ref_define_keywords(["*"], df)

    def best(t):
        term, top = None, 0
        for k, syns in kd.items():
            found, _, score = ref_best_text_match(t.lower(), syns, threshold)
            if found and score > top:
                term, top = k, score
        return term

    whole = best(text)
    if whole is not None:
        return whole, []
    found, rest = [], []
    for word in text.split(" "):
        kw = best(word)
        if kw is None:
            lem = lemma(word)
            if lem:
                kw = best(lem)
        (found if kw else rest).append(kw or word)
    return " ".join(found), rest


def ref_percentage(words_to_find, in_these_words, threshold, detect):
    def split(text):
        d = detect(text) if text else None
        return text.split(d) if d else [text]

    find_list, in_list = split(words_to_find.lower()), split(in_these_words.lower())
    p = f = 0
    for seq, w in enumerate(find_list):
        if seq == 0:
            p = 100
        score = ref_best_text_match(w, in_list, threshold)[2]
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


def report(label, ours, ref):
    print(f"{label:28s} ours {ours:10.1f} us/call   reference {ref:10.1f} us/call   ratio {ref / ours:6.1f}x")
    runner.record(label, f"{ours:.1f} us a call", ref / ours)


def main() -> int:
    from kestrum.modules.nlp.nlp_chat_logic import ostrin

    rng = random.Random(11)
    letters = "abcdefghijklmnopqrstuvwxyz"
    word = lambda: "".join(rng.choice(letters) for _ in range(rng.randint(3, 9)))  # noqa: E731
    names = [f"{word()} {word()}" if i % 2 else word().title() for i in range(2000)]
    terms = [rng.choice(names)[:-1] + rng.choice(letters) for _ in range(200)]
    calls = [(t, names, 80) for t in terms]
    for args in calls:
        if ostrin.best_text_match(*args) != ref_best_text_match(*args):
            print("best_text_match differs from the reference for", args[0])
            return 1
    report("best_text_match", per_call_us(ostrin.best_text_match, calls, 1), per_call_us(ref_best_text_match, calls, 1))

    import kestrum.modules.nlp as nlp

    path = os.path.join(os.path.dirname(nlp.__file__), "config", "synonyms", "synonyms_en.csv")
    df = pd.read_csv(path, comment="#", dtype=str, keep_default_na=False)
    sentences = ["show me the customers of Canada", "list the top five albums by sales", "count the invoices per year",
                 "which artist has the most tracks", "total sales by country as a bar chart",
                 "sum of invoice totals greater than ten", "average track length for each genre",
                 "show employees ordered by hire date", "how many customers live in Paris",
                 "group the tracks by media type"]
    lemma = ostrin.verb_lemma_in_sentence
    kcalls = [(s,) for s in sentences]
    for (s,) in kcalls:
        ours = ostrin.identify_keywords("en", s, synonyms_df=df)
        ref = ref_identify_keywords(s, 85, df, lemma)
        if tuple(ours) != tuple(ref):
            print("identify_keywords differs from the reference:", s, ours, ref)
            return 1
    report("identify_keywords", per_call_us(lambda s: ostrin.identify_keywords("en", s, synonyms_df=df), kcalls),
           per_call_us(lambda s: ref_identify_keywords(s, 85, df, lemma), kcalls))

    pool = ["price", "elasticity", "of", "demand", "order", "line", "customer", "invoice", "total", "date"]
    pairs = [(" ".join(rng.sample(pool, rng.randint(1, 3))), rng.choice([" ", "_"]).join(rng.sample(pool, 4)), 60)
             for _ in range(200)]
    for a, b, th in pairs:
        if ostrin.dw_words_within_other_words_percentage(a, b, th) != ref_percentage(a, b, th, ostrin.detect):
            print("word overlap differs from the reference:", a, b)
            return 1
    report("word overlap percentage", per_call_us(ostrin.dw_words_within_other_words_percentage, pairs),
           per_call_us(lambda a, b, th: ref_percentage(a, b, th, ostrin.detect), pairs))
    return 0


if __name__ == "__main__":
    runner.main(main)
