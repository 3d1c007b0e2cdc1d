"""The entity adapter over host model classes and connector entity types."""
import pandas as pd
import pytest
import sqlalchemy as sa

from test_tarrow_labels import schema


@pytest.fixture
def sample():
    from corvane_framework import sample_data

    return sample_data


def test_a_host_entity_is_its_model_class_in_sets_and_comparisons(tarrow, sample):
    entity = tarrow._as_identified_entity(sample.Order)
    assert isinstance(entity, tarrow._HostModelEntity) and isinstance(entity, tarrow._IdentifiedEntity)
    assert entity == sample.Order and sample.Order == entity and hash(entity) == hash(sample.Order)
    assert entity in {sample.Order, sample.Customer} and sample.Order in {entity}
    assert entity != sample.Customer and entity == tarrow._HostModelEntity(sample.Order)
    assert tarrow._as_identified_entity(entity) is entity
    assert repr(entity) == "_HostModelEntity(Order)" and entity.raw_name == "Order"
    assert entity.label("en") == "Order"


def test_host_fields_and_relations(tarrow, sample):
    product = tarrow._HostModelEntity(sample.Product)
    categorical, numeric = product._fields()
    assert [f.name for f in categorical][:2] == ["name", "category"] and "eid" not in [f.name for f in categorical]
    assert "stock_quantity" in [f.name for f in numeric]
    assert [f.name for f in product.categorical_fields()] == [f.name for f in categorical]
    assert [f.name for f in product.numeric_fields()] == [f.name for f in numeric]
    assert categorical[1].label("en") == "Category"
    entity = tarrow._HostModelEntity(sample.Order)
    related = entity.related_entities()
    assert all(isinstance(r, tarrow._HostModelEntity) for r in related)
    assert set(related) == {sample.Customer, sample.Employee, sample.OrderLine, sample.Invoice}


def test_a_host_field_label_follows_the_locale(tarrow, sample, workdir):
    (workdir / "locales").mkdir()
    (workdir / "locales" / "es.json").write_text('{"Stock Quantity": "Existencias"}', encoding="utf-8")
    (field,) = [f for f in tarrow._HostModelEntity(sample.Product).numeric_fields() if f.name == "stock_quantity"]
    assert (field.label("es"), field.label("en"), field.label()) == ("Existencias", "Stock Quantity", "Stock Quantity")


def test_connector_entities_compare_by_name_only(tarrow):
    types, attributes, relations = schema()
    film = tarrow._ConnectorEntity("film", types, attributes, relations)
    other = tarrow._ConnectorEntity("film", None, None, None)
    assert film == other and hash(film) == hash(other) == hash(("_ConnectorEntity", "film"))
    assert film != "film" and film != tarrow._HostModelEntity(object)
    assert tarrow._as_identified_entity(film) is film and repr(film) == "_ConnectorEntity(film)"
    assert film.raw_name == "film" and film._entity_types is types


def test_connector_labels_fields_and_relations_share_the_schema(tarrow, workdir):
    types, attributes, relations = schema()
    film = tarrow._ConnectorEntity(entity_type_name="film", db_schema_entity_types=types,
                                   db_schema_entity_attributes=attributes, db_schema_relations=relations)
    assert film.label("en") == film.label("es") == "Película"
    assert tarrow._ConnectorEntity("missing", types, attributes, relations).label(None) == "Missing"
    assert [f.name for f in film.categorical_fields()] == ["title"] and film.numeric_fields() == []
    title = film.categorical_fields()[0]
    assert title.label("en") == title.label("es") == "Título"
    (actor,) = film.related_entities()
    assert actor == tarrow._ConnectorEntity("actor", None, None, None) and actor._relations is relations
    assert actor.related_entities() == [film]
    assert tarrow._ConnectorEntity("film", types, attributes, relations.iloc[0:0]).related_entities() == []


def test_field_ref_needs_both_columns_and_base_operations_are_abstract(tarrow):
    with pytest.raises(KeyError):
        tarrow._ConnectorEntity._field_ref({"ENTITY_ATTR_DB_NAME": "x"})
    field = tarrow._ConnectorEntity._field_ref({"ENTITY_ATTR_DB_NAME": "x_y", "ENTITY_ATTR_NAME_LOCALE": None})
    assert field.name == "x_y" and field.label("es") == "X y"
    base = tarrow._IdentifiedEntity()
    for call in (lambda: base.label(None), base.related_entities, base.categorical_fields, base.numeric_fields):
        with pytest.raises(NotImplementedError):
            call()
    ref = tarrow._FieldRef("n", lambda locale: f"label-{locale}")
    assert ref.label("es") == "label-es" and ref.name == "n"


def test_a_model_with_only_keys_has_no_fields(tarrow):
    from corvane_framework.orm import Field, SQLModel

    class KeysOnly(SQLModel, table=True):
        __tablename__ = "suggest_keys_only"
        eid: int | None = Field(default=None, primary_key=True)
        owner_eid: int | None = Field(default=None, foreign_key="customer.eid")

    entity = tarrow._HostModelEntity(KeysOnly)
    assert entity.categorical_fields() == [] and entity.numeric_fields() == []
