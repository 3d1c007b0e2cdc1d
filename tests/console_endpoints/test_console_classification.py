"""The classification page: the names of both files (host copies, else the packaged templates), the
application's entity types to choose from, and the checked save of both host copies together."""
from __future__ import annotations

import pytest

from console_support import kill_while_saving

ENTITY_HEADER = [
    "# entity_types_classification -- content-based entity classification for this app.",
    "#",
    "# One entity-type name per row (column: entity_type_name), as the model's class name.",
    "# Only the entity types listed here are considered when the parser classifies a token",
    '# by its CONTENT (e.g. "Find the anti flu" -> the Itemhierarchy whose description',
    '# matches "anti flu"), using the attributes listed in attribute_types_classification.csv.',
    "# Matching entity/attribute NAMES always works and does NOT need this file.",
    "# Edited from the AI Management Console. Lines starting with '#' are ignored.",
]
ATTRIBUTE_HEADER = [
    "# attribute_types_classification -- content-based attribute classification for this app.",
    "#",
    "# One attribute name per row (column: attribute_type_name). Only attributes with these",
    "# names, of the entity types listed in entity_types_classification.csv, are searched",
    '# when classifying a token by its content (e.g. "anti flu" -> Itemhierarchy.description).',
    "# Edited from the AI Management Console. Lines starting with '#' are ignored.",
]


@pytest.fixture
def schema(api, monkeypatch):
    """A small application schema: labels present, empty and missing; an attribute listed twice; names
    differing in case; a lower-case entity type."""
    import pandas as pd

    import kestrum.modules.nlp.nlp_chat_logic.grellin as grellin

    types = pd.DataFrame({"ENTITY_TYPE_NAME": ["Product", "Customer", "alias", "Zone", "Évent"],
                          "ENTITY_TYPE_NAME_LOCALE": ["Item", "", None, "Zone", "Event"]})
    attributes = pd.DataFrame({
        "ENTITY_TYPE_NAME": ["Customer", "Customer", "Customer", "Product", "Product", "Ghost", "alias"],
        "ENTITY_ATTR_NAME": ["country", "City", "country", "category", "city", "haunt", "b"],
    })
    monkeypatch.setitem(grellin._schema_cache, "en", (types, attributes, pd.DataFrame()))
    return types, attributes


def host_folder(api):
    return api.workdir.parent / "config" / "entity_types_classification"


def files(api):
    folder = host_folder(api)
    return {name: (folder / f"{name}.csv").read_bytes() if (folder / f"{name}.csv").exists() else None
            for name in ("entity_types_classification", "attribute_types_classification")}


def get(api):
    response = api.get("/api/ai-config/classification", headers=api.admin)
    assert response.status_code == 200, response.text
    return response.json()


def test_the_templates_are_listed_until_host_copies_exist(api, schema, pelmar):
    body = get(api)
    assert list(body) == ["entity_types", "attribute_types", "schema_entity_types", "enabled", "path"]
    assert body["entity_types"] == ["Customer", "Employee", "Product", "Order"]
    assert body["attribute_types"] == ["country", "city", "segment", "category", "status"]
    assert body["path"] == str(host_folder(api)) and not host_folder(api).exists()
    # Code-point order, upper case first; attributes sorted without repeats; labels with their fallback.
    assert body["schema_entity_types"] == [
        {"name": "Customer", "label": "Customer", "attributes": ["City", "country"]},
        {"name": "Product", "label": "Item", "attributes": ["category", "city"]},
        {"name": "Zone", "label": "Zone", "attributes": []},
        {"name": "alias", "label": "alias", "attributes": ["b"]},
        {"name": "Évent", "label": "Event", "attributes": []},
    ]
    assert pelmar._app_schema_entity_types_and_attributes()["Customer"] == {
        "label": "Customer", "attributes": ["country", "City", "country"]}


@pytest.mark.parametrize("settings, enabled", [
    ("[nlp]\ndetermine_attributes_from_classification = yes\n", True),
    ("[nlp]\ndetermine_attributes_from_classification = off\n", False),
])
def test_enabled_follows_the_setting(api, schema, settings, enabled):
    if settings:
        (api.workdir / "dw_config.ini").write_text(settings, encoding="utf-8")
    assert get(api)["enabled"] is enabled


@pytest.mark.parametrize("content, names", [
    ("entity_type_name\nCustomer\nNA\n  Product  \n\n", ["Customer", "NA", "Product"]),
    ("# only comments\n#\n", []),
    ("", []),
    ("wrong_header\nCustomer # the buyers\n# Product\nZone,second column\nCustomer\n", ["Customer", "Zone", "Customer"]),
    ('entity_type_name\r\n"Cust""omer"\r\n,empty first cell\r\n', ['Cust"omer']),
    (b"entity_type_name\nCaf\xe9\n", []),
])
def test_host_copies_are_read_as_the_parser_reads_them(api, schema, content, names):
    host_folder(api).mkdir(parents=True)
    path = host_folder(api) / "entity_types_classification.csv"
    if isinstance(content, bytes):
        path.write_bytes(content)
    else:
        path.write_text(content, encoding="utf-8")
    body = get(api)
    assert body["entity_types"] == names
    # The other file still comes from its template.
    assert body["attribute_types"] == ["country", "city", "segment", "category", "status"]


def test_a_save_writes_both_files_cleaned(api, schema):
    response = api.put("/api/ai-config/classification", headers=api.admin, json={
        "entity_types": [" Customer ", "Customer", "", "   ", "Product"],
        "attribute_types": ["city", "country", "City", "city "],
        "ignored": 1,
    })
    assert response.status_code == 200, response.text
    assert response.json() == {"status": "ok", "entity_types": ["Customer", "Product"],
                               "attribute_types": ["city", "country", "City"]}
    stored = files(api)
    assert stored["entity_types_classification"].decode() == "\n".join(
        ENTITY_HEADER + ["entity_type_name", "Customer", "Product"]) + "\n"
    assert stored["attribute_types_classification"].decode() == "\n".join(
        ATTRIBUTE_HEADER + ["attribute_type_name", "city", "country", "City"]) + "\n"
    body = get(api)
    assert (body["entity_types"], body["attribute_types"]) == (["Customer", "Product"], ["city", "country", "City"])
    # The parser's own loader reads the same names.
    import kestrum.modules.nlp.nlp_chat_logic.vinsk as vinsk

    table = vinsk.initialize_entity_types_classification(None, cache_entity_types_classification=False)
    assert table["entity_type_name"].tolist() == ["Customer", "Product"]


def test_an_empty_body_writes_headers_only(api, schema):
    assert api.put("/api/ai-config/classification", json={}, headers=api.admin).json() == {
        "status": "ok", "entity_types": [], "attribute_types": []}
    assert files(api)["attribute_types_classification"].decode() == "\n".join(
        ATTRIBUTE_HEADER + ["attribute_type_name"]) + "\n"
    assert get(api)["entity_types"] == []


@pytest.mark.parametrize("body, unknown_types, unknown_attributes", [
    ({"entity_types": ["customer"]}, ["customer"], []),
    ({"entity_types": ["Customer", "Ghost"], "attribute_types": ["haunt"]}, ["Ghost"], ["haunt"]),
    ({"entity_types": ["Customer"], "attribute_types": ["category", "country"]}, [], ["category"]),
    ({"attribute_types": ["country"]}, [], ["country"]),
    ({"entity_types": [1, True, None]}, ["1", "True", "None"], []),
])
def test_names_outside_the_schema_change_nothing(api, schema, body, unknown_types, unknown_attributes):
    api.put("/api/ai-config/classification", json={"entity_types": ["Zone"]}, headers=api.admin)
    before = files(api)
    response = api.put("/api/ai-config/classification", json=body, headers=api.admin)
    assert response.status_code == 422
    assert response.json() == {"detail": {
        "message": "Some names do not exist in the application's schema; nothing was saved.",
        "unknown_entity_types": unknown_types, "unknown_attribute_types": unknown_attributes}}
    assert files(api) == before


@pytest.mark.parametrize("body, key", [
    ({"entity_types": "Customer"}, "entity_types"),
    ({"entity_types": None, "attribute_types": 3}, "entity_types"),
    ({"entity_types": {"Customer": 1}}, "entity_types"),
    ({"entity_types": ["Customer"], "attribute_types": "country"}, "attribute_types"),
])
def test_a_list_that_is_no_array(api, schema, body, key):
    response = api.put("/api/ai-config/classification", json=body, headers=api.admin)
    assert (response.status_code, response.json()) == (400, {"detail": f"'{key}' must be an array"})
    assert not host_folder(api).exists()


def test_neither_file_changes_when_the_second_cannot_be_written(api, schema, pelmar):
    api.put("/api/ai-config/classification", json={"entity_types": ["Zone"]}, headers=api.admin)
    before = files(api)
    # The second target turned into a folder: its new file cannot take its place.
    target = host_folder(api) / "attribute_types_classification.csv"
    target.unlink()
    target.mkdir()
    (target / "keep").write_text("x")
    with pytest.raises(IsADirectoryError):
        pelmar.update_classification(body={"entity_types": ["Customer"], "attribute_types": ["country"]})
    entity_file = host_folder(api) / "entity_types_classification.csv"
    assert entity_file.read_bytes() == before["entity_types_classification"]
    assert [p.name for p in host_folder(api).iterdir() if p.name.endswith(".tmp")] == []


def test_concurrent_saves_keep_the_two_files_of_one_save(api, schema, pelmar):
    import threading

    pairs = {"a": (["Customer"], ["country"]), "b": (["Product"], ["category"])}
    errors = []

    def worker(which):
        types, attributes = pairs[which]
        try:
            for _ in range(20):
                pelmar.update_classification(body={"entity_types": types, "attribute_types": attributes})
        except Exception as error:  # pragma: no cover - reported below
            errors.append(error)

    threads = [threading.Thread(target=worker, args=(w,)) for w in pairs]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    body = get(api)
    assert (body["entity_types"], body["attribute_types"]) in list(pairs.values())


def test_a_kill_during_saves_leaves_whole_files(api):
    import kestrum.modules.nlp.nlp_chat_logic.vinsk as vinsk

    def check():
        for name in ("entity_types_classification", "attribute_types_classification"):
            path = host_folder(api) / f"{name}.csv"
            if path.exists():
                text = path.read_text(encoding="utf-8")
                assert text.endswith("\n") and text.count("_name\n") == 1
        if (host_folder(api) / "entity_types_classification.csv").exists():
            names = vinsk.initialize_entity_types_classification(None, cache_entity_types_classification=False)
            assert set(names["entity_type_name"]) <= {"NLChat", "NLSentence", "NLAnswer", "DbConnector"}

    saved = kill_while_saving(api.workdir, """
        types = ["NLChat", "NLSentence", "NLAnswer", "DbConnector"][: 1 + i % 4]
        pelmar.update_classification(body={"entity_types": types, "attribute_types": ["eid"]})
    """, check)
    assert saved > 0


@pytest.mark.parametrize("method", ["GET", "PUT"])
def test_admins_only(api, method):
    for headers, status in [({}, 401), (api.reader, 403)]:
        assert api.request(method, "/api/ai-config/classification", json={}, headers=headers).status_code == status
    assert not host_folder(api).exists()
