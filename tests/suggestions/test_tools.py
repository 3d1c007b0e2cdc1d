"""The actionable tools listed in prompts: registry tools a sentence can call, then nl_tools.csv rows."""
import importlib
import json

import pytest


@pytest.fixture
def fennick():
    return importlib.import_module("kestrum.modules.nlp.nlp_agentic_logic.fennick")


def write_registry(workdir, tools):
    (workdir / "config").mkdir(exist_ok=True)
    (workdir / "config" / "api_tools_registry.json").write_text(json.dumps({"tools": tools}), encoding="utf-8")


def write_csv(workdir, text):
    folder = workdir / "config" / "nl_tools"
    folder.mkdir(parents=True, exist_ok=True)
    (folder / "nl_tools.csv").write_text(text, encoding="utf-8")


def upload(kind):
    return {"parameters": {"query": [{"type": "str"}, {"type": kind}]}}


def test_registry_entries_filtered_and_described(kelvane, workdir, log):
    write_registry(workdir, {
        "get__projects": {"description": "List projects"},
        "get__off": {"enabled": False, "description": "off"},
        "post__upload": {"description": "Upload", **upload("UploadFile")},
        "post__path_upload": {"parameters": {"path": [{"type": "uploadfile"}]}},
        "post__body_upload": {"description": "Body", "parameters": {"body": [{"type": "uploadfile"}]}},
        "get__summary": {"description": "", "summary": "From summary"},
        "get__bare": {"description": "", "summary": ""},
    })
    write_csv(workdir, "name,description,extra\nsend_mail,Send an e-mail,x\n,empty name,y\nNA,,z\n")
    tools = kelvane._load_actionable_tools()
    assert tools == [
        {"name": "get__projects", "description": "List projects"},
        {"name": "post__body_upload", "description": "Body"},
        {"name": "get__summary", "description": "From summary"},
        {"name": "get__bare", "description": "get__bare"},
        {"name": "send_mail", "description": "Send an e-mail"},
        {"name": "", "description": "empty name"},
        {"name": "NA", "description": ""},
    ]
    assert all(list(t) == ["name", "description"] for t in tools) and log.calls == []


@pytest.mark.parametrize("tool, needs", [
    ({}, False), ({"parameters": None}, False), ({"parameters": {"query": None, "path": []}}, False),
    (upload("uploadfile"), True), (upload("UPLOADFILE"), True), ({"parameters": {"path": [{}]}}, False),
    ({"parameters": {"body": [{"type": "uploadfile"}]}}, False),
])
def test_unsuppliable_input(kelvane, tool, needs):
    assert kelvane._tool_requires_unsuppliable_input(tool) is needs


@pytest.mark.parametrize("limit, expected", [(40, 40), (None, 48), (0, 0), (-2, 46), (45, 45), (46, 46)])
def test_the_cap_applies_once_after_merging(kelvane, workdir, limit, expected):
    write_registry(workdir, {f"get__t{i:02d}": {"description": f"tool {i}"} for i in range(45)})
    write_csv(workdir, "name,description\na,1\nb,2\nc,3\n")
    tools = kelvane._load_actionable_tools(limit) if limit != 40 else kelvane._load_actionable_tools()
    assert len(tools) == expected
    names = [t["name"] for t in kelvane._load_actionable_tools(None)]
    assert [t["name"] for t in tools] == names[:expected]
    assert names[-3:] == ["a", "b", "c"]


def test_failing_sources_keep_what_came_before(kelvane, workdir, log, fennick, monkeypatch):
    write_csv(workdir, 'name,description\nok,fine\n"broken,x\n')
    monkeypatch.setattr(fennick, "_load_registry", lambda: {"tools": {"get__a": {"description": "A"}, "get__b": "oops"}})
    tools = kelvane._load_actionable_tools()
    assert tools[0] == {"name": "get__a", "description": "A"}
    texts = log.texts()
    assert texts[0].startswith("kelvane: could not load api_tools_registry.json: ")
    assert texts[1].startswith("kelvane: could not load nl_tools.csv: ") and len(texts) == 2


def test_no_sources_give_an_empty_list_silently(kelvane, workdir, log, fennick, monkeypatch):
    monkeypatch.setattr(fennick, "_load_registry", lambda: {})
    assert kelvane._load_actionable_tools() == [] and log.calls == []
    write_csv(workdir, "name\nonly_name\n")
    assert kelvane._load_actionable_tools() == [{"name": "only_name", "description": ""}]
