import pytest


@pytest.mark.parametrize("text, expected", [
    ("Show the items with the cost smaller or equal to 5 or 10",
     [("Sentence_0.1", [], ["Show"], ["items", "cost"], [[], [["smaller", "equal", "5", "10"]]])]),
    ("Show the first 25 customers.", [("Sentence_0.1", [], ["Show"], ["customers"], [[["first", "25"]]])]),
    ("Show customers", [("Sentence_0.1", [], ["Show"], ["customers"], [[]])]),
    ("Explain role.", [("Sentence_0.1", [], ["Explain"], ["role"], [[]])]),
    ("Delimit the vendor which has the rating higher than 4.",
     [("Sentence_0.1", [], ["Delimit"], ["vendor"], [[]]),
      ("Sub Sent_1.1", ["which"], ["has"], ["rating"], [[["higher", "4"]]])]),
    # a copular clause: the verb's own modifier goes to the last object
    ("The price is high.", [("Sentence_0.1", ["price"], ["is"], ["price"], [[["high"]]])]),
])
def test_records_of_real_parses(extract, text, expected):
    records, svos, html, structure_text, included = extract(text)
    got = [(r.type, r.subjects, r.verbs, r.objects, r.object_modifiers) for r in records]
    assert got == expected
    assert "<h5>From this Sentence:</h5>" in html and "<svg" in html


def test_tail_is_extracted_once_per_root_verb(extract):
    records, _svos, _html, _text, included = extract(
        "Find the customers and show the invoices which have the total higher than 5.")
    assert [r.type for r in records] == ["Sentence_0.1", "Sub Sent_1.1", "Sentence_1.2", "Sub Sent_2.1"]
    assert included == 2
    assert records[1].nl_sentence_text.startswith("which have")


def test_empty_document_gives_no_records(vinsk, nlp, dw_log):
    records, svos, html, text, included = vinsk.transform_sentence_corpus_into_SVO_structure(
        nlp, [], "kept", nlp(""), "Sentence", "", 0, "<p>")
    assert records == [] and included == 0 and text == "kept" and html.startswith("<p>")


def test_lead_in_clause_is_cut_after_its_punctuation(vinsk, nlp, dw_log):
    root, tail = vinsk.SVO_sub_sentence_corpus_without_next_sub_sentences(
        nlp("If the price is high, show customers."), nlp)
    assert root.text == "If the price is high , " and tail.text == "show customers . "


def test_switches_off_keep_the_semantic_rule(extract):
    records, _s, html, _t, _i = extract("Show customers", display_dependencies=False, identify_token_entities=False)
    assert html == "<hr>" and len(records) == 1


def spanish_parses():
    from test_svo_core import SPANISH_COPULAR, SPANISH_RELATIVE

    root = dict(words=["Muestra", "los", "clientes"], heads=[0, 2, 0], deps=["ROOT", "det", "obj"],
                pos=["VERB", "DET", "NOUN"])
    tail = dict(words=["que", "tienen", "el", "saldo", "mayor", "que", "5", "."], heads=[1, 1, 3, 1, 3, 6, 4, 1],
                deps=["nsubj", "ROOT", "det", "obj", "amod", "case", "obl", "punct"],
                pos=["PRON", "VERB", "DET", "NOUN", "ADJ", "SCONJ", "NUM", "PUNCT"])
    return [SPANISH_RELATIVE, root, tail, SPANISH_COPULAR]


def test_spanish_labels_through_a_scripted_pipeline(vinsk, scripted, dw_log):
    pipeline = scripted("es", spanish_parses())
    doc = pipeline("Muestra los clientes que tienen el saldo mayor que 5 .")
    records, _s, html, _t, included = vinsk.transform_sentence_corpus_into_SVO_structure(
        pipeline, [], "", doc, "Sentence", "", 0, "")
    assert [(r.type, r.subjects, r.verbs, r.objects, r.object_modifiers) for r in records] == [
        ("Sentence_0.1", [], ["Muestra"], ["clientes"], [[]]),
        ("Sub Sent_1.1", ["que"], ["tienen"], ["saldo"], [[["mayor", "5"]]])]
    assert included == 1 and records[1].nl_sentence_text == "que tienen el saldo mayor que 5 . "
    # a copula: no verb, one copular clause, whose head is the verb's modifier
    records, *_ = vinsk.transform_sentence_corpus_into_SVO_structure(
        pipeline, [], "", pipeline("El precio es alto ."), "Sentence", "", 0, "")
    assert [(r.type, r.subjects, r.verbs, r.objects, r.object_modifiers) for r in records] == [
        ("Sentence_0.1", ["precio"], ["es"], ["precio"], [[["alto"]]])]


def test_only_punctuation_after_a_lead_in_leaves_an_empty_root(vinsk, nlp, scripted, dw_log):
    from parser_helpers import build_doc

    doc = build_doc(nlp.vocab, words=["If", "so", ",", "."], heads=[1, 2, 2, 2], deps=["mark", "advcl", "ROOT", "punct"],
                    pos=["SCONJ", "ADV", "PUNCT", "PUNCT"])
    records, svos, html, _t, included = vinsk.transform_sentence_corpus_into_SVO_structure(
        nlp, [], "", doc, "Sentence", "", 0, "")
    assert records == [] and svos == [] and included == 0 and "<h5>From this Sentence:</h5>" in html


def test_token_extension_is_registered_once(vinsk):
    from spacy.tokens import Token

    assert Token.has_extension("dbpedia_raw_result") and Token.get_extension("dbpedia_raw_result")[0] is None


def test_tokens_of_a_later_sentence_are_highlighted_in_place(vinsk, nlp, dw_log):
    doc = nlp("Show customers. List the invoices.")
    second = list(doc.sents)[1]
    _table, html = vinsk.create_tokens_list(nlp, second, [], [second[0]], [second[2]], True)
    assert html.index("List") < html.index("invoices") and "Show" not in html.split("<br>")[0]
