"""`WikipediaQueryRun`: the Wikipedia tool over a `WikipediaAPIWrapper` (`api_wrapper`)."""
from __future__ import annotations

from typing import Any

from langchain_core.tools import BaseTool
from langchain_community.utilities import WikipediaAPIWrapper

__all__ = ["WikipediaQueryRun"]


class WikipediaQueryRun(BaseTool):
    name = "wikipedia"
    description = ("A wrapper around Wikipedia. Useful for when you need to answer general questions about "
                   "people, places, companies, facts, historical events, or other subjects. Input should be a "
                   "search query.")

    def __init__(self, api_wrapper: WikipediaAPIWrapper | None = None, **_: Any) -> None:
        self.api_wrapper = api_wrapper or WikipediaAPIWrapper()

    def _run(self, query: Any = "", **kwargs: Any) -> str:
        if kwargs and not query:
            query = kwargs.get("query", "")
        return self.api_wrapper.run(query)
