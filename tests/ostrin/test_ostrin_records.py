"""The SRO sentence schema record, its element models and the stored JSON form."""
import copy
import dataclasses
import typing

import pydantic
import pytest


def record(ostrin, **fields):
    values = dict(nl_sentence_text="list customers", sentence_schema_subjects=[[]], sentence_schema_relations=[[]],
                  sentence_schema_objects=[[]], sentence_schema_attributes=[[]], sentence_schema_orders=[[]],
                  sentence_schema_groups=[[]], sentence_executable_command="SELECT 1",
                  sentence_executable_command_type="SQL", sentence_executable_command_any_clause_labels=[],
                  sentence_action_to_execute="query", sentence_action_specifics=[],
                  sentence_db_connector_entities=[None])
    values.update(fields)
    return ostrin.SRO_sentence_schema_class(**values)


def test_element_models_are_validated_pydantic_models(ostrin, subject):
    assert issubclass(ostrin.schema_subject_entity_type_class, ostrin.schema_entity_type_class)
    assert issubclass(ostrin.schema_entity_type_class, pydantic.BaseModel)
    s = subject(schema_entity_type_modifiers=("a", "b"), unknown_field=1)
    assert s.schema_entity_type_modifiers == ["a", "b"] and s.match_probability == 0
    assert type(s.match_probability) is int  # the default is not validated
    assert type(subject(match_probability=85).match_probability) is float
    with pytest.raises(pydantic.ValidationError, match="schema_entity_type_label"):
        subject(schema_entity_type_label=None)
    with pytest.raises(pydantic.ValidationError, match="schema_entity_type_var_name"):
        ostrin.schema_object_entity_type_class(schema_entity_type_name="x", schema_entity_type_label="x",
                                               schema_entity_type_modifiers=[])
    s.match_probability = "unchecked"  # assignment is not validated
    assert s.match_probability == "unchecked"
    assert str(subject()) == ("schema_entity_type_name='Customer' schema_entity_type_var_name='customer' "
                              "schema_entity_type_label='Customer' schema_entity_type_modifiers=[] "
                              "match_probability=0 svo_name=''")
    assert list(subject())[0] == ("schema_entity_type_name", "Customer")


def test_element_equality_and_hashing(ostrin, subject, attribute):
    fields = dict(schema_entity_type_name="A", schema_entity_type_var_name="a", schema_entity_type_label="A",
                  schema_entity_type_modifiers=[])
    assert subject("A") == subject("A")
    assert ostrin.schema_subject_entity_type_class(**fields) != ostrin.schema_object_entity_type_class(**fields)
    with pytest.raises(TypeError):
        hash(subject())
    # Attributes are one attribute per name and owning entity type.
    a, b = attribute("name", "Customer", match_probability=80), attribute("name", "Customer", svo_name="x")
    assert a == b and hash(a) == hash(b) and len({a, b}) == 1
    assert attribute("name", "Customer") != attribute("name", "Artist")


def test_record_is_a_dataclass_with_thirteen_required_fields(ostrin):
    cls = ostrin.SRO_sentence_schema_class
    assert dataclasses.is_dataclass(cls) and len(dataclasses.fields(cls)) == 16
    with pytest.raises(TypeError):
        cls(*range(12))
    r1, r2 = record(ostrin), record(ostrin)
    assert r1 == r2
    assert r1.sentence_schema_unmatched_svo_terms == [] and r1.SRO_to_SVO_match_probability == 0.0
    assert r1.sentence_schema_unmatched_svo_terms is not r2.sentence_schema_unmatched_svo_terms
    assert r1.sentence_schema_unmatched_svo_terms is not r1.sentence_schema_modifier_consumed_svo_terms
    with pytest.raises(TypeError):
        hash(r1)
    assert repr(r1).startswith("SRO_sentence_schema_class(nl_sentence_text='list customers', sentence_schema_subjects=[[]]")


def test_copy_shares_and_deepcopy_keeps_sharing(ostrin, subject):
    shared = subject()
    r = record(ostrin, sentence_schema_subjects=[[shared]], sentence_schema_objects=[[shared]])
    c = r.copy()
    assert c == r and c is not r
    c.sentence_schema_subjects[0].append(subject("Artist"))
    assert len(r.sentence_schema_subjects[0]) == 2
    c.sentence_schema_objects = []
    assert r.sentence_schema_objects == [[shared]]
    d = copy.deepcopy(r)
    assert d == r and d.sentence_schema_subjects[0][0] is not shared
    assert d.sentence_schema_subjects[0][0] is d.sentence_schema_objects[0][0]


GOLDEN = (
    '{"nl_sentence_text": "clients \\u00e0 Montr\\u00e9al \\ud83d\\ude00", "sentence_schema_subjects": '
    '[[{"__class__": "schema_subject_entity_type_class", "data": {"schema_entity_type_name": "Customer", '
    '"schema_entity_type_var_name": "customer", "schema_entity_type_label": "Customer", '
    '"schema_entity_type_modifiers": [], "match_probability": 0, "svo_name": ""}}]], '
    '"sentence_schema_relations": [[]], "sentence_schema_objects": [[{"__class__": "schema_entity_type_class", '
    '"data": {"schema_entity_type_name": "Base", "schema_entity_type_var_name": "base", '
    '"schema_entity_type_label": "Base", "schema_entity_type_modifiers": [["big"]], "match_probability": 85.0, '
    '"svo_name": "base"}}]], "sentence_schema_attributes": [[{"__class__": "schema_attribute_class", "data": '
    '{"schema_attribute_name": "name", "schema_attribute_var_name": "customer.name", "schema_attribute_label": '
    '"Name", "schema_attribute_subject_name": "Customer", "schema_attribute_subject_var_name": "customer", '
    '"schema_attribute_modifiers": [], "match_probability": 0.0, "svo_name": ""}}]], '
    '"sentence_schema_unmatched_svo_terms": [["zz"]], "sentence_schema_modifier_consumed_svo_terms": [[]], '
    '"sentence_schema_orders": [[]], "sentence_schema_groups": [[]], "sentence_executable_command": "SELECT 1", '
    '"sentence_executable_command_type": "SQL", "sentence_executable_command_any_clause_labels": [], '
    '"sentence_action_to_execute": "query", "sentence_action_specifics": [], '
    '"sentence_db_connector_entities": [null], "SRO_to_SVO_match_probability": NaN}'
)


def test_golden_json_and_round_trip(ostrin, subject, attribute):
    base = ostrin.schema_entity_type_class(schema_entity_type_name="Base", schema_entity_type_var_name="base",
                                           schema_entity_type_label="Base", schema_entity_type_modifiers=[["big"]],
                                           match_probability=85, svo_name="base")
    r = record(ostrin, nl_sentence_text="clients à Montréal 😀", sentence_schema_subjects=[[subject()]],
               sentence_schema_objects=[[base]], sentence_schema_attributes=[[attribute()]],
               sentence_schema_unmatched_svo_terms=[["zz"]], sentence_schema_modifier_consumed_svo_terms=[[]],
               SRO_to_SVO_match_probability=float("nan"))
    text = r.to_json_str()
    assert text == GOLDEN
    back = ostrin.SRO_sentence_schema_class.from_json_str(text)
    assert back.nl_sentence_text == "clients à Montréal 😀"
    assert back.sentence_schema_subjects == [[subject()]]
    assert type(back.sentence_schema_subjects[0][0].match_probability) is float
    assert back.sentence_schema_objects[0][0]["__class__"] == "schema_entity_type_class"  # base kind stays plain
    plain = record(ostrin, sentence_schema_subjects=[[subject()]], sentence_schema_attributes=[[attribute()]])
    assert ostrin.SRO_sentence_schema_class.from_json_str(plain.to_json_str()) == plain


def test_old_rows_and_bad_json(ostrin):
    old = ostrin.SRO_sentence_schema_class.from_json_str('{"nl_sentence_text": "x"}')
    assert old.sentence_action_specifics is None and old.sentence_db_connector_entities == []
    assert old.SRO_to_SVO_match_probability == 0.0 and old.sentence_schema_subjects == []
    assert old.sentence_executable_command is None
    # The text form of such a record writes the missing texts as None.
    assert "sub_sentence_executable_command:\nNone\n\n" in str(old)
    for bad in ("{", "[1, 2]", '"text"',
                '{"sentence_schema_subjects": [{"__class__": "schema_subject_entity_type_class"}]}'):
        with pytest.raises(ValueError):
            ostrin.SRO_sentence_schema_class.from_json_str(bad)
    with pytest.raises(pydantic.ValidationError, match="schema_entity_type_label"):
        ostrin.SRO_sentence_schema_class.from_json_str(
            '{"sentence_schema_subjects": [{"__class__": "schema_subject_entity_type_class", "data": '
            '{"schema_entity_type_name": "A", "schema_entity_type_var_name": "a", "schema_entity_type_modifiers": []}}]}')


def test_text_form(ostrin, subject, attribute):
    empty = record(ostrin, sentence_schema_subjects=[], sentence_schema_relations=[], sentence_schema_objects=[],
                   sentence_schema_attributes=[], sentence_schema_orders=[], sentence_schema_groups=[])
    rule = "_" * 64
    assert str(empty) == (
        f"\n\nSRO_sentence_schema_class \n{rule}\nnl_sentence_text: <list customers>\n\n"
        "sub_sentence_executable_command_type: <SQL>\n\n"
        "sub_sentence_executable_command:\nSELECT 1\n\n"
        "sub_sentence_any_clause_elements_labels_added: [] \n"
        "sentence_action_to_execute: query \nsentence_action_specifics: [] \n"
        f"sentence_db_connector_entities: [None] \n{rule} \n \n")
    direct = str(record(ostrin, sentence_schema_subjects=[subject()], sentence_schema_orders=[["name"]],
                        sentence_schema_groups=[["city"]], sentence_schema_attributes=[[attribute()]]))
    assert direct.count("subject: <") == 6 and "subject: <('schema_entity_type_name', 'Customer')>\n\n" in direct
    assert f"attribute: <{attribute()}>\n\n" in direct
    assert "order: <name>\n\ngroup: <city>\n\n" in direct


class _Text(str):
    pass


class _Number(float):
    def __repr__(self):
        return "number"


def _deep(levels):
    value = []
    for _ in range(levels):
        value = [value]
    return value


def _circular():
    value = [1]
    value.append(value)
    return value


JSON_VALUE_CASES = [
    ["é ü 日本 😀 𝄞", "a\"b\\c/\n\t\r\b\f\x00\x1f\x7f ~", "\ud800 lone", ""],
    [0, -1, 2**70, -(2**64), True, False, None],
    [0.1, -0.0, 1e300, 5e-324, 1.0, 123456789.125, float("nan"), float("inf"), -float("inf")],
    [(1, ("a", [])), {"k": [1.5, {"": None}]}, {}, (), [[[]]]],
    [_Text("sub"), "plain"],               # a str subclass
    [_Number(2.5)],                        # a float subclass with its own repr
    [{1: "int key", None: "none key", 2.5: "float key", True: "bool key"}],
    [{"a": 1, (1, 2): "tuple key"}],       # TypeError from json.dumps
    [object()],                            # TypeError from json.dumps
    [_deep(80)],
    [_circular()],                         # ValueError from json.dumps
    [10**5000],                            # too many digits for int's text
]


@pytest.mark.parametrize("specifics", JSON_VALUE_CASES)
def test_json_text_equals_the_json_modules_text(ostrin, subject, attribute, monkeypatch, specifics):
    """The stored text is json.dumps' text of the same value, and a value json.dumps refuses is refused alike;
    json.dumps replaced (so called for everything) gives the reference."""
    import json

    r = record(ostrin, nl_sentence_text="clients à Montréal 😀", sentence_schema_subjects=[[subject()]],
               sentence_schema_attributes=[[attribute(modifiers=[("similar", "Köln")])]],
               sentence_action_specifics=specifics, sentence_db_connector_entities=[0, None],
               SRO_to_SVO_match_probability=87.5)

    def outcome():
        try:
            return "text", r.to_json_str()
        except Exception as error:  # noqa: BLE001 (the kind of failure is compared)
            return "error", type(error)

    direct = outcome()
    loaded = json.dumps
    with monkeypatch.context() as patched:
        patched.setattr(json, "dumps", lambda *a, **k: loaded(*a, **k))
        reference = outcome()
    assert direct == reference
    # The default encoder's options are json.dumps' too: a changed option is followed.
    with monkeypatch.context() as patched:
        patched.setattr(json._default_encoder, "ensure_ascii", False)
        patched.setattr(json.JSONEncoder, "item_separator", ",")
        try:
            changed = ("text", r.to_json_str())
        except Exception as error:  # noqa: BLE001
            changed = ("error", type(error))
        patched.setattr(json, "dumps", lambda *a, **k: loaded(*a, **k))
        try:
            changed_reference = ("text", r.to_json_str())
        except Exception as error:  # noqa: BLE001
            changed_reference = ("error", type(error))
    assert changed == changed_reference
    if direct[0] == "text" and changed[0] == "text" and "😀" in r.nl_sentence_text:
        assert changed[1] != direct[1]


class _Label(str):
    pass


# (what changes on the element after it is made, the changes) -> the stored text is the same with the
# elements dumped from their own dicts and through model_dump.
ELEMENT_DUMP_CASES = [
    ("plain", {}),
    ("modifiers", {"schema_attribute_modifiers": [("similar", "Köln"), ["x", 1, 2.5, None, True], ()]}),
    ("unvalidated int", {"match_probability": 7}),
    ("text in a float field", {"match_probability": "unchecked"}),
    ("str subclass", {"schema_attribute_label": _Label("Name")}),
    ("none in a str field", {"svo_name": None}),
    ("dict modifier", {"schema_attribute_modifiers": [{"k": [1, {"": None}]}]}),
    ("deep modifier", {"schema_attribute_modifiers": [[[[[["deep"]]]]]]}),
    ("model modifier", {"schema_attribute_modifiers": ["subject"]}),
    ("tuple modifiers", {"schema_attribute_modifiers": ("a", "b")}),
    ("missing field", {"-svo_name": None}),
]


@pytest.mark.parametrize("changes", [c[1] for c in ELEMENT_DUMP_CASES], ids=[c[0] for c in ELEMENT_DUMP_CASES])
def test_elements_dumped_from_their_dicts_store_model_dumps_text(ostrin, subject, attribute, monkeypatch, changes):
    import warnings

    element = attribute(match_probability=91.2)
    for key, value in changes.items():
        if key.startswith("-"):
            del element.__dict__[key[1:]]
        elif value == ["subject"]:
            element.__dict__[key] = [subject()]
        else:
            element.__dict__[key] = value
    r = record(ostrin, sentence_schema_subjects=[[subject(), subject("Order", unknown_field=1)]],
               sentence_schema_attributes=[[element]], SRO_to_SVO_match_probability=87.5)

    def outcome(direct):
        monkeypatch.setattr(ostrin, "_direct_element_dumps", direct)
        with warnings.catch_warnings(record=True) as seen:
            warnings.simplefilter("always")
            try:
                return "text", r.to_json_str(), [str(w.message) for w in seen]
            except Exception as error:  # noqa: BLE001 (the kind of failure is compared)
                return "error", type(error), [str(w.message) for w in seen]

    assert outcome(True) == outcome(False)


def test_an_element_class_with_serializers_of_its_own_is_dumped_by_model_dump(ostrin, subject):
    class Shouting(ostrin.schema_subject_entity_type_class):
        @pydantic.field_serializer("schema_entity_type_label")
        def loud(self, value):
            return value.upper()

    class Annotated(ostrin.schema_subject_entity_type_class):
        schema_entity_type_name: typing.Annotated[str, pydantic.PlainSerializer(lambda v: v + "!")]

    r = record(ostrin, sentence_schema_subjects=[[Shouting(**subject().model_dump()),
                                                  Annotated(**subject().model_dump()), subject()]])
    text = r.to_json_str()
    assert '"schema_entity_type_label": "CUSTOMER"' in text and '"schema_entity_type_name": "Customer!"' in text
    assert '"schema_entity_type_label": "Customer"' in text
