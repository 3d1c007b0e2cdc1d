"""The plan builder's tool endpoints: the catalogue of user-defined and API tools, tool names resolved
into tool objects, proposed parameter mappings and one tool's parameter names."""
from __future__ import annotations

import json
import os

import pytest

FENNICK = "kestrum.modules.nlp.nlp_agentic_logic.fennick"
DELETE_CHAT = "DELETE__nlchat__nl_chat_eid"
API_REGISTRY = {"tools": {
    DELETE_CHAT: {"enabled": True, "status": "active", "method": "DELETE", "path": "/nlchat/{nl_chat_eid}",
                  "description": "Deletes a chat", "parameters": {"path": [{"name": "nl_chat_eid", "type": "int"}]}},
    "GET__nlchat__nl_chat_eid__sentences": {
        "enabled": True, "method": "GET", "path": "/nlchat/{nl_chat_eid}/sentences", "description": "Sentences",
        "parameters": {"path": [{"name": "_nl_chat_eid", "type": "int"}],
                       "query": [{"name": "page", "type": "int", "required": False}, {"name": "Lang"}]}},
    "GET__orders__2024__x": {"enabled": True, "method": "GET", "path": "/orders/2024/x", "description": "",
                             "parameters": {}},
    "disabled_tool": {"enabled": False, "description": "off"},
    "unset_tool": {"description": "no enabled member"},
    "orphan_tool": {"enabled": True, "status": "orphaned", "description": "gone"},
}}


@pytest.fixture
def fennick(workdir, monkeypatch):
    """fennick over the working directory's API-tools registry file; its route discovery finds nothing new
    and its merge answers the file as it stands."""
    import importlib

    module = importlib.import_module(FENNICK)
    path = workdir / "config" / "api_tools_registry.json"
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(json.dumps(API_REGISTRY), encoding="utf-8")
    monkeypatch.setattr(module, "discover_api_tools_metadata", lambda extra_module_prefixes=None: [])
    monkeypatch.setattr(module, "load_and_merge_registry", lambda discovered: json.loads(path.read_text()))
    module.invalidate_api_tools_cache()
    yield module
    module.invalidate_api_tools_cache()


def write_tools(folder, rows: str):
    path = folder / "config" / "nl_tools" / "nl_tools.csv"
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(rows, encoding="utf-8")
    return path


def test_the_three_candidate_paths(pelmar, workdir):
    here = os.path.dirname(os.path.abspath(pelmar.__file__))
    assert pelmar._nl_tools_paths() == [
        os.path.join(str(workdir), "..", "config", "nl_tools", "nl_tools.csv"),
        os.path.join(str(workdir), "config", "nl_tools", "nl_tools.csv"),
        os.path.join(here, "config", "nl_tools", "nl_tools.csv")]
    assert os.path.isfile(pelmar._nl_tools_paths()[2])


def test_the_catalogue_lists_user_tools_first_then_api_tools(api, fennick):
    write_tools(api.workdir, "name,description,extra\n"
                             "  summarise  ,  Sums things up  ,x\n"
                             "summarise,second copy\n"
                             "   ,blank name\n"
                             "GET__orders__2024__x,mine\n"
                             "\"multi\nline\",\"quoted, text\"\n"
                             "short_row\n")
    answer = api.get("/api/arvell", headers=api.admin).json()
    assert answer == {"total": 6, "data": [
        {"name": "summarise", "description": "Sums things up", "source": "user-defined"},
        {"name": "GET__orders__2024__x", "description": "mine", "source": "user-defined"},
        {"name": "multi\nline", "description": "quoted, text", "source": "user-defined"},
        {"name": "short_row", "description": "", "source": "user-defined"},
        {"name": DELETE_CHAT, "description": "Deletes a chat", "source": "api-tool"},
        {"name": "GET__nlchat__nl_chat_eid__sentences", "description": "Sentences", "source": "api-tool"}]}


def test_the_first_existing_file_hides_the_others(api, fennick, monkeypatch, tmp_path):
    parent_copy = write_tools(api.workdir.parent, "name,description\nfrom_parent,p\n")
    write_tools(api.workdir, "name,description\nfrom_workdir,w\n")
    assert [e["name"] for e in api.get("/api/arvell", headers=api.admin).json()["data"]][:1] == ["from_parent"]
    parent_copy.write_text("name,description\n", encoding="utf-8")  # the header alone
    assert [e["source"] for e in api.get("/api/arvell", headers=api.admin).json()["data"]] == ["api-tool"] * 3
    parent_copy.unlink()
    parent_copy.mkdir()  # a folder in its place: an OSError, so the next candidate is read
    assert api.get("/api/arvell", headers=api.admin).json()["data"][0]["name"] == "from_workdir"


def test_without_any_source_the_catalogue_is_empty(api, monkeypatch, pelmar, tmp_path):
    import sys

    monkeypatch.setattr(pelmar, "_nl_tools_paths", lambda: [str(tmp_path / "none.csv")])
    monkeypatch.setitem(sys.modules, FENNICK, None)  # an import of it fails
    assert api.get("/api/arvell", headers=api.admin).json() == {"data": [], "total": 0}


def test_resolution_builds_api_tools_then_placeholders(api, fennick, pelmar):
    write_tools(api.workdir, "name,description\n  summarise ,  keeps its blanks  \ndisabled_tool,row\n"
                             "orphan_tool,row2\n")
    tools = pelmar._resolve_builder_tools(["summarise", DELETE_CHAT, "disabled_tool", "unset_tool", "orphan_tool",
                                           "nowhere"])
    assert [t.name for t in tools] == [DELETE_CHAT, "summarise", "disabled_tool", "orphan_tool"]
    from langchain_core.tools import Tool

    placeholder = tools[1]
    assert type(placeholder) is Tool and placeholder.description == "  keeps its blanks  "
    assert placeholder.func is pelmar._noop and pelmar._noop() == ""
    assert placeholder.args == {"tool_input": {"type": "string"}} and placeholder.args_schema is None


def test_a_name_asked_for_twice_gets_one_placeholder(api, fennick, pelmar):
    write_tools(api.workdir, "name,description\nsummarise,s\n")
    tools = pelmar._resolve_builder_tools(["summarise", "summarise"])
    assert [t.name for t in tools] == ["summarise"]


@pytest.mark.parametrize("tool_name, inputs, outputs", [
    (DELETE_CHAT, ["nl_chat_eid"], ["nl_chat_eid", "nlchat"]),
    ("GET__nlchat__nl_chat_eid__sentences", ["Lang", "nl_chat_eid", "page"],
     ["Lang", "nl_chat_eid", "nlchat", "page", "sentences"]),
    ("GET__orders__2024__x", [], ["orders"]),
    ("  summarise  ", ["tool_input"], ["tool_input"]),
    ("disabled_tool", [], []),
    ("no__such__tool", [], []),
])
def test_tool_params(api, fennick, tool_name, inputs, outputs):
    write_tools(api.workdir, "name,description\nsummarise,s\n")
    answer = api.post("/api/deterministic-plans/tool-params", json={"tool_name": tool_name}, headers=api.admin)
    assert answer.json() == {"inputs": inputs, "outputs": outputs}


def test_outputs_from_path_pieces(pelmar, monkeypatch, api):
    class Named:
        args = {"Orders": {}, "id": {}}

        def __init__(self, name):
            self.name = name

    monkeypatch.setattr(pelmar, "_resolve_builder_tools", lambda names: [Named(names[0])])
    answer = api.post("/api/deterministic-plans/tool-params", json={"tool_name": "Orders__ORDERS__ 12 __a__ID__x"
                                                                    "y__İx__²³"}, headers=api.admin).json()
    assert answer == {"inputs": ["Orders", "id"], "outputs": sorted(["Orders", "id", "orders", "xy", "i̇x"])}


def test_mappings_between_an_api_tool_and_a_user_tool(api, fennick, nodrin):
    write_tools(api.workdir, "name,description\ntool_input_maker,makes tool_input\n")
    body = {"from_tool_name": "  GET__nlchat__nl_chat_eid__sentences ", "to_tool_name": DELETE_CHAT,
            "from_step_id": " s1 "}
    answer = api.post("/api/deterministic-plans/auto-detect-mappings", json=body, headers=api.admin).json()
    assert answer["total"] == len(answer["data"])
    assert {tuple(sorted(m.items())) for m in answer["data"]} == {
        (("from_param", "nl_chat_eid"), ("from_step", "s1"), ("to_param", "nl_chat_eid"))}
    user = api.post("/api/deterministic-plans/auto-detect-mappings", headers=api.admin, json={
        "from_tool_name": "tool_input_maker", "to_tool_name": "tool_input_maker"}).json()
    assert user == {"data": [{"from_param": "tool_input", "to_param": "tool_input", "from_step": ""}], "total": 1}
    missing = api.post("/api/deterministic-plans/auto-detect-mappings", headers=api.admin, json={
        "from_tool_name": "disabled_tool", "to_tool_name": DELETE_CHAT}).json()
    assert missing == {"data": [], "total": 0}


@pytest.mark.parametrize("url, body, detail", [
    ("auto-detect-mappings", {"from_tool_name": "  ", "to_tool_name": "x"}, "from_tool_name and to_tool_name are required"),
    ("auto-detect-mappings", {"from_tool_name": "x"}, "from_tool_name and to_tool_name are required"),
    ("auto-detect-mappings", {"from_tool_name": "x", "to_tool_name": "y", "from_step_id": 3},
     "from_step_id must be a string"),
    ("auto-detect-mappings", {"from_tool_name": {"a": 1}}, "from_tool_name must be a string"),
    ("tool-params", {}, "tool_name is required"),
    ("tool-params", {"tool_name": 0}, "tool_name is required"),
    ("tool-params", {"tool_name": ["x"]}, "tool_name must be a string"),
])
def test_builder_refusals(api, url, body, detail):
    response = api.post("/api/deterministic-plans/" + url, json=body, headers=api.admin)
    assert (response.status_code, response.json()) == (400, {"detail": detail})
