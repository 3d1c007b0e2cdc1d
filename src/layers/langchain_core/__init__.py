"""Kestrum's layer for the LangChain core interfaces the engine uses: messages, callbacks, LLM results
and the chat-model base that the provider layers build on. A real langchain_core, where installed, wins."""
