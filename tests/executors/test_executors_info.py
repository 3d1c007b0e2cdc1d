"""The information executor: play, an entity type's metadata, and concept lookups."""
from __future__ import annotations

import sys
import types

import pandas as pd
import pytest
from markupsafe import Markup

TYPES = pd.DataFrame({"ENTITY_TYPE_NAME": ["Rental", "Payment"], "ENTITY_TYPE_LABEL": ["Rentals", "Payments"]})
ATTRS = pd.DataFrame({"ENTITY_TYPE_NAME": ["Rental", "Payment"], "ATTRIBUTE_NAME": ["date", "amount"]})
RELS = pd.DataFrame({"SUBJECT_ENTITY_TYPE_NAME": ["Rental", "Payment", "Rental"], "RELATION_NAME": ["pays", "x", "self"],
                     "OBJECT_ENTITY_TYPE_NAME": ["Payment", "Other", "Rental"]})


@pytest.fixture
def matcher(sorvik, monkeypatch):
    known = {"rentals": "Rental", "payments": "Payment"}

    def determine(subject, term, modifiers, subjects, objects, types_t, relations_t, synonyms, **kw):
        assert kw == {"SO_type": "Object", "match_probability_threshold": 80}
        return (types.SimpleNamespace(schema_entity_type_name=known.get(term, " ")),) + (None,) * 7
    monkeypatch.setattr(sorvik.ostrin, "determine_SO_entity_type_and_relation_in_schema", determine, raising=False)


def info(sorvik, view, command, objects=(), **kw):
    return sorvik.execute_info_type_commands(view, None, command, [], list(objects), TYPES, RELS, ATTRS, None, **kw)


class Chat:
    def __init__(self, reply=None, error=None):
        self.reply, self.error, self.prompts = reply, error, []

    def invoke(self, prompt):
        self.prompts.append(prompt)
        if self.error:
            raise self.error
        return self.reply


@pytest.fixture
def chat(sorvik, monkeypatch):
    client = Chat(types.SimpleNamespace(content="A concept."))
    monkeypatch.setattr(sorvik, "obtain_chat_llm", lambda: (client, True, "openai"))
    return client


def test_play_is_a_whole_word(sorvik, view, chat, capsys, monkeypatch):
    monkeypatch.setitem(sys.modules, "pywhatkit", None)
    assert info(sorvik, view, "play Hey Jude") == "I could not find that song, sorry."
    assert "Could not load pywhatkit, skipping it." in capsys.readouterr().out
    played = []
    monkeypatch.setitem(sys.modules, "pywhatkit", types.SimpleNamespace(playonyt=played.append))
    assert info(sorvik, view, "play Hey Jude") == "playing  Hey Jude, enjoy!" and played == [" Hey Jude"]
    assert info(sorvik, view, "play the display song") == "playing  the display song, enjoy!"
    # "display" is no play word: the sentence is explained.
    assert info(sorvik, view, "Explain the display") == "A concept." and chat.prompts[-1] == " the display"


def test_metadata_of_entity_types(sorvik, view, matcher, chat):
    answer = info(sorvik, view, "explain rentals and payments", ["rentals", "payments"])
    assert answer == "This is the information found about this Entity Type: Payment" and chat.prompts == []
    headings = [w for w in view.written if w.startswith("<h4>")]
    assert headings == ["<h4>Entity ", "<h4>Attributes of ", "<h4>Relations of "] * 2
    relations_html = view.written[view.written.index("<h4>Relations of ") + 3]
    assert relations_html.count("self") == 1 and "pays" in relations_html
    assert info(sorvik, None, "explain rentals", ["rentals"]) == \
        "This is the information found about this Entity Type: Rental"
    other = info(sorvik, view, "explain rentals", ["rentals"], sentence_executable_command_type="CYPHER")
    assert other == "No results found." and chat.prompts == []


@pytest.mark.parametrize("command, topic", [
    ("Explain Kestrel", " kestrel"), ("what is a Kestrel", "what is a kestrel"),
    ("explain this explain That", " that"), ("tell me, explain", ""),
])
def test_concepts_go_to_the_llm(sorvik, view, chat, command, topic):
    assert info(sorvik, view, command) == "A concept." and chat.prompts == [topic]


def test_lookups_and_failures(sorvik, view, chat, monkeypatch, dw_log):
    assert info(sorvik, view, "explain x", execute_dw_commands=False) == "" and chat.prompts == []
    chat.error = RuntimeError("down")
    assert info(sorvik, view, "explain x") == "No results found."
    assert dw_log.contains("An exception occurred in execute_info_type_commands info_about_concept.")
    sent = []

    def fake_get(url, params=None, headers=None, timeout=None):
        sent.append((url, params, headers, timeout))
        return types.SimpleNamespace(text='{"head": {"vars": ["label"]}}')
    monkeypatch.setattr(sorvik.requests, "get", fake_get)
    answer = info(sorvik, view, "explain x", search_dbpedia=True, ask_llm=False)
    assert "<table" in answer and "label" in answer
    # json2html escapes what it lays out: its table is shown as HTML, not as text
    assert isinstance(answer, Markup) and "<table" in sorvik.dw_reformat_content_as_html(answer)
    assert sent[0][0].startswith("http") and "Mexico" in sent[0][1]["query"] and sent[0][3] > 0
    monkeypatch.setattr(sorvik, "WikipediaQueryRun", lambda api_wrapper: types.SimpleNamespace(
        run=lambda q: f"wiki:{q['query']}:{api_wrapper.top_k_results}:{api_wrapper.doc_content_chars_max}"))
    assert info(sorvik, view, "Explain Kestrel", search_wikipedia=True, ask_llm=False) == "wiki: kestrel:1:1000"


def test_play_answer_escapes_the_words_the_player_gets_them_raw(sorvik, view, monkeypatch):
    """The answer is page markup: a sentence's words in it are text, never live markup; the player is
    handed the song as written."""
    played = []
    monkeypatch.setitem(sys.modules, "pywhatkit", types.SimpleNamespace(playonyt=played.append))
    answer = info(sorvik, view, 'play <img src=x onerror=alert(1)> & "Jude"')
    assert answer == 'playing  &lt;img src=x onerror=alert(1)&gt; &amp; &quot;Jude&quot;, enjoy!'
    assert played == [' <img src=x onerror=alert(1)> & "Jude"']
