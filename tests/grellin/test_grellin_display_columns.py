"""A reflected table's main attribute names come from its display columns: a person's first and last names
together (two names in one cell), a name whose values repeat like categories passed over for a code, the
values counted over the table's first 1,000 rows, and the choice kept for 600 s per database, table and
column names (a changed column list is chosen afresh)."""
from __future__ import annotations

import pytest
import sqlalchemy as sa


@pytest.fixture
def small_db(tmp_path):
    path = tmp_path / "shop.sqlite"
    engine = sa.create_engine(f"sqlite:///{path}")
    with engine.begin() as conn:
        conn.execute(sa.text("CREATE TABLE person (id INTEGER PRIMARY KEY, first_name TEXT, last_name TEXT, city TEXT)"))
        conn.execute(sa.text("CREATE TABLE product (id INTEGER PRIMARY KEY, category_name TEXT, sku TEXT UNIQUE)"))
        conn.execute(sa.text("CREATE TABLE tag (id INTEGER PRIMARY KEY, label TEXT)"))
        for i in range(30):
            conn.execute(sa.text("INSERT INTO person VALUES (:i, :f, :l, 'Lyon')"), {"i": i, "f": f"F{i % 4}", "l": f"L{i}"})
            conn.execute(sa.text("INSERT INTO product VALUES (:i, :c, :s)"), {"i": i, "c": f"cat{i % 3}", "s": f"SKU-{i}"})
        # the first 1,000 rows share one label, the 4,000 after it are all different
        conn.execute(sa.text("INSERT INTO tag (id, label) VALUES (:i, :l)"),
                     [{"i": i, "l": "same" if i < 1000 else f"t{i}"} for i in range(5000)])
    yield engine, str(path)
    engine.dispose()


def mains(grellin, make_connector, path):
    types = grellin.grellin_data_model_from_db(make_connector(database_alias="shop", database_server_type="Sqlite",
                                                              database_name=path))[0]
    return dict(zip(types.ENTITY_TYPE_DB_NAME, types.ENTITY_TYPE_MAIN_ATTRIBUTE_NAMES))


def test_display_columns_are_the_main_attributes(grellin, make_connector, small_db, workdir, dw_log, monkeypatch):
    engine, path = small_db
    monkeypatch.setattr(grellin, "_display_columns_cache", {})
    assert mains(grellin, make_connector, path) == {"person": "first_name,last_name", "product": "sku", "tag": "id"}


def test_the_choice_is_kept_for_its_table_and_columns(grellin, make_connector, small_db, workdir, dw_log, monkeypatch):
    engine, path = small_db
    monkeypatch.setattr(grellin, "_display_columns_cache", {})
    assert mains(grellin, make_connector, path)["product"] == "sku"
    with engine.begin() as conn:  # the categories become names of their own: the kept choice stands
        conn.execute(sa.text("UPDATE product SET category_name = 'category ' || id"))
    assert mains(grellin, make_connector, path)["product"] == "sku"
    (entry,) = [v for k, v in grellin._display_columns_cache.items() if k[1] == "product"]
    import time
    assert 590 < entry[0] - time.monotonic() <= 600
    grellin._display_columns_cache.clear()
    assert mains(grellin, make_connector, path)["product"] == "category_name"
    with engine.begin() as conn:  # another column list is chosen afresh
        conn.execute(sa.text("ALTER TABLE tag ADD COLUMN name TEXT"))
        conn.execute(sa.text("UPDATE tag SET name = 'n' || id"))
    assert mains(grellin, make_connector, path)["tag"] == "name"
