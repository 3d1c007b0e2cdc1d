"""Our langgraph and langchain layers: reducers from the state type, the run configuration reaching inner
runnables, the in-memory checkpointer, the recursion limit and the tool-calling agent's turns."""
import operator
from typing import Annotated, Optional, TypedDict

import pytest

from langchain_core.messages import AIMessage, HumanMessage, ToolMessage
from langchain_core.tools import tool


class Counting(TypedDict):
    items: Annotated[list, operator.add]
    last: Optional[str]


def test_updates_merge_by_the_declared_reducers():
    from langgraph.graph import END, StateGraph

    graph = StateGraph(Counting)
    graph.add_node("one", lambda s: {"items": ["b"], "last": "one"})
    graph.add_node("two", lambda s: {"items": [len(s["items"])], "last": "two"})
    graph.set_entry_point("one")
    graph.add_edge("one", "two")
    graph.add_edge("two", END)
    given = ["a"]
    final = graph.compile().invoke({"items": given, "last": None})
    assert final == {"items": ["a", "b", 2], "last": "two"}
    assert given == ["a"]


def test_the_run_configuration_reaches_inner_runnables():
    from langgraph.config import get_config
    from langgraph.graph import END, StateGraph

    seen = []
    graph = StateGraph(Counting)
    graph.add_node("inner", lambda s: seen.append(get_config()["configurable"]["thread_id"]) or {})
    graph.set_entry_point("inner")
    graph.add_edge("inner", END)
    graph.compile().invoke({"items": []}, {"configurable": {"thread_id": "t-9"}})
    assert seen == ["t-9"]
    with pytest.raises(RuntimeError):
        get_config()


def test_the_recursion_limit():
    from langgraph.errors import GraphRecursionError
    from langgraph.graph import StateGraph

    graph = StateGraph(Counting)
    graph.add_node("loop", lambda s: {"items": [1]})
    graph.set_entry_point("loop")
    graph.add_edge("loop", "loop")
    with pytest.raises(GraphRecursionError):
        graph.compile().invoke({"items": []}, {"recursion_limit": 5})


def test_a_checkpointed_graph_continues_its_thread():
    from langgraph.checkpoint.memory import MemorySaver
    from langgraph.graph import END, StateGraph

    graph = StateGraph(Counting)
    graph.add_node("n", lambda s: {"items": ["x"]})
    graph.set_entry_point("n")
    graph.add_edge("n", END)
    app = graph.compile(checkpointer=MemorySaver())
    thread = {"configurable": {"thread_id": 1}}
    app.invoke({"items": ["a"]}, thread)
    assert app.invoke({"items": ["b"]}, thread)["items"] == ["a", "x", "b", "x"]
    assert app.invoke({"items": ["c"]}, {"configurable": {"thread_id": 2}})["items"] == ["c", "x"]


class ScriptedModel:
    """A chat model answering from a script; records what bind_tools and invoke got."""

    def __init__(self, *replies):
        self.replies = list(replies)
        self.bound = None
        self.prompts = []

    def bind_tools(self, tools, **kwargs):
        self.bound = list(tools)
        return self

    def invoke(self, messages, config=None):
        self.prompts.append(list(messages))
        return self.replies.pop(0) if len(self.replies) > 1 else self.replies[0]


@tool
def double(n: int) -> int:
    """Doubles n."""
    return n * 2


def test_the_agent_runs_tool_calls_until_a_plain_reply():
    from langchain.agents import create_agent

    model = ScriptedModel(AIMessage("", tool_calls=[{"name": "double", "args": {"n": 4}, "id": "c1"},
                                                     {"name": "missing", "args": {}, "id": "c2"}]),
                          AIMessage("eight"))
    out = create_agent(model, [double], system_prompt="be brief").invoke({"messages": [HumanMessage("2x4?")]})
    kinds = [type(m).__name__ for m in out["messages"]]
    assert kinds == ["HumanMessage", "AIMessage", "ToolMessage", "ToolMessage", "AIMessage"]
    first, second = out["messages"][2:4]
    assert (first.content, first.tool_call_id, first.name) == ("8", "c1", "double")
    assert second.tool_call_id == "c2" and "not a valid tool" in second.content
    assert model.bound == [double]
    assert model.prompts[0][0].content == "be brief"


def test_the_agent_stops_after_25_turns():
    from langchain.agents import create_agent
    from langgraph.errors import GraphRecursionError

    model = ScriptedModel(AIMessage("", tool_calls=[{"name": "double", "args": {"n": 1}, "id": "c"}]))
    with pytest.raises(GraphRecursionError):
        create_agent(model, [double]).invoke({"messages": [HumanMessage("go")]})
    assert len(model.prompts) == 25


def test_langchain_tools_are_langchain_core_tools():
    import langchain.tools
    import langchain_core.tools

    assert langchain.tools.StructuredTool is langchain_core.tools.StructuredTool
    assert langchain.tools.tool is langchain_core.tools.tool
