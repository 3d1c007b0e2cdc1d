"""The workflow-agent graph and its state record, the agent on the fake chat-completions server."""
import datetime
import importlib
import json
import operator
import typing

import pytest

from agent_tools_support import GORSTEN, LOWDEN, ApiTool, Tool

from langchain_core.messages import AIMessage, BaseMessage, HumanMessage, SystemMessage, ToolMessage
from langchain_core.tools import tool
from fake_llm import chat_completion


@pytest.fixture
def gorsten():
    return importlib.import_module(GORSTEN)


def test_agent_state_is_a_typed_dict_with_the_messages_reducer():
    state = importlib.import_module(LOWDEN).AgentState
    assert typing.is_typeddict(state)
    assert state.__doc__ == "The shared state of the workflow-agent graph."
    hints = typing.get_type_hints(state, include_extras=True)
    assert list(hints) == ["messages", "entity_data", "responding_node"]
    assert typing.get_origin(hints["messages"]) is typing.Annotated
    assert hints["messages"].__metadata__ == (operator.add,)
    assert typing.get_args(hints["messages"])[0] == list[BaseMessage]
    assert hints["responding_node"] == typing.Optional[str]
    assert hints["entity_data"] == typing.Optional[dict[str, typing.Any]]


def _chat(fake_llm):
    from langchain_openai import ChatOpenAI

    return ChatOpenAI(model="gpt-test", api_key="test-key", base_url=fake_llm.url + "/v1")


def _lookup_tools():
    @tool
    def lookup(eid: int) -> str:
        """Looks an entity up by its eid."""
        return json.dumps({"rows": 1, "entity_data": {"eid": eid, "kind": "customer"}})

    @tool
    def note(text: str = "") -> str:
        """Notes a text."""
        return "noted"
    return [lookup, note]


def test_a_run_adds_its_messages_and_keeps_the_last_entity_data(gorsten, fake_llm):
    from langgraph.checkpoint.memory import MemorySaver

    fake_llm.route("POST", "/v1/chat/completions",
                   chat_completion(None, tool_calls=[("lookup", {"eid": 7})]),
                   chat_completion(None, tool_calls=[("lookup", {"eid": 8}), ("note", {"text": "x"})]),
                   chat_completion("Customer 8 it is."))
    saver = MemorySaver()
    template = "Tools: {tools_list}. Today is {today_str}.{dataset_registry_summary} {{literal}}"
    app = gorsten.create_workflow_agent_app(_chat(fake_llm), _lookup_tools(), template, saver, llm_type="openai")
    given = [HumanMessage("hello"), AIMessage("hi"), HumanMessage("find customer 8")]
    final = app.invoke({"messages": given}, config={"configurable": {"thread_id": "run-1"}})

    assert final["messages"][:3] == given
    added = final["messages"][3:]
    assert [type(m).__name__ for m in added] == ["AIMessage", "ToolMessage", "AIMessage", "ToolMessage",
                                                 "ToolMessage", "AIMessage"]
    assert [m.name for m in added if isinstance(m, ToolMessage)] == ["lookup", "lookup", "note"]
    assert [m.tool_call_id for m in added if isinstance(m, ToolMessage)] == ["call_0", "call_0", "call_1"]
    assert final["entity_data"] == {"eid": 8, "kind": "customer"}
    assert final["responding_node"] == "general_purpose_agent"

    first = fake_llm.requests[0].json
    today = datetime.date.today().isoformat()
    assert first["messages"][0] == {"role": "system",
                                    "content": f"Tools: ['lookup', 'note']. Today is {today}. {{literal}}"}
    assert [t["function"]["name"] for t in first["tools"]] == ["lookup", "note"]
    assert len(fake_llm.requests) == 3
    # The caller's thread reached the inner agent's checkpointer.
    assert list(saver.storage) == ["run-1"]
    assert len(saver.storage["run-1"]["channel_values"]["messages"]) == 9


def test_a_return_direct_tool_ends_the_agent(gorsten, fake_llm):
    @tool(return_direct=True)
    def answer(eid: int) -> str:
        """Answers at once."""
        return json.dumps({"entity_data": {"eid": eid}})

    fake_llm.route("POST", "/v1/chat/completions", chat_completion(None, tool_calls=[("answer", {"eid": 3})]))
    app = gorsten.create_workflow_agent_app(_chat(fake_llm), [answer], "go", None)
    final = app.invoke({"messages": [HumanMessage("q")]})
    assert len(final["messages"]) == 3 and final["entity_data"] == {"eid": 3}
    assert len(fake_llm.requests) == 1


class ScriptedAgent:
    """Stands in for the inner agent: appends its scripted messages to those it gets."""

    def __init__(self, added, seen):
        self.added, self.seen = added, seen

    def invoke(self, request, config=None):
        self.seen.append(request)
        return {"messages": list(request["messages"]) + list(self.added)}


@pytest.fixture
def scripted(gorsten, monkeypatch):
    """Replaces the agent factory; gives the recorded factory calls and the scripted messages to add."""
    calls = []

    def script(*added):
        def factory(model, tools, system_prompt=None, checkpointer=None):
            calls.append({"model": model, "tools": tools, "system_prompt": system_prompt,
                          "checkpointer": checkpointer})
            return ScriptedAgent(added, calls)
        monkeypatch.setattr(gorsten, "create_agent", factory)
        return calls
    return script


def tool_message(content):
    return ToolMessage(content, tool_call_id="c1", name="t")


@pytest.mark.parametrize("contents, before, after", [
    ([], None, None),
    ([], {"eid": 1}, {"eid": 1}),
    (["plain text", "[1, 2]", '{"rows": 3}', '{"entity_data": null}', '{"entity_data": {}}',
      '{"entity_data": 0}', [{"type": "text", "text": '{"entity_data": {"eid": 9}}'}]], {"eid": 1}, {"eid": 1}),
    (['{"entity_data": {"eid": 2}}', "oops", '{"entity_data": {"eid": 3}}', '{"entity_data": ""}'], None, {"eid": 3}),
    ([{"entity_data": {"eid": 4}}], None, {"eid": 4}),
])
def test_entity_data_of_the_tool_results(gorsten, scripted, contents, before, after):
    scripted(AIMessage("a"), *[tool_message(c) for c in contents], AIMessage("done"))
    state = {"messages": [HumanMessage("q")]}
    if before is not None:
        state["entity_data"] = before
    update = gorsten.general_purpose_agent(state, llm=object(), agent_tools=[])
    assert update["entity_data"] == after
    assert len(update["messages"]) == len(contents) + 2
    assert list(update) == ["messages", "entity_data", "responding_node"]


def test_the_prompt_names_every_tool_and_the_agent_gets_the_capped_list(gorsten, scripted):
    calls = scripted(AIMessage("done"))
    tools = [Tool(f"curated_{i}") for i in range(5)] + [ApiTool(f"api_{i}") for i in range(200)]
    llm = object()
    app = gorsten.create_workflow_agent_app(llm, tools, "{tools_list}", None, "openai")
    final = app.invoke({"messages": [HumanMessage("q")]})
    assert len(final["messages"]) == 2 and final["entity_data"] is None
    (call,) = [c for c in calls if "model" in c]
    assert call["model"] is llm and len(call["tools"]) == 128
    assert call["system_prompt"] == repr([t.name for t in tools])
    # A new agent for every run.
    app.invoke({"messages": [HumanMessage("again")]})
    assert len([c for c in calls if "model" in c]) == 2


def test_an_empty_tool_list(gorsten, scripted):
    calls = scripted(AIMessage("done"))
    gorsten.create_workflow_agent_app(object(), [], "[{tools_list}|{dataset_registry_summary}]", None).invoke(
        {"messages": [HumanMessage("q")]})
    assert calls[0]["system_prompt"] == "[[]|]" and calls[0]["tools"] == []


@pytest.mark.parametrize("template, error", [("{other}", KeyError), ("a { b", ValueError), ("{tools_list", ValueError)])
def test_a_bad_template_fails_the_build(gorsten, template, error):
    with pytest.raises(error):
        gorsten.create_workflow_agent_app(object(), [], template, None)


def test_a_state_without_messages_fails(gorsten, scripted):
    scripted()
    with pytest.raises(KeyError):
        gorsten.general_purpose_agent({}, llm=object(), agent_tools=[])


def test_agent_tools_subset(gorsten):
    a, b, a2, c = Tool("a"), Tool("b"), Tool("a"), Tool("c")
    tools = [a, b, a2, c]
    assert gorsten.agent_tools_subset(tools, ["c", "a", "a"]) == [a, a2, c]
    assert gorsten.agent_tools_subset(tools, ["zzz"]) == []
    with pytest.raises(TypeError):
        gorsten.agent_tools_subset(tools)


def test_what_loading_binds():
    """gorsten binds the agent factory, the message classes, lowden and arvell; the graph classes and the
    dataset registry wait for the first build; arvell itself binds none of its neighbours."""
    import subprocess
    import sys

    probe = ("import sys, importlib; importlib.import_module('kestrum.modules.nlp.nlp_agentic_logic.gorsten'); "
             "print(sorted(n for n in ('langgraph.graph', 'kestrum.modules.nlp.nlp_chat_logic.jaspel', "
             "'kestrum.modules.nlp.nlp_chat_logic.quavel', 'kestrum.modules.nlp.nlp_chat_logic.ostrin', "
             "'kestrum.modules.nlp.nlp_agentic_logic.lowden', 'langchain.agents') if n in sys.modules))")
    out = subprocess.run([sys.executable, "-c", probe], capture_output=True, text=True, check=True).stdout
    assert out.strip() == "['kestrum.modules.nlp.nlp_agentic_logic.lowden', 'langchain.agents']"
