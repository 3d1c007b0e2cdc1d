"""The semantic tier's calls of one sentence's query parse, warm, on the seeded sample host: the calls an
answer makes to rostane (the attribute-term guard, the entity-type and attribute matchers, the setting
check), captured during the answer and made again, each round in a fresh parse memo as a parse makes them,
with the module as it runs (a host schema's guard names kept for the process, its kept entity type labels
handed to the ranking as kept) beside the same calls as before (the guard's names made in each parse, a
forwarding ranking in place so that each call gets its own copies of the labels). Results are checked equal
first; the two ways are measured interleaved.

Not a test. Run with `.venv/bin/python bench/bench_semantic_tier.py [runs]` (default 300)."""
from __future__ import annotations

import importlib

import runner

from sample_host import seeded_sample_host

QUESTIONS = ["list the customers in Germany", "show the number of customers per country"]
NAMES = ["semantic_matching_is_enabled", "term_names_a_schema_attribute", "find_semantic_entity_type_matches",
         "find_semantic_attribute_matches"]


def main(runs: int) -> int:
    _, engine = seeded_sample_host("kestrum-bench-semantic-")
    import kestrum.modules.nlp.models as models
    from corvane_framework.orm import Session
    quavel = importlib.import_module("kestrum.modules.nlp.nlp_chat_logic.quavel")
    ostrin = importlib.import_module("kestrum.modules.nlp.nlp_chat_logic.ostrin")
    rostane = importlib.import_module("kestrum.modules.nlp.nlp_chat_logic.rostane")
    session = Session(engine, expire_on_commit=False)
    own_rank = rostane._rank_candidates

    def forwarding_rank(term, owner_labels):
        return own_rank(term, owner_labels)

    def answer(text):
        s = models.NLSentence(nl_sentence=text, nl_sentence_language="en")
        session.add(s)
        session.commit()
        quavel.parse_and_execute_actions_for_all_sentences(None, s, reuse_existing_db_query_sentences=False,
                                                           LLM_VuvedEdizIrid=[])

    def as_before():
        # The guard's names of every table made again (as in each parse before), the labels copied per call.
        for key in [k for k in rostane._host_schema_columns if k[0] == "attribute names"]:
            del rostane._host_schema_columns[key]
        rostane._rank_candidates = forwarding_rank

    def as_now():
        rostane._rank_candidates = own_rank

    def one_parse(calls):
        token = rostane._declared_synonyms_memo.set({})
        try:
            return [fn(*a, **k) for fn, a, k in calls]
        finally:
            rostane._declared_synonyms_memo.reset(token)

    def setup(way):
        (as_now if way == "as now" else as_before)()

    for text in QUESTIONS:
        with runner.quiet():
            for _ in range(5):
                answer(text)
            captured = []
            own = {n: getattr(ostrin, n) for n in NAMES}
            for n in NAMES:
                setattr(ostrin, n, lambda *a, _n=n, **k: (captured.append((_n, a, k)), own[_n](*a, **k))[1])
            try:
                answer(text)
            finally:
                for n in NAMES:
                    setattr(ostrin, n, own[n])
        calls = [(getattr(rostane, n), a, k) for n, a, k in captured]
        times = runner.measure(f"{text!r}: {len(calls)} semantic tier calls per parse",
                               {"as now": lambda: one_parse(calls), "as before": lambda: one_parse(calls)}, runs,
                               order="AB", setup=setup, saved=True, what="semantic tier's results",
                               check=lambda a, b: repr(a) == repr(b))
        if times is None:
            return 1
    return 0


if __name__ == "__main__":
    runner.main(main, 300)
