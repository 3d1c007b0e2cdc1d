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

import runner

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

    def setup(way):
        for n, f in (own if way == "the module's own keyword functions" else plain).items():
            setattr(ostrin, n, f)

    def commands(schemas_and_more):
        return [s.sentence_executable_command for s in schemas_and_more[0]]

    parse = getattr(ostrin, PARSE)
    for text in QUESTIONS:
        with runner.quiet():
            answer(text)
            args, kwargs = calls_during(ostrin, PARSE, lambda: answer(text))[0]
        times = runner.measure(f"{text!r}: parse", {"the module's own keyword functions": lambda: parse(*args, **kwargs),
                                                  "the plain path": lambda: parse(*args, **kwargs)},
                               runs, unit="ms", order="AB", setup=setup, what="parses",
                               check=lambda a, b: commands(a) == commands(b) and bool(commands(a))
                               and bool(commands(a)[0]))
        if times is None:
            return 1
    return 0


if __name__ == "__main__":
    runner.main(main, 100)
