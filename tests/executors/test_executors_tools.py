"""The module's bindings, its agent tool, and the LangChain tool and Wikipedia layers."""
from __future__ import annotations

import json
import sys
import threading
from http.server import BaseHTTPRequestHandler, HTTPServer

import pytest


def test_bindings_and_constants(sorvik):
    assert len(sorvik._FAILED_TOOL_OR_QUERY_MARKERS) == 9 and sorvik._FAILED_TOOL_OR_QUERY_MARKERS[0] == "[TOOL_ERROR"
    assert sorvik.nlp_tools == [sorvik.ask_the_llm] and sorvik.nlp_tools[0] is sorvik.ask_the_llm
    assert sorvik.ask_the_llm.name == "ask_the_llm" and list(sorvik.ask_the_llm.args) == ["llm_ask"]
    assert "chat LLM" in sorvik.ask_the_llm.description
    assert sorvik.native_data_access_dialect == "ORM SQL" and sorvik.json2html is sys.modules["json2html"].json2html
    for name in ("chat_llm", "pandasai_llm"):
        sorvik.__dict__.pop(name, None)
        assert not hasattr(sorvik, name)
    for late in ("arvell", "hovand", "nodrin", "varrick"):
        assert late not in sorvik.__dict__


def test_tool_decorator_layer():
    from langchain_core.tools import StructuredTool, tool

    @tool
    def add(a: int, b: int) -> int:
        """Adds two numbers."""
        return a + b

    assert isinstance(add, StructuredTool) and add.name == "add" and add.description == "Adds two numbers."
    assert add.invoke({"a": 2, "b": 3}) == 5 and list(add.args) == ["a", "b"]

    @tool("shout")
    def loud(text: str) -> str:
        """Upper case."""
        return text.upper()

    assert loud.name == "shout" and loud.invoke("hi") == "HI" and loud("x") == "X"
    with pytest.raises(ValueError):
        tool(type("NoSignature", (), {"__call__": None, "__doc__": "no signature line"})())


class Wiki(BaseHTTPRequestHandler):
    def do_GET(self):
        if "list=search" in self.path:
            body = {"query": {"search": [{"title": "Anti Flu"}]}}
        else:
            body = {"query": {"pages": {"1": {"title": "Anti Flu", "extract": "A medicine. " * 200}}}}
        data = json.dumps(body).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.end_headers()
        self.wfile.write(data)

    def log_message(self, *args):
        pass


def test_wikipedia_layer_over_http():
    from langchain_community.tools import WikipediaQueryRun
    from langchain_community.utilities import WikipediaAPIWrapper

    server = HTTPServer(("127.0.0.1", 0), Wiki)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    try:
        url = f"http://127.0.0.1:{server.server_port}/w/api.php"
        wrapper = WikipediaAPIWrapper(top_k_results=1, doc_content_chars_max=1000, api_url=url, timeout=5)
        answer = WikipediaQueryRun(api_wrapper=wrapper).run("anti flu")
        assert answer.startswith("Page: Anti Flu\nSummary: A medicine.") and len(answer) == 1000
        gone = WikipediaAPIWrapper(api_url="http://127.0.0.1:1/w/api.php", timeout=1)
        assert WikipediaQueryRun(api_wrapper=gone).run("x") == "No good Wikipedia Search Result was found"
        unsafe = WikipediaAPIWrapper(api_url="file:///etc/passwd")
        assert unsafe.run("x") == "No good Wikipedia Search Result was found"
    finally:
        server.shutdown()
