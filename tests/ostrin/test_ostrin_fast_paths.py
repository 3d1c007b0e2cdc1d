"""The resolution calls' shortcuts give the results of the plain walk: columns read once per call (and
read again by the next call), texts not lower-cased when their length rules them out, the keyword
dictionary made once per call."""
import pandas as pd
import pytest

from ostrin_helpers import synonyms_table

REL_COLUMNS = ["SUBJECT_ENTITY_TYPE_NAME", "SUBJECT_ENTITY_TYPE_NAME_LOCALE", "ENTITY_RELATION_NAME",
               "ENTITY_RELATION_NAME_LOCALE", "OBJECT_ENTITY_TYPE_NAME", "OBJECT_ENTITY_TYPE_NAME_LOCALE"]


def subject(ostrin, name):
    return ostrin.schema_subject_entity_type_class(schema_entity_type_name=name, schema_entity_type_var_name=name.upper(),
                                                   schema_entity_type_label=name, schema_entity_type_modifiers=[])


def test_each_call_reads_the_table_as_it_is_then(ostrin):
    types = pd.DataFrame({"ENTITY_TYPE_NAME": ["Customer", "Order"], "ENTITY_TYPE_NAME_LOCALE": ["Client", "Order"]})
    element, p = ostrin.determine_SO_entity_type_in_schema("Customer", [], types, "Object", 80, None)
    assert (element.schema_entity_type_name, p) == ("Customer", 100)
    types.loc[0, "ENTITY_TYPE_NAME"] = "Buyer"
    element, p = ostrin.determine_SO_entity_type_in_schema("Buyer", [], types, "Object", 80, None)
    assert (element.schema_entity_type_name, element.schema_entity_type_label, p) == ("Buyer", "Client", 100)


@pytest.mark.parametrize("term, found", [("ÄRZTE", "Doctor"), ("CLIENTS", "Customer"), ("client", " "),
                                         ("STRASSE", " "), ("straße", "Street")])
def test_synonym_lookup_lower_cases_like_python(ostrin, term, found):
    synonyms = synonyms_table([("Doctor", "Ärzte", "entity_type"), ("Customer", "Clients", "entity_type"),
                               ("Street", "Straße", "entity_type")])
    assert ostrin.determine_schema_name_by_synonym(" ", term, ["entity_type"], synonyms) == found


def test_relation_start_by_a_name_so_far_of_another_script(ostrin):
    types = pd.DataFrame({"ENTITY_TYPE_NAME": ["Ärzte", "Praxis"], "ENTITY_TYPE_NAME_LOCALE": ["Ärzte", "Praxis"]})
    relations = pd.DataFrame([("ÄRZTE", "Ärzte", "works_in", "works in", "Praxis", "Praxis"),
                              ("Klinik", "Klinik", "has", "has", "ARZT", "Arzt")], columns=REL_COLUMNS)
    r = ostrin.determine_SO_entity_type_and_relation_in_schema(" ", "Praxiss", [], [subject(ostrin, "Ärzte")], [],
                                                               types, relations, None, "Object")
    assert r[3] == "works_in" and r[5] == "Praxis"


def test_a_missing_relation_column_raises_even_when_no_relation_can_start(ostrin):
    types = pd.DataFrame({"ENTITY_TYPE_NAME": ["Customer"], "ENTITY_TYPE_NAME_LOCALE": ["Client"]})
    relations = pd.DataFrame([("Customer", "Client", "places", "places", "Order", "Order")], columns=REL_COLUMNS)
    with pytest.raises(KeyError):
        ostrin.determine_SO_entity_type_and_relation_in_schema(" ", "zebra", [], [], [], types,
                                                               relations.drop(columns=["ENTITY_RELATION_NAME"]), None,
                                                               "Object")
    r = ostrin.determine_SO_entity_type_and_relation_in_schema(" ", "zebra", [], [], [], types, relations, None, "Object")
    assert r[0].schema_entity_type_name == " " and r[-1] == 0


def test_attribute_keywords_match_those_of_identify_keywords(ostrin, monkeypatch):
    attrs = pd.DataFrame([("Item", "Item", "unit_price", "Unit price", "Decimal"), ("Item", "Item", "name", "Name", "String")],
                         columns=["ENTITY_TYPE_NAME", "ENTITY_TYPE_NAME_LOCALE", "ENTITY_ATTR_NAME",
                                  "ENTITY_ATTR_NAME_LOCALE", "ATTRIBUTE_TYPE_NAME"])
    synonyms = synonyms_table([("unit_price", "cost", "attribute"), ("sum", "total", "attribute_aggregate_modifier")])
    monkeypatch.setattr(ostrin, "verb_lemma_in_sentence", lambda word: None)
    own = ostrin.determine_attribute_in_schema("Item", "total cost", 0, None, attrs, [], [], synonyms)
    calls = []
    original = ostrin.identify_keywords

    def counting(*args, **kwargs):
        calls.append(args[1])
        return original(*args, **kwargs)
    monkeypatch.setattr(ostrin, "identify_keywords", counting)
    replaced = ostrin.determine_attribute_in_schema("Item", "total cost", 0, None, attrs, [], [], synonyms)
    assert calls  # a replaced identify_keywords is still asked
    for a, b in ((own, replaced),):
        assert [e.model_dump() for e in a[1]] == [e.model_dump() for e in b[1]] and a[3] == b[3]
    assert own[1][0].schema_attribute_name == "unit_price"


class OwnStr(str):
    def __str__(self):
        return "Other Spelling"


@pytest.mark.parametrize("text", ["BillingCountry", "billing_country", "Billing Country 2", "", "  __  ", "ÄRZTE",
                                  "Straße-Nr.", "İstanbul", "x²y½Ⅻ", "東京 都", "naïve café", "emoji 🙂 ok",
                                  "\u0300a\u0301", OwnStr("Base Name")])
def test_term_letters_are_those_of_python(ostrin, text):
    assert ostrin._term_letters(text) == "".join(c for c in str(text).lower() if c.isalnum())


@pytest.mark.parametrize("value", [None, 3, float("nan"), b"bytes"])
def test_term_letters_of_a_non_text_are_empty(ostrin, value):
    assert ostrin._term_letters(value) == ""


def test_synonym_lookup_of_a_kept_table_equals_a_plain_one(ostrin, monkeypatch):
    """A file-backed synonyms table's rows are read once by their lower-cased synonym: the answers equal
    those read from a plain table of the same rows, first matching row first."""
    import importlib
    rows = [("Doctor", "Ärzte", "entity_type"), ("Customer", "Clients", "entity_type"),
            ("Street", "Straße", "entity_type"), ("Buyer", "clients", "entity_type"), ("Client", "CLIENTS", "attribute"),
            ("Any", "who", ""), ("Sum", "Total", "attribute_aggregate_modifier"), ("Istanbul", "İstanbul", "entity_type")]
    kept, plain = synonyms_table(rows), synonyms_table(rows)
    kept.loc[len(kept)] = ["Nobody", None, "entity_type"]
    plain.loc[len(plain)] = ["Nobody", None, "entity_type"]
    grellin = importlib.import_module("kestrum.modules.nlp.nlp_chat_logic.grellin")
    monkeypatch.setitem(grellin._synonyms_cache, "kept-synonym-rows", kept)
    cases = [("clients", ["entity_type"]), ("CLIENTS", ["attribute"]), ("Clients", ["*"]), ("ärzte", ["entity_type"]),
             ("STRASSE", ["entity_type"]), ("straße", ["entity_type"]), ("who", ["entity_type"]), ("total", ["*"]),
             ("total", ["entity_type"]), ("i̇stanbul", ["entity_type"]), ("istanbul", ["entity_type"]),
             ("nobody", ["entity_type"]), ("", ["entity_type"]), (5, ["entity_type"])]
    for _ in range(2):
        for term, types in cases:
            assert ostrin.determine_schema_name_by_synonym(" ", term, types, kept) == \
                ostrin.determine_schema_name_by_synonym(" ", term, types, plain), (term, types)
    assert ostrin.determine_schema_name_by_synonym(" ", "clients", ["entity_type"], kept) == "Customer"
    assert ostrin.determine_schema_name_by_synonym("Kept", "clients", ["entity_type"], kept) == "Kept"


def test_attribute_value_synonyms_of_a_kept_table_equal_a_plain_one(ostrin, monkeypatch):
    """Whether a file-backed synonyms table has the attribute-value column is known from its kept column;
    the modifiers equal those found in a plain table of the same rows, and a kept table without the column
    gives none, also after a table with it was read."""
    import importlib
    rows = [("Customer", "client", "entity_type"), ("Encounter", "Appointment", "entity_type")]
    with_values, without = synonyms_table(rows), synonyms_table(rows)
    with_values["source_attribute"] = ["", "type"]
    plain = with_values.copy()
    types = pd.DataFrame({"ENTITY_TYPE_NAME": ["Customer", "Encounter"], "ENTITY_TYPE_NAME_LOCALE": ["Client", "Encounter"]})
    grellin = importlib.import_module("kestrum.modules.nlp.nlp_chat_logic.grellin")
    monkeypatch.setitem(grellin._synonyms_cache, "kept-with-values", with_values)
    monkeypatch.setitem(grellin._synonyms_cache, "kept-without-values", without)
    cases = [("appointment", {}), ("client", {}), ("Encounter", {"attribute_value_source_term": "APPOINTMENT"}),
             ("appointmnt", {}), ("Encounter", {"attribute_value_source_term": "nothing"})]

    def modifiers(table, term, extra):
        record, _ = ostrin.determine_SO_entity_type_in_schema(term, [], types, "Object", 80, table, **extra)
        return record.schema_entity_type_name, record.schema_entity_type_modifiers

    for _ in range(2):
        for term, extra in cases:
            assert modifiers(with_values, term, extra) == modifiers(plain, term, extra), term
            assert modifiers(without, term, extra)[1] == [], term
    assert modifiers(with_values, "appointment", {}) == ("Encounter", [["Appointment"]])
    # More kept tables than the store of their columns' presence holds: each is still told by its own.
    many = [synonyms_table(rows) for _ in range(40)]
    for i, table in enumerate(many):
        monkeypatch.setitem(grellin._synonyms_cache, f"kept-{i}", table)
    assert all(modifiers(table, "appointment", {})[1] == [] for table in many)
    assert modifiers(with_values, "appointment", {}) == ("Encounter", [["Appointment"]])


def test_fuzzy_synonyms_of_a_kept_table_follow_the_schema_names(ostrin, monkeypatch):
    """The fuzzy synonym pass takes a file-backed table's rows for a schema's names once: each schema (other
    names, more schemas than the store holds) gets the entity types a plain table of the same rows gives."""
    import importlib
    rows = [("Customer", "patron", "entity_type"), ("Track", "song", "entity_type"), ("Album", "record", ""),
            ("Order", "purchase", "relation_type")]
    kept, plain = synonyms_table(rows), synonyms_table(rows)
    grellin = importlib.import_module("kestrum.modules.nlp.nlp_chat_logic.grellin")
    monkeypatch.setitem(grellin._synonyms_cache, "kept-fuzzy-rows", kept)

    def found(table, term, names):
        types = pd.DataFrame({"ENTITY_TYPE_NAME": names, "ENTITY_TYPE_NAME_LOCALE": names})
        record, probability = ostrin.determine_SO_entity_type_in_schema(term, [], types, "Object", 80, table)
        return record.schema_entity_type_name, probability

    schemas = [["Customer", "Track"], ["customer", "album"], ["Track"], ["Album", "Order"]] + \
              [[f"t{i}", "Customer"] for i in range(40)]
    terms = ["patrons", "songs", "recrd", "purchases"]
    for switch in (True, False, True):
        monkeypatch.setattr(ostrin, "_schema_synonym_rows_direct", switch)
        for names in schemas + schemas[:4]:
            for term in terms:
                assert found(kept, term, names) == found(plain, term, names), (term, names)
    assert found(kept, "patrons", ["customer", "album"])[0] == "customer"
    assert found(kept, "songs", ["customer", "album"])[0] == " "


class _Text(str):
    """A text of a subclass of str: the letters of a table holding one are read row by row."""


def test_attribute_vocabulary_of_kept_tables_equals_a_plain_one(ostrin, monkeypatch):
    """The attribute rows' letters of a file-backed table are made once per table: each kept table (more than
    the store holds, a cell of a subclass of str, the switch off) answers as a plain table of its rows."""
    import importlib
    from types import SimpleNamespace
    grellin = importlib.import_module("kestrum.modules.nlp.nlp_chat_logic.grellin")
    rows = [("Milliseconds", "length", "attribute"), ("Unit_Price", "cost", "attribute"),
            ("Customer", "length", "entity_type"), ("Total", "sales amount", "attribute_aggregate_modifier")]
    tables = [synonyms_table(rows[i % 3:] + rows[:i % 3]) for i in range(11)]
    tables.append(synonyms_table([(_Text("Milli_Seconds"), "LENGTH", "attribute")] + rows[1:]))
    for i, table in enumerate(tables):
        monkeypatch.setitem(grellin._synonyms_cache, f"kept-vocabulary-{i}", table)
    cases = [("length", "Milliseconds"), ("Length", "milli_seconds"), ("cost", "UnitPrice"), ("costs", "UnitPrice"),
             ("length", "Customer"), ("sales amount", "Total"), ("", "Milliseconds"), (None, "Milliseconds")]

    def named(table, term, attribute):
        return ostrin._vocabulary_names_attribute(term, SimpleNamespace(schema_attribute_name=attribute), table)

    for switch in (True, False, True):
        monkeypatch.setattr(ostrin, "_synonym_letters_kept", switch)
        for table in tables + tables[:2]:
            plain = table.copy()
            for term, attribute in cases:
                assert named(table, term, attribute) == named(plain, term, attribute), (term, attribute)
    assert [named(tables[0], t, a) for t, a in cases[:6]] == [True, True, True, False, False, False]
    assert named(tables[-1], "LENGTH", "Milliseconds") and not named(tables[-1], "length", "Customer")


def test_nearest_owner_over_kept_attribute_tables_equals_a_plain_one(ostrin, monkeypatch):
    """The names' letters of a kept attributes table are made once per table for the nearest-owner search: each
    kept table (more than the store holds, the switch off) gives the owner a plain table of its rows gives."""
    import importlib
    from types import SimpleNamespace
    grellin = importlib.import_module("kestrum.modules.nlp.nlp_chat_logic.grellin")
    rows = [("Customer", "country"), ("Customer", "name"), ("Employee", "country"), ("Employee", "hire_date"),
            ("Invoice", "total"), ("Invoice", "billing_city"), ("Shipment", "Destination City"), (None, "country")]
    relations = pd.DataFrame({"SUBJECT_ENTITY_TYPE_NAME": ["Invoice", "Customer", "Shipment"],
                              "OBJECT_ENTITY_TYPE_NAME": ["Customer", "Employee", "Invoice"],
                              "ENTITY_RELATION_NAME": ["billed", "supported_by", "carries"]})
    tables = [pd.DataFrame(rows[i % 4:] + rows[:i % 4], columns=["ENTITY_TYPE_NAME", "ENTITY_ATTR_NAME"])
              for i in range(11)]
    monkeypatch.setattr(grellin, "_schema_cache", {f"kept-{i}": (None, t, None) for i, t in enumerate(tables)})
    synonyms = synonyms_table([("Invoice", "sales", "entity_type"), ("Employee", "staff", "entity_type")])

    def element(owner, name):
        return SimpleNamespace(schema_attribute_subject_name=owner, schema_attribute_name=name)

    def of(*names):
        return [SimpleNamespace(schema_entity_type_name=n) for n in names]

    def sub(subjects, objects, verbs=()):
        return SimpleNamespace(subjects=subjects, objects=objects, verb_tokens=list(verbs))

    cases = [(element("Customer", "country"), sub(["countries"], ["sales"]), "countries", of(), of()),
             (element("Employee", "country"), sub(["country"], []), "country", of("Invoice"), of()),
             (element("Customer", "country"), sub(["staff"], ["country"]), "country", of(), of()),
             (element("Customer", "country"), sub(["destination city"], []), "country", of(), of()),
             (element("Customer", "country"), None, "country", of("Shipment"), of()),
             (element("Invoice", "total"), sub(["total"], []), "total", of("Customer"), of())]
    for switch in (True, False, True):
        monkeypatch.setattr(ostrin, "_schema_letters_kept", switch)
        for table in tables + tables[:2]:
            plain = table.copy()
            for attribute, sentence, term, subjects, objects in cases:
                found = ostrin._nearest_owner(attribute, table, relations, sentence, term, subjects, objects, synonyms)
                assert found == ostrin._nearest_owner(attribute, plain, relations, sentence, term, subjects, objects,
                                                      synonyms), (term, subjects)
    found = [ostrin._nearest_owner(a, tables[0], relations, s, t, su, o, synonyms) for a, s, t, su, o in cases]
    assert found[:3] == [None, "Customer", "Employee"], found
