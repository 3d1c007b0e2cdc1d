"""The synonyms table, locale labels from the host catalogue, and field defaults and literal values."""
from __future__ import annotations

import json
import os
import pickle
import re
from pathlib import Path
from typing import Literal, Optional, Union

import pytest

SEPARATOR = "_" * 62
PACKAGED = Path(__file__).resolve().parents[2] / "src" / "kestrum" / "modules" / "nlp" / "config" / "synonyms"


@pytest.fixture
def host_synonyms(workdir):
    folder = workdir.parent / "config" / "synonyms"
    folder.mkdir(parents=True)
    return folder


def texts(log):
    return [c[1] for c in log.calls]


def test_packaged_copies_then_a_host_copy(grellin, host_synonyms, dw_log):
    packaged = grellin.initialize_synonyms("en", None)
    assert list(packaged.columns) == ["term", "synonym", "keyword_type", "interpretation"]
    assert {"entity_type", "attribute"} <= set(packaged.keyword_type)
    assert ("Customer", "clients", "entity_type") in set(zip(packaged.term, packaged.synonym, packaged.keyword_type))
    assert ("Track", "canción") in set(zip(*[grellin.initialize_synonyms("es", None)[c] for c in ("term", "synonym")]))
    assert grellin.initialize_synonyms("en", None) is packaged  # unchanged file: the cached table itself

    host = host_synonyms / "synonyms_en.csv"
    host.write_text("term,synonym,keyword_type\nCustomer,patron,entity_type\n", encoding="utf-8")
    os.utime(host, (1_000_000, 1_000_000))  # older than the packaged copy: it wins all the same
    dw_log.calls.clear()
    table = grellin.initialize_synonyms("en", None)
    assert table.to_dict("records") == [{"term": "Customer", "synonym": "patron", "keyword_type": "entity_type",
                                         "interpretation": ""}]
    assert (1, "Creating the synonyms DataFrame in cache for the first time, to be loaded from file:", str(host)) in dw_log.calls
    assert texts(dw_log)[:4] == [SEPARATOR, "", "Loading Synonyms for locale:", ""] and texts(dw_log)[-1] == SEPARATOR

    host.write_text("term,synonym,keyword_type\nCustomer,patron,entity_type\nCustomer,guest,entity_type\n")
    os.utime(host, (2_000_000, 2_000_000))
    assert len(grellin.initialize_synonyms("en", None)) == 2  # a new modification time is read again
    host.unlink()
    assert grellin.initialize_synonyms("en", None) is packaged  # back to the packaged entry


def test_file_format(grellin, host_synonyms, dw_log):
    (host_synonyms / "synonyms_xx.csv").write_text(
        "# a comment before the header\n"
        "t,s,k,i,extra,more\n"
        "NA,,entity_type,\"one, two\",5,6\n"
        "\"a \"\"q\"\"\",b,c # trailing comment\n"
        "\n"
        "N/A,x,\"#k\",\n", encoding="utf-8")
    table = grellin.initialize_synonyms("xx", None)
    assert list(table.columns) == ["term", "synonym", "keyword_type", "interpretation"]
    assert table.values.tolist() == [["NA", "", "entity_type", "one, two"], ['a "q"', "b", "c ", ""],
                                     ["N/A", "x", "#k", ""]]


def test_no_file_anywhere_caches_the_empty_table(grellin, workdir, dw_log):
    first = grellin.initialize_synonyms("zz", None)
    assert first.empty and list(first.columns) == ["term", "synonym", "keyword_type", "interpretation"]
    errors = [t for t in texts(dw_log) if t.startswith(("An error has occurred", "no file found"))]
    assert errors == ["An error has occurred in initialize_synonyms, no synonyms file found for locale:",
                      "no file found named:"]
    dw_log.calls.clear()
    assert grellin.initialize_synonyms("zz", None) is first
    assert "Retrieving the existing synonyms DataFrame in memory." in texts(dw_log)
    assert not [t for t in texts(dw_log) if t.startswith("An error")]


def test_without_the_cache(grellin, host_synonyms, dw_log):
    (host_synonyms / "synonyms_en.csv").write_text("a,b,c,d\n1,2,3,4\n")
    one = grellin.initialize_synonyms("en", None, cache_synonyms=False)
    two = grellin.initialize_synonyms("en", None, cache_synonyms=False)
    assert one is not two and one.equals(two)
    assert grellin._synonyms_cache == {}
    assert not [t for t in texts(dw_log) if t.startswith("Created the synonyms")]


@pytest.mark.parametrize("locale", ["en", "pt_BR", "zh-Hant-TW", "es", "x1"])
def test_language_codes_make_paths_inside_the_folder(grellin, workdir, locale):
    path = grellin.host_synonyms_path(locale)
    assert path == os.path.abspath(os.path.join(workdir.parent, "config", "synonyms", f"synonyms_{locale}.csv"))


@pytest.mark.parametrize("locale", ["../../x", "..", "en/../../x", "en\\x", "", "en-", "_en", "pt__BR", "é", "en x", None, 3])
def test_other_locales_read_and_cache_nothing(grellin, workdir, dw_log, locale, tmp_path):
    outside = tmp_path / "x.csv"
    outside.write_text("term,synonym,keyword_type\nsecret,data,entity_type\n")
    with pytest.raises(ValueError):
        grellin.host_synonyms_path(locale)
    table = grellin.initialize_synonyms(locale, None)
    assert table.empty and list(table.columns) == ["term", "synonym", "keyword_type", "interpretation"]
    errors = [t for t in texts(dw_log) if t.startswith(("An error has occurred", "no file found"))]
    assert len(errors) == 2
    assert grellin._synonyms_cache == {}
    assert grellin._load_host_i18n_catalog(locale) == {}


def test_read_synonyms_csv_lets_failures_through(grellin, tmp_path):
    with pytest.raises(OSError):
        grellin.read_synonyms_csv(str(tmp_path / "missing.csv"))
    (tmp_path / "empty.csv").write_text("")
    with pytest.raises(Exception):
        grellin.read_synonyms_csv(str(tmp_path / "empty.csv"))
    assert grellin._safe_mtime(str(tmp_path / "missing.csv")) is None
    assert grellin._safe_mtime(str(tmp_path / "empty.csv")) == os.path.getmtime(tmp_path / "empty.csv")


# ---------------------------------------------------------------------------------------------
# Labels


def python_humanize(name):
    text = re.sub(r"(?<=[a-z0-9])(?=[A-Z])", " ", str(name).replace("_", " "))
    return " ".join(word.capitalize() for word in text.split())


@pytest.mark.parametrize("name, expected", [
    ("first_name", "First Name"), ("MedicationRequest", "Medication Request"), ("order2Item", "Order2 Item"),
    ("IDNumber", "Idnumber"), ("__", ""), ("  _ ", ""), ("ǆemal_ßtraße", "ǅemal Sstraße"),
    ("éCOLE_niño", "École Niño"), ("straßeName", "Straße Name"), ("ıİ_x", "Ii̇ X"), ("a\u00a0b\u2003c", "A B C"),
    ("ǈxY", "ǈx Y"), (42, "42"), ("ÀB", "Àb"), ("àB", "Àb"), ("x\u0345y", "X\u0345y"),
    ("a\ud800B_c", "A\ud800b C"),
])
def test_humanize_follows_python(grellin, name, expected):
    assert grellin._humanize_name(name) == python_humanize(name)
    assert grellin._humanize_name(name) == expected


@pytest.fixture
def catalogue(workdir):
    folder = workdir.parent / "frontend" / "public" / "i18n"
    folder.mkdir(parents=True)
    return folder


def test_catalogue_labels(grellin, catalogue, monkeypatch):
    (catalogue / "es.json").write_text(json.dumps({"Medication Request": "Solicitud", "Patient": "Paciente",
                                                   "first_name": "raw key", "Nested": {"Inner": "x"}}), encoding="utf-8")
    (catalogue / "en.json").write_text(json.dumps({"Patient": "Should not be read"}), encoding="utf-8")
    entity, attribute = grellin.locale_label_for_entity, grellin.locale_label_for_attribute
    assert entity("MedicationRequest", "es") == "Solicitud" and entity("Patient", "es") == "Paciente"
    assert attribute("first_name", "es") == "first_name"  # the raw key is never looked up
    assert entity("Inner", "es") == "Inner"
    assert entity("Patient", "en") == "Patient" and entity("Patient", None) == "Patient"
    assert "en" not in grellin._i18n_catalog_cache
    assert entity("Patient", "fr") == "Patient"
    assert entity("", "es") == "" and entity(None, "es") is None


def test_catalogue_follows_the_file(grellin, catalogue):
    path = catalogue / "es.json"
    path.write_text("[1, 2]", encoding="utf-8")
    assert grellin.locale_label_for_entity("Patient", "es") == "Patient"
    path.write_text("{broken", encoding="utf-8")
    os.utime(path, (1_000_000, 1_000_000))
    assert grellin.locale_label_for_entity("Patient", "es") == "Patient"
    path.write_text(json.dumps({"Patient": "Paciente", "First Name": "Nombre"}), encoding="utf-8")
    os.utime(path, (2_000_000, 2_000_000))
    assert grellin.locale_label_for_entity("Patient", "es") == "Paciente"
    assert grellin.locale_label_for_attribute("first_name", "es") == "Nombre"
    assert grellin._load_host_i18n_catalog("es") is grellin._load_host_i18n_catalog("es")


# ---------------------------------------------------------------------------------------------
# Field defaults and literal values


def factory():
    return 1


class Nameless:
    def __call__(self):
        return 1

    def __repr__(self):
        return "Nameless()"


class Unpicklable:
    def __reduce__(self):
        raise TypeError("no")

    def __str__(self):
        return "unpicklable"


@pytest.mark.parametrize("value, expected", [
    (None, None), (0, 0), (1.5, 1.5), (False, False), ("", ""), (b"\x00", b"\x00"), (factory, "factory"),
    (Nameless(), "Nameless()"), (Unpicklable(), "unpicklable"), ((1, "a"), (1, "a")),
])
def test_serialize_default_value(grellin, value, expected):
    result = grellin._serialize_default_value(value)
    assert result == expected and type(result) is type(expected)
    pickle.dumps(result)


def test_literal_valid_values(grellin):
    from corvane_framework.orm import SQLModel

    class Declared(SQLModel):
        lang: Optional[Literal["en", "es"]] = None
        pipe: Literal["b", "a", None] | None = None
        plain: Literal["x", "y"] = "x"
        text: str = ""
        number: int = 0
        optional_text: Optional[str] = None
        two_literals: Union[Literal["a"], Literal["b"], None] = None

    values = grellin._extract_literal_field_valid_values
    assert values(Declared, "lang") == ["en", "es"]
    assert values(Declared, "pipe") == ["b", "a", None]
    assert values(Declared, "plain") == ["x", "y"]
    for name in ("text", "number", "optional_text", "two_literals", "missing"):
        assert values(Declared, name) is None, name
    assert values(object, "lang") is None
    assert Declared.model_fields["lang"].annotation == Optional[Literal["en", "es"]]

    class Narrowed(Declared):  # a subclass declaring the field again; the base keeps its own type
        lang: Literal["es"] = "es"

    assert values(Narrowed, "lang") == ["es"] and values(Narrowed, "plain") == ["x", "y"]
    assert values(Declared, "lang") == ["en", "es"]


def test_inside_an_answer_the_file_is_looked_at_once_and_the_next_answer_sees_changes(grellin, host_synonyms,
                                                                                     dw_log):
    import kestrum.modules.nlp.platform.tamberl as tamberl

    host = host_synonyms / "synonyms_en.csv"
    host.write_text("term,synonym,keyword_type\nCustomer,patron,entity_type\n", encoding="utf-8")
    os.utime(host, (1_000_000, 1_000_000))
    outside = grellin.initialize_synonyms("en", None)
    token = tamberl._begin_settings_answer()
    try:
        first = grellin.initialize_synonyms("en", None)
        assert first is outside
        dw_log.calls.clear()
        host.write_text("term,synonym,keyword_type\nCustomer,guest,entity_type\n", encoding="utf-8")
        os.utime(host, (2_000_000, 2_000_000))
        # The same answer: the table it loaded first, with the lines of a table found in memory.
        assert grellin.initialize_synonyms("en", None) is first
        assert "Retrieving the existing synonyms DataFrame in memory." in texts(dw_log)
        # Another locale is looked for on its own.
        assert ("Track", "canción") in set(zip(*[grellin.initialize_synonyms("es", None)[c]
                                                 for c in ("term", "synonym")]))
    finally:
        tamberl._dw_config_answer_var.reset(token)
    changed = grellin.initialize_synonyms("en", None)
    assert changed.synonym.tolist() == ["guest"]
    token = tamberl._begin_settings_answer()
    try:
        host.unlink()
        packaged = grellin.initialize_synonyms("en", None)  # the next answer looks again
        assert "clients" in set(packaged.synonym)
    finally:
        tamberl._dw_config_answer_var.reset(token)


def answer_file_look(grellin, locale="en"):
    """(synonym column, (file name, modification time) the answer looked at) of one answer's load."""
    import kestrum.modules.nlp.platform.tamberl as tamberl

    token = tamberl._begin_settings_answer()
    try:
        table = grellin.initialize_synonyms(locale, None)
        (looked,) = [v for k, v in tamberl._answer_file_memo().items() if k[:2] == ("synonyms", locale)]
        return table.synonym.tolist(), looked
    finally:
        tamberl._dw_config_answer_var.reset(token)


def test_an_answers_file_looks_are_the_os_functions_own(grellin, host_synonyms, dw_log, monkeypatch):
    host = host_synonyms / "synonyms_en.csv"

    def both_ways():
        looks = []
        for direct in (False, True):  # the looks made here last
            monkeypatch.setattr(grellin, "_synonym_file_looks_direct", direct)
            looks.append(answer_file_look(grellin))
        assert looks[0] == looks[1]
        return looks[0][1]

    packaged = both_ways()
    host.write_text("term,synonym,keyword_type\nCustomer,patron,entity_type\n", encoding="utf-8")
    for stamp in (1_234_567_890_123_456_789, 1_700_000_000_987_654_321):  # a new time is seen at once
        os.utime(host, ns=(stamp, stamp))
        name, mtime = both_ways()
        assert os.path.samefile(name, host) and mtime == os.path.getmtime(host)
    # A replaced os function is followed: nothing is there for it.
    with monkeypatch.context() as patched:
        patched.setattr(os.path, "exists", lambda path: False)
        assert answer_file_look(grellin)[1] == packaged
    host.unlink()
    assert both_ways() == packaged
    # The kept paths are bounded.
    for n in range(40):
        answer_file_look(grellin, f"x{n}")
    assert 0 < len(grellin._synonyms_host_paths) <= 32 and 0 < len(grellin._synonyms_packaged_paths) <= 32
