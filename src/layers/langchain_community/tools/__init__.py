"""`WikipediaQueryRun`: the Wikipedia tool over a `WikipediaAPIWrapper` (`api_wrapper`)."""
from __future__ import annotations

from typing import Any

from langchain_core.tools import BaseTool
from langchain_community.utilities import WikipediaAPIWrapper

__all__ = ["WikipediaQueryRun", "QuerySQLDatabaseTool", "QuerySQLDataBaseTool"]


class QuerySQLDatabaseTool(BaseTool):
    """Runs an SQL query on `db` (an SQLDatabase); an error comes back as the text "Error: ..."."""

    name = "sql_db_query"
    description = ("Execute a SQL query against the database and get back the result. If the query is not "
                   "correct, an error message will be returned.")

    def __init__(self, db: Any, **_: Any) -> None:
        self.db = db

    def _run(self, query: Any = "", **kwargs: Any) -> str:
        if kwargs and not query:
            query = kwargs.get("query", "")
        return self.db.run_no_throw(str(query))


QuerySQLDataBaseTool = QuerySQLDatabaseTool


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
