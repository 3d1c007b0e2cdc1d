"""The synonyms page: the file in effect listed, and whole host copies saved in the file format the
parser reads back, after the colloquial-term check; a refused save leaves the file byte for byte."""
from __future__ import annotations

import pytest

from console_support import kill_while_saving

HEADER = [
    "# synonyms (locale: {locale}) -- keyword vocabulary for the deterministic NL parser.",
    "#",
    "# Columns: term,synonym,keyword_type,interpretation",
    "#   term            canonical token the parser maps the synonym to",
    "#   synonym         a word that may appear in the user's sentence",
    "#   keyword_type    role of the keyword",
    "#   interpretation  colloquial_term rows only: the Delimit sentence defining the term",
    "#",
    "term,synonym,keyword_type,interpretation",
]


def host_file(api, locale="en"):
    return api.workdir.parent / "config" / "synonyms" / f"synonyms_{locale}.csv"


def row(term, synonym, keyword_type, interpretation=""):
    return {"term": term, "synonym": synonym, "keyword_type": keyword_type, "interpretation": interpretation}


def put(api, rows, locale="en"):
    return api.put(f"/api/ai-config/synonyms/{locale}", json={"rows": rows}, headers=api.admin)


def read_back(path):
    import kestrum.modules.nlp.nlp_chat_logic.grellin as grellin

    return grellin.read_synonyms_csv(str(path)).values.tolist()


def test_the_packaged_file_is_listed_until_a_host_copy_exists(api, pelmar):
    first = api.get("/api/ai-config/synonyms/en", headers=api.admin).json()
    assert first["path"] == pelmar._package_synonyms_path("en") == pelmar._resolve_synonyms_path("en")
    assert first["locale"] == "en" and first["rows"][0] == row("Customer", "customer", "entity_type")
    assert all(list(r) == ["term", "synonym", "keyword_type", "interpretation"] for r in first["rows"])
    assert put(api, [row("Customer", "patron", "entity_type")]).status_code == 200
    second = api.get("/api/ai-config/synonyms/en", headers=api.admin).json()
    assert second["path"] == str(host_file(api)) == pelmar._host_synonyms_path("en")
    assert second["rows"] == [row("Customer", "patron", "entity_type")]
    # Spanish still reads its packaged file.
    assert api.get("/api/ai-config/synonyms/es", headers=api.admin).json()["path"] == pelmar._package_synonyms_path("es")


def test_cells_are_normalised_quoted_and_read_back_as_saved(api):
    rows = [
        row("  Sales \n  Order\t", " order ", "entity_type", None),
        row("Customer", "client", "entity_type", "the main one, usually"),
        row("Customer", "vip", "entity_type", 'the "best" ones'),
        row("Invoice", "bill #2", "entity_type", ""),
        row("", "x", "entity_type"),            # dropped: no term
        row("Invoice", "", "entity_type"),      # dropped: no synonym
        row("Invoice", "y", 0),                 # dropped: no keyword type
        {"term": "Invoice", "synonym": "z"},    # dropped: the keyword type is missing
        {"term": 7, "synonym": True, "keyword_type": "entity_type", "extra": "ignored"},
    ]
    response = put(api, rows)
    assert response.status_code == 200
    assert response.json() == {"status": "ok", "locale": "en", "rows_written": 5, "lurrow": []}
    lines = host_file(api).read_text(encoding="utf-8").split("\n")
    assert lines[:9] == [h.format(locale="en") for h in HEADER]
    assert lines[9:] == [
        "Sales Order,order,entity_type,",
        'Customer,client,entity_type,"the main one, usually"',
        'Customer,vip,entity_type,"the ""best"" ones"',
        '"Invoice","bill #2","entity_type",""',
        "7,True,entity_type,",
        "",
    ]
    assert read_back(host_file(api)) == [
        ["Sales Order", "order", "entity_type", ""],
        ["Customer", "client", "entity_type", "the main one, usually"],
        ["Customer", "vip", "entity_type", 'the "best" ones'],
        ["Invoice", "bill #2", "entity_type", ""],
        ["7", "True", "entity_type", ""],
    ]
    listed = api.get("/api/ai-config/synonyms/en", headers=api.admin).json()["rows"]
    assert [list(r.values()) for r in listed] == read_back(host_file(api))


def test_an_empty_list_leaves_only_the_header(api):
    assert put(api, []).json()["rows_written"] == 0
    assert host_file(api).read_text(encoding="utf-8") == "\n".join(h.format(locale="en") for h in HEADER) + "\n"
    assert api.get("/api/ai-config/synonyms/en", headers=api.admin).json()["rows"] == []


def test_a_listing_saved_back_unchanged_is_not_checked_again(api, monkeypatch):
    import kestrum.modules.nlp.nlp_chat_logic.lurrow as lurrow

    calls = []
    real = lurrow.validate_colloquial_term_definitions

    def spy(rows, locale, synonyms_df, unchanged_row_indexes=None):
        calls.append((list(rows), locale, synonyms_df.values.tolist(), list(synonyms_df.columns),
                      list(unchanged_row_indexes)))
        return real(rows, locale, synonyms_df, unchanged_row_indexes)

    monkeypatch.setattr(lurrow, "validate_colloquial_term_definitions", spy)
    host_file(api).parent.mkdir(parents=True)
    host_file(api).write_text("term,synonym,keyword_type,interpretation\n"
                              "Customer,client,entity_type,\n"
                              "big buyers,big buyers,colloquial_term,Delimit the nonsense of nowhere\n",
                              encoding="utf-8")
    listed = api.get("/api/ai-config/synonyms/en", headers=api.admin).json()["rows"]
    response = put(api, listed + [row("Employee", "worker", "entity_type")])
    assert response.status_code == 200, response.text
    assert calls[-1][4] == [0, 1]
    assert calls[-1][3] == ["term", "synonym", "keyword_type", "interpretation"]
    assert calls[-1][2] == [list(r.values()) for r in listed] + [["Employee", "worker", "entity_type", ""]]
    # The same term with another definition is new: it is checked and refused.
    before = host_file(api).read_bytes()
    changed = [dict(r) for r in listed]
    changed[1]["interpretation"] = "Delimit the nonsense of somewhere else"
    refused = put(api, changed)
    assert refused.status_code == 422
    detail = refused.json()["detail"]
    assert detail["message"] == "Some colloquial terms are not valid; nothing was saved."
    assert [r["row_index"] for r in detail["lurrow"]] == [1] and detail["lurrow"][0]["valid"] is False
    assert calls[-1][4] == [0]
    assert host_file(api).read_bytes() == before


def test_a_refused_save_creates_no_file(api):
    refused = put(api, [row("odd ones", "odd ones", "colloquial_term", "Delimit the nonsense of nowhere")])
    assert refused.status_code == 422
    assert not host_file(api).exists()


@pytest.mark.parametrize("method, locale, body, status, detail", [
    ("GET", "EN", None, 400, "Unsupported locale: EN"),
    ("GET", "fr", None, 400, "Unsupported locale: fr"),
    ("PUT", "en-US", {"rows": []}, 400, "Unsupported locale: en-US"),
    ("PUT", "en", {"rows": {"term": "x"}}, 400, "'rows' must be an array"),
    ("PUT", "en", {"rows": "x"}, 400, "'rows' must be an array"),
    ("PUT", "en", {"rows": None}, 400, "'rows' must be an array"),
    ("PUT", "en", {"rows": [row("a", "b", "entity_type"), "a,b,entity_type,"]}, 400,
     "Item 1 of 'rows' must be an object"),
    ("PUT", "en", {"rows": [["a", "b", "entity_type", ""]]}, 400, "Item 0 of 'rows' must be an object"),
])
def test_bad_input(api, method, locale, body, status, detail):
    response = api.request(method, f"/api/ai-config/synonyms/{locale}", json=body, headers=api.admin)
    assert (response.status_code, response.json()) == (status, {"detail": detail})
    assert not host_file(api).exists()


def test_a_missing_body_member_writes_an_empty_file(api):
    assert api.put("/api/ai-config/synonyms/es", json={}, headers=api.admin).json()["rows_written"] == 0
    assert host_file(api, "es").read_text(encoding="utf-8").startswith("# synonyms (locale: es)")


def test_a_locale_without_any_file_cannot_be_listed(api, monkeypatch, pelmar, tmp_path):
    import kestrum.modules.nlp.pelmar as module

    monkeypatch.setattr(module, "__file__", str(tmp_path / "nowhere" / "pelmar.so"))
    response = api.get("/api/ai-config/synonyms/en", headers=api.admin)
    assert response.status_code == 500
    assert response.json()["detail"].startswith("Could not read synonyms: ")


def test_a_kill_during_saves_leaves_a_whole_file(api):
    path = host_file(api)

    def check():
        if path.exists():
            rows = read_back(path)
            assert rows and all(r[0] == "Customer" and r[2] == "entity_type" for r in rows)
            assert len({r[1] for r in rows}) == len(rows)

    saved = kill_while_saving(api.workdir, """
        rows = [{"term": "Customer", "synonym": "c%d, #%d" % (n, i), "keyword_type": "entity_type"}
                for n in range(1 + i % 40)]
        pelmar.update_synonyms(locale="en", body={"rows": rows})
    """, check)
    assert saved > 0


@pytest.mark.parametrize("method", ["GET", "PUT"])
def test_admins_only(api, method):
    for headers, status in [({}, 401), (api.reader, 403)]:
        assert api.request(method, "/api/ai-config/synonyms/en", json={"rows": []}, headers=headers).status_code == status
    assert not host_file(api).exists()
