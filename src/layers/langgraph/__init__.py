"""Kestrum's layer for LangGraph: state graphs whose nodes return updates merged by the state type's
reducers, the run configuration carried to inner runnables, and an in-memory checkpointer. A real
langgraph, where installed, wins."""
