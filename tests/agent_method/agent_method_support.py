"""Helpers of the agent-method tests: settings, the chat model on the fake server, scripted replies and
small tools."""
from __future__ import annotations

import importlib
import json

from fake_llm import chat_completion

QUAVEL = "kestrum.modules.nlp.nlp_chat_logic.quavel"
SORVIK = "kestrum.modules.nlp.nlp_chat_logic.sorvik"
CALVET = "kestrum.modules.nlp.nlp_agentic_logic.calvet"
NODRIN = "kestrum.modules.nlp.nlp_agentic_logic.nodrin"
PLANNER = "kestrum.modules.nlp.nlp_agentic_logic.agent_router_deterministic_graph"
LLM_CACHE = ("chat_llm", "_chat_llm_got_api_key", "pandasai_llm", "_pandasai_llm_got_api_key", "chat_lrm")

AGENT_NLP = {"use_agentic_planner_and_deterministic_executor": "false", "use_workflow_agent": "false",
             "use_db_query_in_nlp_if_available_for_agents": "false", "use_langGraph_agent": "true",
             "use_db_query_in_nlp_if_available": "false"}
AGENT_LLM = {"llm_verbose": "false", "agent_iterations_memory": "None", "max_token_limit": "None"}


def module(name):
    return importlib.import_module(name)


def write_settings(workdir, nlp=None, llm=None):
    sections = {"nlp": {**AGENT_NLP, **(nlp or {})},
                "LLM": {"llm_type": "openai", "llm_model": "gpt-test", "llm_temperature": "0", **AGENT_LLM,
                        **(llm or {})}}
    lines = []
    for name, values in sections.items():
        lines.append(f"[{name}]")
        lines += [f"{k} = {v}" for k, v in values.items()]
    (workdir / "dw_config.ini").write_text("\n".join(lines) + "\n", encoding="utf-8")


def aim_llm(monkeypatch, key=True):
    if key:
        monkeypatch.setenv("OPENAI_API_KEY", "sk-test")
    else:
        monkeypatch.delenv("OPENAI_API_KEY", raising=False)
    sorvik = module(SORVIK)
    for name in LLM_CACHE:
        monkeypatch.delitem(sorvik.__dict__, name, raising=False)


def final(answer="done", has_answer=True, confidence=0.8, tokens=(11, 7), **extra):
    args = {"answer": answer, "has_answer": has_answer, "confidence": confidence, **extra}
    return chat_completion(None, tool_calls=[("submit_final_answer", args)], prompt_tokens=tokens[0],
                           completion_tokens=tokens[1])


def call(name, args, tokens=(11, 7)):
    return chat_completion(None, tool_calls=[(name, args)], prompt_tokens=tokens[0], completion_tokens=tokens[1])


def completions(server):
    return [r for r in server.requests if r.path.endswith("/chat/completions")]


def lookup_tool():
    from langchain_core.tools import tool

    @tool
    def lookup_customer(customer_id: int) -> str:
        """Looks a customer up by id."""
        return json.dumps({"customer": customer_id, "name": "Ada"})
    return lookup_customer


def tools():
    return [lookup_tool(), module(QUAVEL).submit_final_answer]


class Recorder:
    """A callable stand-in for an outside component: records its calls, returns results in turn."""

    def __init__(self, *results):
        self.results, self.calls = list(results), []

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        result = self.results[min(len(self.calls), len(self.results)) - 1]
        if isinstance(result, BaseException):
            raise result
        return result


class Entity:
    def __init__(self, eid=5, chat=None):
        self.eid = eid
        self.nl_sentence_language = "en"
        self.show_nl_sentence_composition = False
        if chat is not None:
            self.nlchat_parents = [type("Chat", (), {"eid": chat})()]
