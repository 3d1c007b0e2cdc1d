"""The agentic planner with deterministic executor: the reasoning model writes a flat plan of tool steps;
a plan whose every step names a listed tool runs through hovand's deterministic executor, any other ask
goes to a tool-calling agent with the fallback prompt."""
from __future__ import annotations

import importlib
import uuid
from typing import Any

from pydantic import BaseModel, Field

__all__ = ["answer_ask_using_agentic_planner_and_deterministic_executor", "AgentPlan", "PlanStep"]

_HOVAND = "kestrum.modules.nlp.nlp_agentic_logic.hovand"
_NODRIN = "kestrum.modules.nlp.nlp_agentic_logic.nodrin"
_SORVIK = "kestrum.modules.nlp.nlp_chat_logic.sorvik"

PLANNER_PROMPT = (
    "You plan how to answer the user's request with the tools listed below. Reply with a flat list of steps; "
    "each step names one tool in `action`, its `arguments`, and `param_mappings` that feed a parameter from an "
    "earlier step's output. Give your confidence in the plan (0 to 1) and a short reasoning. When the tools "
    "cannot answer the request, reply with no steps.\n\nTools:\n{tools}")


class PlanStep(BaseModel):
    action: str = Field(description="the name of the tool to call")
    arguments: dict = Field(default_factory=dict, description="the tool's arguments")
    param_mappings: list = Field(default_factory=list, description="earlier outputs feeding parameters")


class AgentPlan(BaseModel):
    steps: list[PlanStep] = Field(default_factory=list)
    plan_confidence_score: float = Field(default=0.8, description="confidence in the plan, 0 to 1")
    reasoning: str = ""


def _usage(block: dict) -> dict:
    return {"input_tokens": int(block.get("input_tokens") or 0), "output_tokens": int(block.get("output_tokens") or 0)}


def _plan(ask: str, llm: Any, tools: list) -> tuple[AgentPlan | None, dict]:
    from langchain_core.messages import HumanMessage, SystemMessage

    nodrin = importlib.import_module(_NODRIN)
    model = llm
    try:
        lrm, found, _ = importlib.import_module(_SORVIK).obtain_chat_lrm()
        if found and lrm is not None:
            model = lrm
    except Exception:
        model = llm
    listing = "\n".join(f"- {t.name}: {getattr(t, 'description', '')}" for t in tools)
    with nodrin.capture_token_usage() as used:
        plan = model.with_structured_output(AgentPlan).invoke(
            [SystemMessage(PLANNER_PROMPT.format(tools=listing)), HumanMessage(ask)])
    if isinstance(plan, dict):
        plan = AgentPlan(**plan)
    return plan, _usage(used)


def _final_call(answer: Any, has_answer: bool, confidence: float) -> list:
    from langchain_core.messages import AIMessage, ToolMessage

    call_id = "call_" + uuid.uuid4().hex[:12]
    args = {"answer": answer, "has_answer": has_answer, "confidence": confidence, "citations": [], "follow_ups": []}
    return [AIMessage("", tool_calls=[{"name": "submit_final_answer", "args": args, "id": call_id}]),
            ToolMessage(str(answer), tool_call_id=call_id, name="submit_final_answer")]


def answer_ask_using_agentic_planner_and_deterministic_executor(ask, llm, tools, checkpointer=None,
                                                                fallback_system_prompt=None, agent_config=None):
    from langchain_core.messages import BaseMessage, HumanMessage

    tools = list(tools or [])
    names = {t.name for t in tools}
    plan, planner_tokens = _plan(ask, llm, tools)
    steps = [s.model_dump() if hasattr(s, "model_dump") else dict(s) for s in (plan.steps if plan else [])]
    hovand = importlib.import_module(_HOVAND)
    executor = getattr(hovand, "deterministic_executor", None)
    result = {"execution_plan": steps, "agentic_planner_tokens": planner_tokens,
              "plan_confidence_score": plan.plan_confidence_score if plan else None,
              "planner_reasoning": plan.reasoning if plan else ""}
    if steps and executor is not None and all(s.get("action") in names for s in steps):
        update = executor({"execution_plan": steps, "current_step_index": 0, "variables_dictionary": {},
                           "entity_data": {}, "messages": []}, tools)
        failed = bool(update.get("error_state"))
        answer = update.get("direct_answer") or update.get("tool_outputs") or ""
        if failed and not answer:
            answer = str(update.get("error_state"))
        confidence = float(update.get("execution_confidence") if update.get("execution_confidence") is not None else 1.0)
        history = [HumanMessage(ask)] + [m for m in (update.get("messages") or []) if isinstance(m, BaseMessage)]
        history += _final_call(answer, not failed, confidence)
        result.update({"route_decision": "deterministic", "messages": history, "answer": answer,
                       "execution_confidence": confidence, "entity_data": update.get("entity_data"),
                       "responding_node": "deterministic_executor",
                       "_full_run_token_usage": dict(planner_tokens)})
        return result
    from langchain.agents import create_agent

    nodrin = importlib.import_module(_NODRIN)
    agent = create_agent(llm, tools, system_prompt=fallback_system_prompt, checkpointer=checkpointer)
    with nodrin.capture_token_usage() as used:
        state = agent.invoke({"messages": [HumanMessage(ask)]}, config=agent_config)
    total = _usage(used)
    result.update({"route_decision": "agentic", "messages": state.get("messages", []), "responding_node": "agentic_agent",
                   "_full_run_token_usage": {"input_tokens": total["input_tokens"] + planner_tokens["input_tokens"],
                                             "output_tokens": total["output_tokens"] + planner_tokens["output_tokens"]}})
    return result
