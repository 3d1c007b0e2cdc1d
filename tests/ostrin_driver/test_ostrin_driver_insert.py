"""The insert parse: the element to insert, its relations, values from the data lake, the executor
of the later sub-sentences and the connector their queries run on."""
import importlib

import pandas as pd
import pytest

import driver_support as ds
from driver_support import element, sro

RELATIONS = pd.DataFrame([
    ("Invoice", "Customer", "billed_to", "billed to", "1*", "Invoice", "Customer"),
    ("Invoice", "Employee", "handled_by", "handled by", "**", "Invoice", "Employee"),
    ("Customer", "Invoice", "pays", "pays", "1*", "Customer", "Invoice"),
    ("Invoice", "Invoice", "corrects", "corrects", "?1", "Invoice", "Invoice"),
    ("Track", "Genre", "of_genre", "of genre", "1*", "Track", "Genre"),
], columns=["SUBJECT_ENTITY_TYPE_NAME", "OBJECT_ENTITY_TYPE_NAME", "ENTITY_RELATION_NAME",
            "ENTITY_RELATION_NAME_LOCALE", "CARDINALITY", "SUBJECT_ENTITY_TYPE_NAME_LOCALE",
            "OBJECT_ENTITY_TYPE_NAME_LOCALE"])


@pytest.fixture
def lake_names(ostrin, monkeypatch):
    monkeypatch.setattr(ostrin, "replace_df_values_with_rset_entity_names",
                        lambda frame, rset: frame.map(lambda v: f"#{v}"))


def test_required_relations_to_then_from(ostrin, dw_log, attribute):
    invoice = element(ostrin, "Invoice", kind="object")
    table = ostrin.determine_required_possible_relations_for_composing_insert_command(invoice, RELATIONS)
    assert list(table.index) == [0, 1, 2, 3]
    assert list(zip(table["ENTITY_RELATION_NAME"], table["RELATION_DIRECTION"])) == [
        ("billed_to", "to"), ("handled_by", "to"), ("pays", "from"), ("corrects", "from")]


@pytest.mark.parametrize("cardinality, expected", [("1", [3]), ("?", [3]), ("*", [3, 4, 5])])
def test_values_from_the_data_lake(ostrin, dw_log, lake_names, cardinality, expected):
    lake = [("rset-a", pd.DataFrame({"Customer": [1, 1, 2]})),
            ("rset-b", pd.DataFrame({"Customer": [3, 4, 3, 5], "Other": [0, 0, 0, 0]})),
            ("rset-c", pd.DataFrame({"Customer": []})),          # no row: never gives values
            ("rset-d", pd.DataFrame({"Cust": [9]}))]             # header below 99: not used
    values, names = ostrin.obtain_values_for_required_relation_from_Data_Lake("Customer", "Client", cardinality, lake)
    assert values == expected and names == [f"#{v}" for v in expected]
    values, names = ostrin.obtain_values_for_required_relation_from_Data_Lake(
        "Buyer", "Customer", "*", lake)  # the localised name when the type name finds no header
    assert values == [3, 4, 5]


def test_values_for_each_relation(ostrin, dw_log, lake_names):
    invoice = element(ostrin, "Invoice", kind="object")
    table = ostrin.determine_required_possible_relations_for_composing_insert_command(invoice, RELATIONS)
    lake = [("r", pd.DataFrame({"Customer": [7, 8], "Invoice": [1, 2]}))]
    filled, named = ostrin.determine_values_for_required_relation(table, lake)
    assert filled is table
    # "to" reads the first character of "1*": one id; "from" reads the last of "1*": all
    assert list(filled["VALUES_TO_INSERT"]) == [(7,), (), (7, 8), (1,)]
    assert list(named["VALUES_TO_INSERT"]) == [("#7",), (), ("#7", "#8"), ("#1",)]


@pytest.fixture
def insert_env(ostrin, monkeypatch, dw_log, lake_names):
    env = {"runs": [], "parsed": None, "schemas": [], "chosen": None}
    sorvik = importlib.import_module("kestrum.modules.nlp.nlp_chat_logic.sorvik")

    def parse(self, entity, svos, *tables, **kw):
        env["parsed"] = kw
        return env["schemas"], env["chosen"], 100.0

    def execute(self, entity, action, schemas, text, html, **kw):
        env["runs"].append((schemas[0], kw["DbConnector_entity"], kw["render_dw_commands_results"]))
        env["lake_sizes"] = env.get("lake_sizes", []) + [len(kw["DF_DataLake"])]
        kw["DF_DataLake"].append(("r", pd.DataFrame({"Customer": [11, 12]})))
        return html, kw["LLM_VuvedEdizIrid"], kw["DF_DataLake"], None, 2

    monkeypatch.setattr(ostrin, "parse_SVO_structures_into_query_SRO_sentence_schemas_for_one_sentence", parse)
    monkeypatch.setattr(sorvik, "execute_query_type_commands", execute, raising=False)
    monkeypatch.setattr(ostrin, "compose_executable_insert_command",
                        lambda el, rel, sentence_executable_command_type=None: f"INSERT {el.schema_entity_type_name}",
                        raising=False)
    env["sorvik"] = sorvik
    return env


class Sentence:
    nl_sentence_language = "en"


def insert(ostrin, **kw):
    return ostrin.parse_SVO_structures_into_insert_SRO_sentence_schemas_for_one_sentence(
        None, Sentence(), [], "types", "attributes", RELATIONS, "synonyms", **kw)


def test_the_later_sub_sentences_run_on_the_chosen_connector(ostrin, insert_env):
    chinook = ds.connector(3, "Chinook")
    first = sro(ostrin, objects=[element(ostrin, "Invoice", kind="object")])
    second = sro(ostrin, subjects=[element(ostrin, "Customer")])
    insert_env.update(schemas=[first, second], chosen=chinook)
    lake = []
    chosen, command, relations, named = insert(ostrin, DF_DataLake=lake, sentence_action_to_execute="insert")
    assert insert_env["runs"] == [(second, chinook, False)]
    assert [e.schema_entity_type_name for e in chosen] == ["Invoice"] and command == "INSERT Invoice"
    assert list(relations["VALUES_TO_INSERT"])[0] == (11,) and len(lake) == 1
    parsed = insert_env["parsed"]
    assert parsed["executable_commands_creation_level"] == "by sub sentence"
    assert parsed["enforce_schema_relations_among_entity_types"] is False and parsed["locale"] == "en"


@pytest.mark.parametrize("schemas, expected", [
    ([("s", ["Customer", "Employee"], [])], "Customer"),         # subjects only: the first subject
    ([("s", [], []), ("s", [], ["Invoice"])], "Invoice"),         # the second schema's first object
    ([("s", ["Track"], ["Genre"])], "Genre"),
    ([("s", [], [])], None),
])
def test_the_element_to_insert(ostrin, insert_env, schemas, expected):
    made = [sro(ostrin, subjects=[element(ostrin, n) for n in subs],
                objects=[element(ostrin, n, kind="object") for n in objs]) for _, subs, objs in schemas]
    insert_env["schemas"] = made
    chosen, command, relations, named = insert(ostrin, execute_dw_commands=False)
    if expected is None:
        assert chosen == [] and command is None and relations.empty and named.empty
    else:
        assert [e.schema_entity_type_name for e in chosen] == [expected]


def test_one_sub_sentence_needs_no_executor(ostrin, insert_env, monkeypatch):
    monkeypatch.delattr(insert_env["sorvik"], "execute_query_type_commands")
    insert_env["schemas"] = [sro(ostrin, objects=[element(ostrin, "Invoice", kind="object")])]
    chosen, command, relations, named = insert(ostrin)
    assert list(relations["VALUES_TO_INSERT"]) == [(), (), (), ()]


def test_each_call_starts_from_a_new_data_lake(ostrin, insert_env):
    insert_env["schemas"] = [sro(ostrin, objects=[element(ostrin, "Invoice", kind="object")]),
                             sro(ostrin, subjects=[element(ostrin, "Customer")])]
    for _ in range(2):
        chosen, command, relations, named = insert(ostrin)
        assert list(relations["VALUES_TO_INSERT"])[0] == (11,)
    assert insert_env["lake_sizes"] == [0, 0]
    assert [run[1] for run in insert_env["runs"]] == [None, None]  # the host, as the query parse chose


@pytest.mark.parametrize("cardinality", ["absent", None, float("nan"), pd.NA])
def test_cardinality_is_optional(ostrin, dw_log, lake_names, monkeypatch, cardinality):
    """A relations table without CARDINALITY, or an empty cell, allows any number of linked entities: the
    lookup gets the empty text, never the text of a missing value ("nan", "None", "<NA>")."""
    relations = RELATIONS.drop(columns=["CARDINALITY"]) if isinstance(cardinality, str) else \
        RELATIONS.assign(CARDINALITY=pd.Series([cardinality] * len(RELATIONS), dtype="object"))
    invoice = element(ostrin, "Invoice", kind="object")
    table = ostrin.determine_required_possible_relations_for_composing_insert_command(invoice, relations)
    seen = []
    real = ostrin.obtain_values_for_required_relation_from_Data_Lake
    monkeypatch.setattr(ostrin, "obtain_values_for_required_relation_from_Data_Lake",
                        lambda name, label, character, lake: seen.append(character) or real(name, label, character,
                                                                                            lake))
    lake = [("r", pd.DataFrame({"Customer": [7, 8], "Invoice": [1, 2]}))]
    filled, named = ostrin.determine_values_for_required_relation(table, lake)
    assert seen == ["", "", "", ""]
    assert list(filled["VALUES_TO_INSERT"]) == [(7, 8), (), (7, 8), (1, 2)]
