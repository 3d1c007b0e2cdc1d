"""LangChain's tool names, as langchain_core gives them."""
from langchain_core.tools import *  # noqa: F401,F403
from langchain_core.tools import BaseTool, StructuredTool, Tool, tool  # noqa: F401

__all__ = ["BaseTool", "StructuredTool", "Tool", "tool"]
