"""Colloquial-term rows, the word-prefix pre-check, entity name normalisation and the matcher."""
from __future__ import annotations

import math

import pandas as pd
import pytest

from modifier_helpers import PREMIUM, definition, synonyms


def test_rows_keep_usable_colloquial_term_rows_in_order(lurrow):
    table = synonyms([
        ["Item", " premium priced item ", "colloquial_term", f"  {PREMIUM} "],
        ["Item", "cheap item", "Colloquial_term", "Delimit the item which has the price lower than 5."],
        ["Item", "odd item", " colloquial_term", "Delimit the item which has the price lower than 6."],
        ["Item", "old item", "colloquial_term", ""],          # from a three-column file
        ["  ", "blank term", "colloquial_term", "Delimit x."],
        ["Vendor", "   ", "colloquial_term", "Delimit x."],
        ["Vendor", "top  vendor", "colloquial_term", "Delimit the vendor which has the rating higher than 4."],
        ["Item", "premium priced item", "colloquial_term", "Delimit the item which has the cost higher than 9."],
        ["Item", "item", "entity_type", "not a colloquial term"],
    ])
    assert lurrow.colloquial_term_rows(table) == [
        {"term": "Item", "synonym": "premium priced item", "interpretation": PREMIUM},
        {"term": "Vendor", "synonym": "top  vendor",
         "interpretation": "Delimit the vendor which has the rating higher than 4."},
        {"term": "Item", "synonym": "premium priced item",
         "interpretation": "Delimit the item which has the cost higher than 9."},
    ]


@pytest.mark.parametrize("table", [
    None,
    synonyms([]),
    pd.DataFrame({"term": ["Item"], "synonym": ["x"], "keyword_type": ["colloquial_term"]}),
    pd.DataFrame({"term": ["Item"], "synonym": ["x"], "interpretation": ["Delimit x."]}),
    pd.DataFrame({"synonym": ["x"], "keyword_type": ["colloquial_term"], "interpretation": ["Delimit x."]}),
], ids=["absent", "no rows", "no interpretation column", "no keyword_type column", "no term column"])
def test_rows_of_unusable_tables_are_empty(lurrow, table):
    assert lurrow.colloquial_term_rows(table) == []


@pytest.mark.parametrize("first", [0, 1, 3])
def test_rows_after_other_keyword_types_are_found(lurrow, first):
    """The colloquial rows are found wherever the first of them stands, and a table of none gives none."""
    rows = [["Item", "item", "entity_type", "x"], ["Item", "price", "attribute", "x"],
            ["Item", "items", "entity_type", "x"]]
    assert lurrow.colloquial_term_rows(synonyms(rows)) == []
    rows.insert(first, ["Item", "cheap item", "colloquial_term", "Delimit the item which has the price lower than 5."])
    rows.append(["Vendor", "top vendor", "colloquial_term", "Delimit the vendor which has the rating higher than 4."])
    assert [d["synonym"] for d in lurrow.colloquial_term_rows(synonyms(rows))] == ["cheap item", "top vendor"]


def test_rows_read_missing_cells_as_empty(lurrow):
    table = pd.DataFrame({
        "term": ["Item", None, "Item"],
        "synonym": ["nan item", "x", "priced item"],
        "keyword_type": ["colloquial_term"] * 3,
        "interpretation": [math.nan, "Delimit x.", 1000],
    })
    assert lurrow.colloquial_term_rows(table) == [
        {"term": "Item", "synonym": "priced item", "interpretation": "1000"}]


PRECHECK = [
    ("Find the premium-priced items", "premium priced item", True),
    ("Show the vendors", "premium priced item", False),
    ("write it", "item", True),                      # "ite" inside another word: a yes the matcher rejects
    ("the mice", "mouse", False),                    # an irregular plural can say no
    ("FIND THE ÉLITE ITEMS", "élite item", True),    # full Unicode lower-casing
    ("los artícu", "artículo", True),
    ("the artic", "artículo", False),
    ("out of stock", "of", True),
    (None, "item", False),
    ("anything", "   ", False),
]


@pytest.mark.parametrize("text, synonym, expected", PRECHECK)
def test_precheck(lurrow, text, synonym, expected):
    assert lurrow.may_contain_lurrow(text, [definition("Item", synonym)]) is expected


def test_precheck_without_definitions_and_first_pass_wins(lurrow):
    assert lurrow.may_contain_lurrow("Find the items", []) is False
    assert lurrow.may_contain_lurrow("Find the items", None) is False

    class Exploding(dict):
        def __getitem__(self, key):
            raise AssertionError("examined after the first definition that passed")

    assert lurrow.may_contain_lurrow("Find the items", [definition("Item", "item"), Exploding()]) is True


@pytest.mark.parametrize("name, expected", [
    ("Vendor_Rating", "vendorrating"), ("vendor rating", "vendorrating"), ("cw_vendor_rating", "vendorrating"),
    ("DW_VendorRating", "vendorrating"), ("cw_dw_item", "item"), ("dw_cw_item", "cwitem"), (None, ""),
    ("ÉLAN\u00a0Item", "élanitem"), ("cw_cw_item", "cwitem"),
])
def test_normalized_name(lurrow, name, expected):
    assert lurrow._normalized_name(name) == expected


class CountingPipeline:
    """The English pipeline, counting its batch calls."""

    def __init__(self, nlp):
        self.nlp = nlp
        self.pipe_calls = 0

    def __call__(self, text):
        return self.nlp(text)

    def pipe(self, texts):
        self.pipe_calls += 1
        return self.nlp.pipe(texts)


def find(lurrow, nlp, text, definitions):
    pipeline = CountingPipeline(nlp)
    doc = nlp(text)
    matches = lurrow.find_colloquial_term_matches(doc, definitions, pipeline)
    assert pipeline.pipe_calls == 1
    for match in matches:
        assert match.matched_text == text[match.start_char:match.end_char]
    return matches, lurrow.replace_matches_in_text(text, matches)


def test_find_the_premium_priced_items(lurrow, nlp):
    matches, replaced = find(lurrow, nlp, "Find the premium priced items", [definition("Item", "premium priced item")])
    assert matches == [lurrow.ColloquialTermMatch("Item", "premium priced item", PREMIUM, "premium priced items",
                                                  "items", 9, 29)]
    assert replaced == "Find the items"


MATCH_CASES = [
    # text, definitions (term, synonym), expected [(matched_text, replacement)], replaced text
    ("Show premium priced items and priced items",
     [("Item", "priced item"), ("Item", "premium priced item")],
     [("premium priced items", "items"), ("priced items", "items")], "Show items and items"),
    ("Show the priced items", [("Item", "priced item"), ("Item", "premium priced item")],
     [("priced items", "items")], "Show the items"),
    ("Show the premium-priced items, please", [("Item", "premium priced item")],
     [("premium-priced items", "items")], "Show the items, please"),
    ("Show the premium, priced items", [("Item", "premium priced item")],
     [("premium, priced items", "items")], "Show the items"),
    ("Show the priced premium items and premium very priced items", [("Item", "premium priced item")], [],
     "Show the priced premium items and premium very priced items"),
    ("Find the Premium PRICED Item", [("Item", "premium priced ITEM")],
     [("Premium PRICED Item", "Item")], "Find the Item"),
    ("List top rated vendors and cheap items",
     [("Item", "cheap item"), ("vendor_rating", "top rated")],
     [("top rated", "vendor rating"), ("cheap items", "items")], "List vendor rating vendors and items"),
    ("Café crème and premium priced items", [("Item", "premium priced item")],
     [("premium priced items", "items")], "Café crème and items"),
    ("Show items", [("Item", "premium priced item")], [], "Show items"),
    ("Show them", [("Item", "...")], [], "Show them"),
]


@pytest.mark.parametrize("text, terms, expected, replaced", MATCH_CASES,
                         ids=["longest wins", "shorter alone", "hyphen", "comma", "order and gap", "case",
                              "two terms in sentence order", "accented text before", "longer than sentence",
                              "punctuation-only term"])
def test_matching(lurrow, nlp, text, terms, expected, replaced):
    matches, replaced_text = find(lurrow, nlp, text, [definition(t, s) for t, s in terms])
    assert [(m.matched_text, m.replacement_text) for m in matches] == expected
    assert replaced_text == replaced
    assert [m.start_char for m in matches] == sorted(m.start_char for m in matches)


def test_equal_terms_on_the_same_words_first_row_wins(lurrow, nlp):
    first = definition("Item", "premium item", "Delimit the item which has the price higher than 1.")
    second = definition("Product", "premium items", "Delimit the product which has the price higher than 2.")
    matches, _ = find(lurrow, nlp, "Show the premium items", [first, second])
    assert [(m.term, m.interpretation) for m in matches] == [("Item", first["interpretation"])]
    matches, _ = find(lurrow, nlp, "Show the premium items", [second, first])
    assert [m.term for m in matches] == ["Product"]


def test_no_definitions_never_touch_the_pipeline(lurrow, nlp):
    class Untouchable:
        def __getattr__(self, name):
            raise AssertionError("pipeline used")

        def __call__(self, *args):
            raise AssertionError("pipeline used")

    assert lurrow.find_colloquial_term_matches(nlp("Find the items"), [], Untouchable()) == []
    assert lurrow.replace_matches_in_text("Find the items", []) == "Find the items"


def test_token_helpers(lurrow, nlp):
    doc = nlp("Priced items - now!")
    assert [t.text for t in lurrow._words(doc)] == ["Priced", "items", "now"]
    assert lurrow._token_forms(doc[1]) == {"items", "item"}
    assert lurrow._replacement_text(list(doc[:2]), "cw_item") == "items"
    assert lurrow._replacement_text(list(doc[:1]), "vendor_rating") == "vendor rating"


def test_rows_of_a_file_table_grellin_keeps_are_kept_while_it_keeps_it(lurrow, monkeypatch):
    """The definitions of a table held in grellin's synonyms cache are read once and equal those read
    from its columns; each call gets new dicts. A table it does not hold is read at every call (a change
    made in place is seen), as is a table it holds once the keyword type changes."""
    import importlib

    grellin = importlib.import_module("kestrum.modules.nlp.nlp_chat_logic.grellin")
    rows = [["Item", "cheap item", "colloquial_term", "Delimit the item which has the price lower than 5."],
            ["Item", "item", "entity_type", "x"],
            ["Vendor", "top vendor", "colloquial_term", "Delimit the vendor which has the rating higher than 4."]]
    held, loose = synonyms(rows), synonyms(rows)
    monkeypatch.setitem(grellin._synonyms_cache, "/no/such/synonyms_en.csv", (1.0, held))

    def fresh(table):
        monkeypatch.setattr(lurrow, "_keep_file_table_rows", False)
        try:
            return lurrow.colloquial_term_rows(table)
        finally:
            monkeypatch.setattr(lurrow, "_keep_file_table_rows", True)

    first = lurrow.colloquial_term_rows(held)
    assert first == fresh(held) and len(first) == 2
    first[0]["synonym"] = "changed by the caller"
    first.append({"term": "x"})
    again = lurrow.colloquial_term_rows(held)
    assert again == fresh(held) and again is not first and again[0] is not first[0]

    loose.loc[0, "synonym"] = "cheaper item"
    assert lurrow.colloquial_term_rows(loose)[0]["synonym"] == "cheaper item"
    loose.loc[2, "keyword_type"] = "entity_type"
    assert [d["synonym"] for d in lurrow.colloquial_term_rows(loose)] == ["cheaper item"]

    monkeypatch.setattr(lurrow, "COLLOQUIAL_TERM_KEYWORD_TYPE", "entity_type")
    assert [d["synonym"] for d in lurrow.colloquial_term_rows(held)] == ["item"] == \
        [d["synonym"] for d in fresh(held)]
    monkeypatch.undo()
    assert grellin._synonyms_cache.get("/no/such/synonyms_en.csv") is None
    assert lurrow.colloquial_term_rows(held) == fresh(held)
