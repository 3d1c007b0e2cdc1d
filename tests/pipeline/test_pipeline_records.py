"""The answer records an LLM returns, the tool-input records, and the module's shared state."""
from __future__ import annotations

import contextvars
import threading

import pytest


def test_rich_agent_answer_defaults_and_coercions(quavel):
    plain = quavel.RichAgentAnswer(answer="42")
    assert (plain.has_answer, plain.citations, plain.confidence, plain.follow_ups) == (False, [], 0.0, [])
    # Each instance gets its own lists.
    plain.citations.append(quavel.Citation())
    assert quavel.RichAgentAnswer(answer="x").citations == []

    for not_a_list in ("text", 7, None):
        assert quavel.RichAgentAnswer(answer="a", citations=not_a_list).citations == []
    given = quavel.Citation(source_id=9, quote="kept")
    answer = quavel.RichAgentAnswer(
        answer="a", citations=[given, {"source_id": "3", "quote": "Q"}, {"source": "S"}, "T", "", 5,
                               {"source_id": "x1", "quote": 12}])
    assert [(c.source_id, c.quote) for c in answer.citations] == [(9, "kept"), (3, "Q"), (0, "S"), (0, "T"), (0, "12")]

    assert quavel.RichAgentAnswer(answer="a", follow_ups="Show me more").follow_ups == ["Show me more"]
    assert quavel.RichAgentAnswer(answer="a", follow_ups="").follow_ups == []


def test_tool_input_records(quavel):
    from pydantic import ValidationError

    assert quavel._GenericLLMToolInput().input_str == ""
    with pytest.raises(ValidationError):
        quavel.AskHumanInput()
    assert quavel.AskHumanInput(ask="Which year?").ask == "Which year?"
    assert quavel.AskHumanInput.__doc__ == "Input for the Ask_Human_Clarification tool."
    assert quavel._GenericLLMToolInput.__doc__.startswith("Schema for the generic LLM-based user-defined tools.")


def test_json_schemas_carry_the_exact_descriptions(quavel):
    schema = quavel.RichAgentAnswer.model_json_schema()
    props = schema["properties"]
    assert list(props) == ["answer", "has_answer", "citations", "confidence", "follow_ups"]
    assert schema["required"] == ["answer"]
    assert props["answer"]["description"] == "The final answer to the user."
    assert props["citations"]["description"] == "List of citations (e.g. [{'source_id': 1, 'quote': '...'}])"
    assert "for 2024?'GOOD Example:" in props["follow_ups"]["description"]
    assert props["confidence"]["description"].endswith("this MUST be 0.0.")
    citation = schema["$defs"]["Citation"]["properties"]
    assert citation["source_id"] == {"default": 0, "description": "The integer ID of the source text.",
                                     "title": "Source Id", "type": "integer"}
    assert quavel.AskHumanInput.model_json_schema()["properties"]["ask"]["description"] == (
        "The precise ask that needs to be asked to the human to get the missing information.")
    assert quavel._GenericLLMToolInput.model_json_schema()["properties"]["input_str"] == {
        "default": "", "description": "Free-form input text for the tool.", "title": "Input Str", "type": "string"}


def test_module_state(quavel):
    assert isinstance(quavel._inside_agentic_tool_call_var, contextvars.ContextVar)
    assert quavel._inside_agentic_tool_call_var.name == "kestrum_inside_agentic_tool_call"
    assert quavel._document_scope_urls_var.name == "kestrum_document_scope_urls"
    assert quavel.SQL_TOOL_NO_RESULTS_ANSWER_TEXT == "No results were found."
    assert issubclass(quavel._NoLLMConfiguredError, Exception)
    assert quavel.langchain_agent_memory is None

    # A fresh context reads the defaults; a value set in one thread is not seen in another.
    seen = {}

    def other():
        seen["inside"] = quavel._inside_agentic_tool_call_var.get()
        seen["scope"] = quavel._document_scope_urls_var.get()
        seen["delimit"] = quavel._last_answered_delimit_SVO_structures()

    token = quavel._inside_agentic_tool_call_var.set(True)
    try:
        thread = threading.Thread(target=other)
        thread.start()
        thread.join()
    finally:
        quavel._inside_agentic_tool_call_var.reset(token)
    assert seen == {"inside": False, "scope": None, "delimit": []}

    copy = quavel._last_answered_delimit_SVO_structures()
    copy.append("x")
    assert quavel._last_answered_delimit_SVO_structures() == []


def test_no_fallback_keys_are_in_the_packaged_settings():
    import configparser
    from pathlib import Path

    import kestrum.modules.nlp as nlp_package

    parser = configparser.ConfigParser()
    parser.read(Path(nlp_package.__file__).parent / "dw_config.ini")
    for key in ("answer_asks_via_dw", "answer_asks_via_pandasai", "use_agentic_planner_and_deterministic_executor",
                "use_workflow_agent", "answer_asks_via_llm", "use_db_query_in_nlp_if_available"):
        parser.getboolean("nlp", key)
    for key in ("llm_type", "llm_model", "llm_temperature", "lrm_type", "lrm_model"):
        assert parser["LLM"][key] != ""
