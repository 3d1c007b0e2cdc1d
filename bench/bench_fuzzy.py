"""Fuzzy scoring of one term against 1,000 names: dw_fuzzy_text_scores beside fuzzywuzzy's and
rapidfuzz's `process.extract` (fuzz.ratio, limit=None) on the same inputs, then the cascade
"fuzzy" then "word_subset" of dw_similarity_matches beside a plain-Python combiner over fuzzywuzzy.
Scores are checked equal to fuzzywuzzy's first.

Run with `make bench` (or `.venv/bin/python bench/bench_fuzzy.py`)."""
from __future__ import annotations

import logging
import random
import sys
import time

from fuzzywuzzy import fuzz as fw_fuzz, process as fw_process
from rapidfuzz import fuzz as rf_fuzz, process as rf_process, utils as rf_utils

import runner
from kestrum.modules.nlp.nlp_chat_logic import oskarn

logging.getLogger().setLevel(logging.ERROR)

WORDS = ["customer", "order", "line", "Invoice", "TOTAL", "price", "unit", "Artist", "album", "track", "genre",
         "media_type", "employee", "Straße", "café", "niño", "Ωmega", "日本", "playlist", "billing", "address"]


def names(n=1000, seed=11):
    rng = random.Random(seed)
    out = []
    for i in range(n):
        k = rng.choice([1, 2, 2, 3, 3, 4]) if i % 50 else rng.randint(12, 18)  # some long names
        words = [rng.choice(WORDS) for _ in range(k)]
        words = [w.upper() if rng.random() < 0.2 else w.capitalize() if rng.random() < 0.3 else w for w in words]
        out.append(rng.choice(["_", " ", "", "-"]).join(words) + (str(i) if rng.random() < 0.3 else ""))
    return out


def best(fn, repeat=30):
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return min(times)


def plain_cascade(term, candidates, floors):
    """The combiner in plain Python over fuzzywuzzy: "fuzzy" then "word_subset"."""
    def accepted(scores, name):
        order = sorted(range(len(scores)), key=lambda i: scores[i], reverse=True)
        floor = floors.get(name, 0.0)
        if not order or scores[order[0]] < floor or scores[order[0]] <= 0:
            return []
        return [(candidates[i], scores[i], name) for i in order if scores[i] >= floor and scores[i] > 0]

    stripped = term.strip()
    by_text = {t: s / 100 for t, s in fw_process.extract(stripped, candidates, scorer=fw_fuzz.ratio, limit=None)}
    found = accepted([by_text[c] for c in candidates], "fuzzy")
    if found:
        return found
    term_words = set(term.lower().replace("_", " ").split())
    subset = []
    for c in candidates:
        words = set(c.lower().replace("_", " ").split())
        ok = term_words and words and words <= term_words
        subset.append(len(words) / len(term_words) if ok else 0.0)
    return accepted(subset, "word_subset")


def main() -> int:
    data = names()
    term = "Customer_Order_Line total"
    ours = oskarn.dw_fuzzy_text_scores(term, data)
    ref = dict(fw_process.extract(term, data, scorer=fw_fuzz.ratio, limit=None))
    if ours != [ref[n] / 100 for n in data]:
        print("scores differ from fuzzywuzzy", file=sys.stderr)
        return 1
    t_ours = best(lambda: oskarn.dw_fuzzy_text_scores(term, data))
    t_fw = best(lambda: fw_process.extract(term, data, scorer=fw_fuzz.ratio, limit=None), 5)
    t_rf = best(lambda: rf_process.extract(term, data, scorer=rf_fuzz.ratio, processor=rf_utils.default_process,
                                           limit=None))
    print(f"fuzzy scores, 1000 names: ours {t_ours * 1e3:.3f} ms, fuzzywuzzy {t_fw * 1e3:.3f} ms, "
          f"rapidfuzz {t_rf * 1e3:.3f} ms")
    print(f"  speed-up over fuzzywuzzy: {t_fw / t_ours:.1f}x; time against rapidfuzz: {t_ours / t_rf:.2f}x")
    runner.record("fuzzy scores, 1000 names, best of 30 (over fuzzywuzzy)", f"{t_ours * 1e3:.3f} ms", t_fw / t_ours)
    runner.record("fuzzy scores, 1000 names, against rapidfuzz", f"{t_ours * 1e3:.3f} ms",
                  t_rf / t_ours, goal=None)

    floors = {"fuzzy": 0.9}
    cterm = "customer order line item price"
    cands = [n.replace("-", "_") for n in data]
    got = oskarn.dw_similarity_matches(cterm, cands, scorers=("fuzzy", "word_subset"), floors=floors)
    want = plain_cascade(cterm, cands, floors)
    if got != want or not got or got[0][2] != "word_subset":
        print("cascade results differ from the plain-Python combiner", file=sys.stderr)
        return 1
    t_c = best(lambda: oskarn.dw_similarity_matches(cterm, cands, scorers=("fuzzy", "word_subset"), floors=floors))
    t_p = best(lambda: plain_cascade(cterm, cands, floors), 5)
    print(f"cascade fuzzy -> word_subset, 1000 names: ours {t_c * 1e3:.3f} ms, plain Python over fuzzywuzzy "
          f"{t_p * 1e3:.3f} ms, speed-up {t_p / t_c:.1f}x ({len(got)} matches)")
    runner.record("cascade fuzzy -> word_subset, 1000 names, best of 30", f"{t_c * 1e3:.3f} ms", t_p / t_c)
    return 0


if __name__ == "__main__":
    runner.main(main)
