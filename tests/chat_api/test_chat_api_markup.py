"""The show-page markup: editable fields, the fields row, the error card, the script repair (the
C++ scanner checked against the module's own `re` patterns)."""
import random
import re

import pytest


def test_compact_field_of_eid_7(quillet):
    out = quillet._editable_sentence_field(7, "nl_sentence", "NL Sentence", "", compact=True)
    assert "<label" not in out
    textarea = re.search(r"<textarea ([^>]*)>(.*?)</textarea>", out, re.S)
    attrs = dict(re.findall(r'([\w-]+)="([^"]*)"', textarea.group(1)))
    assert attrs["class"].split() == ["dw-editable-input", "dw-editable-input--compact"]
    assert (attrs["data-eid"], attrs["data-attr"], attrs["rows"]) == ("7", "nl_sentence", "1")
    assert attrs["placeholder"] == "Ask in natural language\u2026"
    assert textarea.group(2) == ""
    assert "flex-direction:row;align-items:center;" in out and "min-height:36px;resize:none;" in out
    assert "padding:4px 8px;" in out


def test_full_field_escapes_and_falls_back_to_the_field_name(quillet):
    out = quillet._editable_sentence_field(3, "nl_asks_sentence", "", 'a<b & "c" \'d\'')
    assert ('<label style="display:block;font-size:12px;font-weight:600;color:var(--dw-text-tertiary,#6b7280);'
            'margin:0 0 4px 4px;text-align:left;">nl_asks_sentence</label>') in out
    assert ">a&lt;b &amp; &quot;c&quot; &#x27;d&#x27;</textarea></div>" in out
    assert 'placeholder="Add a follow up question (LLM specific)\u2026"' in out
    assert 'rows="3"' in out and "padding:14px 18px;" in out and "resize:vertical;" in out
    assert quillet._editable_sentence_field(3, "x", "<L>", None).count("&lt;L&gt;</label>") == 1


def test_fields_row_holds_both_fields(quillet):
    row = quillet._editable_fields_row(5, "count the orders", "why?", compact=True)
    assert row.startswith('<div style="margin:0 0 6px;display:grid;align-items:start;grid-template-columns:7fr 3fr;'
                          'gap:6px;width:100%;">')
    assert row == ('<div style="margin:0 0 6px;display:grid;align-items:start;grid-template-columns:7fr 3fr;gap:6px;'
                   'width:100%;">' + quillet._editable_sentence_field(5, "nl_sentence", "NL Sentence",
                                                                     "count the orders", compact=True)
                   + quillet._editable_sentence_field(5, "nl_asks_sentence", "Asks Sentence", "why?", compact=True)
                   + "</div>")


def test_error_card_is_the_same_whatever_the_sentence_and_translated(quillet):
    from corvane_framework.utils.orrin import reset_request_locale, set_request_locale

    card = quillet._render_sentence_error_card(1, ValueError("x"))
    assert card == quillet._render_sentence_error_card("", None)
    assert card.startswith('<div class="dw-sentence-error-card" style="margin:0 0 14px;padding:14px 18px;')
    assert "The other sentences in this chat were not affected.</div>" in card
    token = set_request_locale("es")
    try:
        assert "No se pudo responder a esta frase" in quillet._render_sentence_error_card(1, None)
    finally:
        reset_request_locale(token)


def test_script_repair_example(quillet):
    text = "<script>a<br/>b<BR >c</script><br>"
    assert quillet._repair_plotly_script_line_breaks(text) == "<script>a\nb\nc</script><br>"
    upper_only = "<script>a<BR>b</script>"
    assert quillet._repair_plotly_script_line_breaks(upper_only) == upper_only
    assert quillet._repair_plotly_script_line_breaks("a<br>b") == "a<br>b"
    assert quillet._repair_plotly_script_line_breaks("") == ""
    assert quillet._repair_plotly_script_line_breaks(None) is None


def _reference(quillet, text):
    if not text or "<br" not in text or "<script" not in text:
        return text
    return quillet._DW_SCRIPT_BLOCK_RE.sub(
        lambda m: m.group(1) + quillet._DW_BR_TAG_RE.sub("\n", m.group(2)) + m.group(3), text)


@pytest.mark.parametrize("text", [
    "<script type='x'>1<br>2</script> <br> <script>3<br />4</SCRIPT>",
    "<scripts><br></scripts><script>x<br>y</script>",
    "<script>no end<br>",
    "<script <br>>a<br>b</script>",
    "<script>a<br\u00a0/>b<br\u2003>c<br\x1c>d</script>",
    "<script>a<br\u00e9>b</script><br>",
    "<scr\u0131pt>a<br>b</script><script>c<br>d</script>",
    "<script\u00e9>a<br>b</script><script>c<br>d</script>",
    "<script>\u017f<br></script>",
    "<script>a<br/ >b</script><script>",
])
def test_scanner_agrees_with_the_patterns(quillet, text):
    assert quillet._repair_plotly_script_line_breaks(text) == _reference(quillet, text)


def test_scanner_agrees_with_the_patterns_on_random_texts(quillet):
    rng = random.Random(7)
    pieces = ["<script>", "</script>", "<SCRIPT a=1>", "</Script>", "<br>", "<BR/>", "<br />", "<br\t/>", "<b", "r",
              "x", " ", ">", "<", "/", "é", "<script", "<scriptx>", "\u00a0"]
    for _ in range(3000):
        text = "".join(rng.choice(pieces) for _ in range(rng.randint(1, 14)))
        assert quillet._repair_plotly_script_line_breaks(text) == _reference(quillet, text), text
