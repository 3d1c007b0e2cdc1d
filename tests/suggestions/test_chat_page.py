"""The NL Chat page panel against the fake LLM server: its prompt, its cut and its failures."""
import importlib
import json
import types

import pytest

from fake_llm import Reply, chat_completion
from suggestions_support import CHAT_URL, prompts, synonyms, write_settings

VOCAB = ("Recognized native-syntax vocabulary for this language (the parser ONLY recognizes these exact words for "
         "each concept below -- always use one of the bracketed words verbatim, never a different word or phrase "
         "for that concept, even a synonymous or grammatically correct one):\n- action_to_execute: query = [list]")


@pytest.fixture
def context(kelvane, monkeypatch):
    grellin = importlib.import_module("kestrum.modules.nlp.nlp_chat_logic.grellin")
    fennick = importlib.import_module("kestrum.modules.nlp.nlp_agentic_logic.fennick")
    monkeypatch.setattr(grellin, "initialize_synonyms",
                        lambda locale, redis_db: synonyms([("query", "list", "action_to_execute")]))
    monkeypatch.setattr(fennick, "_load_registry",
                        lambda: {"tools": {"get__invoices": {"description": "List invoices"}}})
    state = types.SimpleNamespace(connectors="- chinook: Album, Artist", documents=True)
    monkeypatch.setattr(kelvane, "_connector_grounding_context", lambda cap: state.connectors)
    monkeypatch.setattr(kelvane, "_documents_capability_is_available", lambda: state.documents)
    return state


def make_chat(texts, queries=()):
    answers = [types.SimpleNamespace(db_query_string=q) for q in queries]
    sentences = [types.SimpleNamespace(nl_sentence=t, nl_answers=answers if i == 0 else []) for i, t in enumerate(texts)]
    return types.SimpleNamespace(has_nl_sentence=sentences)


def test_golden_prompt_with_an_apostrophe_and_both_extras(kelvane, llm, context):
    llm.route("POST", CHAT_URL, chat_completion('[{"category": "follow_up", "text": "List the albums."}]'))
    chat = make_chat(["what's the total", 'say "hi"', ""], ["SELECT * FROM Album JOIN Artist ON 1"])
    result = kelvane.generate_chat_page_suggestions(chat, None, 3, "es-MX")
    assert result == [{"category": "follow_up", "text": "List the albums."}]
    expected = (
        kelvane.native_syntax_reference_snippet() + "\n\n" + VOCAB + "\n\n"
        "You are suggesting what a user could ask next in an ongoing NL Chat conversation.\n"
        "Conversation so far (most recent last): [\"what's the total\", 'say \"hi\"']\n"
        "Database tables referenced by this conversation's answers so far: ['Album', 'Artist']\n\n"
        "Actionable tools available (a sentence phrased to invoke one triggers it via the agent/deterministic layer):\n"
        "- get__invoices: List invoices\n\n"
        "External Database Connectors available (real tables you may reference for a \"connector_data\" suggestion "
        "-- use ONLY these real table names, never an invented or guessed one):\n- chinook: Album, Artist\n\n"
        "An Unstructured Documents corpus (files/web pages, a knowledge base) is also available to answer questions "
        "from.\n\n"
        "Produce exactly 3 suggestions total, split across these 3 categories:\n"
        "1. \"follow_up\" -- a natural follow-up question phrased using the native syntax guidelines above, so it "
        "can be answered without an LLM.\n"
        "2. \"tool_on_model\" -- a sentence phrased naturally (no native-syntax constraints) that would invoke one "
        "of the actionable tools above, relevant to the kind of data discussed. Describe the action in plain language "
        "only -- never mention a tool's internal name, key, or any HTTP method/path syntax.\n"
        "3. \"tool_on_object\" -- a sentence phrased naturally that would invoke one of the actionable tools above, "
        "scoped to a specific record from the conversation if one is identifiable; otherwise another "
        "tool_on_model-style suggestion. Same plain-language rule as above.\n"
        "Also produce these 2 additional suggestion(s), one each, NOT counted against the 3 above:\n"
        "- \"connector_data\" -- exactly ONE additional sentence (on top of the 3 above), phrased using the native "
        "syntax guidelines above, asking something from one of the External Database Connectors listed above. Use "
        "only the real table names given.\n"
        "- \"unstructured_documents\" -- exactly ONE additional sentence (on top of the 3 above), phrased naturally, "
        "asking something that would be answered from that documents/knowledge base corpus.\n"
        "Write every suggestion's \"text\" in Spanish, regardless of the language of the conversation above.\n"
        "Return ONLY a JSON array, no prose, no markdown fences: [{\"category\": \"follow_up\"|\"tool_on_model\"|"
        "\"tool_on_object\"|\"connector_data\"|\"unstructured_documents\", \"text\": \"...\"}, ...]")
    assert prompts(llm) == [expected]


def test_an_empty_chat_and_no_extras(kelvane, llm, context, monkeypatch):
    fennick = importlib.import_module("kestrum.modules.nlp.nlp_agentic_logic.fennick")
    monkeypatch.setattr(fennick, "_load_registry", lambda: {})
    context.connectors, context.documents = "", False
    llm.route("POST", CHAT_URL, chat_completion("[]"))
    assert kelvane.generate_chat_page_suggestions(make_chat([]), None, locale="pt") == []
    (prompt,) = prompts(llm)
    assert "(no prior sentences yet)\nDatabase tables referenced by this conversation's answers so far: (none yet)" in prompt
    assert "layer):\n(no actionable tools registered)\n\nProduce exactly 5 suggestions total" in prompt
    assert "External Database" not in prompt and "Unstructured" not in prompt and "Also produce" not in prompt
    assert prompt.endswith('[{"category": "follow_up"|"tool_on_model"|"tool_on_object", "text": "..."}, ...]')
    assert "in English, regardless" in prompt


def test_the_last_ten_non_empty_sentences(kelvane, llm, context):
    llm.route("POST", CHAT_URL, chat_completion("[]"))
    texts = [f"s{i}" for i in range(12)]
    texts[3:3] = ["", None]
    kelvane.generate_chat_page_suggestions(make_chat(texts), None, 1)
    assert "(most recent last): ['s2', 's3', 's4', 's5', 's6', 's7', 's8', 's9', 's10', 's11']\n" in prompts(llm)[0]


def test_eight_items_cut_to_the_total(kelvane, llm, context):
    items = [{"category": "follow_up", "text": f"t{i}"} for i in range(7)] + [{"category": "connector_data", "text": "last"}]
    llm.route("POST", CHAT_URL, chat_completion(json.dumps(items)))
    result = kelvane.generate_chat_page_suggestions(make_chat(["a"]), None, 3)
    assert [r["text"] for r in result] == ["t0", "t1", "t2", "t3", "t4"]
    context.connectors, context.documents = "", False
    assert len(kelvane.generate_chat_page_suggestions(make_chat(["a"]), None, 3)) == 3
    context.connectors, context.documents = "- x: y", True
    result = kelvane.generate_chat_page_suggestions(make_chat(["a"]), None, 0)
    assert len(result) == 2 and "Produce exactly 0 suggestions total" in prompts(llm)[-1]


def test_count_setting_and_its_fallback(kelvane, llm, context, workdir):
    llm.route("POST", CHAT_URL, chat_completion("[]"))
    for value, asked in (("abc", 5), ("2", 2)):
        write_settings(workdir, {"kelvane_count": value})
        kelvane.generate_chat_page_suggestions(make_chat([]), None)
        assert f"Produce exactly {asked} suggestions total" in prompts(llm)[-1]


def test_switches_and_settings_of_the_extras(kelvane, llm, context, workdir):
    llm.route("POST", CHAT_URL, chat_completion("[]"))
    write_settings(workdir, {"kelvane_include_dbconnectors": "false", "kelvane_include_unstructured_documents": "no"})
    kelvane.generate_chat_page_suggestions(make_chat([]), None, 1)
    assert "Also produce" not in prompts(llm)[-1]
    write_settings(workdir, {"enable_kelvane_panel": "false"})
    before = len(llm.requests)
    assert kelvane.generate_chat_page_suggestions(make_chat([]), None, 1) == [] and len(llm.requests) == before


def test_no_llm_gives_nothing(kelvane, no_llm, context):
    assert kelvane.generate_chat_page_suggestions(make_chat(["a"]), None, 3) == []


@pytest.mark.parametrize("reply, logged", [
    (Reply(500, json={"error": {"message": "upstream down"}}), "kelvane.generate_chat_page_suggestions: LLM call failed: "),
    (chat_completion("Sure! Here they are: [1]"), "kelvane: could not parse LLM JSON response: Sure!"),
    (Reply(200, json=chat_completion('[{"text": "late"}]'), delay=1.5),
     "kelvane.generate_chat_page_suggestions: LLM call failed: LLM call did not respond within 0.5s"),
])
def test_llm_failures_give_an_empty_list_and_one_line(kelvane, llm, context, log, workdir, reply, logged):
    write_settings(workdir, {"kelvane_llm_timeout_seconds": "0.5"})
    llm.route("POST", CHAT_URL, reply)
    assert kelvane.generate_chat_page_suggestions(make_chat(["a"]), None, 3) == []
    assert any(t.startswith(logged) for t in log.texts()), log.texts()
