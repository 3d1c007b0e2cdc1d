"""User-defined tools of nl_tools.csv, played by the configured chat model."""
from __future__ import annotations

import pytest

from fake_llm import chat_completion
from rungs_support import aim_llm, quavel, write_settings


@pytest.fixture
def creator(workdir, dw_log, monkeypatch):
    q = quavel()
    monkeypatch.setattr(q, "dw_log", dw_log)
    return q.ToolsCreator()


def _write(folder, text):
    folder.mkdir(parents=True, exist_ok=True)
    (folder / "nl_tools.csv").write_text(text, encoding="utf-8")


def test_search_order(creator, workdir):
    _write(workdir / "config" / "nl_tools", "name,description\nfrom_cwd,cwd copy\n")
    assert [d["name"] for d in creator.get_user_defined_tools_definitions()] == ["from_cwd"]
    _write(workdir.parent / "config" / "nl_tools", "name,description\nfrom_host,host copy\n")
    assert creator.get_user_defined_tools_definitions() == [{"name": "from_host", "description": "host copy"}]


def test_rows_and_bad_files(creator, workdir, dw_log):
    folder = workdir.parent / "config" / "nl_tools"
    _write(folder, "name,description\n")
    assert creator.create_user_defined_tools() == [] and not dw_log.contains("nl_tools")
    _write(folder, 'name,description,extra\nt1,"does, things",x\n')
    assert [t.name for t in creator.create_user_defined_tools()] == ["t1"]
    assert dw_log.contains("Could not read nl_tools.csv at:")
    _write(folder, 'name,description\nok_tool,"quoted ""x"""\nbad name!,skipped\nok_tool,again\nempty,\n')
    tools = creator.create_user_defined_tools()
    assert [t.name for t in tools] == ["ok_tool", "ok_tool", "empty"]
    assert tools[0].description == 'quoted "x"' and tools[2].description == ""
    assert dw_log.contains("Ignoring tool named: bad name!")


def test_no_file_anywhere(creator, dw_log, monkeypatch):
    import os

    q = quavel()
    real_exists = os.path.exists
    monkeypatch.setattr(os.path, "exists", lambda p: False if str(p).endswith("nl_tools.csv") else real_exists(p))
    assert creator.get_user_defined_tools_definitions() == []
    assert dw_log.contains("No nl_tools.csv found in any of:")


def test_the_model_plays_the_tool(creator, workdir, llm_hosts, monkeypatch):
    write_settings(workdir)
    aim_llm(monkeypatch, llm_hosts)
    _write(workdir.parent / "config" / "nl_tools", 'name,description\nformat_json,"Formats {json} input"\n')
    llm_hosts.route("POST", "/v1/chat/completions", chat_completion("formatted"))
    tool = creator.create_user_defined_tools()[0]
    assert tool.invoke({"input_str": '{"a": {"b": 1}}'}) == "formatted"
    messages = llm_hosts.last("/chat/completions").json["messages"]
    assert messages[0]["content"].startswith("You are a helpful assistant. Your task is to act as a specific tool")
    assert "The tool's name is 'format_json'. The tool's description is: 'Formats {json} input'." in messages[0]["content"]
    assert messages[1]["content"] == 'Tool input: {"a": {"b": 1}}'
    assert tool.invoke({}) == "formatted"
    assert llm_hosts.last("/chat/completions").json["messages"][1]["content"] == "Tool input: "
