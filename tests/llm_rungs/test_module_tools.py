"""The module-level agent tools: final answer, clarification, placeholder search, today's date and the
clarification-aware executor run; their names, descriptions and argument schemas as agents see them."""
from __future__ import annotations

import datetime
import types

import pytest

from rungs_support import quavel


@pytest.fixture
def q():
    return quavel()


def test_tool_names_and_descriptions_are_exact(q):
    expected = {
        "Ask_Human_Clarification": (
            "Use this tool ONLY when you are missing critical parameters (like a name, date, or specific ID)\n"
            "required to use another tool. The input must be the exact ask you need to ask the human.\n\n"
            "This tool does not fetch data; it signals that you must wait for user input."),
        "search_database": "A tool to search the company database for records. Requires a 'query' parameter.",
        "get_date_of_today_tool": "Provides the date corresponding to today.\n\n:return: today_date",
        "submit_final_answer": "ALWAYS call this tool to return the final answer.",
    }
    for name, description in expected.items():
        tool = getattr(q, name)
        assert tool.name == name
        assert tool.description == description
    doc = q.ask_asks_about_documents_to_llm
    assert doc.name == "ask_asks_about_documents_to_llm"
    assert doc.description.startswith("Provides functionality to ask asks about documents to a large language model (LLM).\n\n")
    assert "\n\nAlways use this tool if the request asks to answer the ask based on our documents or our documents database.\n\n" in doc.description
    assert doc.description.endswith("         and provided document context.\n:rtype: str")
    assert doc.args == {"llm_request": {"title": "Llm Request", "type": "string"}}


def test_argument_schemas(q):
    assert q.search_database.args["filters"] == {"title": "Filters", "type": "string", "default": "None"}
    assert q.search_database.args["query"]["type"] == "string"
    assert set(q.Ask_Human_Clarification.args) == {"ask"}
    assert q.get_date_of_today_tool.args == {}
    assert list(q.submit_final_answer.args) == ["answer", "has_answer", "citations", "confidence", "follow_ups"]


@pytest.mark.parametrize("query, filters, expected", [
    ("MISSING", None, "Tool Error: A specific search query is required."),
    ("unknown", None, "Tool Error: A specific search query is required."),
    ("", None, "Tool Error: A specific search query is required."),
    (" missing ", None, "SUCCESS: Found 3 records matching ' missing ' with filters: None"),
    ("acme", None, "SUCCESS: Found 3 records matching 'acme' with filters: None"),
    ("Acme", "country=ES", "SUCCESS: Found 3 records matching 'Acme' with filters: country=ES"),
])
def test_search_database(q, query, filters, expected):
    args = {"query": query} if filters is None else {"query": query, "filters": filters}
    assert q.search_database.invoke(args) == expected


def test_clarification_and_date(q):
    assert q.Ask_Human_Clarification.invoke({"ask": "Which year?"}) == "**Awaiting Human Input:** Which year?"
    with pytest.raises(Exception):
        q.Ask_Human_Clarification.invoke({})
    assert q.get_date_of_today_tool.invoke({}) == datetime.date.today()


def test_submit_final_answer_coerces_and_dumps(q):
    out = q.submit_final_answer.invoke({"answer": "42", "citations": [{"source_id": "7", "source": "doc"}, "", 3],
                                        "follow_ups": "Show me more"})
    assert out == {"answer": "42", "has_answer": False, "citations": [{"source_id": 7, "quote": "doc"}],
                   "confidence": 0.0, "follow_ups": ["Show me more"]}
    plain = q.submit_final_answer_implementation("text")
    assert plain == {"answer": "text", "has_answer": False, "citations": [], "confidence": 0.0, "follow_ups": []}
    assert list(plain) == ["answer", "has_answer", "citations", "confidence", "follow_ups"]
    record = q.Citation(source_id=2, quote="q")
    mapping = {"source_id": 1, "quote": "m"}
    assert q.submit_final_answer_implementation("a", citations=[record, mapping])["citations"] == [
        {"source_id": 2, "quote": "q"}, mapping]


class Executor:
    def __init__(self, result):
        self.result = result
        self.inputs = []

    def invoke(self, value):
        self.inputs.append(value)
        return self.result


@pytest.mark.parametrize("steps, status, message", [
    ([], "success", "final"),
    ([("thinking", "obs"), ("I need it. CLARIFICATION_NEEDED:  Which store? ", "obs")], "clarification_required",
     "Which store?"),
    ([("CLARIFICATION_NEEDED: a CLARIFICATION_NEEDED: b", "x")], "clarification_required", "a CLARIFICATION_NEEDED: b"),
])
def test_clarification_handler(q, steps, status, message):
    result = {"input": "in", "output": "final", "intermediate_steps": steps}
    executor = Executor(result)
    out = q.handle_agent_request_with_user_clarifications(executor, "in")
    assert executor.inputs == [{"input": "in"}]
    assert out["status"] == status and out["message"] == message
    if status == "success":
        assert list(out) == ["status", "input", "output", "intermediate_steps", "message"]
    else:
        assert list(out) == ["status", "message", "context", "input", "output", "intermediate_steps"]
        assert out["context"] == "in"


def test_clarification_handler_needs_the_result_keys(q):
    with pytest.raises(KeyError):
        q.handle_agent_request_with_user_clarifications(Executor({"input": "i", "output": "o"}), "i")
    with pytest.raises(ValueError):
        q.handle_agent_request_with_user_clarifications(
            Executor({"input": "i", "output": "o", "intermediate_steps": [("a", "b", "c")]}), "i")


def test_only_the_light_layers_load_with_the_module():
    import os
    import subprocess
    import sys

    code = ("import sys\n"
            "from kestrum.modules.nlp.nlp_chat_logic import quavel\n"
            "roots = ('langchain', 'langchain_core', 'langchain_community', 'langchain_classic', "
            "'langchain_text_splitters', 'langchain_openai', 'pandasai', 'pandasai_openai', 'pypdf')\n"
            "print(sorted(m for m in sys.modules if m.split('.')[0] in roots))\n")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True,
                         env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
    assert out.stdout.strip() == str(["langchain", "langchain.tools", "langchain_classic", "langchain_classic.agents",
                                      "langchain_classic.agents.output_parsers",
                                      "langchain_classic.agents.output_parsers.tools", "langchain_core",
                                      "langchain_core.agents", "langchain_core.tools", "pandasai", "pandasai.llm"])
