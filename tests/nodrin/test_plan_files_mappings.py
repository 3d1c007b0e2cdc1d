"""Tool parameter names and the parameter mappings between consecutive plan steps."""
from __future__ import annotations

import typing

import pytest
from pydantic import BaseModel


class Tool:
    def __init__(self, name, args=None, args_schema=None, run=None, output_fields=None, description=""):
        self.name = name
        self.description = description
        if args is not None:
            self.args = args
        if args_schema is not None:
            self.args_schema = args_schema
        if run is not None:
            self._run = run
        if output_fields is not None:
            self.output_fields = output_fields


class Schema(BaseModel):
    customer_id: int
    Page: int = 1


def run_query(self, query, run_manager=None, **kwargs):
    return query


class Raising:
    name = "raising"

    @property
    def args(self):
        raise RuntimeError("unreadable")


def test_param_mapping_record(nodrin):
    assert typing.is_typeddict(nodrin.ParamMapping)
    assert list(typing.get_type_hints(nodrin.ParamMapping)) == ["from_param", "to_param", "from_step"]
    assert nodrin.ParamMapping.__doc__ == "Explicit parameter mapping between two steps in a deterministic plan."
    assert len(nodrin._CONTROL_PARAMS) == 14


@pytest.mark.parametrize("tool, names", [
    (Tool("a", args={"x": {}, "y": {}}), {"x", "y"}),
    (Tool("a", args={}, args_schema=Schema), {"customer_id", "Page"}),
    (Tool("a", args_schema={"k": 1}), {"k"}),
    (Tool("a", run=run_query.__get__(object())), {"query"}),
    (Tool("a", args_schema=42, run=lambda self, q, config=None, callbacks=None: q), {"self", "q"} - {"self"}),
    (Tool("a", args_schema=42), set()),
    (Raising(), set()),
])
def test_tool_param_names(nodrin, tool, names):
    assert nodrin.tool_param_names(tool) == names


def pairs(mappings):
    return {(m["from_param"], m["to_param"], m["from_step"]) for m in mappings}


def test_mappings_by_name_case_and_underscore(nodrin):
    tools = [Tool("get__customers", args={"Customer_ID": {}, "page": {}, "limit": {}}, output_fields=["full name", 7]),
             Tool("get__orders", args={"customer id": {}, "page": {}, "Full_Name": {}, "customer-id": {}})]
    got = nodrin.compute_param_mappings("get__customers", "get__orders", "step_1", tools)
    assert pairs(got) == {("Customer_ID", "customer id", "step_1"), ("full name", "Full_Name", "step_1")}
    assert all(list(m) == ["from_param", "to_param", "from_step"] and type(m) is dict for m in got)


def test_capitalised_control_name_is_mapped(nodrin):
    tools = [Tool("a", args={"Page": {}}), Tool("b", args={"page": {}})]
    assert pairs(nodrin.compute_param_mappings("a", "b", "s", tools)) == {("Page", "page", "s")}


def test_name_segments_of_both_tools(nodrin):
    tools = [Tool("get__customers__7__x", args={"q": {}}),
             Tool("get__customers__customer_id__orders", args={"customer_id": {}, "Orders": {}, "q": {}})]
    got = nodrin.compute_param_mappings("get__customers__7__x", "get__customers__customer_id__orders", "s1",
                                        agent_tools=tools)
    assert pairs(got) == {("customer_id", "customer_id", "s1"), ("orders", "Orders", "s1")}
    assert nodrin._path_params_from_tool_name("get__Ab__12__b__ Items ") == {"ab", "items"}
    assert nodrin._path_params_from_tool_name("plain_name") == set()


def test_same_tool_maps_its_own_parameters(nodrin):
    tools = [Tool("t", args={"x": {}, "limit": {}})]
    assert pairs(nodrin.compute_param_mappings("t", "t", "s", tools)) == {("x", "x", "s")}


@pytest.mark.parametrize("names, tools", [(("a", "missing"), [Tool("a", args={"x": {}})]), (("a", "b"), []),
                                          (("a", "b"), None)])
def test_unknown_tools_give_no_mapping(nodrin, names, tools):
    assert nodrin.compute_param_mappings(*names, "s", tools) == []


def test_tool_without_name_raises(nodrin):
    with pytest.raises(AttributeError):
        nodrin.compute_param_mappings("a", "b", "s", [object()])
