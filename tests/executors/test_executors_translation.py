"""The executors' texts through the host's `_`: while `_` and its module's locale reader are the ones
bound at load, a request in the default locale gets the texts themselves without a call of `_`; every
other locale, and a `_` bound in its place, are asked (`_translation_direct` false: `_` is asked always)."""
from __future__ import annotations

import json
import random
import re
import types

import pytest

from executors_support import View, attribute_element, entity_element, make_schema, make_sentence, relation_element

IDS = re.compile(r"[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}|[0-9a-f]{32}")
GERMAN = {"Show/Hide knowledge graph": "Wissensgraph zeigen", "Labels": "Beschriftungen",
          "Answered from this database: ": "Beantwortet aus: ", "Confidence: ": "Sicherheit: ",
          "The query could not be run on the database.": "Die Abfrage lief nicht.", "Match %": "Treffer %"}


class Locale(str):
    """A locale text of a subclass of str."""


@pytest.fixture
def catalogue(tmp_path, monkeypatch):
    (tmp_path / "locales").mkdir()
    (tmp_path / "locales" / "de.json").write_text(json.dumps(GERMAN), encoding="utf-8")
    monkeypatch.chdir(tmp_path)


def texts(sorvik, ostrin):
    random.seed(9)
    schema = make_schema(ostrin, command="SELECT nothing FROM nowhere", labels=[("x", "x")],
                         subjects=[entity_element(ostrin, "Shop", "Shops", 90.0)],
                         relations=[relation_element(ostrin, "Shop", "sells", "Item")],
                         attributes=[attribute_element(ostrin, "Shop", "name", "Name", 70.0)])
    connector = types.SimpleNamespace(database_name="shop", database_alias="s")
    entries = sorvik._extract_per_entity_probabilities([schema])
    cards = []
    record = sorvik.execute_query_type_commands(View(), make_sentence(), "query", [schema], "sub ask", "",
                                                dw_render_views_content=cards)[0]
    shown = [IDS.sub("U", str(v)) for c in cards for v in c.values()]
    return (sorvik._compose_database_reference_content(connector, 61.0, entries, "query"),
            IDS.sub("U", sorvik.show_knowledge_graph(View(), make_sentence(), [schema], "who?", render_plot=False)),
            record, shown)


@pytest.mark.parametrize("locale", [None, "", "en", "de", "fr", Locale("en"), Locale("de")])
def test_texts_in_each_locale_are_those_of_the_translation_function(sorvik, ostrin, catalogue, monkeypatch, locale):
    from corvane_framework.utils import orrin
    token = orrin.request_locale.set(locale)
    try:
        direct = texts(sorvik, ostrin)
        monkeypatch.setattr(sorvik, "_translation_direct", False)
        asked = texts(sorvik, ostrin)
    finally:
        orrin.request_locale.reset(token)
    assert direct == asked
    assert ("Wissensgraph zeigen" in direct[1]) is (locale == "de")
    assert ("Die Abfrage lief nicht." in direct[3]) is (locale == "de")


def test_a_translation_function_or_locale_reader_bound_in_place_is_asked(sorvik, ostrin, catalogue, monkeypatch):
    from corvane_framework.utils import orrin
    plain = texts(sorvik, ostrin)
    monkeypatch.setattr(orrin, "get_request_locale", lambda: "de")
    assert "Wissensgraph zeigen" in texts(sorvik, ostrin)[1]
    monkeypatch.undo()
    monkeypatch.setattr(orrin, "DEFAULT_LOCALE", "de")
    assert "Wissensgraph zeigen" not in texts(sorvik, ostrin)[1]  # the default locale, now "de", is not translated
    monkeypatch.undo()
    monkeypatch.setattr(sorvik, "_", lambda text: text.upper())
    assert "SHOW/HIDE KNOWLEDGE GRAPH" in texts(sorvik, ostrin)[1]
    monkeypatch.undo()
    assert texts(sorvik, ostrin) == plain
