"""The texts the scorer gets for tool names and output fields, written by merrit in one pass, equal to
Python's own `replace` on a table of ASCII and non-ASCII names, a str subclass and texts without blanks."""
from __future__ import annotations

import pytest

from chain_support import api_tool


class NamedTool:
    """An API tool of any name (the structured tool's class only takes ASCII names)."""

    def __init__(self, name, output_fields=None, method="GET"):
        self.name = name
        self.description = f"About {name}."
        self.dw_tool_module = ""
        self.dw_tool_http_method = method
        self.output_fields = output_fields


class Text(str):
    pass


NAMES = ["plain", "a_b-c", "get__orders-by_id", "_-_", "", "straße_id", "ünï_code-x", "İstanbul_-_Ärzte",
         "日本_語-名", "emoji_😀-x", "ǅungla_ǈ-x", "ΣΑΣ_σας-ς", Text("sub_class-name"), Text("nothing")]


def test_goal_name_texts_as_python_writes_them(merrit, scorer):
    tools = [NamedTool(n) for n in NAMES]
    merrit._select_goal_tool("q", tools, 0.35, 0.1)
    [(query, pairs)] = scorer.calls
    expected = [(str(n).replace("_", " ").replace("-", " "), f"About {n}.") for n in NAMES]
    assert pairs == expected
    assert all(type(text) is str for text, _ in pairs)


def test_output_field_texts_as_python_writes_them(merrit, scorer):
    consumer = api_tool("consumer", params=("x_id",))
    providers = [NamedTool(f"provider_{k}", output_fields=[n]) for k, n in enumerate(NAMES)]
    providers.append(NamedTool("as_tuple", output_fields=("a_b", "ü_ß")))
    merrit._find_provider_for_param("x_id", consumer, [consumer, *providers], set(), 0.0, 0.03)
    [(query, pairs)] = scorer.calls
    assert query == "x id"
    fields = [*NAMES, "a_b", "ü_ß"]
    assert pairs == [(str(f).replace("_", " "), "") for f in fields]
    assert all(type(text) is str for text, _ in pairs)
