"""RQL INSERT commands and the list utilities of SRO sentence schemas."""
import numpy as np
import pandas as pd
import pytest

PERSON_COMMAND = (
    "INSERT Person PERSON :\n"
    " PERSON works_for COMPANY\n"
    "  , MANAGER manages PERSON\n"
    "\n"
    "\n"
    " WHERE \n"
    "\n"
    " COMPANY  is Company\n"
    "  , COMPANY  eid IN (12,15)\n"
    "\n"
    "  , MANAGER  is Manager\n"
    "  , MANAGER  eid IN (7)\n"
)


def relations(rows):
    return pd.DataFrame(rows, columns=["ENTITY_RELATION_NAME", "SUBJECT_ENTITY_TYPE_NAME", "OBJECT_ENTITY_TYPE_NAME",
                                       "RELATION_DIRECTION", "VALUES_TO_INSERT"])


def test_person_example_byte_for_byte(ostrin, entity):
    table = relations([("owns", "Person", "Car", "to", []),
                       ("works_for", "Person", "Company", "to", [12, np.int64(15)]),
                       ("likes", "Person", "Dog", "to", [True, "3", 2.0]),
                       ("manages", "Manager", "Person", "from", [7])])
    before = table.copy()
    person = entity("Person")
    assert ostrin.compose_executable_insert_command(person, table, "RQL") == PERSON_COMMAND
    assert ostrin.compose_executable_insert_command(person, table, sentence_executable_command_type="RQL") == PERSON_COMMAND
    pd.testing.assert_frame_equal(table, before)


@pytest.mark.parametrize("command_type", ["SQL", "ORM SQL", "rql", "INSERT"])
def test_other_dialects_give_nothing(ostrin, entity, command_type):
    table = relations([("works_for", "Person", "Company", "to", [12])])
    assert ostrin.compose_executable_insert_command(entity("Person"), table, command_type) == ""
    assert ostrin.compose_executable_insert_command(entity("Person"), table) == ""  # the package dialect


def test_no_fulfilled_row_and_self_relation(ostrin, entity):
    empty = relations([("owns", "Person", "Car", "to", [])])
    assert ostrin.compose_executable_insert_command(entity("Person"), empty, "RQL") == \
        "INSERT Person PERSON :\n\n\n WHERE \n"
    self_rel = relations([("parent_of", "Person", "Person", "to", [1, 1])])
    assert ostrin.compose_executable_insert_command(entity("Person"), self_rel, "RQL") == (
        "INSERT Person PERSON :\n PERSON parent_of PERSON\n\n\n WHERE \n\n PERSON  is Person\n  , PERSON  eid IN (1,1)\n")


def test_append_schemas_flattens_one_level(ostrin, sro, entity, attribute):
    a, b, c = entity("A"), entity("B"), entity("C")
    schema = sro(subjects=[[a, b], [c]], attributes=[[attribute()]])
    lists = [[], [], [], [], [], []]
    out = ostrin.append_SRO_sentences_schemas_to_sentence_schema_entities(*lists, [schema, schema])
    assert all(x is y for x, y in zip(out, lists))
    assert out[0] == [a, b, c, a, b, c] and len(out[3]) == 2 and out[4] == []
    assert ostrin.append_SRO_sentences_schemas_to_sentence_schema_entities(*lists, None)[0] is lists[0]


def test_populated_executable_and_texts(ostrin, sro, entity, attribute):
    assert not ostrin.identify_a_populated_SRO_sentence_schema([sro(subjects=[[]])])
    assert ostrin.identify_a_populated_SRO_sentence_schema([sro(subjects=[[]]), sro(attributes=[None, [attribute()]])])
    blank, command = sro(), sro()
    blank.sentence_executable_command = " \n\t "
    command.sentence_executable_command = "SELECT 1"
    assert not ostrin._any_executable_command(None) and not ostrin._any_executable_command([])
    assert not ostrin._any_executable_command([blank]) and ostrin._any_executable_command([blank, command])

    class S:
        def __init__(self, text):
            self.nl_sentence_text = text
    texts = ostrin._main_sentence_texts([S(" a "), S("a"), S("A"), S(None), object(), S("b")])
    assert texts == ["a", "A", "b"]


def test_copy_of_the_element_lists(ostrin, entity):
    shared = entity("A")
    subjects, objects = [shared], [shared]
    s2, o2, r2, a2 = ostrin._copy_sentence_schema_elements(subjects, objects, [], [])
    assert s2[0] is o2[0] and s2[0] is not shared
    s2.append(1)
    assert subjects == [shared]


@pytest.mark.parametrize("interrupt", [KeyboardInterrupt, SystemExit])
def test_an_interrupt_while_copying_the_elements_goes_on(ostrin, interrupt):
    class Interrupted:
        def __deepcopy__(self, memo):
            raise interrupt()

    with pytest.raises(interrupt):
        ostrin._copy_sentence_schema_elements([Interrupted()], [], [], [])
