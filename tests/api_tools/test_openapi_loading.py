"""Loading OpenAPI and Swagger documents: uploads, downloads from a local server (redirects followed hop by
hop, each hop's origin checked, the body capped), and the JSON-then-YAML text reader."""
from __future__ import annotations

import json

import pytest

from openapi_support import Answer, RecordingServer, belcroft_module, settings

OPENAPI_JSON = json.dumps({"openapi": "3.0.3", "info": {"title": "t"}, "paths": {"/pets": {"get": {}}}})
OPENAPI_YAML = """openapi: 3.1.0
info:
  title: pets
paths:
  /pets:
    get:
      responses:
        200:
          description: ok
"""
SWAGGER_JSON = json.dumps({"swagger": "2.0", "paths": {}})


@pytest.fixture
def belcroft():
    return belcroft_module()


@pytest.fixture
def server():
    s = RecordingServer()
    yield s
    s.close()


@pytest.fixture
def allow(monkeypatch, server):
    """The local server's origin allowed for outbound calls; returns a setter for other settings."""
    import kestrum.modules.nlp.platform.tamberl as tamberl

    def configure(**nlp):
        values = {"api_tools_outbound_allow_list": server.origin, **nlp}
        monkeypatch.setattr(tamberl, "dw_obtain_config", lambda: settings(**values))

    configure()
    return configure


def test_error_type_and_module_load_without_http_or_yaml(belcroft):
    assert issubclass(belcroft.BelcroftError, Exception)
    err = belcroft.BelcroftError("boom")
    assert str(err) == "boom" and err.warnings == []
    assert belcroft.BelcroftError("x", ["why"]).warnings == ["why"]


@pytest.mark.parametrize(
    "content, top_key",
    [
        (OPENAPI_JSON.encode(), "openapi"),
        (OPENAPI_YAML.encode(), "openapi"),
        (SWAGGER_JSON.encode(), "swagger"),
    ],
)
def test_upload_reads_json_then_yaml(belcroft, content, top_key):
    document, warnings = belcroft.parse_spec_upload(content, "spec.txt")
    assert top_key in document and warnings == []


def test_yaml_numeric_keys_and_order_survive(belcroft):
    document, _ = belcroft.parse_spec_upload(OPENAPI_YAML.encode(), "pets.yaml")
    assert list(document) == ["openapi", "info", "paths"]
    assert list(document["paths"]["/pets"]["get"]["responses"]) == [200]


@pytest.mark.parametrize(
    "content",
    [
        b"",  # YAML makes None of it
        json.dumps({"type": "object"}).encode(),  # JSON, not OpenAPI: YAML not tried
        b"[1, 2]",
        b"just a line of text",
        b"openapi_version: 3",
    ],
)
def test_upload_not_a_document(belcroft, content):
    with pytest.raises(belcroft.BelcroftError) as info:
        belcroft.parse_spec_upload(content, "f.json")
    assert str(info.value) == "'f.json' is not a parseable JSON or YAML OpenAPI/Swagger document."


def test_upload_yaml_error_reason_travels_on_the_error(belcroft):
    with pytest.raises(belcroft.BelcroftError) as info:
        belcroft.parse_spec_upload(b"openapi: [unclosed", "bad.yaml")
    assert str(info.value) == "'bad.yaml' is not a parseable JSON or YAML OpenAPI/Swagger document."
    assert len(info.value.warnings) == 1 and info.value.warnings[0].startswith("Failed to parse as YAML: ")


def test_upload_latin1_is_not_utf8(belcroft):
    with pytest.raises(belcroft.BelcroftError) as info:
        belcroft.parse_spec_upload("openapi: '3.0'\ntitle: café".encode("latin-1"), "latin.yaml")
    assert str(info.value) == "'latin.yaml' is not valid UTF-8 text."


def test_text_parser_missing_yaml(belcroft, monkeypatch):
    import sys

    monkeypatch.setitem(sys.modules, "yaml", None)
    warnings = []
    assert belcroft._parse_spec_text("openapi: 3.0.0", warnings) is None
    assert warnings == [
        "PyYAML is not installed on the server \u2014 cannot parse YAML specs. Install pyyaml or provide a JSON spec."
    ]
    # JSON needs no YAML
    assert belcroft._parse_spec_text(OPENAPI_JSON, warnings)["openapi"] == "3.0.3"


def test_fetch_follows_redirects_and_names_the_callers_url(belcroft, server, allow):
    server.answers["/a"] = Answer(302, headers={"Location": "/b"})
    server.answers["/b"] = Answer(301, headers={"Location": server.url("/spec.yaml")})
    server.answers["/spec.yaml"] = Answer(200, OPENAPI_YAML, {"Content-Type": "text/plain"})
    document, warnings = belcroft.fetch_spec_from_url(server.url("/a"))
    assert document["openapi"] == "3.1.0" and warnings == []
    assert [r[1] for r in server.requests] == ["/a", "/b", "/spec.yaml"]
    assert all("authorization" not in {k.lower() for k in r[2]} for r in server.requests)


def test_fetch_decodes_by_the_declared_charset(belcroft, server, allow):
    body = "openapi: '3.0.0'\ninfo:\n  title: café\npaths: {}\n".encode("latin-1")
    server.answers["/l"] = Answer(200, body, {"Content-Type": "text/yaml; charset=iso-8859-1"})
    document, _ = belcroft.fetch_spec_from_url(server.url("/l"))
    assert document["info"]["title"] == "café"


def test_fetch_status_errors(belcroft, server, allow):
    url = server.url("/missing")
    with pytest.raises(belcroft.BelcroftError) as info:
        belcroft.fetch_spec_from_url(url)
    message = str(info.value)
    assert message.startswith(f"Could not fetch spec from '{url}': ") and "404" in message


def test_fetch_not_a_document(belcroft, server, allow):
    server.answers["/x"] = Answer(200, b"<html>hello</html>")
    url = server.url("/x")
    with pytest.raises(belcroft.BelcroftError) as info:
        belcroft.fetch_spec_from_url(url)
    assert str(info.value) == f"Content at '{url}' is not a parseable JSON or YAML OpenAPI/Swagger document."


def test_fetch_refuses_an_origin_not_allowed_and_sends_nothing(belcroft, server, monkeypatch):
    import kestrum.modules.nlp.platform.tamberl as tamberl

    monkeypatch.setattr(tamberl, "dw_obtain_config", lambda: settings())
    url = server.url("/spec.json")
    with pytest.raises(belcroft.BelcroftError) as info:
        belcroft.fetch_spec_from_url(url)
    assert str(info.value) == (
        f"Could not fetch spec from '{url}': Outbound address not allowed: http://127.0.0.1:{server.port}"
    )
    assert server.requests == []


def test_fetch_self_origin_is_allowed(belcroft, server, monkeypatch):
    import kestrum.modules.nlp.platform.tamberl as tamberl

    monkeypatch.setattr(
        tamberl, "dw_obtain_config", lambda: settings(api_tools_self_base_url=server.origin + "/ignored/path")
    )
    server.answers["/s"] = Answer(200, SWAGGER_JSON)
    assert belcroft.fetch_spec_from_url(server.url("/s"))[0]["swagger"] == "2.0"


def test_fetch_checks_every_redirect_hop(belcroft, server, allow):
    server.answers["/hop"] = Answer(302, headers={"Location": "http://user:pw@127.0.0.2:81/elsewhere"})
    url = server.url("/hop")
    with pytest.raises(belcroft.BelcroftError) as info:
        belcroft.fetch_spec_from_url(url)
    assert str(info.value) == f"Could not fetch spec from '{url}': Outbound address not allowed: http://127.0.0.2:81"
    assert [r[1] for r in server.requests] == ["/hop"]


def test_fetch_default_port_and_user_info_in_the_allow_list(belcroft, server, allow):
    # An allow-list entry with user info and the explicit port names the same origin.
    allow(api_tools_outbound_allow_list=f"https://api.example.test, http://me@127.0.0.1:{server.port}/")
    server.answers["/ok"] = Answer(200, OPENAPI_JSON)
    assert belcroft.fetch_spec_from_url(server.url("/ok"))[0]["openapi"] == "3.0.3"


def test_fetch_redirect_loop(belcroft, server, allow):
    server.answers["/loop"] = Answer(302, headers={"Location": "/loop"})
    url = server.url("/loop")
    with pytest.raises(belcroft.BelcroftError) as info:
        belcroft.fetch_spec_from_url(url)
    assert str(info.value) == f"Could not fetch spec from '{url}': Exceeded maximum allowed redirects."
    assert len(server.requests) == 21


def test_fetch_body_cap(belcroft, server, allow):
    body = OPENAPI_JSON.encode()
    server.answers["/big"] = Answer(200, body)
    allow(api_tools_max_download_bytes=str(len(body)))
    assert belcroft.fetch_spec_from_url(server.url("/big"))[0]["openapi"] == "3.0.3"
    allow(api_tools_max_download_bytes=str(len(body) - 1))
    with pytest.raises(belcroft.BelcroftError) as info:
        belcroft.fetch_spec_from_url(server.url("/big"))
    assert str(info.value) == (
        f"Could not fetch spec from '{server.url('/big')}': response body exceeds {len(body) - 1} bytes"
    )


@pytest.mark.parametrize("url", ["not a url", "ftp://127.0.0.1/x", ""])
def test_fetch_malformed_addresses(belcroft, allow, url):
    with pytest.raises(belcroft.BelcroftError) as info:
        belcroft.fetch_spec_from_url(url)
    assert str(info.value).startswith(f"Could not fetch spec from '{url}': ")


def test_modules_load_without_http_yaml_or_pydantic():
    import subprocess
    import sys

    code = (
        "import sys\n"
        "for name in ('httpx', 'yaml', 'pydantic', 'langchain_core', 'jwt'):\n"
        "    sys.modules[name] = None\n"
        "import kestrum.modules.nlp.nlp_agentic_logic.belcroft as b\n"
        "import kestrum.modules.nlp.nlp_agentic_logic.dunmere as d\n"
        "print(b.parse_spec_upload(b'{\"swagger\": \"2.0\"}', 'f')[0], d.CandidateApiTool.__name__)\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "{'swagger': '2.0'} CandidateApiTool"


@pytest.mark.parametrize("listed, path_or_url", [
    ("", "/spec.json"),
    ("http://127.0.0.1:{port}", "/spec.json"),
    ("http://127.0.0.2:81", "http://127.0.0.2:81/spec.json"),
    ("http://127.0.0.2:81", "http://u:p@127.0.0.2:81/spec.json"),
    ("http://127.0.0.2", "http://127.0.0.2:81/spec.json"),
    ("https://127.0.0.3", "https://127.0.0.3:443/spec.json"),
])
def test_the_download_and_the_tool_calls_share_one_outbound_check(belcroft, server, allow, listed, path_or_url):
    import kestrum.modules.nlp.nlp_agentic_logic.fennick as fennick

    allow(api_tools_outbound_allow_list=listed.format(port=server.port))
    server.answers["/spec.json"] = Answer(200, SWAGGER_JSON)
    url = server.url(path_or_url) if path_or_url.startswith("/") else path_or_url
    refused = fennick._refused_outbound_origin(url)
    try:
        belcroft.fetch_spec_from_url(url)
        message = ""
    except belcroft.BelcroftError as error:
        message = str(error)
    if refused is None:
        assert "Outbound address not allowed" not in message
    else:
        assert message.endswith(f"Outbound address not allowed: {refused}")
