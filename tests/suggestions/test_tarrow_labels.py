"""Display labels of host models and fields, connector labels, field-type words and connector model definitions."""
import pandas as pd
import pytest
import sqlalchemy as sa
from sqlalchemy.dialects import postgresql


@pytest.mark.parametrize("raw, expected", [
    ("PlanMejora", "Plan Mejora"), ("NLSentence", "NLSentence"), ("DbConnector", "Db Connector"), ("", ""),
    ("Plan_Mejora", "Plan_ Mejora"), ("ÁrbolÉpico", "Árbol Épico"), ("orderLine2Item", "order Line2 Item"),
])
def test_model_names_split_before_a_capital_after_a_non_capital(tarrow, raw, expected):
    assert tarrow._humanize_model_name(raw) == expected


@pytest.mark.parametrize("raw, expected", [
    ("fecha_inicio", "Fecha Inicio"), ("created_at", "Created At"), ("ID", "Id"), ("user2name", "User2Name"),
    ("o'neil_count", "O'Neil Count"), ("", ""),
])
def test_field_names_become_title_case_words(tarrow, raw, expected):
    assert tarrow._humanize_field_name(raw) == expected


def test_display_label_translates_the_humanised_text_in_the_given_locale(tarrow, workdir):
    (workdir / "locales").mkdir()
    (workdir / "locales" / "es.json").write_text('{"Plan Mejora": "Plan de mejora", "PlanMejora": "raw key"}',
                                                 encoding="utf-8")
    assert tarrow._display_label("PlanMejora", is_model=True, locale="es") == "Plan de mejora"
    assert tarrow._display_label("PlanMejora", is_model=True, locale="en") == "Plan Mejora"
    assert tarrow._display_label("fecha_inicio", is_model=False, locale="es") == "Fecha Inicio"
    with pytest.raises(TypeError):
        tarrow._display_label("PlanMejora", True, "es")  # both keywords are keyword-only


@pytest.mark.parametrize("raw, localised, expected", [
    ("film_id", "film_id", "Film id"), ("film_id", None, "Film id"), ("film_id", "", "Film id"),
    ("film_id", "Película", "Película"), ("FilmActor", None, "Filmactor"), ("last-update", None, "Last update"),
])
def test_connector_labels(tarrow, raw, localised, expected):
    assert tarrow._connector_display_label(raw, localised) == expected


@pytest.mark.parametrize("raw, localised, expected", [
    ("", "", None), (None, None, None), ("", "Descripción", "Descripción"), ("Raw", "", "Raw"), ("Raw", "Loc", "Loc"),
])
def test_connector_descriptions(tarrow, raw, localised, expected):
    assert tarrow._connector_desc(raw, localised) == expected


@pytest.mark.parametrize("column_type, word", [
    (sa.Integer(), "number"), (sa.BigInteger(), "number"), (sa.Numeric(10, 2), "number"),
    (postgresql.INTEGER(), "number"), (sa.DateTime(), "datetime"), (postgresql.TIMESTAMP(), "datetime"),
    (sa.Date(), "date"), (sa.Time(), "time"), (sa.Boolean(), "boolean"), (sa.Text(), "string"),
    (sa.Enum("a", "b"), "string"), (sa.LargeBinary(), "string"), (sa.String(20), "string"),
])
def test_field_type_words_follow_the_generic_type_family(tarrow, column_type, word):
    assert tarrow._map_connector_field_type(column_type) == word


def schema():
    types = pd.DataFrame({"ENTITY_TYPE_NAME": ["film", "actor", "node"],
                          "ENTITY_TYPE_NAME_LOCALE": ["Película", "actor", ""],
                          "ENTITY_TYPE_DESC": ["Films", "", ""], "ENTITY_TYPE_DESC_LOCALE": ["", "", ""]})
    attributes = pd.DataFrame({
        "ENTITY_TYPE_NAME": ["film", "film", "actor"], "ENTITY_ATTR_DB_NAME": ["film_id", "title", "actor_id"],
        "ENTITY_ATTR_NAME_LOCALE": ["", "Título", ""], "ATTRIBUTE_TYPE_NAME": [sa.Integer(), sa.String(), sa.Integer()],
        "ENTITY_ATTR_IS_PK": [True, False, True], "ENTITY_ATTR_IS_FK": [False, False, False],
        "ENTITY_ATTR_DESC": ["", "", ""], "ENTITY_ATTR_DESC_LOCALE": ["", "", ""]})
    relations = pd.DataFrame({
        "SUBJECT_ENTITY_TYPE_NAME": ["film", "node"], "OBJECT_ENTITY_TYPE_NAME": ["actor", "node"],
        "ENTITY_RELATION_NAME": ["film_actor", "parent"],
        "SUBJECT_ENTITY_TYPE_COLUMNS": [["col_a", "col_b"], ["parent_id"]],
        "OBJECT_ENTITY_TYPE_COLUMNS": [["actor_id", "x"], ["node_id"]],
        "ENTITY_RELATION_NAME_LOCALE": ["", ""]})
    return types, attributes, relations


def test_model_definitions_with_forward_reverse_and_self_relations(tarrow):
    defs = tarrow.build_connector_model_defs(*schema())
    film, actor, node = defs
    assert list(film) == ["name", "label", "description", "fields", "relations"]
    assert (film["name"], film["label"], film["description"]) == ("film", "Película", "Films")
    assert film["fields"] == [
        {"key": "film_id", "label": "Film id", "type": "number", "isPk": True, "description": None},
        {"key": "title", "label": "Título", "type": "string", "isPk": False, "description": None}]
    assert film["relations"] == [{"resource": "actor", "otherResource": "actor", "targetKey": "col_a,col_b",
                                  "otherKey": "actor_id,x", "relationName": "film_actor", "label": "Film actor"}]
    assert actor["relations"] == [{"resource": "film", "otherResource": "film", "targetKey": "actor_id,x",
                                   "otherKey": "col_a,col_b", "relationName": "film_actor_reverse",
                                   "label": "Film actor"}]
    assert [r["relationName"] for r in node["relations"]] == ["parent"]  # a self relation: forward only
    assert node["fields"] == [] and node["label"] == "Node"


def test_model_definitions_without_optional_columns_or_tables(tarrow):
    types, attributes, _ = schema()
    assert tarrow.build_connector_model_defs(None, attributes, None) == []
    assert tarrow.build_connector_model_defs(types.iloc[0:0], attributes, None) == []
    bare = attributes.drop(columns=["ENTITY_ATTR_IS_PK", "ENTITY_ATTR_NAME_LOCALE"])
    defs = tarrow.build_connector_model_defs(types[["ENTITY_TYPE_NAME"]], bare, None)
    assert [f["isPk"] for f in defs[0]["fields"]] == [False, False]
    assert defs[0]["label"] == "Film" and defs[0]["relations"] == [] and defs[0]["description"] is None
    with pytest.raises(KeyError):
        tarrow.build_connector_model_defs(types, attributes.drop(columns=["ATTRIBUTE_TYPE_NAME"]), None)
