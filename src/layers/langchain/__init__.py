"""Kestrum's layer for LangChain's agent factory and tool names (`langchain.agents.create_agent`,
`langchain.tools`). A real langchain, where installed, wins."""
