"""The attribute tiers over a host schema table: its names and labels are made once and kept for the table
(grellin's host tables are never changed in place), and every distinct text is scored once per tier. The
answers equal those of the same rows in a table made for the call, and those of the module's Python-level
path (its fuzzy and word-overlap matchers replaced by forwarding functions, which score each cell)."""
import importlib
import math
import types

import pandas as pd
import pytest

from ostrin_helpers import synonyms_table

GRELLIN = "kestrum.modules.nlp.nlp_chat_logic.grellin"
COLUMNS = ["ENTITY_TYPE_NAME", "ENTITY_TYPE_NAME_LOCALE", "ENTITY_ATTR_NAME", "ENTITY_ATTR_NAME_LOCALE",
           "ATTRIBUTE_TYPE_NAME"]

ROWS = [
    ("Item", "Article", "eid", "eid", "Integer"),
    ("Item", "Article", "price", "price", "Float"),             # label equal to the name
    ("Item", "Article", "unit_price", "Unit price", "Float"),
    ("Item", "Article", "name", "Name", "String"),
    ("Item", "Article", "color", math.nan, "String"),           # missing label
    ("Item", "Article", "größe", "Größe", "String"),            # not ASCII
    ("Order", "Order", "eid", "eid", "Integer"),                # a name of another entity type again
    ("Order", "Order", "name", "name", "String"),
    ("Order", "Order", "reference", "Order reference", "String"),
    ("Order", "Order", "total_amount", "total_amount", "Float"),
    ("Order", "Order", "creation_date", "creation-date", "Date"),
    ("Customer", "Client", "country", "country", "String"),
    ("Customer", "Client", "city", "City", "String"),
    ("Customer", "Client", "unit price", "unit price", "Float"),
    ("Customer", "Client", "İl_kodlari", "İl kodlari", "String"),  # lower-casing lengthens it
]


def table_of(rows, start=10):
    table = pd.DataFrame(rows, columns=COLUMNS)
    table.index = range(start, start + len(table))
    return table


@pytest.fixture
def grellin(ostrin, monkeypatch):
    module = importlib.import_module(GRELLIN)
    monkeypatch.setattr(module, "_schema_cache", {})
    monkeypatch.setattr(ostrin, "_attribute_table_forms", {})
    return module


@pytest.fixture
def synonyms():
    return synonyms_table([("total", "total", "attribute_aggregate_modifier"),
                           ("price", "cost of one", "attribute")])


def so_far(*names):
    return [types.SimpleNamespace(schema_entity_type_name=name) for name in names]


def forwarding(ostrin, monkeypatch):
    """The module's matchers replaced by functions calling them: the tiers then score cell by cell."""
    for key in ("best_text_match", "dw_words_within_other_words_percentage"):
        own = getattr(ostrin, key)
        monkeypatch.setattr(ostrin, key, lambda *args, _own=own, **kw: _own(*args, **kw))


CASES = [
    ("Item", "price", (), {}),                                     # exact spelling, fuzzy tier
    ("Item", "prize", (), {}),                                     # near spelling
    (" ", "unit", (), {}),                                         # word by word over every row
    (" ", "price unit", (), {}),
    (" ", "Unit Price", (), {"find_exact_attribute_name": True}),  # exact on a label
    (" ", "unit_price", (), {"find_exact_attribute_name": True}),
    (" ", "prize", (), {"find_exact_attribute_name": True}),       # exact: nothing near counts
    (" ", "zzzq", (), {}),                                         # not found
    (" ", "name", (), {"attribute_types": ["String"]}),
    (" ", "price", (), {"attribute_types": ["String"]}),          # filtered away
    (" ", "eid", (), {"attribute_types": ["Integer", "Date"]}),
    ("Item", "cost of one", (), {}),                               # an attribute synonym
    ("Order", "total amount", (), {}),                             # an aggregate keyword and the rest
    (" ", "GRÖSSE", (), {}),                                       # casing beyond ASCII
    (" ", "kod", ("Customer",), {}),                               # word by word: the text's own length
    (" ", "ref", ("Order",), {}),                                  # the entity types found so far
    (" ", "reference order", ("Order", "Item"), {}),
    (" ", "creation date", ("Order",), {}),
    ("Client", "country", ("Order",), {}),                         # the owner's label selects its rows
    (" ", "color", ("Item",), {"attribute_types": ["String"], "schema_attribute_max_row_to_select": 3}),
]


def answers(ostrin, table, synonyms, cases=CASES):
    out = []
    for subject, term, found, options in cases:
        result = ostrin.determine_attribute_in_schema(subject, term, 0, None, table, so_far(*found), [], synonyms,
                                                      **options)
        out.append(repr(result))
    return out


def test_kept_forms_give_the_answers_of_the_call_made_forms_and_of_the_python_path(ostrin, grellin, synonyms,
                                                                                    monkeypatch):
    host = table_of(ROWS)
    grellin._schema_cache["en"] = (table_of(ROWS[:2]), host, None)
    kept = answers(ostrin, host, synonyms)
    assert list(ostrin._attribute_table_forms.values())[0][0] is host  # the forms were kept and used
    assert kept == answers(ostrin, host, synonyms)                     # served from the kept forms
    made_for_the_call = answers(ostrin, table_of(ROWS), synonyms)
    forwarding(ostrin, monkeypatch)
    python_path = answers(ostrin, table_of(ROWS), synonyms)
    assert kept == made_for_the_call == python_path
    assert sum("schema_attribute_name=" in a for a in kept) >= 12  # most cases find something


def test_semantic_tier_over_kept_forms(ostrin, grellin, monkeypatch):
    from kestrum.modules.nlp.nlp_chat_logic import rostane

    def ranking(term, owner_labels):
        owners = [(key, list(labels)) for key, labels in owner_labels]
        return sorted(((key, 0.95 - 0.01 * len(" ".join(labels))) for key, labels in owners), key=lambda kv: -kv[1])
    monkeypatch.setattr(rostane, "_rank_candidates", ranking)
    monkeypatch.setattr(ostrin, "semantic_matching_is_enabled", lambda: True)
    cases = [(" ", "Germany", ("Customer",), {"use_semantic_matching": True}),
             ("Item", "earnings", (), {"use_semantic_matching": True}),
             (" ", "turnover", ("Order", "Item"), {"use_semantic_matching": True})]
    host = table_of(ROWS, start=50)
    grellin._schema_cache["en"] = (None, host, None)
    kept = answers(ostrin, host, None, cases)
    assert ostrin._attribute_table_forms
    assert kept == answers(ostrin, table_of(ROWS, start=50), None, cases)
    assert all("schema_attribute_name=" in a for a in kept)


def test_a_new_host_table_is_read_anew_and_other_tables_are_not_kept(ostrin, grellin, synonyms):
    first = table_of(ROWS)
    grellin._schema_cache["en"] = (None, first, None)
    before = answers(ostrin, first, synonyms)
    # A new host schema: new tables (the old ones are no longer grellin's).
    renamed = [(e, el, "cost" if a == "price" else a, "cost" if l == "price" else l, t) for e, el, a, l, t in ROWS]
    second = table_of(renamed)
    grellin._schema_cache["en"] = (None, second, None)
    after = answers(ostrin, second, synonyms)
    assert after == answers(ostrin, table_of(renamed), synonyms) and after != before
    assert "schema_attribute_name='price'" in before[0] and "schema_attribute_name='price'" not in after[0]
    # The first table, no longer grellin's, is read for the call: what it holds now is what counts.
    first.loc[11, "ENTITY_ATTR_NAME"] = "prix"
    first.loc[11, "ENTITY_ATTR_NAME_LOCALE"] = "prix"
    assert "schema_attribute_name='prix'" in answers(ostrin, first, synonyms, CASES[:1])[0]
    # A host table with a cell that is not exactly a text is read for each call, as before; nothing kept.
    class Name(str):
        pass
    odd_rows = ROWS + [("Item", "Article", Name("seven"), "seven", "Integer")]
    odd = table_of(odd_rows)
    grellin._schema_cache["en"] = (None, odd, None)
    ostrin._attribute_table_forms.clear()
    assert answers(ostrin, odd, synonyms) == answers(ostrin, table_of(odd_rows), synonyms)
    assert not ostrin._attribute_table_forms


def test_no_store_keeps_nothing(ostrin, grellin, synonyms, monkeypatch):
    host = table_of(ROWS)
    grellin._schema_cache["en"] = (None, host, None)
    monkeypatch.setattr(ostrin, "_attribute_table_forms", None)
    assert answers(ostrin, host, synonyms) == answers(ostrin, table_of(ROWS), synonyms)
