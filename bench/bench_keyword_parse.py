"""The keyword side of the query parse: one sentence's parse with the module's own keyword functions
(the keyword finder read from the synonyms table's rows once per parse, the verb-lemma setting read once
and the verb lemmas kept per parse) beside the same parse with define_keywords,
keyword_verb_lemma_fallback_is_enabled and verb_lemma_in_sentence replaced by pass-through wrappers,
which takes the plain path (a keyword dictionary per finder, the setting and the lemma asked at each
word). The parse's arguments are those of a warm answer on the sample host; the composed commands are
checked equal first.

Not a test. Run with `.venv/bin/python bench/bench_keyword_parse.py [runs]` (default 100 per sentence)."""
from __future__ import annotations

import importlib
import os
import statistics
import sys
import time

from sample_host import calls_during, seeded_sample_host

QUESTIONS = ["show the number of customers per country", "list the customers in Germany",
             "show the total sales by country"]
PARSE = "parse_SVO_structures_into_query_SRO_sentence_schemas_for_one_sentence"
REPLACED = ("define_keywords", "keyword_verb_lemma_fallback_is_enabled", "verb_lemma_in_sentence")


def main(runs: int) -> int:
    _, engine = seeded_sample_host("kestrum-bench-keywords-")
    import kestrum.modules.nlp.models as models
    from corvane_framework.orm import Session
    quavel = importlib.import_module("kestrum.modules.nlp.nlp_chat_logic.quavel")
    ostrin = importlib.import_module("kestrum.modules.nlp.nlp_chat_logic.ostrin")
    session = Session(engine, expire_on_commit=False)
    own = {n: getattr(ostrin, n) for n in REPLACED}
    plain = {n: (lambda f: lambda *a, **k: f(*a, **k))(f) for n, f in own.items()}

    def answer(text):
        sentence = models.NLSentence(nl_sentence=text, nl_sentence_language="en")
        session.add(sentence)
        session.commit()
        return quavel.parse_and_execute_actions_for_all_sentences(
            None, sentence, reuse_existing_db_query_sentences=False, LLM_VuvedEdizIrid=[])

    stderr = sys.stderr
    sys.stderr = open(os.devnull, "w")
    report = []
    try:
        parse = getattr(ostrin, PARSE)
        for text in QUESTIONS:
            answer(text)
            args, kwargs = calls_during(ostrin, PARSE, lambda: answer(text))[0]

            def run(functions):
                for n, f in functions.items():
                    setattr(ostrin, n, f)
                schemas = parse(*args, **kwargs)[0]
                return [s.sentence_executable_command for s in schemas]

            fast, slow = run(own), run(plain)
            run(own)
            assert fast == slow and fast and fast[0], (text, fast, slow)
            times = {"own": [], "plain": []}
            for _ in range(runs):
                for label, functions in (("own", own), ("plain", plain)):
                    for n, f in functions.items():
                        setattr(ostrin, n, f)
                    started = time.perf_counter()
                    parse(*args, **kwargs)
                    times[label].append(time.perf_counter() - started)
            for n, f in own.items():
                setattr(ostrin, n, f)
            report.append((text, statistics.median(times["own"]), statistics.median(times["plain"])))
    finally:
        sys.stderr = stderr
        for n, f in own.items():
            setattr(ostrin, n, f)
    for text, fast, slow in report:
        print(f"{text!r}: parse with the module's own keyword functions {fast * 1000:.2f} ms, "
              f"with the plain path {slow * 1000:.2f} ms; ratio {slow / fast:.2f}x")
    return 0


if __name__ == "__main__":
    sys.exit(main(int(sys.argv[1]) if len(sys.argv) > 1 else 100))
