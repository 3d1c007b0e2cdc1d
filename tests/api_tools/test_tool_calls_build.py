"""Building agent tools from registry entries: argument schemas, names, defaults, base URLs and the
attributes other parts read."""
from __future__ import annotations

import subprocess
import sys

import pytest

from tool_calls_support import write_settings

SELF = "http://127.0.0.1:8000"


def _schema_fields(tool):
    return list(tool.args_schema.model_fields) if tool.args_schema is not None else []


def test_bare_import_needs_no_tool_or_http_libraries():
    code = (
        "import sys\n"
        "from kestrum.modules.nlp.nlp_agentic_logic import fennick\n"
        "assert fennick.TOOL_ERROR_MARKER == '[TOOL_ERROR'\n"
        "heavy = [m for m in ('langchain_core', 'langchain', 'httpx', 'pydantic', 'jwt') if m in sys.modules]\n"
        "assert not heavy, heavy\n"
    )
    subprocess.run([sys.executable, "-c", code], check=True)


def test_underscore_names_share_one_field_sent_under_the_registry_name(fennick, workdir):
    meta = {"http_method": "GET", "path": "/rows", "parameters": {"query": [
        {"name": "_id", "type": "int", "description": "first"},
        {"name": "id", "type": "str", "description": "second", "required": False}]}}
    tool = fennick._build_langchain_tool("GET__rows", meta)
    assert _schema_fields(tool) == ["id"]
    field = tool.args_schema.model_fields["id"]
    assert field.description == "second" and not field.is_required()  # the later definition
    assert tool.args_schema.__name__ == "_GET__rows_args"


def test_a_name_of_underscores_only_is_left_out_with_one_line(fennick, flog, workdir):
    meta = {"parameters": {"query": [{"name": "__"}, {"name": "q"}]}}
    tool = fennick._build_langchain_tool("GET__x", meta)
    assert _schema_fields(tool) == ["q"]
    lines = flog.matching("'__'")
    assert len(lines) == 1 and lines[0][0] == 1


@pytest.mark.parametrize("key", ["has space", "dot.key", "x" * 65, ""])
def test_a_key_the_tool_layer_refuses_gives_none_and_one_line(fennick, flog, workdir, key):
    assert fennick._build_langchain_tool(key, {"path": "/a"}) is None
    assert len(flog.matching("not a usable tool name")) == 1


def test_tools_of_usable_keys_are_built_beside_a_refused_one(fennick, monkeypatch, workdir):
    registry = {"tools": {"bad key": {"enabled": True, "allowed_roles": ["*"]},
                          "good-key_1": {"enabled": True, "allowed_roles": ["*"]}}}
    monkeypatch.setattr(fennick, "discover_api_tools_metadata", lambda prefixes=None: [])
    monkeypatch.setattr(fennick, "load_and_merge_registry", lambda discovered: registry)
    fennick.invalidate_api_tools_cache()
    try:
        assert [t.name for t in fennick.create_api_tools()] == ["good-key_1"]
    finally:
        fennick.invalidate_api_tools_cache()


@pytest.mark.parametrize("type_name, expected", [
    ("Integer", int), ("int", int), ("NUMBER", float), ("float", float), ("Boolean", bool), ("bool", bool),
    ("array", str), ("object", str), (None, str), ("string", str),
])
def test_parameter_types(fennick, type_name, expected):
    assert fennick._py_type(type_name) is expected


@pytest.mark.parametrize("default, expected", [
    ("annotation=int required=False default=10", 10),
    ("annotation=float default=0.5 description='x'", 0.5),
    ("annotation=bool default=True", True),
    ("annotation=bool default=FALSE", False),
    ("annotation=NoneType default=None", "None"),
    ("annotation=int default=-5", "-5"),
    ("annotation=float default=1.2.3", "1.2.3"),
    ("annotation=str default= default=abc", "abc"),
    ("annotation=str required=True", "annotation=str required=True"),
    ("plain text", "plain text"),
    (7, 7),
    (None, None),
])
def test_the_default_table(fennick, workdir, default, expected):
    meta = {"parameters": {"query": [{"name": "v", "required": False, "default": default}]}}
    field = fennick._build_langchain_tool("GET__d", meta).args_schema.model_fields["v"]
    assert field.default == expected and type(field.default) is type(expected)


def test_required_optional_and_description_rules(fennick, workdir):
    meta = {"parameters": {"path": [{"name": "pk"}], "query": [
        {"name": "a", "required": False, "type": "int"},
        {"name": "b", "description": ""}]}}
    schema = fennick._build_langchain_tool("GET__r", meta).args_schema
    pk, a, b = (schema.model_fields[n] for n in ("pk", "a", "b"))
    assert pk.is_required() and pk.description == "pk"  # no `required`: required; description = name
    assert not a.is_required() and a.default is None
    assert b.description == ""  # present and empty: used unchanged
    assert schema.model_validate({"pk": "1", "a": None, "b": "x"}).a is None


@pytest.mark.parametrize("key, cls_name", [("get-rows-v2", "_get_rows_v2_args"), ("A_b", "_A_b_args")])
def test_schema_class_name(fennick, workdir, key, cls_name):
    tool = fennick._build_langchain_tool(key, {"parameters": {"query": [{"name": "q"}]}})
    assert tool.args_schema.__name__ == cls_name


def test_entry_without_parameters_has_no_schema_and_is_called_without_arguments(fennick, workdir):
    calls = []
    tool = fennick._build_langchain_tool("b1", {}, executor_fn=lambda **kw: calls.append(kw) or "ok")
    assert tool.args_schema is None and tool.args == {}
    assert tool.invoke({}) == "ok" and calls == [{}]


def test_attributes_of_a_built_tool(fennick, workdir):
    meta = {"path": "/nlchat/{nl_chat_eid}", "http_method": "post", "module": "app.modules.chat",
            "description": "Chats.\nOutput:\n  eid (int): key\n", "allowed_roles": ["Admin"],
            "parameters": {"path": [{"name": "nl_chat_eid", "type": "int"}],
                           "query": [{"name": "q1"}, {"name": "s1", "free_text_search": True},
                                     {"name": "s2", "free_text_search": True}]}}
    tool = fennick._build_langchain_tool("POST__nlchat", meta)
    assert (tool.name, tool.description, tool.return_direct) == ("POST__nlchat", meta["description"], True)
    assert tool.output_fields == ["eid"]
    assert (tool.dw_tool_module, tool.dw_tool_route_group, tool.dw_free_text_search_param) == (
        "app.modules.chat", "nlchat", "s1")
    assert tool.dw_tool_is_generic_crud is False
    assert tool.dw_tool_allowed_roles == ["Admin"] and tool.dw_tool_allowed_roles is not meta["allowed_roles"]
    assert tool.dw_tool_http_method == "POST"
    assert list(tool.args) == ["nl_chat_eid", "q1", "s1", "s2"]
    assert tool.args["nl_chat_eid"]["type"] == "integer"
    bare = fennick._build_langchain_tool("GET__x", {"path": "/", "return_direct": False, "output_fields": []})
    assert (bare.dw_tool_route_group, bare.dw_tool_module, bare.dw_free_text_search_param) == ("", "", "")
    assert bare.dw_tool_allowed_roles == [] and bare.dw_tool_http_method == "GET"
    assert bare.return_direct is False and not hasattr(bare, "output_fields")


@pytest.mark.parametrize("bad", [
    {"parameters": ["not", "a", "mapping"]},
    {"parameters": {"query": ["q"]}},
    {"parameters": {"query": [{"type": "int"}]}},
])
def test_a_malformed_entry_raises(fennick, workdir, bad):
    with pytest.raises(Exception):
        fennick._build_langchain_tool("GET__bad", bad)


def _base_of(fennick, meta):
    """The base URL a built tool calls, read from the error text of a refused placeholder value."""
    meta = dict(meta, path="/{p}", parameters={"path": [{"name": "p"}]})
    text = fennick._build_langchain_tool("GET__b", meta).invoke({"p": ".."})
    prefix = "[TOOL_ERROR] Error calling GET "
    assert text.startswith(prefix), text
    return text[len(prefix):].split(": invalid path value")[0][: -len("/{p}")]


@pytest.mark.parametrize("prefix, absent, empty, outside", [
    ("/", SELF, SELF, "https://svc.example"),
    ("", SELF, SELF, "https://svc.example"),
    ("/api", SELF + "/api", SELF, "https://svc.example"),
    ("api/v2/", SELF + "/api/v2", SELF, "https://svc.example"),
    (None, SELF + "/api", SELF, "https://svc.example"),
])
def test_base_url_absent_empty_or_set_under_each_prefix(fennick, workdir, monkeypatch, prefix, absent, empty, outside):
    if prefix is None:
        monkeypatch.delenv("KESTRUM_API_PREFIX", raising=False)
    else:
        monkeypatch.setenv("KESTRUM_API_PREFIX", prefix)
    assert _base_of(fennick, {}) == absent
    assert _base_of(fennick, {"base_url": ""}) == empty
    assert _base_of(fennick, {"base_url": "https://svc.example"}) == outside


def test_self_base_comes_from_the_setting_never_from_the_request(fennick, workdir, monkeypatch):
    monkeypatch.delenv("KESTRUM_API_PREFIX", raising=False)
    write_settings(workdir, api_tools_self_base_url="http://127.0.0.1:9100/api/")
    token = fennick._current_request_base_url.set("http://forged.example")
    try:
        assert _base_of(fennick, {}) == "http://127.0.0.1:9100/api/"  # already ends in /api: no second one
        assert _base_of(fennick, {"base_url": None}) == "http://127.0.0.1:9100/api/"
    finally:
        fennick._current_request_base_url.reset(token)


def test_builtin_executor_selection(fennick, flog, workdir, monkeypatch):
    from kestrum.modules.nlp.nlp_agentic_logic import ulvane

    monkeypatch.setitem(ulvane.BUILTIN_EXECUTORS, "calc_sum", lambda a=0, b=0: str(a + b))
    meta = {"executor": "builtin", "parameters": {"body": [{"name": "a", "type": "int"}, {"name": "b", "type": "int"}]}}
    tool = fennick._build_langchain_tool("calc_sum", meta)
    assert tool.invoke({"a": 2, "b": "3"}) == "5"
    assert not flog.matching("builtin executor not found")
    other = fennick._build_langchain_tool("nowhere", {"executor": "builtin", "path": "/{p}",
                                                       "parameters": {"path": [{"name": "p"}]}})
    assert len(flog.matching("fennick: builtin executor not found for 'nowhere'")) == 1
    assert other.invoke({"p": "."}).startswith("[TOOL_ERROR] Error calling GET ")  # an HTTP tool


def test_builtin_failures_are_marker_text(fennick, workdir):
    def boom(**kw):
        raise ValueError("bad input")

    tool = fennick._build_langchain_tool("calc_fail", {}, executor_fn=boom)
    assert tool.invoke({}) == "[TOOL_ERROR] Error executing builtin tool 'calc_fail': bad input"


def test_invoke_sends_only_the_given_keys(fennick, workdir):
    seen = []
    meta = {"parameters": {"query": [{"name": "a", "type": "int", "required": False,
                                      "default": "annotation=int default=3"},
                                     {"name": "b", "required": False}]}}
    tool = fennick._build_langchain_tool("calc_keys", meta, executor_fn=lambda **kw: seen.append(kw) or "")
    tool.invoke({"b": "x"})
    tool.invoke({"name": "calc_keys", "args": {"a": "4"}, "id": "c1", "type": "tool_call"})
    assert seen == [{"b": "x"}, {"a": 4}]


def test_the_packaged_settings_of_tool_calls():
    import configparser
    from pathlib import Path

    import kestrum.modules.nlp as nlp

    parser = configparser.ConfigParser()
    parser.read(Path(nlp.__file__).parent / "dw_config.ini", encoding="utf-8")
    assert parser.get("nlp", "api_tools_self_base_url") == "http://127.0.0.1:8000"
    assert parser.get("nlp", "api_tools_outbound_allow_list") == ""
    assert parser.getint("nlp", "api_tools_max_download_bytes") == 10 * 1024 * 1024
