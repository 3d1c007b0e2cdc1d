"""The native extraction core against the plain-Python reference, on real and hand-built parses."""
import importlib

import pytest

import svo_reference as ref
from parser_helpers import build_doc

SVO = importlib.import_module("kestrum.modules.nlp.nlp_chat_logic.svo_extraction")

SENTENCES = [
    "Show the items with the cost smaller or equal to 5 or 10.",
    "Show the first 25 customers.",
    "Delimit the vendor which has the rating higher than 4.",
    "If the price is high, show customers.",
    "Find customers who bought albums and show their invoices.",
    "List the employees whose salary is larger or equal to 20 or the cost.",
    "Which artists have more than 3 albums in the rock genre?",
    "The invoice total of the customer's orders is 500 dollars.",
    "Show me the top 10 tracks sorted by the unit price descending.",
    "Customers served by the support agents.",
    "Which orders are in transit?",
    "List the invoices of customers served by Jane Peacock.",
    "Screenings of movies directed by Ana Ribeiro.",
]

# "A hearing is scheduled on the issue today": the prepositional phrase hangs from the subject across
# the verb, so the verb's subtree is not in document order.
NON_PROJECTIVE = dict(
    words=["A", "hearing", "is", "scheduled", "on", "the", "issue", "today", "."],
    heads=[1, 3, 3, 3, 1, 6, 4, 3, 3],
    deps=["det", "nsubjpass", "auxpass", "ROOT", "prep", "det", "pobj", "npadvmod", "punct"],
    pos=["DET", "NOUN", "AUX", "VERB", "ADP", "DET", "NOUN", "NOUN", "PUNCT"])
SPANISH_RELATIVE = dict(
    words=["Muestra", "los", "clientes", "que", "tienen", "el", "saldo", "mayor", "que", "5", "."],
    heads=[0, 2, 0, 4, 2, 6, 4, 6, 9, 7, 0],
    deps=["ROOT", "det", "obj", "nsubj", "acl:relcl", "det", "obj", "amod", "case", "obl", "punct"],
    pos=["VERB", "DET", "NOUN", "PRON", "VERB", "DET", "NOUN", "ADJ", "SCONJ", "NUM", "PUNCT"])
SPANISH_COPULAR = dict(
    words=["El", "precio", "es", "alto", "."], heads=[1, 3, 3, 3, 3],
    deps=["det", "nsubj", "cop", "ROOT", "punct"], pos=["DET", "NOUN", "AUX", "ADJ", "PUNCT"])
POSSESSIVE = dict(
    words=["Show", "my", "3", "big", "orders"], heads=[0, 4, 4, 4, 0],
    deps=["ROOT", "poss", "nummod", "amod", "dobj"], pos=["VERB", "PRON", "NUM", "ADJ", "NOUN"],
    tags=["VB", "PRP$", "CD", "JJ", "NNS"], morphs=["", "Poss=Yes", "", "", ""])


def docs(nlp):
    out = [nlp(text) for text in SENTENCES]
    out += [build_doc(nlp.vocab, **spec) for spec in (NON_PROJECTIVE, SPANISH_RELATIVE, SPANISH_COPULAR, POSSESSIVE)]
    return out


def ids(tokens):
    return [t.i for t in tokens]


def test_token_functions_agree(nlp):
    for doc in docs(nlp):
        for t in doc:
            assert ids(SVO.obtain_whole_entity(t)[0]) == ids(ref.whole_entity(t)[0])
            assert SVO.obtain_whole_entity(t)[1] == ref.whole_entity(t)[1]
            for only in (False, True):
                assert ids(SVO.my_left_tokens(t, [], only_obtain_compound_tokens=only)) == ids(ref.left_tokens(t, only))
                assert ids(SVO.my_right_tokens(t, [], only)) == ids(ref.right_tokens(t, only))
                assert ids(SVO.obtain_token_predicates(t, include_modifier_pos=only)[0]) == ids(ref.predicates(t, only))
            assert ids(SVO.my_surrounding_tokens(t)) == ids(ref.surrounding(t))
            assert SVO.is_possessive_token(t) == ref.possessive(t)
            assert SVO.is_small_clause_comparison(t) == ref.small_clause_comparison(t)


def test_findings_and_modifiers_agree(nlp, vinsk, dw_log):
    for doc in docs(nlp):
        _svos, subs, verbs, objs = SVO.findSVOs(doc)
        assert (ids(subs), ids(verbs), ids(objs)) == ref.find_svos(doc)
        pairs = [(v.i, ids(s)) for v, s in SVO.findCopularClauses(doc, verbs)]
        assert pairs == ref.find_copular(doc, ids(verbs))
        root, _tail = vinsk.SVO_sub_sentence_corpus_without_next_sub_sentences(doc, nlp)
        assert root.text == "".join(t.text + " " for t in doc[:ref.cut_index(doc)])
        for entity in list(subs) + list(objs):
            for as_object in ("Obj", "Subj"):
                flat, groups = vinsk.compose_body_of_SO_modifiers(entity, subs, objs, as_object)
                want_flat, want_groups = ref.so_modifiers(entity, subs, objs, as_object == "Obj")
                assert ids(flat) == ids(want_flat) and [ids(g) for g in groups] == [ids(g) for g in want_groups]
        for verb in list(verbs) + [v for v, _s in SVO.findCopularClauses(doc, verbs)]:
            record, text = vinsk.compose_SVO_sub_sentence_structure(doc, doc, "T", subs, verb, objs)
            mods = ref.verb_modifiers(verb, subs, objs)
            if objs and mods and not ref.so_modifiers(objs[-1], subs, objs)[1]:
                assert record.object_modifiers[-1] == [[ref.whole_entity(t)[1] for t in mods]]
            assert text == ""


def test_non_projective_subtree_is_in_tree_order(nlp):
    doc = build_doc(nlp.vocab, **NON_PROJECTIVE)
    assert ids(SVO.my_left_tokens(doc[3], [])) == [0, 1, 4, 5, 6, 2]
    _svos, subs, verbs, objs = SVO.findSVOs(doc)
    assert ids(subs) == [1] and ids(verbs) == [3] and ids(objs) == []


def walk_doc(nlp, tail_pos):
    words = ["Show", "items", "A"] + [p.lower() for p in tail_pos]
    n = len(words)
    return build_doc(nlp.vocab, words=words, heads=[0, 0] + [1] + [2] * (n - 3),
                     deps=["ROOT", "dobj", "amod"] + ["conj"] * (n - 3), pos=["VERB", "NOUN", "ADJ"] + tail_pos)


@pytest.mark.parametrize("tail_pos, groups", [
    (["CCONJ", "ADJ", "NUM", "ADJ"], [["A", "cconj", "adj", "num"], ["adj"]]),  # [A, c, B, n, D]
    (["ADJ", "ADJ"], [["A", "adj"], ["adj"]]),  # [A, B, D]
])
def test_walk_stops_at_a_comparison(nlp, vinsk, dw_log, tail_pos, groups):
    doc = walk_doc(nlp, tail_pos)
    _flat, found = vinsk.compose_body_of_SO_modifiers(doc[1], [], [doc[1]], "Obj")
    assert [[t.text for t in g] for g in found] == groups


def test_number_joins_its_neighbours_sorted(nlp, vinsk, dw_log):
    doc = build_doc(nlp.vocab, words=["Show", "25", "7", "code", "items"], heads=[0, 3, 1, 4, 0],
                    deps=["ROOT", "compound", "nummod", "compound", "dobj"], pos=["VERB", "NUM", "NUM", "NOUN", "NOUN"])
    flat, groups = vinsk.compose_body_of_SO_modifiers(doc[4], [], [doc[4], doc[3]], "Obj")
    assert [ids(g) for g in groups] == [[1, 2]] and ids(flat) == [1, 2]


def test_possessive_is_never_a_modifier(nlp, vinsk, dw_log):
    doc = build_doc(nlp.vocab, **POSSESSIVE)
    record, _ = vinsk.compose_SVO_sub_sentence_structure(doc, doc, "T", [], doc[0], [doc[4]])
    assert record.object_modifiers == [[["3", "big"]]]
