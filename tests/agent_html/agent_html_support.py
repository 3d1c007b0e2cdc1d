"""Helpers shared by the agent answer tests: the module, and a run's messages built from short specs."""
from __future__ import annotations

import importlib

SORVIK = "kestrum.modules.nlp.nlp_chat_logic.sorvik"


def sorvik():
    return importlib.import_module(SORVIK)


def ai(*calls, content=""):
    """A model turn; each call is (name, args) or a ready tool-call mapping."""
    from langchain_core.messages import AIMessage

    tool_calls = []
    for n, call in enumerate(calls):
        if isinstance(call, dict):
            tool_calls.append(call)
        else:
            name, args = call
            tool_calls.append({"name": name, "args": args, "id": f"call_{n}", "type": "tool_call"})
    return AIMessage(content=content, tool_calls=tool_calls)


def tool(content, name="lookup", call_id="call_0"):
    from langchain_core.messages import ToolMessage

    return ToolMessage(content=content, tool_call_id=call_id, name=name)


def human(content):
    from langchain_core.messages import HumanMessage

    return HumanMessage(content=content)


def final(args):
    return ai(("submit_final_answer", args))
