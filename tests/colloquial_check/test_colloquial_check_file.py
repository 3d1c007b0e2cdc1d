"""Validating the colloquial-term rows of a synonyms file: which rows are checked, duplicates, and
failures of one row's check."""
from __future__ import annotations

import json

import pytest

from colloquial_check_helpers import RESULT_KEYS, synonyms

NEEDS = "A colloquial term needs an interpretation."
TWICE = 'The colloquial term "{synonym}" is defined more than once.'
UNCHECKED = "The interpretation could not be checked: {error}"


def row(synonym, interpretation="Delimit the product which has the unit_price higher than 20.",
        keyword_type="colloquial_term", term="Product"):
    return {"term": term, "synonym": synonym, "keyword_type": keyword_type, "interpretation": interpretation}


class FakeCheck:
    """Stands in for the check of one definition: a valid result, or the exception of `failing`."""

    def __init__(self, lurrow, failing=None):
        self.lurrow, self.failing, self.calls = lurrow, failing or {}, []

    def __call__(self, term, synonym, interpretation, locale, synonyms_df):
        self.calls.append((term, synonym, interpretation, locale, synonyms_df))
        if synonym in self.failing:
            raise self.failing[synonym]
        return {"term": term, "synonym": synonym, "interpretation": interpretation, "valid": True, "errors": [],
                "sql": "SELECT 1", "database": "local_app_db", "row_count": 3, "sample_columns": ["a"],
                "sample_rows": [["1"]]}


@pytest.fixture
def fake_check(lurrow, monkeypatch):
    check = FakeCheck(lurrow)
    monkeypatch.setattr(lurrow, "validate_colloquial_term_definition", check)
    return check


def validate(lurrow, rows, unchanged=None, locale="en"):
    table = synonyms([[r.get(k, "") for k in ("term", "synonym", "keyword_type", "interpretation")] for r in rows])
    return lurrow.validate_colloquial_term_definitions(rows, locale, table, unchanged)


def test_a_file_without_colloquial_terms(lurrow, fake_check):
    assert validate(lurrow, []) == []
    assert validate(lurrow, [row("price", "", "attribute"), row("x", keyword_type="Colloquial_Term")]) == []
    assert fake_check.calls == []


def test_which_rows_are_checked_and_their_positions(lurrow, fake_check):
    rows = [row("price", "", "attribute"), row(" cheap  product ", keyword_type=" colloquial_term "),
            row("x", keyword_type="Colloquial_Term"), {"keyword_type": "colloquial_term", "synonym": None,
                                                       "term": 7, "interpretation": "  Delimit 3. "}]
    results = validate(lurrow, rows, locale="es")
    assert [r["row_index"] for r in results] == [1, 3]
    assert list(results[0]) == RESULT_KEYS + ["row_index"]
    assert [c[:4] for c in fake_check.calls] == [
        ("Product", "cheap  product", "Delimit the product which has the unit_price higher than 20.", "es"),
        ("7", "", "Delimit 3.", "es")]
    assert json.loads(json.dumps(results)) == results


@pytest.mark.parametrize("interpretation", ["", "   ", None])
def test_an_empty_interpretation_is_not_checked(lurrow, fake_check, interpretation):
    rows = [row("cheap product", interpretation), row("Cheap Product", interpretation)]
    if interpretation is None:
        del rows[1]["interpretation"]
    first, second = validate(lurrow, rows)
    assert fake_check.calls == []
    assert first == {"term": "Product", "synonym": "cheap product", "interpretation": "", "valid": False,
                     "errors": [NEEDS], "sql": "", "database": "", "row_count": None, "sample_columns": [],
                     "sample_rows": [], "row_index": 0}
    assert second["errors"] == [NEEDS, TWICE.format(synonym="Cheap Product")]


def test_synonyms_that_differ_in_case_and_spacing_are_duplicates(lurrow, fake_check):
    first, second, third = validate(lurrow, [row("Premium  priced\titem"), row("premium priced item"),
                                             row("premium priced items")])
    assert first["valid"] is True and first["errors"] == []
    assert second["valid"] is False and second["errors"] == [TWICE.format(synonym="premium priced item")]
    assert second["sql"] == "SELECT 1" and second["row_count"] == 3  # its own check is kept
    assert third["valid"] is True
    assert len(fake_check.calls) == 3


def test_unchanged_rows_take_part_in_the_duplicate_test_only(lurrow, fake_check):
    rows = [row("old term"), row("Old  Term"), row("new term"), row("NEW TERM")]
    results = validate(lurrow, rows, unchanged=[0, 3])
    assert [r["row_index"] for r in results] == [1, 2]
    assert results[0]["valid"] is False and results[0]["errors"] == [TWICE.format(synonym="Old  Term")]
    assert results[1]["valid"] is True and results[1]["errors"] == []
    assert [c[1] for c in fake_check.calls] == ["Old  Term", "new term"]
    # Unchanged rows are named by position; other containers and no list at all work too.
    assert [r["row_index"] for r in validate(lurrow, rows, unchanged=(3,))][-1] == 2
    assert [r["row_index"] for r in validate(lurrow, rows, unchanged=None)] == [0, 1, 2, 3]


def test_a_check_that_raises_costs_only_its_row(lurrow, fake_check, dw_log):
    error = RuntimeError("no pipeline for 'es'")
    fake_check.failing = {"broken term": error, "Broken Term": error}
    first, second, third = validate(lurrow, [row("broken term"), row("good term"), row("Broken Term")])
    assert first["valid"] is False and first["errors"] == [UNCHECKED.format(error="no pipeline for 'es'")]
    assert (first["sql"], first["database"], first["row_count"], first["row_index"]) == ("", "", None, 0)
    assert list(first) == RESULT_KEYS + ["row_index"]
    assert second["valid"] is True
    assert third["errors"] == [UNCHECKED.format(error="no pipeline for 'es'"), TWICE.format(synonym="Broken Term")]
    assert dw_log.calls[0] == (1, "Colloquial term", "broken term", "could not be validated:", error)


@pytest.mark.parametrize("interruption", [KeyboardInterrupt, SystemExit])
def test_an_interruption_is_not_a_row_error(lurrow, fake_check, interruption):
    fake_check.failing = {"a": interruption()}
    with pytest.raises(interruption):
        validate(lurrow, [row("a"), row("b")])


def test_a_row_that_is_not_a_mapping(lurrow, fake_check):
    with pytest.raises(TypeError, match="row 2 is not a mapping"):
        lurrow.validate_colloquial_term_definitions([row("a"), row("b"), ["Product", "c", "colloquial_term", "x"]],
                                                   "en", None)
    assert fake_check.calls == []  # nothing was checked in vain


def test_messages_are_translated_before_they_are_filled(lurrow, fake_check, monkeypatch):
    monkeypatch.setattr(lurrow, "_", lambda text: "[" + text + "]")
    fake_check.failing = {"{synonym}": ValueError("{error} twice")}
    first, second = validate(lurrow, [row("{synonym}"), row("{SYNONYM}", "")])
    assert first["errors"] == ["[The interpretation could not be checked: {error} twice]"]
    assert second["errors"] == ["[" + NEEDS + "]", '[The colloquial term "{SYNONYM}" is defined more than once.]']


def test_a_locale_without_a_pipeline_checks_nothing(lurrow, collaborators, monkeypatch, workdir):
    """The real pipeline set-up for Spanish, whose language model is not installed (and never
    downloaded here): every row reports the failure and none is valid."""
    import importlib

    vinsk = importlib.import_module("kestrum.modules.nlp.nlp_chat_logic.vinsk")
    elbram = importlib.import_module("kestrum.modules.nlp.platform.elbram")
    monkeypatch.setattr(vinsk, "initialize_nlp", collaborators.real_initialize_nlp)

    def load_spacy_model(name):
        if not name.startswith("en_"):
            raise OSError(f"Language model '{name}' isn't installed and there's no known download URL for it.")
        import spacy
        return spacy.blank("en")

    monkeypatch.setattr(elbram, "load_spacy_model", load_spacy_model)
    for name in ("nlp", "locale"):  # whatever pipeline an earlier test left is kept
        if name in vinsk.__dict__:
            monkeypatch.setattr(vinsk, name, vinsk.__dict__[name])
    (workdir / "dw_config.ini").write_text("[nlp]\nenable_nlp_using_external_libraries = false\n", encoding="utf-8")
    rows = [row("producto caro", "Delimitar el producto cuyo unit_price es mayor que 20."),
            row("producto barato", "Delimitar el producto cuyo unit_price es menor que 5.")]
    results = validate(lurrow, rows, locale="es")
    assert [r["valid"] for r in results] == [False, False]
    for result in results:
        assert result["errors"] == [
            "The interpretation could not be checked: Language model 'es_core_news_lg' isn't installed and "
            "there's no known download URL for it."]
    assert "parse" not in collaborators.calls
