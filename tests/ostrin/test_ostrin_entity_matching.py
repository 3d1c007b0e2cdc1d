"""A subject or object term to a schema entity type: over the whole table (tiers, attribute values)
and related to the entity types found so far (relations read both ways, the retried attempt)."""
import math

import pandas as pd
import pytest

from ostrin_helpers import synonyms_table

REL_COLUMNS = ["SUBJECT_ENTITY_TYPE_NAME", "SUBJECT_ENTITY_TYPE_NAME_LOCALE", "ENTITY_RELATION_NAME",
               "ENTITY_RELATION_NAME_LOCALE", "OBJECT_ENTITY_TYPE_NAME", "OBJECT_ENTITY_TYPE_NAME_LOCALE",
               "CARDINALITY"]


@pytest.fixture
def entity_types():
    return pd.DataFrame({"ENTITY_TYPE_NAME": ["Customer", "Order", "Item", "Address", "PurchaseOrder"],
                         "ENTITY_TYPE_NAME_LOCALE": ["Client", "Order", math.nan, "Postal address",
                                                     "Purchase order"]},
                        index=[7, 8, 9, 10, 11])


@pytest.fixture
def synonyms():
    table = synonyms_table([("Customer", "buyer", "entity_type"), ("Item", "article", ""),
                            ("Order", "ordering", "relation_type"), ("Encounter", "appointment", "entity_type")])
    return table


def relations_table(rows):
    return pd.DataFrame([list(r) + ["1*"] for r in rows], columns=REL_COLUMNS)


def element(ostrin, name, cls="schema_subject_entity_type_class"):
    return getattr(ostrin, cls)(schema_entity_type_name=name, schema_entity_type_var_name=name.upper(),
                                schema_entity_type_label=name, schema_entity_type_modifiers=[])


@pytest.mark.parametrize("term, expected_name, expected_label, expected_probability", [
    ("BUYER", "Customer", "Customer", 0),            # exact synonym: no score, the label is the name
    ("articel", "Item", "Item", 86),                 # fuzzy synonym of a row without keyword type
    ("orderings", " ", " ", 0),                      # a relation_type synonym is no candidate
    ("Client", "Customer", "Client", 100),           # the locale label matches, the record carries it
    ("itemz", "Item", "Item", 89),                   # a missing label becomes the name
    ("purchase", "PurchaseOrder", "Purchase order", 88),  # word by word, through the label
    ("planet", " ", " ", 0),
])
def test_entity_type_tiers(ostrin, entity_types, synonyms, dw_log, term, expected_name, expected_label,
                           expected_probability):
    record, probability = ostrin.determine_SO_entity_type_in_schema(term, [["big"]], entity_types, "Object", 80,
                                                                    synonyms)
    assert type(record).__name__ == "schema_object_entity_type_class"
    assert (record.schema_entity_type_name, record.schema_entity_type_label, probability) == \
        (expected_name, expected_label, expected_probability)
    assert record.schema_entity_type_var_name == expected_name.upper()
    assert record.match_probability == expected_probability and record.svo_name == term
    assert record.schema_entity_type_modifiers == [["big"]]
    # The exact synonym tier runs no spelling tier, so its lines are missing.
    assert dw_log.contains("SO_element Subject:") == (expected_probability != 0 or expected_name == " ")


def test_entity_type_variable_name_uses_full_case_mapping(ostrin):
    table = pd.DataFrame({"ENTITY_TYPE_NAME": ["Straße"], "ENTITY_TYPE_NAME_LOCALE": ["Straße"]})
    record, _ = ostrin.determine_SO_entity_type_in_schema("straße", [], table, "Subject", 80, None)
    assert type(record).__name__ == "schema_subject_entity_type_class"
    assert record.schema_entity_type_var_name == "STRASSE"


def test_attribute_value_synonym_becomes_a_modifier(ostrin, entity_types):
    table = synonyms_table([("Customer", "client", "entity_type"), ("Encounter", "Appointment", "entity_type")])
    table["source_attribute"] = ["", "type"]
    types = pd.concat([entity_types, pd.DataFrame({"ENTITY_TYPE_NAME": ["Encounter"],
                                                   "ENTITY_TYPE_NAME_LOCALE": ["Encounter"]})])
    modifiers = [["next"]]
    record, _ = ostrin.determine_SO_entity_type_in_schema("appointment", modifiers, types, "Object", 80, table)
    assert record.schema_entity_type_name == "Encounter"
    assert record.schema_entity_type_modifiers == [["next"], ["Appointment"]] and modifiers == [["next"]]
    # A hand-curated alias adds nothing.
    record, _ = ostrin.determine_SO_entity_type_in_schema("client", [], types, "Object", 80, table)
    assert record.schema_entity_type_modifiers == []
    # The caller resolved the term already: the sentence's own wording gives the value.
    record, _ = ostrin.determine_SO_entity_type_in_schema("Encounter", [], types, "Object", 80, table,
                                                          attribute_value_source_term="APPOINTMENT")
    assert record.schema_entity_type_modifiers == [["Appointment"]]
    # A fuzzy match of the value's spelling.
    record, _ = ostrin.determine_SO_entity_type_in_schema("appointmnt", [], types, "Object", 80, table)
    assert record.schema_entity_type_name == "Encounter" and record.schema_entity_type_modifiers == [["Appointment"]]


def test_semantic_tier_only_when_asked_and_allowed(ostrin, entity_types, monkeypatch):
    calls = []
    monkeypatch.setattr(ostrin, "semantic_matching_is_enabled", lambda: True)
    monkeypatch.setattr(ostrin, "term_names_a_schema_attribute", lambda term, attrs: term == "price")
    monkeypatch.setattr(ostrin, "find_semantic_entity_type_matches",
                        lambda term, types, syn: calls.append(term) or [("Address", "Postal address", 77.0)])
    record, p = ostrin.determine_SO_entity_type_in_schema("home", [], entity_types, "Object", 80, None)
    assert record.schema_entity_type_name == " " and calls == []
    record, p = ostrin.determine_SO_entity_type_in_schema("home", [], entity_types, "Object", 80, None,
                                                          use_semantic_matching=True)
    assert (record.schema_entity_type_name, record.schema_entity_type_label, p) == ("Address", "Postal address", 77.0)
    ostrin.determine_SO_entity_type_in_schema("price", [], entity_types, "Object", 80, None, True)
    assert calls == ["home"]


def test_entity_type_missing_tables(ostrin, entity_types, synonyms):
    record, p = ostrin.determine_SO_entity_type_in_schema("buyer", [], None, "Object", 80, synonyms)
    assert record.schema_entity_type_name == "Customer"
    record, p = ostrin.determine_SO_entity_type_in_schema("order", [], None, "Object", 80, synonyms)
    assert record.schema_entity_type_name == " "
    record, p = ostrin.determine_SO_entity_type_in_schema("orders", [], entity_types, "Object", 80, None)
    assert record.schema_entity_type_name == "Order"
    with pytest.raises(KeyError):
        ostrin.determine_SO_entity_type_in_schema("x", [], entity_types.drop(columns=["ENTITY_TYPE_NAME_LOCALE"]),
                                                  "Object", 80, None)


# ---------------------------------------------------------------------------------------------
# With relations.

def test_customer_places_order_both_ways(ostrin, entity_types, synonyms):
    places = relations_table([("Customer", "Client", "places", "places", "Order", "Order")])
    before = places.copy()
    result = ostrin.determine_SO_entity_type_and_relation_in_schema(
        " ", "orders", [], [element(ostrin, "Customer")], [], entity_types, places, synonyms, "Object")
    record, subject, subject_label, relation, relation_label, obj, obj_label, p = result
    assert (subject, subject_label, relation, relation_label, obj, obj_label) == \
        ("Customer", "Client", "places", "places", "Order", "Order")
    assert record.schema_entity_type_name == "Order" and p == 91 and record.match_probability == 91
    # The caller's table (a shared, cached schema) is never changed.
    pd.testing.assert_frame_equal(places, before)
    placed_by = relations_table([("Order", "Order", "placed_by", "placed by", "Customer", "Client")])
    result = ostrin.determine_SO_entity_type_and_relation_in_schema(
        " ", "orders", [], [element(ostrin, "Customer")], [], entity_types, placed_by, synonyms, "Object")
    assert result[1:7] == ("Order", "Order", "placed_by", "placed by", "Customer", "Client")
    assert result[0].schema_entity_type_name == "Order"
    assert "RELATION_DIRECTION" not in placed_by.columns


def test_relation_alternatives_follow_the_attempt(ostrin, entity_types):
    table = relations_table([("Item", "Item", "located_in", "located in", "Address", "Address"),
                             ("Item", "Item", "of", "of", "Address", "Address")])
    args = (" ", "address", [], [element(ostrin, "Item")], [], entity_types, table, None, "Object")
    assert ostrin.determine_SO_entity_type_and_relation_in_schema(*args)[3] == "of"
    ostrin.start_relation_candidate_choice(1)
    try:
        assert ostrin.determine_SO_entity_type_and_relation_in_schema(*args)[3] == "located_in"
        assert ostrin.relation_alternative_available() is False
    finally:
        ostrin.end_relation_candidate_choice()


def test_relation_step_label_only_and_word_by_word(ostrin, entity_types):
    table = relations_table([("Customer", "Client", "lives_at", "lives at", "Address", "Postal address"),
                             ("Customer", "Client", "buys", "buys", "Purchase_Order", math.nan)])
    so_far = [element(ostrin, "Customer")]
    # Fuzzy over names and labels: the label alone matches.
    result = ostrin.determine_SO_entity_type_and_relation_in_schema(
        " ", "postal adress", [], so_far, [], entity_types, table, None, "Object")
    assert result[0].schema_entity_type_name == "Address" and result[3] == "lives_at"
    assert result[0].schema_entity_type_label == "Postal address"
    # Word by word over the names only; a missing label becomes the name.
    result = ostrin.determine_SO_entity_type_and_relation_in_schema(
        " ", "purchase", [], so_far, [], entity_types, table, None, "Object")
    assert result[0].schema_entity_type_name == "Purchase_Order" and result[3] == "buys" and result[7] == 88
    assert result[6] == "Purchase_Order" and result[0].schema_entity_type_label == "Purchase_Order"
    # Nothing matches: the relation fields are reset, the element carries " ".
    result = ostrin.determine_SO_entity_type_and_relation_in_schema(
        " ", "galaxy", [], so_far, [], entity_types, table, None, "Object")
    assert result[0].schema_entity_type_name == " " and result[1:6] == (" ", " ", " ", "", " ") and result[7] == 0


def test_cascade_without_relation(ostrin, entity_types, synonyms):
    # Nothing so far: the synonym tier, then the direct tier; "subject" in lower case builds an object.
    result = ostrin.determine_SO_entity_type_and_relation_in_schema(
        "Order", "buyer", [], [], [], entity_types, None, synonyms, "subject")
    assert type(result[0]).__name__ == "schema_object_entity_type_class"
    assert result[0].schema_entity_type_name == "Customer" and result[1:] == ("Order", " ", " ", "", " ", " ", 100)
    # The identity match lets the direct tier run although entity types are known.
    result = ostrin.determine_SO_entity_type_and_relation_in_schema(
        " ", "customers", [], [element(ostrin, "Customer")], [], entity_types, None, synonyms, "Subject")
    assert type(result[0]).__name__ == "schema_subject_entity_type_class"
    assert result[0].schema_entity_type_name == "Customer"
    # Enforcement off: only the direct tiers over every entity type.
    result = ostrin.determine_SO_entity_type_and_relation_in_schema(
        " ", "address", [], [element(ostrin, "Customer")], [], entity_types, None, synonyms, "Object", False)
    assert result[0].schema_entity_type_name == "Address"
    # Enforcement on, a term that is none of them, no relations: no tier runs.
    result = ostrin.determine_SO_entity_type_and_relation_in_schema(
        " ", "address", [], [element(ostrin, "Customer")], [], entity_types, None, synonyms, "Object")
    assert result[0] is None and result[7] == 0


def test_explicit_subject_selects_relations_exactly(ostrin, entity_types):
    table = relations_table([("Customer", "Client", "lives_at", "lives at", "Address", "Postal address")])
    # An explicit subject and nothing so far: the far end is found, the relation fields stay empty.
    result = ostrin.determine_SO_entity_type_and_relation_in_schema(
        "Customer", "galaxy", [], [], [], entity_types, table, None, "Object")
    assert result[0].schema_entity_type_name == " "
    result = ostrin.determine_SO_entity_type_and_relation_in_schema(
        "customer", "address", [], [element(ostrin, "Item")], [], entity_types, table, None, "Object")
    assert result[0].schema_entity_type_name == " " and result[1] == "customer"  # case-sensitive subject: no rows


@pytest.fixture(scope="module")
def sample_schema():
    """The sample host domain's schema tables and the packaged English synonyms."""
    import corvane_framework.sample_data  # noqa: F401  (the sample host models)
    import kestrum.modules.nlp.models  # noqa: F401
    from kestrum.modules.nlp.nlp_chat_logic import grellin

    types, attributes, relations = grellin.grellin_data_model_from_apps_models(None, None)
    return types, attributes, relations, grellin.initialize_synonyms("en", None)


def test_sample_domain_schema(ostrin, sample_schema):
    types, attributes, relations, synonyms = sample_schema
    before = relations.copy()
    record = ostrin.determine_SO_entity_type_and_relation_in_schema(
        " ", "clients", [], [], [], types, relations, synonyms, "Subject")[0]
    # Through the synonym "client" to Customer, an entity type of this schema: a certain match (the
    # name's own synonym row gives no score, which left the sentence's database unscored).
    assert record.schema_entity_type_name == "Customer" and record.match_probability == 100
    result = ostrin.determine_SO_entity_type_and_relation_in_schema(
        " ", "invoices", [], [record], [], types, relations, synonyms, "Object")
    assert result[0].schema_entity_type_name == "Invoice"
    assert (result[1], result[3], result[5]) == ("Customer", "Invoice", "Invoice")
    pd.testing.assert_frame_equal(relations, before)
    found = ostrin.determine_attribute_in_schema("Product", "unit price", 0, None, attributes, [], [], synonyms)
    assert [(e.schema_attribute_subject_name, e.schema_attribute_name) for e in found[1]] == \
        [("Product", "unit_price")] and found[3] == 150.0
    # With the invoice found so far its amount is near enough (71 x 1.5); without it, every attribute.
    found = ostrin.determine_attribute_in_schema(" ", "line amount", 0, None, attributes, [], [result[0]], synonyms)
    assert [(e.schema_attribute_subject_name, e.schema_attribute_var_name) for e in found[1]] == \
        [("Invoice", "INVOICE_AMOUNT")] and found[3] == 106.5
    found = ostrin.determine_attribute_in_schema(" ", "line amount", 0, None, attributes, [], [], synonyms)
    assert [(e.schema_attribute_subject_name, e.schema_attribute_var_name) for e in found[1]] == \
        [("OrderLine", "ORDERLINE_LINE_AMOUNT")]


def snake_case_chinook():
    entity_types = pd.DataFrame({"ENTITY_TYPE_NAME": ["invoice_line", "track"],
                                 "ENTITY_TYPE_NAME_LOCALE": ["Invoice line", "Track"]})
    attributes = pd.DataFrame([("invoice_line", "Invoice line", "unit_price", "Unit price", "Float"),
                               ("track", "Track", "name", "Name", "String"),
                               ("track", "Track", "unit_price", "Unit price", "Float")],
                              columns=["ENTITY_TYPE_NAME", "ENTITY_TYPE_NAME_LOCALE", "ENTITY_ATTR_NAME",
                                       "ENTITY_ATTR_NAME_LOCALE", "ATTRIBUTE_TYPE_NAME"])
    return entity_types, attributes


@pytest.mark.parametrize("schema_names, expected", [
    (["invoice_line", "track"], "track"),        # snake-case tables: the schema's own spelling
    (["InvoiceLine", "Track"], "Track"),         # the synonym's term is already the schema's spelling
    (["invoice_line", "Track_"], "Track_"),      # equal once lower-cased and without underscores
    (["invoice_line", "genre"], "Track"),        # no entity type of that name in the schema: the term stays
    (["invoice_line", "album"], "Track"),        # no entity type of that normalised name: the term stays
])
def test_a_synonym_term_takes_the_schema_spelling_of_its_entity_type(ostrin, schema_names, expected):
    entity_types = pd.DataFrame({"ENTITY_TYPE_NAME": schema_names, "ENTITY_TYPE_NAME_LOCALE": schema_names})
    synonyms = synonyms_table([("Track", "track", "entity_type")])
    record, probability = ostrin.determine_SO_entity_type_in_schema("track", [[]], entity_types, "Object", 80,
                                                                    synonyms)
    assert (record.schema_entity_type_name, record.schema_entity_type_label, probability) == (expected, expected, 0)
    assert record.schema_entity_type_var_name == expected.upper()


@pytest.mark.parametrize("term, schema_names, expected", [
    ("track", ["invoice_line", "tracks"], "tracks"),     # the plural table the word writes, over the synonym's term
    ("client", ["Customer", "clients"], "clients"),       # a table of that name wins over another one's synonym
    ("categories", ["category", "Track"], "category"),
    ("boxes", ["box", "Track"], "box"),
])
def test_a_term_that_writes_a_table_name_names_that_table(ostrin, term, schema_names, expected):
    entity_types = pd.DataFrame({"ENTITY_TYPE_NAME": schema_names, "ENTITY_TYPE_NAME_LOCALE": schema_names})
    synonyms = synonyms_table([("Track", "track", "entity_type"), ("Customer", "client", "entity_type")])
    record, probability = ostrin.determine_SO_entity_type_in_schema(term, [[]], entity_types, "Object", 80, synonyms)
    assert (record.schema_entity_type_name, probability) == (expected, 100)
    found = ostrin.determine_SO_entity_type_and_relation_in_schema(" ", term, [], [], [], entity_types, None, synonyms,
                                                                   "Object")
    assert found[0].schema_entity_type_name == expected


def test_the_named_entity_type_owns_the_attribute_over_another_owner(ostrin):
    # The term names "Track" through its synonym; on a snake-case schema the entity type found must be
    # `track` itself, so that its own unit_price is chosen and not that of invoice_line, the first owner.
    entity_types, attributes = snake_case_chinook()
    synonyms = synonyms_table([("Track", "track", "entity_type")])
    record, _ = ostrin.determine_SO_entity_type_and_relation_in_schema(
        " ", "track", [[]], [], [], entity_types, None, synonyms, SO_type="Subject",
        enforce_schema_relations_among_entity_types=False)[::7]
    assert record.schema_entity_type_name == "track"
    (found,) = ostrin.determine_attribute_in_schema(record.schema_entity_type_name, "unit_price", 0, None, attributes,
                                                    [record], [], synonyms)[1]
    assert (found.schema_attribute_subject_name, found.schema_attribute_var_name) == ("track", "TRACK_UNIT_PRICE")


@pytest.mark.parametrize("schema_names, expected", [
    (["invoices", "customers"], "invoices"),   # the packaged synonym's first row names another database's table
    (["orders", "invoices"], "orders"),        # both here: the first row
])
def test_a_synonym_shared_by_several_databases_names_an_entity_type_of_this_one(ostrin, schema_names, expected):
    entity_types = pd.DataFrame({"ENTITY_TYPE_NAME": schema_names, "ENTITY_TYPE_NAME_LOCALE": schema_names})
    synonyms = synonyms_table([("orders", "sales", "entity_type"), ("invoices", "sales", "entity_type")])
    record, _ = ostrin.determine_SO_entity_type_in_schema("sales", [[]], entity_types, "Object", 80, synonyms)
    assert record.schema_entity_type_name == expected
    found = ostrin.determine_SO_entity_type_and_relation_in_schema(" ", "sales", [], [], [], entity_types, None,
                                                                   synonyms, "Object")
    assert found[0].schema_entity_type_name == expected
