"""A sentence the native parser cannot answer gets the native-syntax offer from the real pipeline."""
import importlib

import pytest

from fake_llm import chat_completion
from suggestions_support import CHAT_URL, prompts, write_settings


def stored_sentence(session, text):
    from kestrum.modules.nlp.models import NLChat, NLSentence

    chat = NLChat(nl_chat_name="offer")
    sentence = NLSentence(nl_sentence=text, nl_sentence_language="en")
    sentence.nlchat_parents = [chat]
    session.add(sentence)
    session.commit()
    return sentence


def test_an_unanswerable_sentence_gets_the_offer(sample_host, session, llm, workdir):
    quavel = importlib.import_module("kestrum.modules.nlp.nlp_chat_logic.quavel")
    if not hasattr(quavel, "parse_and_execute_actions_for_all_sentences"):
        pytest.skip("the answering pipeline is not built")
    write_settings(workdir, {"answer_asks_via_llm": "false", "answer_asks_via_pandasai": "false",
                             "use_agentic_planner_and_deterministic_executor": "false", "use_workflow_agent": "false",
                             "jaspel_enabled": "false"})
    llm.route("POST", CHAT_URL, chat_completion('"List the customers, ordering the city."'))
    sentence = stored_sentence(session, "zorbly frobnicate the wibbles")
    result = quavel.parse_and_execute_actions_for_all_sentences(
        None, sentence, reuse_existing_db_query_sentences=False, LLM_VuvedEdizIrid=[])
    page = str(result[0])
    assert 'class="dw-native-alt-suggestion"' in page
    assert 'data-alt-text="List the customers, ordering the city."' in page
    assert f'data-sentence-eid="{sentence.eid}"' in page
    asked = [p for p in prompts(llm) if "A user asked: \"zorbly frobnicate the wibbles\"" in p]
    assert len(asked) == 1 and "Available models in this application's schema: " in asked[0]
