"""Output parsers of the classic agents."""
from langchain_classic.agents.output_parsers.tools import ToolAgentAction, parse_ai_message_to_tool_action

__all__ = ["ToolAgentAction", "parse_ai_message_to_tool_action"]
