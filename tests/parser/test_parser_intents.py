"""Sentence intents: the intent text, the split into intent sentences, and both checked against a
plain-Python reading of the same walks."""
from __future__ import annotations

import pandas as pd
import pytest

import intent_reference as ref

OSTRIN = "kestrum.modules.nlp.nlp_chat_logic.ostrin"


@pytest.fixture(scope="module")
def synonyms():
    """A synonyms table in which "perform" and "execute" stand for the action perform."""
    return pd.DataFrame({"term": ["perform", "perform", "query"], "synonym": ["perform", "execute", "show"],
                         "keyword_type": ["action_to_execute"] * 3, "interpretation": [None] * 3})


PURPOSE = ("Perform the following: Find the summary data of the price list, which has the item hierarchy "
           "description Fruit and the date 2024-01-01.")


def test_intent_text_of_the_lead_in_example(vinsk, nlp, synonyms, dw_log):
    assert vinsk.identify_sentence_intent_text(PURPOSE, "perform", "en", synonyms, nlp) == \
        "Find the summary data of the price list"
    assert dw_log.calls[-1] == (1, "🎯 Sentence intent: 'Find the summary data of the price list' "
                                   "(intent verb 'Find', parse ROOT 'Find')")
    # Without a known action no token is a lead-in: only the relative clause and punctuation go.
    assert vinsk.identify_sentence_intent_text(PURPOSE, "", "en", synonyms, nlp) == \
        "Perform the following Find the summary data of the price list"


def test_a_lead_in_root_hands_over_to_the_verb_below_it(vinsk, nlp, synonyms):
    text = "Perform the following: create a bar chart and then create a pie chart."
    assert vinsk.identify_sentence_intent_text(text, "perform", "en", synonyms, nlp) == \
        "create a bar chart and then create a pie chart"


@pytest.mark.parametrize("value", ["", None, 5, ["Show the orders."]])
def test_intent_text_of_no_text_is_the_value_itself(vinsk, value, dw_log):
    class Refuses:
        def __call__(self, text):
            raise AssertionError("parsed")
    assert vinsk.identify_sentence_intent_text(value, "perform", "en", None, Refuses()) is value
    assert dw_log.calls == []


def test_intent_text_falls_back_to_the_whole_sentence(vinsk, scripted, synonyms, dw_log, monkeypatch):
    monkeypatch.setattr(vinsk, "nlp", None, raising=False)
    assert vinsk.identify_sentence_intent_text("Show orders", "perform", "xx") == "Show orders"
    assert dw_log.calls[-1] == (1, "Sentence intent: no spaCy pipeline loaded for locale 'xx'; using the whole sentence.")
    pipeline = scripted("en", [
        {"words": ["Perform", "it", "."], "heads": [0, 0, 0], "deps": ["ROOT", "dobj", "punct"],
         "pos": ["VERB", "PRON", "PUNCT"], "tags": ["VB", "PRP", "."]},
        {"words": ["orders", "."], "heads": [0, 0], "deps": ["dep", "punct"], "pos": ["NOUN", "PUNCT"]},
    ])
    assert vinsk.identify_sentence_intent_text("Perform it .", "perform", "en", synonyms, pipeline) == "Perform it ."
    assert dw_log.calls[-1] == (1, "Sentence intent: the lead-in 'Perform' has no intent verb below it; "
                                   "using the whole sentence.")
    calls = len(dw_log.calls)
    assert vinsk.identify_sentence_intent_text("orders .", "perform", "en", synonyms, pipeline) == "orders ."
    assert len(dw_log.calls) == calls  # no ROOT: nothing logged


def test_lead_in_and_verb_tests(vinsk, nlp, synonyms, monkeypatch):
    import importlib

    doc = nlp("Perform the audit and show the orders.")
    perform, audit, show = doc[0], doc[2], doc[4]
    assert vinsk._resolves_to_action(perform, "perform", "en", synonyms)
    assert not vinsk._resolves_to_action(perform, "Perform", "en", synonyms)  # the action's case counts
    assert vinsk._resolves_to_action(show, "query", "en", synonyms)
    assert not vinsk._resolves_to_action(audit, "perform", "en", synonyms)
    looked_up = []
    ostrin = importlib.import_module(OSTRIN)
    monkeypatch.setattr(ostrin, "identify_keywords", lambda *a, **k: looked_up.append(a[1]) or (None, []))
    assert not vinsk._resolves_to_action(perform, "", "en", synonyms)
    assert not vinsk._resolves_to_action(audit, "perform", "en", synonyms)
    assert looked_up == []  # no action, or no verb: no lookup
    assert vinsk._is_base_form_or_imperative_verb(perform) and not vinsk._is_base_form_or_imperative_verb(audit)
    assert vinsk._intent_verb_of(perform, lambda t: t.i == 0).i == 4
    assert vinsk._intent_verb_of(perform, lambda t: False).i == 0
    assert vinsk._intent_verb_of(perform, lambda t: t.pos_ == "VERB") is None


SPLITS = {
    "three steps": (
        "Find all the item hierarchies, which have their items, having their vendors, and then find all the items "
        "and their initial retail price, and finally create a chart.",
        ["Find all the item hierarchies, which have their items, having their vendors",
         "find all the items and their initial retail price", "create a chart"]),
    "propose and optimize one object": ("Propose and optimize a new allocation strategy.", None),
    "a step on it": ("Propose an allocation strategy and then optimize it.", None),
    "a step on their": ("Find the vendors and then show their descriptions.", None),
    "a step on the same compound": (
        "Propose an allocation strategy for the stores and then optimize the allocation strategy.", None),
    "bar and pie charts": ("Create a bar chart and then create a pie chart.",
                           ["Create a bar chart", "create a pie chart"]),
    "using the agent": ("Using the agent, create a bar chart and then create a pie chart.",
                        ["Using the agent, create a bar chart", "Using the agent, create a pie chart"]),
    "perform the following": ("Perform the following: create a bar chart and then create a pie chart.",
                              ["Perform the following: create a bar chart", "Perform the following: create a pie chart"]),
    "please": ("Please create a bar chart and then create a pie chart.",
               ["Please create a bar chart", "Please create a pie chart"]),
    "a step of a relative clause": ("Show the orders which were placed by customers and then list the products.", None),
    "a lead-in step is passed over": ("Create a chart and then perform the audit.", None),
    "three steps, the first a left clause": ("List the customers, then count the orders and then chart the totals.",
                                             ["List the customers, count the orders",
                                              "List the customers, chart the totals"]),
}


@pytest.mark.parametrize("text, expected", list(SPLITS.values()), ids=list(SPLITS))
def test_split_into_intent_sentences(vinsk, nlp, synonyms, dw_log, text, expected):
    got = vinsk.split_sentence_into_intent_sentences(text, "en", synonyms, nlp_pipeline=nlp)
    splits = [call for call in dw_log.calls if str(call[1]).startswith("✂️")]
    if expected is None:
        assert got == [text] and splits == []
    else:
        assert got == expected
        assert splits == [(1, f"✂️ Split into {len(expected)} intent sentences: {expected!r}")]


def test_split_guards(vinsk, nlp, synonyms, dw_log, monkeypatch):
    monkeypatch.setattr(vinsk, "nlp", None, raising=False)
    assert vinsk.split_sentence_into_intent_sentences("", "en") == [""]
    assert vinsk.split_sentence_into_intent_sentences(None, "en") == [None]
    two = "Create a bar chart and then create a pie chart"
    assert vinsk.split_sentence_into_intent_sentences(two, "en") == [two]  # no pipeline loaded, none loaded now
    assert vinsk.nlp is None
    assert vinsk.split_sentence_into_intent_sentences("Create a bar chart. Then create a pie chart.", "en",
                                                      synonyms, nlp) == ["Create a bar chart. Then create a pie chart."]
    assert dw_log.calls == []


def test_a_lead_in_step_still_leads_to_the_steps_below_it(vinsk, scripted, synonyms):
    # create (ROOT) -conj-> perform (lead-in) -conj-> show: show is the second intent.
    words = ["Create", "a", "chart", "and", "perform", "the", "audit", "and", "show", "the", "totals", "."]
    pipeline = scripted("en", [{
        "words": words, "heads": [0, 2, 0, 4, 0, 6, 4, 8, 4, 10, 8, 0],
        "deps": ["ROOT", "det", "dobj", "cc", "conj", "det", "dobj", "cc", "conj", "det", "dobj", "punct"],
        "pos": ["VERB", "DET", "NOUN", "CCONJ", "VERB", "DET", "NOUN", "CCONJ", "VERB", "DET", "NOUN", "PUNCT"],
        "tags": ["VB", "DT", "NN", "CC", "VB", "DT", "NN", "CC", "VB", "DT", "NNS", "."],
        }])
    text = "Create a chart and perform the audit and show the totals ."
    # The lead-in hanging from the first intent verb is context, written before each intent (here the
    # second intent lies wholly inside it, so only the context and its blank stand for it).
    got = vinsk.split_sentence_into_intent_sentences(text, "en", synonyms, pipeline)
    assert got == ["perform the audit and show the totals, Create a chart", "perform the audit and show the totals, "]
    lead_in = lambda t: vinsk._resolves_to_action(t, "perform", "en", synonyms)  # noqa: E731
    assert ref.split_intents(pipeline(text), lead_in) == got


AGREEMENT = [text for text, _ in SPLITS.values()] + [
    PURPOSE,
    "Find the items that have a price and sort them.",
    "Execute the plan and then perform the audit and show the results.",
    "Perform the following for the north region: propose a new allocation strategy.",
    "Show the customers in Oslo and then count their orders, and finally list the vendors.",
    "Get the total sales by region and then plot the sales per month.",
    "Compute the average price of the items, then sort the items by price and show the top five vendors.",
    "Summarize the open orders.",
    "The orders of last year.",
    "Please list all the products having a price above 10 and then chart the product prices.",
    "Show me the employees who work in sales, and then give me their managers.",
]


@pytest.mark.parametrize("keyword_scope", [True, False], ids=["one keyword scope a walk", "each lookup alone"])
@pytest.mark.parametrize("action", ["perform", ""])
def test_native_walks_agree_with_the_reference(vinsk, nlp, synonyms, monkeypatch, action, keyword_scope):
    import importlib

    monkeypatch.setattr(vinsk, "_intent_keyword_scope", keyword_scope)

    ostrin = importlib.import_module(OSTRIN)
    real = ostrin.identify_keywords
    looked_up = []

    def recording(locale, text, *args, **kwargs):
        looked_up.append(text)
        return real(locale, text, *args, **kwargs)

    monkeypatch.setattr(ostrin, "identify_keywords", recording)
    for text in AGREEMENT:
        doc = nlp(vinsk.sanitize_sentence_for_parsing(text))
        lead_in = lambda t: vinsk._resolves_to_action(t, "perform", "en", synonyms)  # noqa: E731
        looked_up.clear()
        expected = ref.split_intents(doc, lead_in) if len(list(doc.sents)) == 1 else None
        reference_lookups = list(looked_up)
        looked_up.clear()
        assert vinsk.split_sentence_into_intent_sentences(text, "en", synonyms, nlp) == (expected or [text]), text
        assert looked_up == reference_lookups, text

        action_lead_in = lambda t: vinsk._resolves_to_action(t, action, "en", synonyms)  # noqa: E731
        looked_up.clear()
        intent, _, _ = ref.intent_text(doc, action_lead_in)
        reference_lookups = list(looked_up)
        looked_up.clear()
        assert vinsk.identify_sentence_intent_text(text, action, "en", synonyms, nlp) == (intent or text), text
        assert looked_up == reference_lookups, text
