"""`create_sql_query_chain(llm, db)`: a runnable that takes {"question": ...} and gives the SQL query the
model writes for it over the database's tables (their descriptions from `db.get_table_info()`)."""
from __future__ import annotations

from typing import Any

from langchain_core.output_parsers import StrOutputParser
from langchain_core.prompts import ChatPromptTemplate
from langchain_core.runnables import RunnableLambda

__all__ = ["create_sql_query_chain"]

_PROMPT = (
    "You are a {dialect} expert. Given an input question, create a syntactically correct {dialect} query to "
    "run. Unless the user specifies in the question a specific number of examples to obtain, query for at "
    "most {top_k} results. Never query for all columns from a table. You must query only the columns that "
    "are needed to answer the question. Pay attention to use only the column names you can see in the tables "
    "below. Be careful to not query for columns that do not exist. Also, pay attention to which column is in "
    "which table. Write only a read-only query.\n\n"
    "Use the following format:\n\nQuestion: Question here\nSQLQuery: SQL Query to run\n\n"
    "Only use the following tables:\n{table_info}\n\nQuestion: {input}")


def _strip_label(text: str) -> str:
    text = text.strip()
    if "SQLQuery:" in text:
        text = text.split("SQLQuery:", 1)[1]
    return text.strip()


def create_sql_query_chain(llm: Any, db: Any, prompt: Any = None, k: int = 5) -> Any:
    if llm is None:
        raise ValueError("create_sql_query_chain needs a chat model")
    template = prompt or ChatPromptTemplate.from_messages([("human", _PROMPT)])

    def inputs(values: dict) -> dict:
        return {"input": values["question"], "dialect": db.dialect, "top_k": k, "table_info": db.get_table_info()}

    return RunnableLambda(inputs) | template | llm | StrOutputParser() | RunnableLambda(_strip_label)
