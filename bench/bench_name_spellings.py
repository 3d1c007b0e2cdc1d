"""ostrin's lookups of its own names (name() and is_own(), several hundred per query parse): by the
spelling's address, checked against the spelling kept there, beside the lookup by the spelling's hash
alone (the reference, as every lookup went before). The names are those a warm parse asks for; both
ways are checked to give the same values first, then timed interleaved in one run.

Not a test. Run with `.venv/bin/python bench/bench_name_spellings.py [rounds]` (default 20000)."""
from __future__ import annotations

import importlib
import statistics

import runner

NAMES = ["dw_log", "identify_keywords", "define_keywords", "best_text_match", "dw_unique_list",
         "determine_SO_entity_type_and_relation_in_schema", "determine_attribute_in_schema",
         "keyword_verb_lemma_fallback_is_enabled", "verb_lemma_in_sentence", "schema_attribute_class",
         "schema_object_entity_type_class", "STRUCTURAL_KEYWORD_TYPES", "obtain_whole_entity",
         "dw_obtain_model_by_name", "native_data_access_dialect", "_host_schema_columns"]


def main(rounds: int) -> int:
    ostrin = importlib.import_module("kestrum.modules.nlp.nlp_chat_logic.ostrin")
    for spelling, (by_address, by_hash, text, _) in zip(NAMES, ostrin._names_from_one_buffer(NAMES)):
        assert by_address is by_hash is vars(ostrin)[spelling] and text == spelling, spelling
    times = {True: [], False: []}
    for _ in range(15):
        for by_address in (True, False):
            times[by_address].append(ostrin._time_name_lookups(NAMES, rounds, by_address))
    runner.report(f"{len(NAMES)} names x {rounds} rounds", statistics.median(times[True]),
                  statistics.median(times[False]), unit="ns", labels=("by address", "by hash"),
                  per=rounds * len(NAMES), per_unit="lookup")
    return 0


if __name__ == "__main__":
    runner.main(main, 20000)
