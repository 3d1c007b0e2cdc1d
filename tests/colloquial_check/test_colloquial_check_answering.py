"""End to end: colloquial-term rows of a synonyms file checked by the real answering collaborators
(schema load, pipeline, query parse, action detection, WHERE test) on the sample host database and
on Chinook through its connector, with rows and table built as the console builds them to save."""
from __future__ import annotations

import importlib
from pathlib import Path

import pandas as pd
import pytest
import sqlalchemy as sa

from colloquial_check_helpers import (DELIMIT_MESSAGE, ENTITY_MESSAGE, LURROW, NO_QUERY_MESSAGE, RESULT_KEYS,
                                      WHERE_MESSAGE)

COLUMNS = ["term", "synonym", "keyword_type", "interpretation"]
GRELLIN = "kestrum.modules.nlp.nlp_chat_logic.grellin"


def packaged_rows(locale="en"):
    nlp_folder = Path(importlib.import_module("kestrum.modules.nlp").__file__).parent
    table = importlib.import_module(GRELLIN).read_synonyms_csv(str(nlp_folder / "config" / "synonyms" /
                                                                  f"synonyms_{locale}.csv"))
    return [dict(zip(COLUMNS, values)) for values in table[COLUMNS].itertuples(index=False, name=None)]


def validate_file(new_rows, locale="en"):
    """The packaged rows, saved already, then the new ones."""
    lurrow = importlib.import_module(LURROW)
    saved = packaged_rows(locale)
    rows = saved + [dict(zip(COLUMNS, r)) for r in new_rows]
    table = pd.DataFrame(rows, columns=COLUMNS)
    results = lurrow.validate_colloquial_term_definitions(rows, locale, table, list(range(len(saved))))
    assert [r["row_index"] for r in results] == [
        i for i, r in enumerate(rows) if i >= len(saved) and r["keyword_type"] == "colloquial_term"]
    return results


@pytest.fixture
def answering_host(seeded_host, workdir, dw_log):
    return seeded_host


def count(engine, sql):
    with engine.connect() as conn:
        return conn.execute(sa.text(sql)).scalar()


def test_a_valid_definition_on_the_host_database(answering_host):
    expensive, none = validate_file([
        ["Product", "premium product", "colloquial_term", "Delimit the product which has the unit_price higher than 20."],
        ["Product", "luxury product", "colloquial_term", "Delimit the product which has the unit_price higher than 100."],
    ])
    assert list(expensive) == RESULT_KEYS + ["row_index"]
    assert expensive["valid"] is True, expensive["errors"]
    assert "WHERE" in expensive["sql"].upper() and "unit_price" in expensive["sql"]
    assert expensive["database"] in ("local_app_db", "Application's own Database")
    assert expensive["row_count"] == count(answering_host, "SELECT COUNT(*) FROM product WHERE unit_price > 20")
    assert 0 < len(expensive["sample_rows"]) <= 5 < expensive["row_count"]
    assert none["valid"] is True and none["row_count"] == 0 and none["sample_rows"] == []


def test_definitions_that_fail_a_check_on_the_host_database(answering_host):
    query, other_type, unfiltered, both, all_rows, no_query, lower_case = validate_file([
        ["Product", "premium product", "colloquial_term", "Find the products which have the unit_price higher than 20."],
        ["Customer", "premium customer", "colloquial_term", "Delimit the product which has the unit_price higher than 20."],
        ["Product", "any product", "colloquial_term", "Delimit the product which has the unit_price."],
        ["Customer", "any customer", "colloquial_term", "Delimit the product which has the unit_price."],
        ["Product", "all products", "colloquial_term", "Delimit the products."],
        ["Product", "odd product", "colloquial_term", "Delimit the unicorns."],
        ["product", "cheap product", "colloquial_term", "Delimit the product which has the unit_price smaller than 5."],
    ])
    assert query["errors"] == [DELIMIT_MESSAGE.replace("{term}", "Product")]
    assert (query["sql"], query["database"]) == ("", "")
    assert other_type["errors"] == [ENTITY_MESSAGE.format(found="Product", term="Customer")]
    assert "WHERE" in other_type["sql"] and other_type["row_count"] is None
    assert unfiltered["errors"] == [WHERE_MESSAGE] and unfiltered["sql"].startswith("SELECT")
    assert both["errors"] == [ENTITY_MESSAGE.format(found="Product", term="Customer"), WHERE_MESSAGE]
    assert all_rows["errors"] == [WHERE_MESSAGE] and all_rows["sql"].startswith("SELECT")
    assert no_query["errors"] == [NO_QUERY_MESSAGE] and no_query["database"] != ""
    assert lower_case["valid"] is True, lower_case["errors"]
    assert lower_case["row_count"] == count(answering_host, "SELECT COUNT(*) FROM product WHERE unit_price < 5")


# Chinook as each server loads it: PascalCase names on MariaDB, snake-case lower-case names on PostgreSQL.
# The term names "Track" either way; the parse must land on the schema's own track, not on invoice_line,
# which owns a unit_price as well.
@pytest.mark.parametrize("server_fixture, table, column", [
    ("mariadb_server", "Track", "UnitPrice"),
    ("postgres_server", "track", "unit_price"),
])
def test_a_valid_definition_on_chinook_through_its_connector(request, answering_host, workdir, server_fixture,
                                                             table, column):
    from corvane_framework.orm import Session
    from kestrum.modules.nlp.models import DbConnector

    server = request.getfixturevalue(server_fixture)
    with Session(answering_host) as session:
        session.add(DbConnector(database_alias="chinook_music", **server.connector_fields()))
        session.commit()
    (workdir / "dw_config.ini").write_text("[nlp]\ndefault_database_name = chinook_music\n", encoding="utf-8")
    result, = validate_file([
        ["Track", "premium track", "colloquial_term", "Delimit the track which has the unit_price higher than 1."],
    ])
    assert result["valid"] is True, result["errors"]
    assert result["database"] == "chinook_music"
    assert "WHERE" in result["sql"] and column in result["sql"] and "invoice" not in result["sql"].lower()
    chinook = sa.create_engine(server.sqlalchemy_url())
    try:
        quote = '"' if server.kind == "Postgres" else "`"
        expected = count(chinook, f"SELECT COUNT(*) FROM {quote}{table}{quote} WHERE {quote}{column}{quote} > 1")
    finally:
        chinook.dispose()
    assert result["row_count"] == expected == 213
    assert result["sample_columns"][-1] == column
    assert len(result["sample_rows"]) == 5 and all(row[-1] == "1.99" for row in result["sample_rows"])
