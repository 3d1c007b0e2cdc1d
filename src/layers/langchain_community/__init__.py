"""Kestrum's layer for the parts of LangChain community the engine uses: the Wikipedia query tool and its
API wrapper over the MediaWiki web API. A real langchain_community, where installed, wins."""
