"""Kestrum's layer for the classic LangChain chains the engine uses."""
