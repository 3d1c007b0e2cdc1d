"""The record's text form writes its elements as pydantic's BaseModel.__str__ does, and leaves to str()
every element whose text pydantic's own functions (or a replacement of them) would write otherwise."""
import pydantic
import pytest

from test_ostrin_records import record


class Shown:
    def __repr__(self):
        return "<shown>"


def element_cases(ostrin, subject, attribute):
    relation = ostrin.schema_relation_class(**{f: f"r{i}" for i, f in enumerate(
        ["schema_relation_subject_name", "schema_relation_subject_var_name", "schema_relation_subject_label",
         "schema_relation_name", "schema_relation_label", "schema_relation_object_name",
         "schema_relation_object_var_name", "schema_relation_object_label"])})
    assigned = subject("Ärzte 'quoted' \"both\"\n")
    assigned.match_probability = float("nan")
    assigned.svo_name = None
    nested = attribute("total", modifiers=[("sum", 1.5, None, True), ["max", [2, -0.0]]], match_probability=1e300)
    unusual = subject(schema_entity_type_modifiers=[Shown(), {"a": 1}])
    own_value = subject()
    own_value.svo_name = own_value
    shadowed = subject()
    shadowed.__dict__["__repr_args__"] = lambda: iter([("x", 1)])
    unknown = subject()
    unknown.__dict__["not_a_field"] = 3

    class Narrow(ostrin.schema_subject_entity_type_class):
        def __str__(self):
            return "narrow"

    class Computed(ostrin.schema_object_entity_type_class):
        @pydantic.computed_field
        @property
        def doubled(self) -> str:
            return self.schema_entity_type_name * 2

    class Hidden(ostrin.schema_object_entity_type_class):
        svo_name: str = pydantic.Field("", repr=False)

    plain_fields = dict(schema_entity_type_name="N", schema_entity_type_var_name="N", schema_entity_type_label="n",
                        schema_entity_type_modifiers=[])
    return [subject(), attribute("name", match_probability=80), relation, assigned, nested, unusual, own_value,
            shadowed, unknown, Narrow(**plain_fields), Computed(**plain_fields), Hidden(**plain_fields),
            "a text", ("a", "pair")]


def texts(ostrin, elements, direct, monkeypatch):
    monkeypatch.setattr(ostrin, "_element_text_direct", direct)
    whole = str(record(ostrin, sentence_schema_subjects=[elements], sentence_schema_objects=elements,
                       sentence_schema_attributes=[[e] for e in elements]))
    return whole


def test_record_text_equal_on_both_paths(ostrin, subject, attribute, monkeypatch):
    elements = element_cases(ostrin, subject, attribute)
    direct = texts(ostrin, elements, True, monkeypatch)
    assert direct == texts(ostrin, elements, False, monkeypatch)
    for e in elements:
        shown = e if isinstance(e, str) else repr(e) if isinstance(e, tuple) else str(e)
        assert f"subject: <{shown}>" in direct
    assert "subject: <narrow>" in direct and "doubled='NN'" in direct and "<shown>" in direct


@pytest.mark.parametrize("member, replacement, marker", [
    ("__str__", lambda self: "replaced str", "replaced str"),
    ("__repr_str__", lambda self, join_str: "replaced repr_str", "replaced repr_str"),
    ("__repr_args__", lambda self: iter([("only", 1)]), "only=1"),
])
def test_a_replaced_model_text_is_asked(member, replacement, marker, ostrin, subject, attribute, monkeypatch):
    elements = element_cases(ostrin, subject, attribute)[:5]
    monkeypatch.setattr(pydantic.BaseModel, member, replacement)
    direct = texts(ostrin, elements, True, monkeypatch)
    assert direct == texts(ostrin, elements, False, monkeypatch)
    # Each element is written as a subject and as an attribute (a bare element among the objects is
    # iterated: its field pairs are written).
    assert direct.count(f"<{marker}>") == 2 * len(elements)
