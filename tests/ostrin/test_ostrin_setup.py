"""What loading the module leaves in its namespace: bound names, constants and state."""
import asyncio
import contextvars
import threading

import pytest

import fuzzywuzzy.fuzz
import networkx
import pandas


def test_bound_names_come_from_their_sources(ostrin):
    from kestrum.modules.nlp.platform import dremont, orrin, tamberl
    from kestrum.modules.nlp.nlp_chat_logic import cassow, oskarn, rostane, vinsk, wendle
    import kestrum.modules.nlp.nlp_chat_logic as package

    assert ostrin.dw_obtain_config is tamberl.dw_obtain_config
    assert ostrin.dw_execute_rql is tamberl.dw_execute_rql
    assert ostrin.add_nodes_to_cause_effect_elements is dremont.add_nodes_to_cause_effect_elements
    assert ostrin.grellin is package.grellin and ostrin.lurrow is package.lurrow
    assert ostrin.native_data_access_dialect == "ORM SQL"
    assert ostrin.resolve_chat_scope is wendle.resolve_chat_scope
    assert ostrin.APPLY_OPTION_OF_ACTION is cassow.APPLY_OPTION_OF_ACTION
    assert ostrin.verb_lemma_in_sentence is oskarn.verb_lemma_in_sentence
    assert ostrin.term_names_a_schema_attribute is rostane.term_names_a_schema_attribute
    assert ostrin.create_tokens_list is vinsk.create_tokens_list
    assert ostrin._ is orrin._
    assert ostrin.fuzz is fuzzywuzzy.fuzz and ostrin.nx is networkx and ostrin.pd is pandas
    assert ostrin.DataFrame is pandas.DataFrame
    assert callable(ostrin.detect) and callable(ostrin.select) and callable(ostrin.isnumeric)
    for name in ("json", "contextvars", "copy", "ast", "time", "re", "dataclass", "field", "BaseModel",
                 "cast", "String", "distinct", "date", "datetime", "SUBJECTS_POS", "obtain_whole_entity",
                 "grellin_data_model_from_db", "dw_is_date", "dw_is_float", "dw_log"):
        assert hasattr(ostrin, name), name
    assert not hasattr(ostrin, "nlp_for_classification")


def test_constants_and_state(ostrin):
    assert ostrin.ROUNDED_AGGREGATE_PREFIX + "SUM(x)" + ostrin.ROUNDED_AGGREGATE_SUFFIX == \
        "ROUND(CAST(SUM(x) AS DECIMAL(38, 10)), 2)"
    types = ostrin.STRUCTURAL_KEYWORD_TYPES
    assert len(types) == 11 and types[0] == "action_to_execute" and types[-1] == "possessive_pronoun"
    words = ostrin._SQL_RESERVED_WORDS
    assert isinstance(words, frozenset) and len(words) == 91
    assert {"ORDER", "SELECT", "WITH"} <= words and "ORDERS" not in words
    assert ostrin._attribute_value_synonym_cache == {}
    assert ostrin._ATTRIBUTE_VALUE_SYNONYM_CACHE_TTL_SECONDS == 60
    var = ostrin._relation_candidate_choice
    assert isinstance(var, contextvars.ContextVar) and var.name == "nlp_relation_candidate_choice"
    assert contextvars.Context().run(var.get) is None


def test_reimport_keeps_state(ostrin):
    import importlib

    ostrin._attribute_value_synonym_cache["k"] = (1.0, [])
    try:
        assert importlib.import_module(ostrin.__name__)._attribute_value_synonym_cache == {"k": (1.0, [])}
    finally:
        ostrin._attribute_value_synonym_cache.clear()


# Relation-candidate choice: (index of the attempt, candidate counts asked in turn,
# positions expected, flag after the last).
@pytest.mark.parametrize("index, counts, positions, flag", [
    (None, [5], [0], False),
    (0, [3], [0], True),
    (0, [1], [0], False),
    (2, [2], [1], False),
    (2, [2, 4], [1, 2], True),
    (1, [0], [0], False),
])
def test_relation_candidate_position(ostrin, index, counts, positions, flag):
    def attempt():
        if index is not None:
            ostrin.start_relation_candidate_choice(index)
        got = [ostrin.relation_candidate_position(c) for c in counts]
        return got, ostrin.relation_alternative_available()

    assert contextvars.Context().run(attempt) == (positions, flag)


def test_relation_choice_is_per_thread_and_task(ostrin):
    def in_thread(index, out):
        ostrin.start_relation_candidate_choice(index)
        out.append((index, ostrin.relation_candidate_position(10), ostrin.relation_alternative_available()))
        ostrin.end_relation_candidate_choice()
        out.append(ostrin.relation_alternative_available())

    out = []
    threads = [threading.Thread(target=in_thread, args=(i, out)) for i in (0, 3, 9)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert sorted(x for x in out if isinstance(x, tuple)) == [(0, 0, True), (3, 3, True), (9, 9, False)]
    assert [x for x in out if not isinstance(x, tuple)] == [False] * 3

    async def task(index):
        ostrin.start_relation_candidate_choice(str(index))  # converted to an integer
        await asyncio.sleep(0)
        return ostrin.relation_candidate_position(3), ostrin._relation_candidate_choice.get()

    async def both():
        return await asyncio.gather(task(0), task(5))

    (p0, c0), (p5, c5) = asyncio.run(both())
    assert (p0, c0) == (0, {"index": 0, "alternative_available": True})
    assert (p5, c5) == (2, {"index": 5, "alternative_available": False})
    assert ostrin._relation_candidate_choice.get() is None


@pytest.mark.parametrize("scores, floor, margin, expected", [
    ([0.8], 0.5, 0.9, (0, 0.8)),
    ([0.8], 0.9, 0.0, (None, 0.8)),
    ([0.6, 0.6], 0.0, 0.03, (None, 0.6)),
    ([0.6, 0.6], 0.0, 0.0, (0, 0.6)),
    ([0.2, 0.9, 0.85], 0.35, 0.1, (None, 0.9)),
    ([0.2, 0.9, 0.5], 0.35, 0.1, (1, 0.9)),
    ([0.5, 0.25], 0.5, 0.25, (0, 0.5)),       # floor and margin equal pass
    ([], 0.0, 0.0, (None, 0.0)),
])
def test_select_best_candidate_gates(ostrin, scores, floor, margin, expected):
    assert ostrin.select_best_candidate_by_combined_score(scores, floor, margin) == expected


def test_score_candidates_multiplies_meaning_and_shared_words(ostrin, monkeypatch):
    seen = []

    def semantic(term, candidates):
        seen.append(candidates)
        return [0.9, 0.4]

    monkeypatch.setattr(ostrin, "dw_semantic_text_scores", semantic)
    monkeypatch.setattr(ostrin, "dw_word_overlap_text_scores", lambda term, candidates: [0.0, 1.0])
    assert ostrin.score_candidates_by_semantic_and_word_overlap("list customers", []) == []
    assert seen == []
    result = ostrin.score_candidates_by_semantic_and_word_overlap(
        "list customers", [("list customers", None), ("list orders", "")])
    assert result == [(0.9, 0.0, 0.0), (0.4, 1.0, 0.4)]
    assert seen == [[("list customers", ""), ("list orders", "")]]
