"""Routes read into tool entries: collection through included routers (FastAPI's _IncludedRouter and
the flat routers of older versions), tool keys, summaries and descriptions, parameters, output fields,
list-and-detail linking, import failures, and the engine's own router."""

import itertools
import textwrap
from collections import Counter
from typing import Optional

import pytest
from fastapi import APIRouter, Body, Depends, Query
from fastapi.routing import APIRoute
from pydantic import BaseModel, Field

_counter = itertools.count()


def scan(fennick, tmp_path, monkeypatch, source: str, extra: dict[str, str] | None = None):
    """Writes a package whose api.py holds `source` (and further modules) and scans it."""
    name = f"fentest_routes_{next(_counter)}"
    package = tmp_path / name
    package.mkdir()
    (package / "__init__.py").touch()
    (package / "api.py").write_text(textwrap.dedent(source), encoding="utf-8")
    for module, text in (extra or {}).items():
        (package / f"{module}.py").write_text(textwrap.dedent(text), encoding="utf-8")
    monkeypatch.syspath_prepend(str(tmp_path))
    return fennick._discover_tools_from_module(name + ".."), name


def endpoint():
    return {}


# ---- collection


def test_nested_include_prefixes_join_in_order(fennick):
    inner = APIRouter()
    inner.add_api_route("/r", endpoint, methods=["GET"])
    middle = APIRouter()
    middle.add_api_route("/m", endpoint, methods=["POST"])
    middle.include_router(inner, prefix="/q")
    top = APIRouter()
    top.add_api_route("/own", endpoint, methods=["GET"])
    top.include_router(middle, prefix="/p")
    assert [type(r).__name__ for r in top.routes] == ["APIRoute", "_IncludedRouter"]
    items = fennick._collect_routes(top)
    assert [(route.path, prefix) for route, prefix in items] == [("/own", ""), ("/m", "/p"), ("/r", "/p/q")]
    assert [(r.path, p) for r, p in fennick._collect_routes(top, "/api")][2] == ("/r", "/api/p/q")


def test_flat_routers_of_older_versions_and_odd_included_entries(fennick):
    class Flat:  # an older FastAPI: included routes copied in with their full paths
        routes = [APIRoute("/p/q/r", endpoint, methods=["GET"])]

    sub = APIRouter()
    sub.add_api_route("/x", endpoint, methods=["GET"])

    class Context:
        def __init__(self, prefix, included_router):
            self.prefix, self.included_router = prefix, included_router

    class _IncludedRouter:  # named as FastAPI's: reached through its context, or empty
        def __init__(self, original_router=None, include_context=None):
            self.original_router, self.include_context = original_router, include_context

    class Mounted:
        path, methods = "/static", None

    class Holder:
        routes = [_IncludedRouter(None, Context("/c", sub)), _IncludedRouter(), _IncludedRouter(None, None),
                  Mounted(), Flat.routes[0]]

    items = fennick._collect_routes(Holder())
    assert [(r.path, p) for r, p in items] == [("/x", "/c"), ("/p/q/r", "")]
    assert fennick._collect_routes(object()) == []


# ---- tool keys

KEY_CASES = [
    ("DELETE", "/nlchat/{nl_chat_eid}", "DELETE__nlchat__nl_chat_eid"),
    ("POST", "/journeys", "POST__journeys"),
    ("GET", "/", "GET"),
    ("GET", "", "GET"),
    ("get", "/a/b/", "GET__a__b"),
    ("GET", "HTTPS://api.example.com/v1/{id}", "GET__api.example.com__v1__id"),
    ("GET", "http://host:8080/x", "GET__host:8080__x"),
    ("GET", "/api-tools/{tool_key:path}", "GET__api-tools__tool_key:path"),
    ("GET", "///x//y///", "GET__x____y"),
    ("GET", "/pre/https://x", "GET__pre__https:____x"),
    ("GET", "httpſ://x/y", "GET__x__y"),
    ("PATCH", "/éléments/{clé}", "PATCH__éléments__clé"),
]


@pytest.mark.parametrize("method, path, key", KEY_CASES)
def test_tool_keys(fennick, method, path, key):
    import re

    assert fennick._make_tool_key(method, path) == key
    # The same rule written with Python's own operations.
    slug = re.sub(r"^https?://", "", path.strip("/"), flags=re.IGNORECASE).replace("/", "__")
    slug = slug.replace("{", "").replace("}", "")
    assert key == (f"{method.upper()}__{slug}" if slug else method.upper())


# ---- one module's routes

BASIC = '''
from fastapi import APIRouter
router = APIRouter()

@router.delete("/nlchat/{nl_chat_eid}")
def delete_chat(nl_chat_eid: int):
    return {}

@router.api_route("/both", methods=["GET", "HEAD"])
def both():
    return {}

@router.api_route("/opts", methods=["OPTIONS"])
def opts():
    return {}

@router.api_route("/multi", methods=["DELETE", "PUT", "GET", "POST", "PATCH", "TRACE", "COPY"])
def multi():
    return {}

@router.get("/api-tools/{tool_key:path}")
def get_tool(tool_key: str):
    return {}
'''


def test_methods_keys_and_defaults(fennick, tmp_path, monkeypatch, flog):
    tools, name = scan(fennick, tmp_path, monkeypatch, BASIC)
    assert list(tools) == ["DELETE__nlchat__nl_chat_eid", "GET__both", "GET__multi", "POST__multi", "PUT__multi",
                           "PATCH__multi", "DELETE__multi", "COPY__multi", "TRACE__multi",
                           "GET__api-tools__tool_key:path"]
    chat = tools["DELETE__nlchat__nl_chat_eid"]
    assert list(chat) == ["http_method", "path", "summary", "description", "parameters", "request_body",
                          "response_type", "output_fields", "module", "source_file", "source", "enabled",
                          "allowed_roles"]
    assert (chat["enabled"], chat["allowed_roles"], chat["module"], chat["source_file"], chat["source"]) == (
        False, ["Admin"], name, "api", "auto-discovered")
    assert chat["parameters"] == {"path": [{"name": "nl_chat_eid", "type": "int", "required": True}],
                                  "query": [], "body": []}
    assert (chat["request_body"], chat["response_type"], chat["output_fields"]) == (None, "object", [])
    assert [(tools[k]["enabled"], tools[k]["allowed_roles"]) for k in ("GET__multi", "POST__multi", "COPY__multi")] == [
        (True, ["*"]), (True, ["Admin"]), (True, ["*"])]
    assert tools["GET__api-tools__tool_key:path"]["parameters"] == {"path": [], "query": [], "body": []}
    # Each entry has lists of its own; the method table is left alone.
    tools["GET__multi"]["allowed_roles"].append("x")
    tools["GET__multi"]["output_fields"].append("y")
    assert tools["POST__multi"]["output_fields"] == [] and fennick._METHOD_DEFAULTS["GET"] == (True, ["*"])
    assert flog.matching("failed to import") == []


TEXTS = '''
from fastapi import APIRouter
router = APIRouter()

@router.get("/bare")
def bare():
    return {}

@router.get("/generic", description="GET /generic")
def generic():
    """First line of the doc.

    More detail."""
    return {}

@router.get("/own", summary="Own summary", description="Own description")
def own():
    """Unused doc."""
    return {}

@router.get("/doc")
def doc():
    """  Only a docstring.  """
    return {}
'''


def test_summaries_and_descriptions(fennick, tmp_path, monkeypatch):
    tools, _ = scan(fennick, tmp_path, monkeypatch, TEXTS)
    got = {k: (v["summary"], v["description"]) for k, v in tools.items()}
    assert got == {
        "GET__bare": ("GET /bare", "GET /bare"),
        "GET__generic": ("First line of the doc.", "First line of the doc.\n\n    More detail."),
        "GET__own": ("Own summary", "Own description"),
        "GET__doc": ("GET /doc", "Only a docstring."),
    }


PARAMS = '''
from typing import Optional
from fastapi import APIRouter, Body, Depends, Query, Request
from pydantic import BaseModel, Field

router = APIRouter()

class Part(BaseModel):
    name: str
    qty: int = 1
    limit: Optional[int] = None

class Supplier(BaseModel):
    code: str

class PartSupplier(Part):
    supplier_code: str

def current():
    return None

@router.get("/q/{item_id}")
def query(item_id: int, request: Request, session=None, nl_chat_eid: int = 0, who=Depends(current),
          limit: int = 10, text: str = Query(None), must: str = Query(...), plain=None,
          flag: bool = False):
    return {}

@router.post("/one/{name}")
def one(name: str, part: PartSupplier, limit: int = 5):
    return {}

@router.post("/two")
def two(part: Part, supplier: Supplier):
    return {}
'''


def test_parameters_from_the_signature(fennick, tmp_path, monkeypatch):
    tools, _ = scan(fennick, tmp_path, monkeypatch, PARAMS)
    query = tools["GET__q__item_id"]["parameters"]
    assert query["path"] == [{"name": "item_id", "type": "int", "required": True}]
    assert query["query"] == [
        {"name": "limit", "type": "int", "required": False, "default": 10},
        {"name": "text", "type": "str", "required": False, "default": None},
        {"name": "must", "type": "str", "required": True, "default": None},
        {"name": "plain", "type": "str", "required": False, "default": None},
        {"name": "flag", "type": "bool", "required": False, "default": False},
    ]
    assert query["body"] == [] and tools["GET__q__item_id"]["request_body"] is None
    one = tools["POST__one__name"]
    assert one["request_body"] == {"description": "Request payload"}
    assert [r["name"] for r in one["parameters"]["query"]] == ["limit"]
    # The model's fields less the names of path and query parameters (name, limit).
    assert [r["name"] for r in one["parameters"]["body"]] == ["qty", "supplier_code"]
    two = tools["POST__two"]
    assert two["request_body"] == {"description": "Request payload"} and two["parameters"]["body"] == []


def test_an_unreadable_signature_types_path_parameters_as_text(fennick):
    class NoSignature:
        """Docs."""

        def __call__(self, *args):
            return None

        @property
        def __signature__(self):
            raise ValueError("no signature")

    route = APIRoute("/x/{a}/{b}", lambda a, b: None, methods=["GET"])
    route.endpoint = NoSignature()

    class Holder:
        routes = [route]

    class Module:
        router = Holder()

    import sys

    sys.modules["fentest_nosig"] = type(sys)("fentest_nosig")
    sys.modules["fentest_nosig.api"] = Module
    try:
        tools = fennick._discover_tools_from_module("fentest_nosig")
    finally:
        del sys.modules["fentest_nosig"], sys.modules["fentest_nosig.api"]
    assert tools["GET__x__a__b"]["parameters"]["path"] == [
        {"name": "a", "type": "str", "required": True}, {"name": "b", "type": "str", "required": True}]
    assert tools["GET__x__a__b"]["parameters"]["query"] == []


OUTPUTS = '''
from typing import List, Optional
from fastapi import APIRouter
from pydantic import BaseModel

router = APIRouter()

class Item(BaseModel):
    zeta: int
    alpha: str

@router.get("/model", response_model=Item)
def model():
    return {}

@router.get("/list-model", response_model=List[Item])
def list_model():
    return []

@router.get("/optional")
def optional() -> Optional[Item]:
    return None

@router.get("/listed")
def listed() -> List[Item]:
    return []

@router.get("/plain")
def plain() -> dict:
    return {}
'''


def test_output_fields_from_the_response_model(fennick, tmp_path, monkeypatch):
    tools, _ = scan(fennick, tmp_path, monkeypatch, OUTPUTS)
    # FastAPI takes a return annotation as the response model too; the route's own attribute is read first.
    got = {k: v["output_fields"] for k, v in tools.items()}
    assert got["GET__model"] == ["alpha", "zeta"]
    assert got["GET__list-model"] == []
    assert got["GET__plain"] == []
    assert got["GET__model"] is not got["GET__optional"]


def test_output_fields_from_the_return_annotation(fennick):
    class Item(BaseModel):
        b: int
        a: int

    def optional() -> Optional[Item]:
        return None

    def listed() -> list[Item]:
        return []

    def nothing() -> Optional[None]:
        return None

    routes = []
    for path, fn in (("/optional", optional), ("/listed", listed), ("/nothing", nothing)):
        route = APIRoute(path, fn, methods=["GET"])
        route.response_model = None
        routes.append(route)
    tools = discover_routes(fennick, routes)
    assert [tools[k]["output_fields"] for k in ("GET__optional", "GET__listed", "GET__nothing")] == [
        ["a", "b"], ["a", "b"], []]


def discover_routes(fennick, routes, name="fentest_direct"):
    import sys

    class Holder:
        pass

    Holder.routes = routes
    module = type(sys)(name + ".api")
    module.router = Holder()
    sys.modules[name] = type(sys)(name)
    sys.modules[name + ".api"] = module
    try:
        return fennick._discover_tools_from_module(name)
    finally:
        del sys.modules[name], sys.modules[name + ".api"]


LINKS = '''
from fastapi import APIRouter
from pydantic import BaseModel

router = APIRouter()

class Plan(BaseModel):
    title: str

@router.get("/deterministic-plans", response_model=Plan)
def plans():
    return {}

@router.get("/deterministic-plans/{plan_key}")
def plan(plan_key: str):
    return {}

@router.delete("/deterministic-plans/{plan_key}/steps/{step_id}")
def step(plan_key: str, step_id: int):
    return {}

@router.get("/deterministic-plans/ai-assist")
def assist():
    return {}

@router.get("/deterministic-plans-savings-chart")
def chart():
    return {}
'''


def test_list_routes_advertise_the_identifiers_below_them(fennick, tmp_path, monkeypatch):
    tools, _ = scan(fennick, tmp_path, monkeypatch, LINKS)
    got = {k: v["output_fields"] for k, v in tools.items()}
    assert got == {
        "GET__deterministic-plans": ["plan_key", "step_id", "title"],
        "GET__deterministic-plans__plan_key": ["plan_key"],
        "DELETE__deterministic-plans__plan_key__steps__step_id": ["plan_key", "step_id"],
        "GET__deterministic-plans__ai-assist": [],
        "GET__deterministic-plans-savings-chart": [],
    }


def test_a_root_list_route_links_every_route_with_path_parameters(fennick):
    routes = [APIRoute("/", endpoint, methods=["GET"]), APIRoute("/a/{x}", endpoint, methods=["PUT"]),
              APIRoute("/b/{y}/", endpoint, methods=["GET"])]
    tools = discover_routes(fennick, routes)
    assert tools["GET"]["output_fields"] == ["x", "y"] and tools["PUT__a__x"]["output_fields"] == ["x"]


def test_a_lower_case_method_keeps_its_spelling_and_gets_the_fallback_defaults(fennick):
    route = APIRoute("/lower", endpoint, methods=["GET"])
    route.methods = {"get"}
    [(key, entry)] = discover_routes(fennick, [route]).items()
    assert (key, entry["http_method"], entry["enabled"], entry["allowed_roles"]) == ("GET__lower", "get", True, ["*"])
    assert entry["summary"] == entry["description"] == "get /lower"


def test_the_later_route_of_a_key_keeps_the_first_position(fennick):
    first = APIRoute("/same", endpoint, methods=["GET"], summary="first")
    other = APIRoute("/other", endpoint, methods=["GET"])
    second = APIRoute("/same/", endpoint, methods=["GET"], summary="second")
    tools = discover_routes(fennick, [first, other, second])
    assert list(tools) == ["GET__same", "GET__other"] and tools["GET__same"]["summary"] == "second"
    assert tools["GET__same"]["path"] == "/same/"


def test_api_then_pelmar_and_import_failures(fennick, tmp_path, monkeypatch, flog):
    api = 'from fastapi import APIRouter\nrouter = APIRouter()\n@router.get("/x")\ndef x():\n    return {}\n'
    pelmar = 'from fastapi import APIRouter\nrouter = APIRouter()\n@router.get("/x", summary="pelmar")\ndef x():\n    return {}\n'
    tools, name = scan(fennick, tmp_path, monkeypatch, api, {"pelmar": pelmar})
    assert tools["GET__x"]["summary"] == "pelmar" and tools["GET__x"]["source_file"] == "pelmar"
    # A missing module (or one it imports) is skipped silently; one that raises is logged once.
    tools, name = scan(fennick, tmp_path, monkeypatch, "import fentest_not_there\n", {"pelmar": "raise RuntimeError('boom')\n"})
    assert tools == {}
    [(relevance, text, colour)] = flog.lines
    assert (relevance, text, colour) == (1, f"fennick: failed to import {name}.pelmar: boom", None)
    tools, _ = scan(fennick, tmp_path, monkeypatch, "router = None\n")
    assert tools == {} and len(flog.lines) == 1


# ---- the engine's own router


def test_the_engines_router_becomes_entries(fennick, flog):
    from kestrum.modules.nlp import pelmar

    items = fennick._collect_routes(pelmar.router)
    tools = fennick._discover_tools_from_module("kestrum.modules.nlp")
    expected = {}
    for route, prefix in items:
        for method in route.methods:
            if method not in ("HEAD", "OPTIONS"):
                expected[fennick._make_tool_key(method, prefix + route.path)] = (method, prefix + route.path)
    assert {k: (t["http_method"], t["path"]) for k, t in tools.items()} == expected
    assert len(pelmar.router.routes) > 106 and len(items) > 106
    assert all(t["module"] == "kestrum.modules.nlp" and t["source_file"] == "pelmar" for t in tools.values())
    assert tools["GET__api-tools__tool_key:path"]["parameters"] == {"path": [], "query": [], "body": []}
    listing = tools["GET__deterministic-plans"]["output_fields"]
    assert "plan_key" in listing and listing == sorted(listing)
    below = [t for t in tools.values() if t["path"].startswith("/deterministic-plans/{plan_key}")]
    assert below and all("plan_key" in t["output_fields"] for t in below)
    crud = [t for t in tools.values() if fennick._crud_route_model(t["path"])]
    assert {t["http_method"] for t in crud} == {"GET", "POST", "PATCH", "DELETE"}
    for tool in crud:
        names = [r["name"] for r in tool["parameters"]["query"]]
        assert names.count("q") <= 1 and tool["description"] != f"{tool['http_method']} {tool['path']}"
    assert flog.matching("could not") == []


HOST_CRUD = '''
from fastapi import APIRouter
from corvane_framework.crud import create_crud_router
from corvane_framework.sample_data import Customer

router = APIRouter()
router.include_router(create_crud_router(Customer), prefix="")
'''


def test_the_hosts_list_route_gets_the_search_record_in_place_of_its_q(fennick, tmp_path, monkeypatch, flog):
    tools, _ = scan(fennick, tmp_path, monkeypatch, HOST_CRUD)
    from corvane_framework.sample_data import Customer

    table = Customer.__tablename__
    listing = tools[f"GET__{table}"]["parameters"]["query"]
    names = [r["name"] for r in listing]
    assert names.count("q") == 1 and names[0] == "q"
    assert listing[0] == fennick._crud_list_search_param("GET", f"/{table}") and listing[0]["free_text_search"]
    # The route's other records stay, in their order; the other methods have no search record.
    assert names[1:] and all(not r.get("free_text_search") for r in listing[1:])
    assert not any(r.get("free_text_search") for r in tools[f"POST__{table}"]["parameters"]["query"])
    assert tools[f"GET__{table}__id"]["parameters"]["path"] == [{"name": "id", "type": "int", "required": True}]
    assert "id" in tools[f"GET__{table}"]["output_fields"]
    assert flog.lines == []


FAILING_HELPERS = [
    ("_body_model_params", "fennick: could not read the request body fields of /one/{name}: helper broke"),
    ("_crud_list_search_param", "fennick: could not add the search parameter for POST /one/{name}: helper broke"),
    ("_crud_tool_description", "fennick: could not enrich description for POST /one/{name}: helper broke"),
]


@pytest.mark.parametrize("helper, line", FAILING_HELPERS)
def test_a_failing_helper_is_logged_and_its_part_left_out(fennick, tmp_path, monkeypatch, flog, helper, line):
    def broken(*args):
        raise RuntimeError("helper broke")

    monkeypatch.setattr(fennick, helper, broken)
    source = PARAMS.replace("@router.get(\"/q/{item_id}\")", "@router.get(\"/q/{item_id}\", include_in_schema=False)")
    tools, _ = scan(fennick, tmp_path, monkeypatch, source)
    one = tools["POST__one__name"]
    assert (1, line, None) in flog.lines
    assert len([t for t in flog.texts() if "/one/{name}" in t]) == 1
    if helper == "_body_model_params":
        assert one["parameters"]["body"] == [] and one["request_body"] == {"description": "Request payload"}
    else:
        assert [r["name"] for r in one["parameters"]["body"]] == ["qty", "supplier_code"]
    assert one["description"] == "POST /one/{name}"
