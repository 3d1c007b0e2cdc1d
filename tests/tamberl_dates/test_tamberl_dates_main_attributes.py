"""Main attribute names of models and reflected tables, and language detection."""
from __future__ import annotations

import threading

import pytest
import sqlalchemy as sa

from dates_support import TdKeyOnly, TdOrder, TdPerson, TdProduct

SUFFIXES = ("_name", "name", "_description", "description", "_status", "status", "_type", "type")


@pytest.mark.parametrize(
    "model, maximum, expected",
    [
        (TdPerson, 1, ["first_name"]),
        (TdPerson, 2, ["first_name", "name"]),
        (TdPerson, None, ["first_name", "name", "status", "code"]),
        (TdPerson, 0, []),
        (TdProduct, 1, ["title"]),  # no preferred suffix: the first non-key column
        (TdKeyOnly, 1, []),
        (None, 1, []),
        # suffix priority beats column order; matching is case-sensitive
        (TdOrder, None, ["order_status", "order_type", "CustomerName"]),
    ],
)
def test_model_main_attribute_names(tamberl, model, maximum, expected):
    assert tamberl.obtain_model_main_attribute_names(model, maximum) == expected


def test_model_main_attribute_names_defaults_and_suffixes(tamberl):
    assert tamberl.obtain_model_main_attribute_names(TdPerson) == ["first_name"]
    assert tamberl.obtain_model_main_attribute_names(
        TdPerson, maximum_model_main_attribute_names=None, preferred_model_field__names_suffixes=["code", "status"]
    ) == ["code", "status", "first_name", "name"]
    assert tamberl.obtain_model_main_attribute_names(TdPerson, None, []) == ["code", "first_name", "name", "status"]


def test_model_main_attribute_names_failures(tamberl):
    with pytest.raises(sa.exc.NoInspectionAvailable):
        tamberl.obtain_model_main_attribute_names(object)
    with pytest.raises(TypeError):
        tamberl.obtain_model_main_attribute_names(TdPerson, 1.5)


@pytest.fixture
def facility_inspector(tmp_path):
    engine = sa.create_engine(f"sqlite:///{tmp_path / 'connector.db'}")
    metadata = sa.MetaData()
    sa.Table("tdates_facility", metadata, sa.Column("id", sa.Integer, primary_key=True))
    sa.Table(
        "tdates_room",
        metadata,
        sa.Column("id", sa.Integer, primary_key=True),
        sa.Column("facility_id", sa.Integer, sa.ForeignKey("tdates_facility.id")),
        sa.Column("label", sa.String),
        sa.Column("name", sa.String),
    )
    metadata.create_all(engine)
    yield sa.inspect(engine)
    engine.dispose()


@pytest.mark.parametrize(
    "kwargs, expected",
    [
        ({"excluded_column_names": frozenset({"id", "facility_id"})}, ["name"]),
        ({"excluded_column_names": {"id", "facility_id"}, "maximum_model_main_attribute_names": None}, ["name", "label"]),
        ({}, ["name"]),
        ({"maximum_model_main_attribute_names": None}, ["name", "id", "facility_id", "label"]),
        ({"maximum_model_main_attribute_names": None, "preferred_model_field__names_suffixes": ["label"]},
         ["label", "id", "facility_id", "name"]),
    ],
)
def test_table_main_attribute_names(tamberl, facility_inspector, kwargs, expected):
    assert tamberl.obtain_table_main_attribute_names("tdates_room", facility_inspector, **kwargs) == expected


def test_table_main_attribute_names_missing_table(tamberl, facility_inspector):
    with pytest.raises(sa.exc.NoSuchTableError):
        tamberl.obtain_table_main_attribute_names("tdates_nowhere", facility_inspector)


TEXTS = [
    ("How many customers bought more than three albums last year?", "en"),
    ("¿Cuántos clientes compraron más de tres álbumes el año pasado?", "es"),
    ("Combien de clients ont acheté plus de trois albums l'année dernière ?", "fr"),
    ("Wie viele Kunden haben im letzten Jahr mehr als drei Alben gekauft?", "de"),
    ("1234 5678", "en"),  # no letters: detection fails
    ("?!", "en"),
]


@pytest.mark.parametrize("text, expected", TEXTS)
def test_detect_language(tamberl, text, expected):
    assert tamberl.detect_language(text) == expected


def test_detect_language_is_deterministic(tamberl):
    import langdetect

    short = ["ok si", "data base", "total", "el cliente", "pizza"]
    first = [tamberl.detect_language(t) for t in short]
    for _ in range(5):
        assert [tamberl.detect_language(t) for t in short] == first
    assert langdetect.DetectorFactory.seed == 0


@pytest.mark.parametrize("text", [None, "", "   ", 0])
def test_detect_language_blank_skips_the_detector(tamberl, monkeypatch, text):
    import langdetect

    calls = []
    monkeypatch.setattr(langdetect, "detect", lambda t: calls.append(t) or "xx")
    assert tamberl.detect_language(text) == "en"
    assert calls == []
    assert tamberl.detect_language("hola") == "xx" and calls == ["hola"]


def test_detect_language_non_text_reaches_the_caller(tamberl):
    with pytest.raises(AttributeError):
        tamberl.detect_language(42)


def test_detect_language_first_load_from_many_threads(tamberl, monkeypatch):
    # The language profiles load at the first detection; threads arriving meanwhile must wait for it.
    import langdetect.detector_factory as factory

    monkeypatch.setattr(factory, "_factory", None)
    text = TEXTS[1][0]
    results = []
    barrier = threading.Barrier(8)

    def work():
        barrier.wait()
        results.append(tamberl.detect_language(text))

    threads = [threading.Thread(target=work) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == ["es"] * 8
