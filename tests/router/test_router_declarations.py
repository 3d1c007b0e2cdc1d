"""The router as declared: its routes against an independent table of the 106 routes, the API
document of the host, and the shape of the endpoint objects."""
import collections
import inspect

import pytest

from router_expectations import ADMIN, CRUD_ROUTES, REQUIRED, ROUTES

OPENAPI_TYPE = {"integer": "integer", "string": "string", "boolean": "boolean"}


def flat_routes(routes):
    for route in routes:
        inner = getattr(route, "original_router", None)
        if inner is not None:
            yield from flat_routes(inner.routes)
        else:
            yield route


@pytest.fixture(scope="module")
def declared():
    import kestrum.modules.nlp.pelmar as pelmar

    return list(flat_routes(pelmar.router.routes))


def test_crud_routes_come_first_then_the_106_in_registration_order(declared):
    crud = [(next(iter(r.methods)), r.path) for r in declared[:15]]
    assert crud == CRUD_ROUTES
    own = declared[15:]
    assert len(own) == 106
    got = [(next(iter(r.methods)), r.path, r.name, r.tags) for r in own]
    assert got == [(m, p, h, [tag]) for _, m, p, h, tag, _ in ROUTES]
    order = [n for n, *_ in ROUTES]
    assert order.index(74) + 1 == order.index(68) and order.index(80) + 1 == order.index(78)


def test_counts_of_methods_tags_sessions_and_lang(declared):
    own = declared[15:]
    methods = collections.Counter(next(iter(r.methods)) for r in own)
    assert methods == {"GET": 66, "POST": 23, "PUT": 6, "PATCH": 5, "DELETE": 6}
    tags = collections.Counter(r.tags[0] for r in own)
    assert tags == {"NLP": 21, "dbconnector": 8, "deterministic-plans": 19, "potential-plans": 5,
                    "executions-savings": 4, "nl-analytical-queries": 3, "nl-answers-confidence": 7,
                    "api-tools": 13, "api-tools-candidates": 4, "dashboard": 4, "reporting": 1,
                    "ai-management": 13, "personalization": 4}
    signatures = [inspect.signature(r.endpoint).parameters for r in own]
    assert sum("session" in s for s in signatures) == 30
    assert sum("lang" in s for s in signatures) == 30
    assert all(list(s)[-1] == "session" for s in signatures if "session" in s)


@pytest.mark.parametrize("row", ROUTES, ids=[f"route{r[0]}" for r in ROUTES])
def test_route_declaration(row, declared, pelmar):
    from fastapi.params import Depends

    from corvane_framework import auth
    from corvane_framework.db import get_session

    n, method, path, handler, tag, params = row
    route = next(r for r in declared[15:] if r.name == handler)
    assert route.status_code == (204 if n == 9 else None)
    assert route.summary == ("Test database connection" if n == 106 else None)
    assert [d.dependency for d in route.dependencies] == [auth.require_admin if n in ADMIN else auth.require_user]
    assert route.response_model is None

    endpoint = route.endpoint
    assert endpoint is getattr(pelmar, handler)
    assert endpoint.__name__ == handler
    assert inspect.iscoroutinefunction(endpoint) == (n in (2, 83))
    doc = endpoint.__doc__
    assert (doc == "") == (n in (62, 63)) and route.description == doc.strip()
    signature = inspect.signature(endpoint)
    assert signature.return_annotation is inspect.Signature.empty
    assert [p[0] for p in params] == list(signature.parameters)
    for name, kind, _type, default, _constraints in params:
        parameter = signature.parameters[name]
        if kind == "session":
            assert isinstance(parameter.default, Depends) and parameter.default.dependency is get_session
        elif kind == "request":
            assert parameter.annotation.__name__ == "Request" and parameter.default is inspect.Parameter.empty
        elif kind == "body":
            assert parameter.annotation is dict and parameter.default is inspect.Parameter.empty


@pytest.fixture(scope="module")
def openapi():
    from fastapi import FastAPI

    import kestrum.modules.nlp.pelmar as pelmar

    app = FastAPI()
    app.include_router(pelmar.router, prefix="/api")
    return app.openapi()


@pytest.mark.parametrize("row", ROUTES, ids=[f"route{r[0]}" for r in ROUTES])
def test_api_document(row, openapi):
    n, method, path, handler, tag, params = row
    operation = openapi["paths"]["/api" + path.replace(":path", "")][method.lower()]
    assert operation["tags"] == [tag]
    if n == 106:
        assert operation["summary"] == "Test database connection"
    documented = {p["name"]: p for p in operation.get("parameters", [])}
    expected = [p for p in params if p[1] in ("path", "query")]
    assert [p[4].get("alias", p[0]) for p in expected] == list(documented)
    for name, kind, type_, default, constraints in expected:
        doc = documented[constraints.get("alias", name)]
        assert doc["in"] == kind
        schema = doc["schema"]
        types = [s.get("type") for s in schema.get("anyOf", [schema])]
        assert types == ([OPENAPI_TYPE[type_], "null"] if default is None else [OPENAPI_TYPE[type_]])
        assert doc["required"] == (default is REQUIRED)
        if default is not REQUIRED:
            assert schema.get("default") == default
        else:
            assert "default" not in schema
        assert doc.get("description") == constraints.get("description")
        # The constraints of an optional parameter are those of its branch that is not null.
        (value_schema,) = [s for s in schema.get("anyOf", [schema]) if s.get("type") != "null"]
        for key in ("minimum", "maximum", "minLength", "pattern"):
            assert value_schema.get(key) == constraints.get(key), key
    bodies = [p for p in params if p[1] in ("body", "form", "file")]
    request_body = operation.get("requestBody")
    if not bodies:
        assert request_body is None
    elif bodies[0][1] == "body":
        assert request_body["required"] is True
        (content,) = request_body["content"].values()
        schema = content["schema"]
        assert schema.get("type") == "object" and schema.get("additionalProperties") is True
    else:
        assert list(request_body["content"]) == ["multipart/form-data"]
        assert not request_body.get("required", False)


def test_summaries_are_none_but_on_the_connection_test(declared):
    assert [r.name for r in declared if r.summary is not None] == ["test_db_connector_connection"]


def test_pending_handlers_are_all_handlers_until_they_land(pelmar):
    assert pelmar._pending_handlers() == [h for _, _, _, h, _, _ in ROUTES]
    assert all(pelmar._ENDPOINTS[h].pending for h in pelmar._pending_handlers())
    with pytest.raises(KeyError):
        pelmar._register_handler("no_such_handler", lambda: None)
    with pytest.raises(TypeError):
        pelmar._register_handler("list_arvell", 42)


def test_router_is_created_without_arguments(pelmar):
    router = pelmar.router
    assert router.prefix == "" and router.tags == [] and router.dependencies == []
    assert type(router).__name__ == "APIRouter"


def test_operation_ids_are_unique_and_only_the_connection_test_names_a_summary(openapi):
    operations = [op for item in openapi["paths"].values() for op in item.values()]
    assert len(operations) == 121
    ids = [op["operationId"] for op in operations]
    assert len(set(ids)) == len(ids)
    assert sum(op["summary"] == "Test database connection" for op in operations) == 1


BODY_ROUTES = [row for row in ROUTES if any(p[1] == "body" for p in row[5])]


@pytest.mark.parametrize("row", BODY_ROUTES, ids=[f"route{r[0]}" for r in BODY_ROUTES])
def test_every_json_body_documents_its_members(row, openapi):
    n, method, path, *_ = row
    operation = openapi["paths"]["/api" + path.replace(":path", "")][method.lower()]
    schema = operation["requestBody"]["content"]["application/json"]["schema"]
    assert schema["properties"], n
    assert set(schema.get("required", [])) <= set(schema["properties"])


# What a route answers besides its success, as its handler answers it (with 422 for a request the
# declarations refuse): a sample of each kind of route.
@pytest.mark.parametrize("n, statuses", [
    (1, {"404", "422"}),                         # a record's eid in the path
    (9, {"403", "404", "422"}),                  # the user may not change the sentence
    (13, {"404", "422"}),
    (29, {"403"}),                               # no parameter: nothing to refuse but the role
    (84, set()),                                 # nor anything at all
    (34, {"403", "404", "422"}),                 # an Admin route
    (35, {"400", "403", "409", "422"}),
    (44, {"422"}),
    (66, {"400", "403", "404", "422", "502", "503"}),
    (83, {"400", "403", "413", "422", "502"}),   # the upload
    (88, {"400", "422"}),
    (93, {"400", "403", "422"}),
    (106, {"400", "403", "404", "422"}),
])
def test_routes_document_what_they_answer(n, statuses, openapi):
    (row,) = [r for r in ROUTES if r[0] == n]
    success = "204" if n == 9 else "200"
    operation = openapi["paths"]["/api" + row[2].replace(":path", "")][row[1].lower()]
    assert set(operation["responses"]) == {success} | statuses
    assert all(answer["description"] for answer in operation["responses"].values())


def test_a_handlers_own_422_is_documented_with_the_frameworks(openapi):
    answer = openapi["paths"]["/api/ai-config/classification"]["put"]["responses"]["422"]
    branches = answer["content"]["application/json"]["schema"]["anyOf"]
    assert branches[0] == {"$ref": "#/components/schemas/HTTPValidationError"}
    assert branches[1]["required"] == ["detail"]


def test_values_a_handler_checks_are_the_tables_members(openapi, pelmar):
    page = openapi["paths"]["/api/reporting-page-config"]["get"]["parameters"][0]
    assert page["schema"]["enum"] == list(pelmar._PAGE_CHART_CELLS)
    for method in ("get", "put"):
        (locale,) = openapi["paths"]["/api/ai-config/synonyms/{locale}"][method]["parameters"]
        assert locale["schema"]["enum"] == sorted(pelmar._SUPPORTED_SYNONYM_LANGUAGES)
    body = openapi["paths"]["/api/dashboard-seed-charts"]["post"]["requestBody"]["content"]["application/json"]
    models = [panel["model"] for panel in pelmar._DASHBOARD_CHART_PANELS]
    assert body["schema"]["properties"]["panel_models"]["anyOf"][2]["contains"] == {"enum": models}


def test_record_and_settings_bodies_follow_the_models_and_the_table(openapi, pelmar):
    import sqlalchemy as sa

    from kestrum.modules.nlp.models import NLChat, NLSentence

    def members(path, method):
        return openapi["paths"][path][method]["requestBody"]["content"]["application/json"]["schema"]["properties"]

    sentence = members("/api/nlsentence/{nl_sentence_eid}", "patch")
    assert list(sentence) == [c.key for c in sa.inspect(NLSentence).columns if not c.primary_key
                              and c.key not in ("dw_user_who_asked", "creation_date")]  # the server's to set
    assert sentence["row_limit"] == {"anyOf": [{"type": "integer", "minimum": -2**31, "maximum": 2**31 - 1},
                                               {"type": "null"}]}
    chat = members("/api/nlchat/{nl_chat_eid}/sync_nlsentence_settings", "patch")
    assert "nl_chat_name" in chat and not {"scope_modules", "scope_db_connector_eids", "scope_document_urls"} & set(chat)
    updates = members("/api/ai-config/ini", "put")["updates"]
    table = {(row["section"], row["key"]) for row in pelmar._AI_CONFIG_KEYS}
    assert {(s, k) for s, keys in updates["properties"].items() for k in keys["properties"]} == table
