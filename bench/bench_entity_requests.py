"""The query parse of one sentence (the pipeline's match+compose phase), warm, on the seeded sample host: the
call an answer makes, captured during the answer and made again alone, as it runs (an object term with no
entity type of its own, "Germany" or "country", has the entity-type matcher's repeated requests answered by
its first answer) beside the same parse with every request made (the matcher replaced by a forwarding
function), measured interleaved, the parses checked equal first (their records' text, the connector record's
creation time aside). Then the matchers' reads of the synonyms table's three columns: what a parse did (each
column of grellin's file-backed table read from the table once per parse) beside what it does now (the
columns kept for the process, each caller given its own list), checked equal first; and the relation lookups'
lower-cased subject and object names of the host's relations table: lower-cased at each lookup, as before,
beside read from those kept beside the table's columns, checked equal first.

Not a test. Run with `.venv/bin/python bench/bench_entity_requests.py [runs]` (default 300)."""
from __future__ import annotations

import importlib
import re

import runner
from sample_host import calls_during, seeded_sample_host

QUESTIONS = ["show the number of customers per country", "list the customers in Germany",
             "show the total sales by country"]
PARSE = "parse_SVO_structures_into_query_SRO_sentence_schemas_for_one_sentence"
MATCHER = "determine_SO_entity_type_and_relation_in_schema"
SYNONYMS = 6  # the position of the synonyms table among the parse's arguments


def main(runs: int) -> int:
    _, engine = seeded_sample_host("kestrum-bench-entity-")
    import kestrum.modules.nlp.models as models
    from corvane_framework.orm import Session
    quavel = importlib.import_module("kestrum.modules.nlp.nlp_chat_logic.quavel")
    ostrin = importlib.import_module("kestrum.modules.nlp.nlp_chat_logic.ostrin")
    session = Session(engine, expire_on_commit=False)
    parse = getattr(ostrin, PARSE)
    own = getattr(ostrin, MATCHER)

    def forwarding(*args, **kwargs):
        return own(*args, **kwargs)

    def answer(text):
        sentence = models.NLSentence(nl_sentence=text, nl_sentence_language="en")
        session.add(sentence)
        session.commit()
        return quavel.parse_and_execute_actions_for_all_sentences(
            None, sentence, reuse_existing_db_query_sentences=False, LLM_VuvedEdizIrid=[])

    def shown(result):
        return re.sub(r"datetime\.datetime\([^)]*\)", "datetime", repr(result))

    def way(name, args, kwargs):
        """A function making the parse the given way."""
        if name == "new":
            return lambda: parse(*args, **kwargs)

        def replaced():
            setattr(ostrin, MATCHER, forwarding)
            try:
                return parse(*args, **kwargs)
            finally:
                setattr(ostrin, MATCHER, own)
        return replaced

    synonyms_tables = []
    for text in QUESTIONS:
        with runner.quiet():
            for _ in range(3):
                answer(text)  # every cache warm
            args, kwargs = calls_during(ostrin, PARSE, lambda: answer(text))[-1]
        synonyms_tables.append(kwargs["synonyms_df"] if "synonyms_df" in kwargs else args[SYNONYMS])
        ways = {"repeated entity-type requests answered by the first": way("new", args, kwargs),
                "every request made": way("requests", args, kwargs)}
        if not runner.measure(f"{text!r}: one-sentence parse", ways, runs, unit="ms", saved=True, what="parses",
                              check=lambda a, b: shown(a) == shown(b)):
            return 1
    # The synonyms table's columns the matchers read, as a parse read them and as they are kept.
    table = synonyms_tables[0]
    names = ["keyword_type", "synonym", "term"]
    kept = [table[c].to_numpy(dtype="object").tolist() for c in names]

    def per_parse():
        return [table[c].to_numpy(dtype="object").tolist() for c in names]

    def from_kept():
        return [list(values) for values in kept]
    if not runner.measure(f"synonyms table's three columns ({len(table)} rows)",
                          {"from the kept columns": from_kept, "read from the table per parse": per_parse}, runs,
                          order="AB", what="synonyms columns"):
        return 1
    # The relations' names as each relation lookup lowered them, and as they are kept.
    grellin = importlib.import_module("kestrum.modules.nlp.nlp_chat_logic.grellin")
    relations = grellin.grellin_data_model_in_memory_db(None, None, None)[2]
    sides = [relations[c].to_numpy(dtype="object").tolist()
             for c in ("SUBJECT_ENTITY_TYPE_NAME", "OBJECT_ENTITY_TYPE_NAME")]
    import pandas as pd

    def lowered_now():
        return [[None if pd.isna(c) else str(c).lower() for c in cells] for cells in sides]
    kept_lower = lowered_now()

    def lowered_kept():
        return [list(values) for values in kept_lower]
    times = runner.measure(f"relation lookup's lower-cased subject and object names ({len(relations)} relations)",
                           {"from the kept names": lowered_kept, "lowered at each lookup": lowered_now}, runs,
                           order="AB", what="lowered relation names")
    return 0 if times else 1


if __name__ == "__main__":
    runner.main(main, 300)
