"""What the other answering methods and the answer card make of the current colloquial terms."""
from __future__ import annotations

import pytest

from modifier_helpers import PREMIUM

MARKER = "<!--dw-colloquial-interpretations-->"


def make_context(lurrow, *matches, unapplied=()):
    records = [lurrow.ColloquialTermMatch("Item", m[0], m[2] if len(m) > 2 else PREMIUM, m[0], m[1], 0, len(m[0]))
               for m in matches]
    return lurrow.ColloquialSentenceContext("sentence", matches=records, unapplied_delimit_texts=list(unapplied))


def test_without_a_context_everything_comes_back_unchanged(lurrow):
    assert lurrow.text_for_llm("Show the premium priced items  ") == "Show the premium priced items  "
    assert lurrow.text_for_deterministic_methods("Show them") == "Show them"
    assert lurrow.render_interpretations_html() == ""
    assert lurrow._context_matches_in("Show the premium priced items") == []
    assert lurrow.add_interpretations_to_support_content(None) is None


@pytest.mark.parametrize("text, expected", [
    ("Show the premium priced items",
     "Show the premium priced items (where 'premium priced items' means: " + PREMIUM + ")"),
    ("SHOW THE PREMIUM PRICED ITEMS  \n",
     "SHOW THE PREMIUM PRICED ITEMS (where 'premium priced items' means: " + PREMIUM + ")"),
    ("Show the vendors  ", "Show the vendors  "),
    ("", ""),
])
def test_text_for_llm(lurrow, text, expected):
    with lurrow.use_sentence_context(make_context(lurrow, ("premium priced items", "items"))):
        assert lurrow.text_for_llm(text) == expected


def test_two_matches_give_two_notes_in_sentence_order(lurrow):
    context = make_context(lurrow, ("premium priced items", "items"),
                           ("top vendors", "vendors", "  Delimit the vendor which has the rating higher than 4. "))
    with lurrow.use_sentence_context(context):
        assert lurrow.text_for_llm("top vendors of premium priced items") == (
            "top vendors of premium priced items (where 'premium priced items' means: " + PREMIUM + ") "
            "(where 'top vendors' means: Delimit the vendor which has the rating higher than 4.)")


@pytest.mark.parametrize("matched, replacement, text, expected", [
    ("premium priced items", "items", "show Premium Priced Items and premium priced items", "show items and items"),
    ("premium (priced) items", r"it\1ems\g<0>", "show PREMIUM (PRICED) ITEMS", r"show it\1ems\g<0>"),
    ("premium priced items", "items", "show the vendors", "show the vendors"),
])
def test_text_for_deterministic_methods(lurrow, matched, replacement, text, expected):
    with lurrow.use_sentence_context(make_context(lurrow, (matched, replacement))):
        assert lurrow.text_for_deterministic_methods(text) == expected


def test_interpretations_block_escapes_the_filled_message(lurrow):
    context = make_context(lurrow, ("premium priced items", "items", ' Delimit the <b>item</b> named "x" & co '),
                           unapplied=["Delimit the vendors.", "Delimit the 'stores'."])
    html = lurrow.render_interpretations_html(context)
    assert html == (
        MARKER
        + "<p>Interpreted &#x27;premium priced items&#x27; as &quot;Delimit the &lt;b&gt;item&lt;/b&gt; named "
          "&quot;x&quot; &amp; co&quot;</p>"
        + "<p>These delimits could not be combined with this sentence and were not applied: "
          "Delimit the vendors.; Delimit the &#x27;stores&#x27;.</p>")
    only_delimits = make_context(lurrow, unapplied=["Delimit the vendors."])
    assert lurrow.render_interpretations_html(only_delimits) == (
        MARKER + "<p>These delimits could not be combined with this sentence and were not applied: "
                 "Delimit the vendors.</p>")
    assert lurrow.render_interpretations_html(make_context(lurrow)) == ""


def test_translations_keep_placeholders_filled_in_one_pass(lurrow, monkeypatch):
    catalogue = {"(where '{term}' means: {interpretation})": "(où « {term} » signifie : {interpretation})"}
    monkeypatch.setattr(lurrow, "_", lambda text: catalogue.get(text, text))
    context = make_context(lurrow, ("{interpretation} items", "items", "Delimit {term}."))
    with lurrow.use_sentence_context(context):
        assert lurrow.text_for_llm("Show {interpretation} items") == (
            "Show {interpretation} items (où « {interpretation} items » signifie : Delimit {term}.)")


def test_support_content_gets_the_block_once(lurrow):
    with lurrow.use_sentence_context(make_context(lurrow, ("premium priced items", "items"))):
        block = lurrow.render_interpretations_html()
        assert block.startswith(MARKER)
        assert lurrow.add_interpretations_to_support_content(None) == block
        once = lurrow.add_interpretations_to_support_content("<div>rows</div>")
        assert once == block + "<div>rows</div>"
        assert lurrow.add_interpretations_to_support_content(once) is once
