"""Operation records from loaded documents: records per path and method, parameters, request bodies,
response fields, the base URL, and the warnings of what is not taken over."""
from __future__ import annotations

import pytest
import yaml

from openapi_support import belcroft_module

DASH = "\u2014"


@pytest.fixture(scope="module")
def belcroft():
    return belcroft_module()


def pets_document():
    return {
        "openapi": "3.0.3",
        "servers": [{"url": "https://pets.example.test/v1/"}, {"url": "https://other.test"}],
        "paths": {
            "/pets/{petId}": {
                "parameters": [
                    {"name": "petId", "in": "path", "required": False, "schema": {"type": "integer"}},
                    {"name": "X-Trace", "in": "header", "schema": {"type": "string"}},
                ],
                "get": {
                    "parameters": [
                        {"name": "verbose", "in": "query", "schema": {"type": "boolean"}},
                        {"name": "fields", "in": "query", "required": True, "schema": {"$ref": "#/c/s/F"},
                         "description": "which"},
                        {"$ref": "#/components/parameters/Limit"},
                        {"name": "", "in": "query"},
                        {"name": "sid", "in": "cookie"},
                        {"name": "odd", "in": "matrix"},
                    ],
                    "responses": {
                        "200": {},
                        "201": {"content": {"application/json": {"schema": {
                            "type": "object", "properties": {"name": {}, "Age": {}, "_id": {}, "id": {}}}}}},
                    },
                },
                "put": {
                    "operationId": "replacePet",
                    "tags": ["pets"],
                    "summary": "Replace",
                    "requestBody": {"description": "the pet", "content": {
                        "application/json": {"schema": {"$ref": "#/components/schemas/Pet"}}}},
                    "responses": {"200": {"content": {"application/json": {"schema": {"$ref": "#/x"}}}}},
                },
                "delete": {"description": "Remove it",
                           "responses": {"default": {"content": {"application/json": {"schema": {
                               "type": "array", "items": {"$ref": "#/components/schemas/Pet"}}}}}}},
                "head": {"summary": "ignored"},
                "summary": "item summary is not an operation",
            },
            "/forms": {
                "post": {"requestBody": {"content": {
                    "multipart/form-data": {"schema": {"type": "object"}},
                    "application/xml": {"schema": {"type": "string"}}}},
                    "responses": {"201": {"content": {"application/json": {"schema": {
                        "type": "array", "items": {"properties": {"b": {}, "a": {}}}}}}}}},
                "patch": {"requestBody": {"content": {"application/json": {}}}},
                "get": {"requestBody": {"content": {}}},
            },
            "/bad-content": {"get": {"responses": {"200": {"content": ["application/json"]}}},
                             "post": {"summary": "fine"}},
            "/not-an-item": ["get"],
            "/odd-method": {"get": "not a mapping", "post": None},
        },
    }


def test_records_and_warnings_of_a_document(belcroft):
    records, warnings = belcroft.parse_openapi_operations(pets_document(), "http://hint.test")
    keys = [(r["http_method"], r["path"]) for r in records]
    assert keys == [
        ("GET", "/pets/{petId}"), ("PUT", "/pets/{petId}"), ("DELETE", "/pets/{petId}"),
        ("GET", "/forms"), ("POST", "/forms"), ("PATCH", "/forms"),
        ("POST", "/bad-content"),
    ]
    get_pet, put_pet, delete_pet, get_forms, post_forms, patch_forms, post_bad = records
    assert list(get_pet) == ["operation_id", "tags", "http_method", "path", "base_url", "summary", "description",
                             "parameters", "request_body", "response_type", "output_fields"]
    assert {r["base_url"] for r in records} == {"https://pets.example.test/v1"}
    assert get_pet["operation_id"] == "get_/pets/{petId}" and get_pet["tags"] == []
    assert get_pet["summary"] == get_pet["description"] == "GET /pets/{petId}"
    assert get_pet["parameters"] == {
        "path": [{"name": "petId", "type": "integer", "required": True, "description": ""}],
        "query": [
            {"name": "verbose", "type": "boolean", "required": False, "description": ""},
            {"name": "fields", "type": "string", "required": True, "description": "which"},
        ],
    }
    # "200" is empty: "201" answers; code-point order puts "Age" and "_id" around "id" and "name".
    assert get_pet["response_type"] == "object" and get_pet["output_fields"] == ["Age", "_id", "id", "name"]
    assert put_pet["operation_id"] == "replacePet" and put_pet["tags"] == ["pets"]
    assert put_pet["summary"] == put_pet["description"] == "Replace"
    assert put_pet["request_body"] == {"description": "the pet", "schema": {"$ref": "#/components/schemas/Pet"}}
    assert (put_pet["response_type"], put_pet["output_fields"]) == ("object", [])
    assert delete_pet["summary"] == "DELETE /pets/{petId}" and delete_pet["description"] == "Remove it"
    assert (delete_pet["response_type"], delete_pet["output_fields"]) == ("array", [])
    assert get_forms["request_body"] is None
    assert post_forms["request_body"] == {"description": "", "schema": {"type": "object"}}
    assert (post_forms["response_type"], post_forms["output_fields"]) == ("array", ["a", "b"])
    assert patch_forms["request_body"] is None
    assert post_bad["summary"] == "fine"
    header = f"'X-Trace' is a header parameter {DASH} unsupported section, add it manually if needed."
    assert warnings == [
        f"GET /pets/{{petId}}: {header}",
        f"GET /pets/{{petId}}: 'sid' is a cookie parameter {DASH} unsupported section, add it manually if needed.",
        f"PUT /pets/{{petId}}: {header}",
        f"PUT /pets/{{petId}}: response schema uses an unresolved $ref {DASH} output fields skipped, add them "
        "manually if needed.",
        f"DELETE /pets/{{petId}}: {header}",
        f"PATCH /forms: request body content-type is not JSON {DASH} schema skipped.",
        "Skipped GET /bad-content: 'list' object has no attribute 'get'",
    ]


@pytest.mark.parametrize(
    "spec, failure",
    [
        # a boolean schema where a mapping is read
        ({"parameters": [{"name": "q", "in": "query", "schema": True}]}, "'bool' object has no attribute 'get'"),
        ({"responses": {"200": {"content": {"application/json": {"schema": True}}}}},
         "'bool' object has no attribute 'get'"),
        # property names that cannot be ordered together
        ({"responses": {"200": {"content": {"application/json": {"schema": {"properties": {"a": 1, 2: 1}}}}}}},
         "'<' not supported between instances of 'int' and 'str'"),
        # properties given as a list or a text, not as a mapping of names
        ({"responses": {"200": {"content": {"application/json": {"schema": {"properties": ["b", "a"]}}}}}},
         "'list' object has no attribute 'keys'"),
        ({"responses": {"200": {"content": {"application/json": {"schema": {"properties": "name"}}}}}},
         "'str' object has no attribute 'keys'"),
        ({"responses": {"200": {"content": {"application/json": {"schema": {
            "type": "array", "items": {"properties": ["id"]}}}}}}}, "'list' object has no attribute 'keys'"),
    ],
)
def test_a_failing_operation_is_skipped_with_its_reason(belcroft, spec, failure):
    document = {"openapi": "3.1.0", "paths": {"/p": {"get": spec, "post": {}}}}
    records, warnings = belcroft.parse_openapi_operations(document)
    assert [r["http_method"] for r in records] == ["POST"]
    assert warnings == [f"Skipped GET /p: {failure}"]


def test_swagger_two(belcroft):
    document = {
        "swagger": "2.0", "host": "api.test", "basePath": "/v2", "schemes": ["https"],
        "paths": {"/pet/{id}": {"get": {
            "parameters": [
                {"name": "id", "in": "path", "type": "integer", "required": True},
                {"name": "status", "in": "query", "type": "array"},
                {"name": "body", "in": "body", "schema": {"type": "object"}},
                {"name": "file", "in": "formData", "type": "file"},
            ],
            "responses": {"200": {"schema": {"type": "object", "properties": {"id": {}}}}},
        }}},
    }
    records, warnings = belcroft.parse_openapi_operations(document, "https://docs.test/")
    (record,) = records
    assert warnings == []
    assert record["base_url"] == "https://docs.test"
    assert record["parameters"] == {
        "path": [{"name": "id", "type": "integer", "required": True, "description": ""}],
        "query": [{"name": "status", "type": "array", "required": False, "description": ""}],
    }
    assert (record["request_body"], record["response_type"], record["output_fields"]) == (None, "object", [])


def test_yaml_numeric_status_keys_only_default_supplies_fields(belcroft):
    text = """
openapi: 3.1.0
paths:
  /a:
    get:
      responses:
        200:
          content: {application/json: {schema: {properties: {x: {}}}}}
  /b:
    get:
      responses:
        200:
          content: {application/json: {schema: {properties: {x: {}}}}}
        default:
          content: {application/json: {schema: {type: object, properties: {y: {}}}}}
"""
    records, _ = belcroft.parse_openapi_operations(yaml.safe_load(text))
    assert [r["output_fields"] for r in records] == [[], ["y"]]


@pytest.mark.parametrize(
    "servers, hint, base",
    [
        (None, "", ""),
        (None, "https://h.test//", "https://h.test"),
        ([], "https://h.test", "https://h.test"),
        ([{"url": "/api/v3"}], "https://h.test/", "https://h.test/api/v3"),
        ([{"url": "api/v3/"}], "https://h.test", "https://h.test/api/v3/"),
        ([{"url": "/api/v3"}], "", "/api/v3"),
        ([{"url": "///"}], "", ""),
        ([{"url": "https://abs.test/"}], "https://h.test", "https://abs.test"),
        ([{"url": "HTTPS://abs.test/"}], "https://h.test", "https://h.test/HTTPS://abs.test/"),
        ([{"url": "https://{region}.abs.test"}], "", "https://{region}.abs.test"),
        ([{"url": ""}], "http://h.test", "http://h.test"),
        (["https://x.test"], "", ""),
    ],
)
def test_base_url(belcroft, servers, hint, base):
    spec = {"openapi": "3.0.0"} if servers is None else {"openapi": "3.0.0", "servers": servers}
    assert belcroft._resolve_base_url(spec, hint) == base


@pytest.mark.parametrize(
    "paths, warning",
    [
        (None, f"Spec has no 'paths' section {DASH} nothing to import."),
        ({}, f"Spec has no 'paths' section {DASH} nothing to import."),
        ("absent", f"Spec has no 'paths' section {DASH} nothing to import."),
        (["/a"], f"Spec 'paths' is not an object {DASH} nothing to import."),
    ],
)
def test_documents_without_usable_paths(belcroft, paths, warning):
    spec = {"openapi": "3.0.0"} if paths == "absent" else {"openapi": "3.0.0", "paths": paths}
    assert belcroft.parse_openapi_operations(spec) == ([], [warning])


def test_only_head_and_options_give_nothing(belcroft):
    spec = {"openapi": "3.0.0", "paths": {"/a": {"head": {}, "options": {}, "trace": {}}}}
    assert belcroft.parse_openapi_operations(spec) == ([], [])


def test_records_share_no_state_with_the_document_walk(belcroft):
    spec = pets_document()
    first, _ = belcroft.parse_openapi_operations(spec)
    first[0]["parameters"]["query"].clear()
    second, _ = belcroft.parse_openapi_operations(spec)
    assert len(second[0]["parameters"]["query"]) == 2


@pytest.mark.parametrize("enabled", [True, False])
def test_the_collector_is_left_as_it_was_found(belcroft, enabled):
    # The walk holds the cyclic collector off while it makes the records; it must hand it back in the
    # state it found it, after a normal return and after a failure that escapes the walk.
    import gc

    class Exploding:
        def __iter__(self):
            raise KeyboardInterrupt

    was = gc.isenabled()
    try:
        gc.enable() if enabled else gc.disable()
        records, _ = belcroft.parse_openapi_operations({"paths": {"/a": {"get": {}}}})
        assert len(records) == 1 and gc.isenabled() is enabled
        with pytest.raises(KeyboardInterrupt):
            belcroft.parse_openapi_operations({"paths": {"/a": {"get": {"parameters": Exploding()}}}})
        assert gc.isenabled() is enabled
    finally:
        gc.enable() if was else gc.disable()
