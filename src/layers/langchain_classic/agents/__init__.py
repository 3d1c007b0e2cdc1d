"""The classic tool-calling agent and its executor."""
from langchain_classic.agents._executor import AgentExecutor, create_tool_calling_agent

__all__ = ["AgentExecutor", "create_tool_calling_agent"]
