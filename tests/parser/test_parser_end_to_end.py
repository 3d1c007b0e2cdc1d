"""Ten typical sentences through the parsing entry on the installed pipeline and a real host database."""
from __future__ import annotations

import pytest

TYPICAL = [
    ("Show all the customers.", [("Show all the customers.", [["Show"]], [["customers"]])]),
    ("List the orders of customer Smith placed in 2023.",
     [("List the orders of customer Smith placed in 2023.", [["List"], ["placed"]], [["2023"], ["2023"]])]),
    ("How many invoices have a total greater than 10?",
     [("How many invoices have a total greater than 10?", [["have"]], [["total"]])]),
    ("Find the top 5 artists by number of tracks.",
     [("Find the top 5 artists by number of tracks.", [["Find"]], [["artists", "number", "tracks"]])]),
    ("Show the employees and their managers.",
     [("Show the employees and their managers.", [["Show"]], [["employees", "managers"]])]),
    ("What is an invoice line?", [("Explain invoice line.", [["Explain"]], [["invoice line"]])]),
    ("Create a bar chart of the sales by country.",
     [("Create a bar chart of the sales by country.", [["Create"]], [["bar chart", "sales", "country"]])]),
    ("Find the albums of the artist AC/DC and then count their tracks.",
     [("Find the albums of the artist AC/DC and then count their tracks.", [["Find"], ["count"]],
       [["albums", "DC", "tracks"], ["albums", "DC", "tracks"]])]),
    ("List the customers from Brazil and then create a pie chart of their invoices.",
     [("List the customers from Brazil", [["List"]], [["customers", "Brazil"]]),
      ("create a pie chart of their invoices", [["create"]], [["pie chart", "invoices"]])]),
    ("Give me the average unit price of the tracks per genre.",
     [("Give me the average unit price of the tracks per genre.", [["Give"]], [["me", "unit price", "tracks", "genre"]])]),
]


@pytest.mark.parametrize("text, expected", TYPICAL, ids=[t for t, _ in TYPICAL])
def test_typical_sentences(vinsk, sentence, dw_log, workdir, text, expected):
    (workdir / "dw_config.ini").write_text("[nlp]\nenable_nlp_using_external_libraries = false\n", encoding="utf-8")
    items, pipeline, locale = vinsk.parse_NL_sentence_into_SVO_structures(None, sentence, text, None, None)
    assert locale == "en" and "classy_classification" in pipeline.pipe_names
    got = [(item["sentence_text"], [r.verbs for r in item["SVO_sub_sentences_structures_in_a_sentence"]],
            [r.objects for r in item["SVO_sub_sentences_structures_in_a_sentence"]]) for item in items]
    assert got == expected
    for item in items:
        assert item["sentence_doc"] is not None and item["existing_NLAnswer_entity"] is None
        assert item["sentence_doc_as_html"].count("<br><br><hr>") == len(item["SVO_sub_sentences_structures_in_a_sentence"])


def test_a_sentence_with_lone_surrogates_is_parsed(vinsk, sentence, dw_log, workdir):
    """JSON lets a lone surrogate through ("\\ud800"): the parse reads each as U+FFFD and ends as usual,
    its details and the sentence's markup included."""
    (workdir / "dw_config.ini").write_text("[nlp]\nenable_nlp_using_external_libraries = false\n", encoding="utf-8")
    text = "Show all the customers from \udcff\ud800 Lyon"
    items, _, _ = vinsk.parse_NL_sentence_into_SVO_structures(None, sentence, text, None, None)
    assert [item["sentence_text"] for item in items] == ["Show all the customers from \ufffd\ufffd Lyon"]
    assert [r.verbs for r in items[0]["SVO_sub_sentences_structures_in_a_sentence"]] == [["Show"]]
    assert "\ufffd\ufffd" in items[0]["sentence_doc_as_html"]
