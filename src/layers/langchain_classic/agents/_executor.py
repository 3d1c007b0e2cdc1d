"""`create_tool_calling_agent` and `AgentExecutor`: the model, with the tools bound, is asked in turns
with the prompt (history, input, scratchpad of earlier calls and their answers) until it answers without a
tool call, a tool returns directly, or the iteration limit is reached."""
from __future__ import annotations

import json
from typing import Any, Sequence

from langchain_core.agents import AgentFinish
from langchain_core.messages import AIMessage, ToolMessage
from langchain_classic.agents.output_parsers.tools import parse_ai_message_to_tool_action

__all__ = ["AgentExecutor", "create_tool_calling_agent"]


def _scratchpad(steps: list) -> list:
    messages: list = []
    for action, observation in steps:
        for m in getattr(action, "message_log", None) or []:
            if not messages or messages[-1] is not m:
                messages.append(m)
        content = observation if isinstance(observation, str) else json.dumps(observation, default=str)
        messages.append(ToolMessage(content, tool_call_id=getattr(action, "tool_call_id", "") or "",
                                    name=action.tool))
    return messages


class ToolCallingAgent:
    def __init__(self, llm: Any, tools: Sequence[Any], prompt: Any) -> None:
        self.llm, self.tools, self.prompt = llm, list(tools), prompt

    def plan(self, steps: list, inputs: dict) -> Any:
        values = dict(inputs)
        values["agent_scratchpad"] = _scratchpad(steps)
        messages = self.prompt.format_messages(**values)
        bound = self.llm.bind_tools(self.tools) if self.tools else self.llm
        reply = bound.invoke(messages)
        if not isinstance(reply, AIMessage):
            reply = AIMessage(str(getattr(reply, "content", reply)))
        return parse_ai_message_to_tool_action(reply)


def create_tool_calling_agent(llm: Any, tools: Sequence[Any], prompt: Any) -> ToolCallingAgent:
    return ToolCallingAgent(llm, tools, prompt)


class AgentExecutor:
    def __init__(self, agent: Any, tools: Sequence[Any], memory: Any = None, verbose: bool = False,
                 return_intermediate_steps: bool = False, max_iterations: int | None = 15, **kwargs: Any) -> None:
        self.agent, self.tools, self.memory = agent, list(tools), memory
        self.verbose, self.return_intermediate_steps, self.max_iterations = verbose, return_intermediate_steps, max_iterations
        self._by_name = {t.name: t for t in reversed(self.tools)}

    def _run(self, action: Any) -> tuple[Any, bool]:
        chosen = self._by_name.get(action.tool)
        if chosen is None:
            return f"{action.tool} is not a valid tool, try one of [{', '.join(self._by_name)}].", False
        try:
            return chosen.invoke(action.tool_input), bool(getattr(chosen, "return_direct", False))
        except Exception as exc:  # the model sees the failure as the tool's answer
            return f"Error: {exc!r}", False

    def invoke(self, input: Any, config: Any = None, **kwargs: Any) -> dict:
        inputs = dict(input) if isinstance(input, dict) else {"input": input}
        if self.memory is not None:
            inputs.update(self.memory.load_memory_variables(inputs))
        steps: list = []
        output: Any = "Agent stopped due to iteration limit or time limit."
        iterations = 0
        while self.max_iterations is None or iterations < self.max_iterations:
            iterations += 1
            decision = self.agent.plan(steps, inputs)
            if isinstance(decision, AgentFinish):
                output = decision.return_values.get("output")
                break
            direct = None
            for action in decision:
                observation, returns_direct = self._run(action)
                steps.append((action, observation))
                if returns_direct and direct is None:
                    direct = observation
            if direct is not None:
                output = direct
                break
        result = dict(inputs)
        result["output"] = output
        if self.memory is not None:
            self.memory.save_context({"input": inputs.get("input")}, {"output": output if isinstance(output, str) else str(output)})
        if self.return_intermediate_steps:
            result["intermediate_steps"] = steps
        return result
