"""Required tool inputs (schema fields, then declared arguments, then the run signature) and the share of
the sentence's values that a chain used."""
from __future__ import annotations

import pytest
from pydantic import BaseModel, Field, create_model

from chain_support import HOVAND, attr


class Plain:
    """A tool object offering only what a case gives it."""


def schema_tool(fields, args=None):
    t = Plain()
    t.args_schema = create_model("S", **fields)
    if args is not None:
        t.args = args
    return t


class RaisingArgs:
    @property
    def args(self):
        raise RuntimeError("no arguments today")

    def _run(self, order_id, run_manager=None):
        return order_id


class RunOnly:
    def _run(self, query, limit=10, run_manager=None):
        return query


class VarKeyword:
    def _run(self, query, **extra):
        return query


class BadField:
    def is_required(self):
        raise ValueError("cannot tell")


class GoodField:
    def is_required(self):
        return True


def odd_schema_tool():
    t = Plain()

    class S:
        model_fields = {"broken": BadField(), "kept": GoodField(), "tags": GoodField()}
    t.args_schema = S
    return t


def empty_fields_tool():
    t = Plain()

    class S:
        model_fields = {}
    t.args_schema = S
    t.args = {"a": {}, "b": {}}
    return t


def args_only(keys):
    t = Plain()
    t.args = {k: {} for k in keys}
    t._run = lambda query: query  # would give "query": not consulted
    return t


@pytest.mark.parametrize("make, expected", [
    (lambda: schema_tool({"a": (str, Field(default="")), "b": (int, Field(default=1))}, args={"a": {}}), set()),
    (lambda: schema_tool({"config": (str, Field(...)), "run_manager": (str, Field(...)), "eid": (int, Field(...))}),
     {"eid"}),
    (empty_fields_tool, {"a", "b"}),
    (lambda: args_only(["callbacks", "tags"]), set()),
    (RunOnly, {"query"}),
    (VarKeyword, {"query", "extra"}),
    (RaisingArgs, {"order_id"}),
    (Plain, set()),
    (odd_schema_tool, {"kept"}),
], ids=["all-optional", "ignored-required", "empty-fields-args", "only-ignored-args", "run-signature",
        "var-keyword", "args-raises", "no-source", "is-required-raises"])
def test_required_param_names(merrit, make, expected):
    result = merrit._required_param_names(make())
    assert type(result) is set and result == expected


def test_a_new_set_each_call_and_the_shared_ignored_names(merrit, hovand_ignored):
    t = schema_tool({"customer_id": (int, Field(...)), "page": (int, Field(default=1))})
    first = merrit._required_param_names(t)
    first.add("x")
    assert merrit._required_param_names(t) == {"customer_id"}
    assert merrit._IGNORED_PARAMS == frozenset(hovand_ignored)


@pytest.fixture
def hovand_ignored():
    """The ignored parameter names the plan walker hands to every step (read from a live walk)."""
    import importlib

    hovand = importlib.import_module(HOVAND)
    seen = []
    original = hovand._execute_deterministic_step

    def spy(*args):
        seen.append(list(args[8]))
        return original(*args)

    hovand._execute_deterministic_step = spy
    try:
        from langchain_core.tools import StructuredTool

        t = StructuredTool.from_function(func=lambda: "ok", name="noop", description="noop")
        hovand.walk_deterministic_plan_graph({"a": {"id": "a", "tool": "noop", "transitions": {}}}, "a", {}, {}, [t], 5)
    finally:
        hovand._execute_deterministic_step = original
    assert len(seen) == 1 and len(seen[0]) == 8
    return seen[0]


@pytest.mark.parametrize("attributes, texts, count", [
    ([attr("city", "north"), attr("region", "north")], ["north", "north"], 1),
    ([attr("", "x"), attr("a", None), attr("b", []), attr("c", ""), attr("d", ["red", "wine"])], ["red wine"], 1),
    ([attr("n", 0), attr("m", "0"), attr("k", 42)], ["0", "42"], 2),
    (None, [], 0),
    ([], [], 0),
    ((attr("a", "x"),), [], 0),
])
def test_sentence_value_texts_and_count(merrit, attributes, texts, count):
    assert merrit._sentence_attribute_value_texts(attributes) == texts
    assert merrit._count_sentence_attribute_values(attributes) == count


@pytest.mark.parametrize("bad, error", [(["not a mapping"], AttributeError), ([attr("a", ["x", 3])], TypeError)])
def test_bad_attribute_entries_raise(merrit, bad, error):
    with pytest.raises(error):
        merrit._count_sentence_attribute_values(bad)


@pytest.mark.parametrize("used, count", [
    ({"a": "Smith", "b": "Smith"}, 1),
    ({"q": ["Smith", "north"], "name": "Smith"}, 2),
    ({"q": [], "a": "x"}, 1),
    ({"n": 42, "m": "42"}, 1),
])
def test_count_used_values(merrit, used, count):
    assert merrit._count_used_values(used) == count


@pytest.mark.parametrize("provided, used, score", [
    (0, 5, 1.0), (-1, 0, 1.0), (3, 2, 2 / 3), (2, 3, 1.0), (2, -1, 0.0), (4, 1, 0.25),
])
def test_match_score(merrit, provided, used, score):
    assert merrit.compute_input_parameters_match_score(provided, used) == pytest.approx(score)
