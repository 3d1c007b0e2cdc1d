"""The query parse of one sentence (the pipeline's match+compose phase), warm, on the seeded sample host:
the call an answer makes, captured during the answer and made again alone, with the module's own relation
ranking (the candidate rows ranked from the relations' columns, no table made of them while the trace lines
are not printed) beside the same ranking put in its place by a forwarding function (the candidate rows made
a table for it, as before); the same parse with the semantic tiers as they run (the attribute tier and the
far-end entity type tier hand the matcher the rows' columns, the host's entity type labels and the label
matrices kept for the process) beside forwarding matchers in their place and nothing kept (a table made for
each call, the labels made and their embeddings stacked in each parse, as before); and the attribute-term guard of the semantic tier asked within a parse memo
(the attribute names made once per table) beside the same calls outside one (made at each call).
Results are checked equal first; the two ways are measured interleaved.

Not a test. Run with `.venv/bin/python bench/bench_match_compose.py [runs]` (default 300)."""
from __future__ import annotations

import importlib
import re

import runner
from sample_host import calls_during, seeded_sample_host

QUESTIONS = ["show the number of customers per country", "list the customers in Germany",
             "show the total sales by country"]
PARSE = "parse_SVO_structures_into_query_SRO_sentence_schemas_for_one_sentence"


def main(runs: int) -> int:
    _, engine = seeded_sample_host("kestrum-bench-match-")
    import kestrum.modules.nlp.models as models
    from corvane_framework.orm import Session
    quavel = importlib.import_module("kestrum.modules.nlp.nlp_chat_logic.quavel")
    ostrin = importlib.import_module("kestrum.modules.nlp.nlp_chat_logic.ostrin")
    rostane = importlib.import_module("kestrum.modules.nlp.nlp_chat_logic.rostane")
    grellin = importlib.import_module("kestrum.modules.nlp.nlp_chat_logic.grellin")
    session = Session(engine, expire_on_commit=False)
    parse = getattr(ostrin, PARSE)
    own_ranking = ostrin.rank_relation_names_by_text_match

    def forwarding(text, table):
        return own_ranking(text, table)

    own_attributes = ostrin.find_semantic_attribute_matches
    own_entity_types = ostrin.find_semantic_entity_type_matches

    def forwarding_attributes(term, table, synonyms_df=None):
        return own_attributes(term, table, synonyms_df)

    def forwarding_entity_types(term, table, synonyms_df=None):
        return own_entity_types(term, table, synonyms_df)

    def semantic_as_before(on):
        ostrin.find_semantic_attribute_matches = forwarding_attributes if on else own_attributes
        ostrin.find_semantic_entity_type_matches = forwarding_entity_types if on else own_entity_types
        rostane._entity_type_labels_cache = None if on else {}
        rostane._label_matrix_cache = None if on else {}

    def answer(text):
        sentence = models.NLSentence(nl_sentence=text, nl_sentence_language="en")
        session.add(sentence)
        session.commit()
        return quavel.parse_and_execute_actions_for_all_sentences(
            None, sentence, reuse_existing_db_query_sentences=False, LLM_VuvedEdizIrid=[])

    def shown(result):
        # The host database's connector record is made at each call: its creation time is not the parse's.
        return re.sub(r"datetime\.datetime\([^)]*\)", "datetime", repr(result))

    def ranking(way):
        ostrin.rank_relation_names_by_text_match = own_ranking if way == "relation choice from the columns" else forwarding

    def semantic(way):
        semantic_as_before(way != "semantic tiers on columns and kept labels")

    try:
        for text in QUESTIONS:
            with runner.quiet():
                for _ in range(3):
                    answer(text)   # every cache warm
                args, kwargs = calls_during(ostrin, PARSE, lambda: answer(text))[-1]

            def one_parse(args=args, kwargs=kwargs):
                return parse(*args, **kwargs)
            if not runner.measure(f"{text!r}: one-sentence parse, relation choice",
                                  {"relation choice from the columns": one_parse, "candidate tables": one_parse},
                                  runs, unit="ms", order="AB", setup=ranking, what="parses",
                                  check=lambda a, b: shown(a) == shown(b)):
                return 1
            if not runner.measure(f"{text!r}: one-sentence parse, semantic tiers",
                                  {"semantic tiers on columns and kept labels": one_parse,
                                   "tables and labels made per parse": one_parse},
                                  runs, unit="ms", order="AB", setup=semantic, saved=True,
                                  what="parses with the semantic tiers as before",
                                  check=lambda a, b: shown(a) == shown(b)):
                return 1
    finally:
        ostrin.rank_relation_names_by_text_match = own_ranking
        semantic_as_before(False)

    # The attribute-term guard over the host's attribute table, as the entity-type tier asks it.
    _, attributes, _ = grellin.grellin_data_model_in_memory_db(None, None, None)[:3]
    terms = ["country", "customers", "total sales", "invoice", "Germany", "billing city", "tracks", "genre"]

    def guard_all():
        return [rostane.term_names_a_schema_attribute(t, attributes) for t in terms]

    def within_memo():
        token = rostane._declared_synonyms_memo.set({})
        try:
            return guard_all()
        finally:
            rostane._declared_synonyms_memo.reset(token)
    times = runner.measure(f"attribute-term guard, {len(terms)} terms over the host's attributes",
                           {"within a parse memo": within_memo, "outside": guard_all}, runs, order="AB",
                           per=len(terms), per_unit="call", what="attribute-term guard")
    return 0 if times else 1


if __name__ == "__main__":
    runner.main(main, 300)
