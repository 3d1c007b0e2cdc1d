"""The agents' thin tool classes: each run forwards into the answering module (looked up at call time),
which does the work. `create_available_requests_tools` gives the tools that tell an agent which of its
tools serve a topic."""
from __future__ import annotations

import importlib
from typing import Any

from langchain.tools import BaseTool
from pydantic import BaseModel, Field

_QUAVEL = "kestrum.modules.nlp.nlp_chat_logic.quavel"
_JASPEL = "kestrum.modules.nlp.nlp_chat_logic.jaspel"

__all__ = [
    "provide_information_about_an_entity_type_tool", "parse_and_answer_NL_asks_for_an_ask_via_llm_tool",
    "answer_asks_via_pandasai_tool", "query_dataset_tool", "get_current_database_name_tool",
    "get_all_database_names_tool", "ask_to_answer_query_requests_via_llm_tool", "available_requests_tool",
    "create_available_requests_tools",
]


def _quavel():
    return importlib.import_module(_QUAVEL)


def _scope_eids(chat_scope: Any) -> Any:
    return getattr(chat_scope, "db_connector_eids", None) if chat_scope is not None else None


class _LLMRequestInput(BaseModel):
    llm_request: str = Field(description="The request or ask to be answered.")


class _NoInput(BaseModel):
    pass


class _DatabaseQueryInput(BaseModel):
    database_asks: str = Field(description="The natural-language request about the data.")
    database_name: str = Field(description="The database to ask: one of the names get_all_database_names_tool gives.")


class _EntityTypeInput(BaseModel):
    entity_type: str = Field(description="The entity type (table) to describe.")


class _TopicInput(BaseModel):
    topic: str = Field(description="The topic to find requests for.")


class _DatasetQueryInput(BaseModel):
    name: str = Field(description="The dataset name, as listed among the available datasets.")
    query: str = Field(default="", description="A filter expression over the dataset's columns; empty for its schema.")
    max_rows: int | None = Field(default=None, description="The most rows to return; none for all.")


class _CallingTool(BaseTool):
    def __init__(self, calling_class: Any, **attributes: Any) -> None:
        self.calling_class = calling_class
        for key, value in attributes.items():
            setattr(self, key, value)


class parse_and_answer_NL_asks_for_an_ask_via_llm_tool(_CallingTool):
    name = "parse_and_answer_NL_asks_for_an_ask_via_llm_tool"
    description = ("Answers a general-knowledge request with the language model, without access to the "
                   "databases: definitions, explanations of methodology and guidance. Input: llm_request, the "
                   "request text. Output: the answer.")
    args_schema = _LLMRequestInput

    def __init__(self, calling_class: Any, shown_by_default: bool = True, render_dw_commands_results: bool = False,
                 LLM_VuvedEdizIrid: Any = None, entity: Any = None) -> None:
        super().__init__(calling_class, shown_by_default=shown_by_default,
                         render_dw_commands_results=render_dw_commands_results,
                         LLM_VuvedEdizIrid=LLM_VuvedEdizIrid, entity=entity)

    def _run(self, llm_request: str) -> str:
        answer = _quavel().parse_and_answer_NL_asks_for_an_ask_via_llm(
            self.calling_class, llm_request, shown_by_default=self.shown_by_default,
            render_dw_commands_results=self.render_dw_commands_results, entity=None,
            LLM_VuvedEdizIrid=self.LLM_VuvedEdizIrid)
        return str(answer["answer_view_content"])


class get_all_database_names_tool(_CallingTool):
    name = "get_all_database_names_tool"
    description = ("Lists the valid database names, in search order; the first one is the current database. "
                   "Use one of them as database_name of the database query tool.")
    args_schema = _NoInput

    def __init__(self, calling_class: Any, chat_scope: Any = None) -> None:
        super().__init__(calling_class, chat_scope=chat_scope)

    def _run(self, **_: Any) -> list:
        return list(_quavel().get_all_database_names(self.calling_class,
                                                     db_connector_eids=_scope_eids(self.chat_scope)))


class get_current_database_name_tool(_CallingTool):
    name = "get_current_database_name_tool"
    description = "Gives the name of the current database: the first in search order."
    args_schema = _NoInput

    def __init__(self, calling_class: Any, chat_scope: Any = None) -> None:
        super().__init__(calling_class, chat_scope=chat_scope)

    def _run(self, **_: Any) -> Any:
        return _quavel().get_current_database_name(self.calling_class,
                                                   db_connector_eids=_scope_eids(self.chat_scope))


class ask_to_answer_query_requests_via_llm_tool(_CallingTool):
    name = "ask_to_answer_query_requests_via_llm_tool"
    description = ("Answers a request about the data of a database: database_asks is the request in natural "
                   "language, database_name one of the names of get_all_database_names_tool. Output: JSON with "
                   "the answer (llm_response), the database and the query that produced it.")
    args_schema = _DatabaseQueryInput
    return_direct = True

    def __init__(self, calling_class: Any, chat_scope: Any = None) -> None:
        super().__init__(calling_class, chat_scope=chat_scope)

    def _run(self, database_asks: str, database_name: str) -> str:
        return _quavel().run_ask_to_answer_query_requests_via_llm_tool_impl(
            self.calling_class, database_asks, database_name, chat_scope=self.chat_scope)


class provide_information_about_an_entity_type_tool(_CallingTool):
    name = "provide_information_about_an_entity_type_tool"
    description = ("Describes an entity type (a table) of the schema the request is answered against: its "
                   "attributes and the entity types it is related to. Input: entity_type.")
    args_schema = _EntityTypeInput

    def __init__(self, calling_class: Any, ask: Any, answer: Any, schema_entity_types: Any,
                 schema_entity_attributes: Any, schema_relations: Any, synonyms_df: Any,
                 sentence_executable_command_type: Any = None) -> None:
        super().__init__(calling_class, ask=ask, answer=answer, schema_entity_types=schema_entity_types,
                         schema_entity_attributes=schema_entity_attributes, schema_relations=schema_relations,
                         synonyms_df=synonyms_df, sentence_executable_command_type=sentence_executable_command_type)

    @staticmethod
    def _column(df: Any, name: str) -> list:
        return list(df[name]) if df is not None and name in getattr(df, "columns", ()) else []

    def _run(self, entity_type: str) -> str:
        wanted = str(entity_type).strip().lower()
        known = [str(n) for n in self._column(self.schema_entity_types, "ENTITY_TYPE_NAME")]
        match = next((n for n in known if n.lower() == wanted), None)
        if match is None:
            return f"Unknown entity type '{entity_type}'. Known entity types: {', '.join(known)}"
        owners = self._column(self.schema_entity_attributes, "ENTITY_TYPE_NAME")
        names = self._column(self.schema_entity_attributes, "ENTITY_ATTR_NAME")
        attributes = [str(a) for o, a in zip(owners, names) if str(o) == match]
        subjects = self._column(self.schema_relations, "SUBJECT_ENTITY_TYPE_NAME")
        objects = self._column(self.schema_relations, "OBJECT_ENTITY_TYPE_NAME")
        related = []
        for s, o in zip(subjects, objects):
            other = str(o) if str(s) == match else str(s) if str(o) == match else None
            if other is not None and other not in related:
                related.append(other)
        return (f"Entity type {match}: attributes [{', '.join(attributes)}]; "
                f"related entity types [{', '.join(related)}].")


class answer_asks_via_pandasai_tool(_CallingTool):
    name = "answer_asks_via_pandasai_tool"
    description = ("Answers a request over the chat's published datasets (earlier results) by computing on "
                   "them: filters, aggregates, rankings. Input: llm_request. Output: the answer.")
    args_schema = _LLMRequestInput

    def __init__(self, calling_class: Any, LLM_VuvedEdizIrid: Any) -> None:
        super().__init__(calling_class, LLM_VuvedEdizIrid=LLM_VuvedEdizIrid)

    def _run(self, llm_request: str) -> str:
        answer, _found = _quavel().parse_and_answer_NL_asks_via_pandasai(
            self.calling_class, None, self.LLM_VuvedEdizIrid, llm_request)
        return str(answer["answer_view_content"])


class query_dataset_tool(_CallingTool):
    name = "query_dataset"
    description = ("Reads one of the chat's published datasets by name: without a query its schema (columns "
                   "and types); with a filter expression over its columns the matching rows, at most max_rows.")
    args_schema = _DatasetQueryInput

    def __init__(self, calling_class: Any, LLM_VuvedEdizIrid: Any) -> None:
        super().__init__(calling_class, LLM_VuvedEdizIrid=LLM_VuvedEdizIrid)

    def _run(self, name: str, query: str = "", max_rows: Any = None) -> str:
        jaspel = importlib.import_module(_JASPEL)
        return jaspel.query_named_dataset(self.LLM_VuvedEdizIrid, name, query, max_rows)


class available_requests_tool(BaseTool):
    name = "available_requests_tool"
    description = ("Tells which of the available tools serve a topic: give a topic word (orders, invoices, "
                   "customers) and get the matching tools' descriptions.")
    args_schema = _TopicInput

    def __init__(self, available_tools: Any) -> None:
        self.available_tools = available_tools

    def _run(self, topic: str) -> str:
        return _quavel().run_available_requests_tool_impl(self.available_tools, topic)


def create_available_requests_tools(agent_tools: Any) -> list:
    """The available-requests tools over `agent_tools` (the list object itself, read at each call)."""
    return [available_requests_tool(agent_tools)]
