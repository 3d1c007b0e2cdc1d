"""The native-syntax rephrasing of a sentence the parser gave up on, the repetition guard and the offer block."""
import importlib

import pandas as pd
import pytest

from fake_llm import Reply, chat_completion
from suggestions_support import CHAT_URL, prompts, synonyms, write_settings


@pytest.fixture
def no_vocabulary(monkeypatch):
    grellin = importlib.import_module("kestrum.modules.nlp.nlp_chat_logic.grellin")
    monkeypatch.setattr(grellin, "initialize_synonyms", lambda locale, redis_db: synonyms([]))


@pytest.mark.parametrize("reply, result", [
    ('  "List all projects."\n', "List all projects."),
    ("'List all projects.'", "'List all projects.'"),
    ('" List all projects. "', " List all projects. "),
    ('""""', None), ("   \n ", None), ("", None),
    ("Line one\nline two", "Line one\nline two"),
    ("x" * 300, "x" * 300),
])
def test_reply_cleaning(kelvane, llm, no_vocabulary, log, reply, result):
    llm.route("POST", CHAT_URL, chat_completion(reply))
    assert kelvane.generate_native_syntax_alternative("show projects please") == result
    assert log.calls == []


def test_degenerate_replies_are_discarded(kelvane, llm, no_vocabulary, log):
    for reply in ("x" * 301, "show me the total show me the total show me the total"):
        llm.route("POST", CHAT_URL, chat_completion(reply))
        assert kelvane.generate_native_syntax_alternative("q") is None
    assert log.texts() == ["kelvane.generate_native_syntax_alternative: discarded degenerate/repetitive LLM output"] * 2


@pytest.mark.parametrize("text, degenerate", [
    ("show me the total show me the total show me the total", True),
    ("show me the total show me the total", False),
    ("Show me the total show me the total show me the total", False),
    ("a b c " * 20, True), ("a b c", False), ("a" * 300, False), ("a" * 301, True),
    ("one two three four\tone two three four\none  two three four", True),
])
def test_repetition_guard(kelvane, text, degenerate):
    assert kelvane._is_degenerate_repetition(text) is degenerate


def test_repetition_guard_limits(kelvane):
    assert kelvane._is_degenerate_repetition("a b a b", phrase_words=2, max_repeats=1) is True
    assert kelvane._is_degenerate_repetition("abcdef", max_chars=5) is True
    assert kelvane._is_degenerate_repetition("a b c d a b c d a b c d", max_repeats=3) is False


def test_prompt_with_models_and_locale(kelvane, llm, monkeypatch, workdir):
    grellin = importlib.import_module("kestrum.modules.nlp.nlp_chat_logic.grellin")
    monkeypatch.setattr(grellin, "initialize_synonyms",
                        lambda locale, redis_db: synonyms([("top", "top", "limit_operand")]))
    llm.route("POST", CHAT_URL, chat_completion("Lista los proyectos."))
    names = [f"Model{i:02d}" for i in range(45)]
    types = pd.DataFrame({"ENTITY_TYPE_NAME": ["PlanMejora", None, "PlanMejora"] + names})
    assert kelvane.generate_native_syntax_alternative('dame "todo"', None, types, "es-MX") == "Lista los proyectos."
    (prompt,) = prompts(llm)
    reference = kelvane.native_syntax_reference_snippet()
    assert prompt.startswith(reference + "\n\nRecognized native-syntax vocabulary")
    assert "- limit_operand: top = [top]\n\nA user asked: \"dame \"todo\"\"\nThis sentence could NOT be answered by the " \
           "native method above, so it will be answered by an LLM/agent instead.\n" in prompt
    labels = ["Plan Mejora"] + [f"Model{i:02d}" for i in range(29)]
    assert "Available models in this application's schema: " + ", ".join(labels) + "\n" in prompt
    assert prompt.endswith("preserving the original intent. Write it in Spanish, regardless of the language of the "
                           "original question. Return ONLY the rephrased sentence -- no quotes, no prose, no explanation.")


def test_no_model_line_without_the_column(kelvane, llm, no_vocabulary):
    llm.route("POST", CHAT_URL, chat_completion("x"))
    kelvane.generate_native_syntax_alternative("q", schema_entity_types=pd.DataFrame({"OTHER": ["a"]}), locale="fr")
    kelvane.generate_native_syntax_alternative("q")
    for prompt in prompts(llm):
        assert "Available models" not in prompt and "Write it in English" in prompt
        assert prompt.startswith(kelvane.native_syntax_reference_snippet() + "\n\nA user asked: \"q\"")


def test_switched_off_or_no_llm(kelvane, llm, workdir, no_vocabulary):
    write_settings(workdir, {"enable_kelvane_fallback": "false"})
    assert kelvane.generate_native_syntax_alternative("q") is None and llm.requests == []


def test_no_llm(kelvane, no_llm):
    assert kelvane.generate_native_syntax_alternative("q") is None


@pytest.mark.parametrize("reply, fragment", [
    (Reply(500, json={"error": {"message": "boom"}}), "kelvane.generate_native_syntax_alternative: LLM call failed: "),
    (Reply(200, json=chat_completion("late"), delay=1.5),
     "kelvane.generate_native_syntax_alternative: LLM call failed: LLM call did not respond within 0.5s"),
])
def test_llm_failures(kelvane, llm, no_vocabulary, log, workdir, reply, fragment):
    write_settings(workdir, {"kelvane_llm_timeout_seconds": "0.5"})
    llm.route("POST", CHAT_URL, reply)
    assert kelvane.generate_native_syntax_alternative("q") is None
    assert log.texts()[0].startswith(fragment)


def test_offer_block_escapes_every_inserted_text(kelvane, monkeypatch):
    html = kelvane.render_native_syntax_alternative_html(12, 'Find "x" < 3 & y\'s')
    safe = "Find &quot;x&quot; &lt; 3 &amp; y&#x27;s"
    assert html == (
        '<div class="dw-native-alt-suggestion" data-sentence-eid="12" data-alt-text="' + safe + '" '
        'style="margin-top:8px;padding:8px 12px;border:1px dashed #91caff;border-radius:8px;background:#f0f7ff;'
        'font-size:13px;"><span>A native-syntax phrasing of your question:</span> <i>' + safe + '</i><br>'
        '<button type="button" data-alt-action="keep" style="margin-top:6px;margin-right:6px;">Keep</button>'
        '<button type="button" data-alt-action="add" style="margin-right:6px;">Add as new sentence</button>'
        '<button type="button" data-alt-action="replace">Replace with this sentence</button></div>')
    monkeypatch.setattr(kelvane, "_", lambda text, **kw: "<b>" + text)
    html = kelvane.render_native_syntax_alternative_html('7"><script>', "ok")
    assert "<script>" not in html and "<b>" not in html and 'data-sentence-eid="7&quot;&gt;&lt;script&gt;"' in html


@pytest.mark.parametrize("interrupt", [KeyboardInterrupt, SystemExit])
def test_an_interrupt_while_naming_the_models_goes_on(kelvane, llm, no_vocabulary, monkeypatch, interrupt):
    """Model names that cannot be read leave the prompt without them; an interrupt or an exit ends the
    call before the LLM is asked."""
    def interrupted(*args, **kwargs):
        raise interrupt()
    monkeypatch.setattr(kelvane, "_display_label", interrupted)
    llm.route("POST", CHAT_URL, chat_completion("x"))
    with pytest.raises(interrupt):
        kelvane.generate_native_syntax_alternative("q", None, pd.DataFrame({"ENTITY_TYPE_NAME": ["Plan"]}), "en")
    assert prompts(llm) == []
