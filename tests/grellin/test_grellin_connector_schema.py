"""Schema tables reflected from connector databases: the fixture schema and Chinook on SQLite,
PostgreSQL and MariaDB, the host database, failures, and the connector-side related entities and
column classification."""
from __future__ import annotations

import json
import time

import pytest
import sqlalchemy as sa

CONNECTOR_ATTRIBUTE_COLUMNS = ["ENTITY_TYPE_NAME", "ENTITY_ATTR", "ENTITY_ATTR_NAME", "ENTITY_ATTR_DB_NAME",
                               "ENTITY_ATTR_DESC", "ATTR_TYPE_ENTITY_TYPE", "ATTR_TYPE_ENTITY_TYPE_NAME", "CARDINALITY",
                               "FORMULA", "CONST", "ENTITY_ATTR_DEFAULT_VALUE", "ATTRIBUTE_TYPE_NAME",
                               "CONSTRAINT_VALUE", "ENTITY_ATTR_DESC_LOCALE", "ENTITY_TYPE_NAME_LOCALE",
                               "ENTITY_ATTR_NAME_LOCALE", "ENTITY_ATTR_IS_PK", "ENTITY_ATTR_IS_FK",
                               "ENTITY_ATTR_VALID_VALUES"]
REL = ["SUBJECT_ENTITY_TYPE_NAME", "SUBJECT_ENTITY_TYPE_COLUMNS", "ENTITY_RELATION", "ENTITY_RELATION_NAME",
       "ENTITY_RELATION_DB_NAME", "OBJECT_ENTITY_TYPE", "OBJECT_ENTITY_TYPE_COLUMNS", "CARDINALITY", "COMPOSITE"]


def relation_rows(relations):
    return [tuple(tuple(r[c]) if isinstance(r[c], list) else r[c] for c in REL)
            for r in relations.to_dict("records")]


def attr(attributes, entity, name):
    found = attributes[(attributes.ENTITY_TYPE_NAME == entity) & (attributes.ENTITY_ATTR == name)]
    assert len(found) == 1, (entity, name)
    return found.iloc[0]


@pytest.fixture
def fixture_tables(grellin, fixture_backend, make_connector, workdir, dw_log):
    backend, fields = fixture_backend
    triple = grellin.grellin_data_model_from_db(make_connector(database_alias="fixture", **fields))
    return backend, triple, dw_log


def test_fixture_schema_entity_types(fixture_tables):
    backend, (types, attributes, relations), _ = fixture_tables
    by_db = {r["ENTITY_TYPE_DB_NAME"]: r for r in types.to_dict("records")}
    # The junction gives no entity type; numbers run without gaps in reflection order.
    assert "person_tag" not in by_db and "audit" in by_db
    assert list(types.ENTITY_TYPE) == list(range(len(types)))
    assert str(types.ENTITY_TYPE.dtype) == "int64" and str(types.ENTITY_TYPE_DESC.dtype) == "object"
    comments = backend != "sqlite"
    assert by_db["customer"]["ENTITY_TYPE_DESC"] == ("People who buy" if comments else None)
    assert by_db["customer"]["ENTITY_TYPE_DESC_LOCALE"] == by_db["customer"]["ENTITY_TYPE_DESC"]
    assert by_db["order"]["ENTITY_TYPE_DESC"] is None
    assert (by_db["cw_person"]["ENTITY_TYPE_NAME"], by_db["cw_person"]["ENTITY_TYPE_NAME_LOCALE"]) == ("person", "person")
    if backend != "sqlite":
        assert by_db["CW_person"]["ENTITY_TYPE_NAME"] == "CW_person"
    main = {name: by_db[name]["ENTITY_TYPE_MAIN_ATTRIBUTE_NAMES"]
            for name in ("customer", "order", "order_line", "tag", "cw_person", "shipment")}
    # a name or label column; a table with none (an enumerated status, a number, a plain text column
    # of an empty table) is shown by its key, and a two-column key gives none
    assert main == {"customer": "full_name", "order": "id", "order_line": "", "tag": "label",
                    "cw_person": "cw_name", "shipment": "id"}


def test_fixture_schema_attributes(fixture_tables):
    backend, (types, attributes, relations), _ = fixture_tables
    assert list(attributes.columns) == CONNECTOR_ATTRIBUTE_COLUMNS
    assert set(attributes.ENTITY_TYPE_NAME) >= {"customer", "order", "person", "audit"}
    assert "person_tag" not in set(attributes.ENTITY_TYPE_NAME)
    numbers = dict(zip(types.ENTITY_TYPE_NAME, types.ENTITY_TYPE))
    assert all(numbers[e] == n for e, n in zip(attributes.ENTITY_TYPE_NAME, attributes.ATTR_TYPE_ENTITY_TYPE))

    status = attr(attributes, "order", "status")
    enum_labels = '["Open", "Closed", "Pending"]' if backend != "sqlite" else ""  # SQLite keeps a CHECK only
    assert status["ENTITY_ATTR_VALID_VALUES"] == enum_labels
    assert status["ENTITY_ATTR_DEFAULT_VALUE"] is not None
    assert isinstance(status["ATTRIBUTE_TYPE_NAME"], sa.types.TypeEngine)
    assert attr(attributes, "order", "amount")["ENTITY_ATTR_DEFAULT_VALUE"] is None
    assert attr(attributes, "customer", "full_name")["ENTITY_ATTR_VALID_VALUES"] == ""
    described = attr(attributes, "customer", "id")
    assert described["ENTITY_ATTR_DESC"] == described["ENTITY_ATTR_DESC_LOCALE"] == (
        "Customer number" if backend != "sqlite" else None)
    assert attr(attributes, "customer", "full_name")["ENTITY_ATTR_DESC"] is None

    name = attr(attributes, "person", "cw_name")
    assert (name["ENTITY_ATTR_NAME"], name["ENTITY_ATTR_DB_NAME"], name["ATTR_TYPE_ENTITY_TYPE_NAME"]) == (
        "name", "cw_name", "cw_person")
    flags = {(e, a): (pk, fk) for e, a, pk, fk in zip(attributes.ENTITY_TYPE_NAME, attributes.ENTITY_ATTR,
                                                     attributes.ENTITY_ATTR_IS_PK, attributes.ENTITY_ATTR_IS_FK)}
    assert flags[("order_line", "order_id")] == (True, True)
    assert flags[("order_line", "line_no")] == (True, False)
    assert flags[("staff", "manager_id")] == (False, True)  # a self-key still flags its column
    assert flags[("order", "status")] == (False, False)
    row = attr(attributes, "order", "id")
    assert (row["CARDINALITY"], row["FORMULA"], row["CONST"], row["CONSTRAINT_VALUE"]) == ("11", [""], [""], [""])


def test_fixture_schema_relations(fixture_tables):
    backend, (types, attributes, relations), log = fixture_tables
    rows = relation_rows(relations)
    assert ("order", ("customer_id",), "customer", "customer", "customer", "customer", ("id",), "*1", "") in rows
    forward = rows.index(("order", ("customer_id",), "customer", "customer", "customer", "customer", ("id",), "*1", ""))
    assert rows[forward + 1] == ("customer", ("id",), "order", "order", "order", "order", ("customer_id",), "1*", "")
    # a two-column key stays one pair with both columns in key order
    two = [r for r in rows if "shipment" in (r[0], r[5])]
    assert two == [
        ("shipment", ("order_id", "line_no"), "order_line", "order_line", "order_line", "order_line",
         ("order_id", "line_no"), "*1", ""),
        ("order_line", ("order_id", "line_no"), "shipment", "shipment", "shipment", "shipment",
         ("order_id", "line_no"), "1*", ""),
    ]
    assert ("person", (), "person_tag", "person_tag", "person_tag", "tag", (), "**", "") in rows
    assert not [r for r in rows if "staff" in (r[0], r[5])]  # the self-key gives no row
    assert not [r for r in rows if "audit" in (r[0], r[5])]
    assert (relations.OBJECT_ENTITY_TYPE == relations.OBJECT_ENTITY_TYPE_NAME).all()
    assert (relations.ENTITY_RELATION_NAME == relations.ENTITY_RELATION_NAME_LOCALE).all()
    headings = [c[1] for c in log.calls if c[0] == 2 and isinstance(c[1], str) and c[1].endswith(":")]
    assert headings == ["db_schema_entity_types:", "db_schema_entity_attributes:", "db_schema_relations:"]


def test_upper_case_prefix_is_kept(grellin, fixture_sqlite, make_connector, workdir, dw_log):
    fields = dict(fixture_sqlite, database_name=fixture_sqlite["upper"])
    types, attributes, _ = grellin.grellin_data_model_from_db(make_connector(database_alias="upper", **fields))
    assert list(types.ENTITY_TYPE_NAME) == ["CW_person"]
    assert list(attributes.ENTITY_ATTR_NAME) == ["id", "CW_label"]


def test_connector_labels_come_from_the_catalogue(grellin, fixture_sqlite, make_connector, workdir, dw_log):
    i18n = workdir.parent / "frontend" / "public" / "i18n"
    i18n.mkdir(parents=True)
    (i18n / "es.json").write_text(json.dumps({"Customer": "Cliente", "Person": "Persona", "Full Name": "Nombre"}),
                                  encoding="utf-8")
    db = make_connector(database_alias="f", **fixture_sqlite)
    spanish = grellin.grellin_data_model_from_db(db, locale="es")
    plain = grellin.grellin_data_model_from_db(db)
    types = spanish[0].set_index("ENTITY_TYPE_NAME")
    assert (types.loc["customer", "ENTITY_TYPE_NAME_LOCALE"], types.loc["person", "ENTITY_TYPE_NAME_LOCALE"]) == (
        "Cliente", "Persona")
    assert attr(spanish[1], "customer", "full_name")["ENTITY_ATTR_NAME_LOCALE"] == "Nombre"
    assert attr(spanish[1], "customer", "full_name")["ENTITY_TYPE_NAME_LOCALE"] == "Cliente"
    junction = spanish[2][spanish[2].ENTITY_RELATION == "person_tag"].iloc[0]
    assert (junction["SUBJECT_ENTITY_TYPE_NAME_LOCALE"], junction["OBJECT_ENTITY_TYPE_NAME_LOCALE"]) == ("Persona", "tag")
    labels = {"ENTITY_TYPE_NAME_LOCALE", "ENTITY_ATTR_NAME_LOCALE", "SUBJECT_ENTITY_TYPE_NAME_LOCALE",
              "OBJECT_ENTITY_TYPE_NAME_LOCALE"}
    for a, b in zip(spanish, plain):
        keep = [c for c in a.columns if c not in labels and c != "ATTRIBUTE_TYPE_NAME"]
        assert a[keep].equals(b[keep])


CHINOOK = {
    # backend: (playlist track table, its two key columns, employee table, self-key column, track, album)
    "sqlite": ("PlaylistTrack", ["PlaylistId", "TrackId"], "Employee", "ReportsTo", "Track", "Album"),
    "postgres": ("playlist_track", ["playlist_id", "track_id"], "employee", "reports_to", "track", "album"),
    "mariadb": ("PlaylistTrack", ["PlaylistId", "TrackId"], "Employee", "ReportsTo", "Track", "Album"),
}


@pytest.fixture(params=["sqlite", "postgres", "mariadb"])
def chinook(request, chinook_sqlite_file):
    if request.param == "sqlite":
        return request.param, {"database_server_type": "Sqlite", "database_name": str(chinook_sqlite_file)}
    server = request.getfixturevalue(f"{request.param}_server")
    return request.param, server.connector_fields()


def test_chinook_for_answering(grellin, chinook, make_connector, workdir, dw_log, monkeypatch):
    backend, fields = chinook
    playlist_track, pt_keys, employee, reports_to, track, album = CHINOOK[backend]
    builds = []
    real = grellin.grellin_data_model_from_db
    monkeypatch.setattr(grellin, "grellin_data_model_from_db", lambda *a, **k: builds.append(1) or real(*a, **k))
    db = make_connector(database_alias="chinook", **fields)
    types, attributes, relations = grellin.grellin_data_model_for_answering(db, locale="es")
    again = grellin.grellin_data_model_for_answering(db, locale="es")
    assert len(builds) == 1 and again[0] is types  # kept for app_db_schema_cache_seconds
    names = list(types.ENTITY_TYPE_NAME)
    assert track in names and album in names
    rows = relation_rows(relations)
    track_album = [r for r in rows if r[0] == track and r[5] == album]
    assert len(track_album) == 1 and track_album[0][7] == "*1"
    if playlist_track in names:  # a composite-key link table is an entity type of its own
        keys = attributes[attributes.ENTITY_TYPE_NAME == playlist_track]
        assert sorted(keys.ENTITY_ATTR) == sorted(pt_keys) and keys.ENTITY_ATTR_IS_PK.all() and keys.ENTITY_ATTR_IS_FK.all()
        assert types.set_index("ENTITY_TYPE_NAME").loc[playlist_track, "ENTITY_TYPE_MAIN_ATTRIBUTE_NAMES"] == ""
        assert {r[5] for r in rows if r[0] == playlist_track} == {CHINOOK[backend][4], names[[n.lower() for n in names].index(
            "playlist")]}
    if employee in names:
        assert not [r for r in rows if r[0] == employee and r[5] == employee]
        assert attr(attributes, employee, reports_to)["ENTITY_ATTR_IS_FK"]


def test_host_database_is_reflected_through_the_host_engine(grellin, host_engine, make_connector, workdir, dw_log,
                                                            monkeypatch):
    made = []
    monkeypatch.setattr(sa, "create_engine", lambda *a, **k: made.append(a))
    overrides = workdir / "config" / "db_connectors" / "schema_overrides"
    overrides.mkdir(parents=True)
    (overrides / "local_app_db.json").write_text(json.dumps({"entity_types": {"dw_nlchat": {"description": "Chats"}}}))
    types, attributes, relations = grellin.grellin_data_model_for_answering(make_connector(database_alias="local_app_db"))
    assert made == []
    by_db = types.set_index("ENTITY_TYPE_DB_NAME")
    assert by_db.loc["dw_nlchat", "ENTITY_TYPE_DESC"] == "Chats"
    assert "has_nl_sentence" not in by_db.index  # a junction of the host database
    assert ("dw_nlchat", (), "has_nl_sentence", "has_nl_sentence", "has_nl_sentence", "dw_nlsentence", (), "**", "") in \
        relation_rows(relations)
    host_engine.connect().close()  # the host engine is not disposed: it still works


def test_none_connector_fails_at_once(grellin, dw_log):
    with pytest.raises(ValueError):
        grellin.grellin_data_model_from_db(None)
    assert dw_log.calls == []


@pytest.mark.parametrize("where", ["engine", "introspection"])
def test_logged_failures_mask_the_password(grellin, make_connector, workdir, dw_log, monkeypatch, where):
    import urllib.parse

    password = "s3cr@t:/%pw"
    forms = [password, urllib.parse.quote(password, safe=""), urllib.parse.quote_plus(password)]
    echo = f"driver says: {' | '.join(forms)}"

    class DriverError(Exception):
        pass

    if where == "engine":
        def failing_engine(url, **kwargs):
            raise DriverError(f"cannot use {url}; {echo}")
        monkeypatch.setattr(sa, "create_engine", failing_engine)
    else:
        def failing_inspect(target, *args, **kwargs):
            raise DriverError(f"cannot reach {target.url.render_as_string(hide_password=False)}; {echo}")
        monkeypatch.setattr(sa, "inspect", failing_inspect)
    db = make_connector(database_alias="", database_name="sales", database_server_type="Postgres", host_name="127.0.0.1",
                        database_host_port=9, database_user_name="u", database_password=password)
    with pytest.raises(DriverError) as raised:
        grellin.grellin_data_model_from_db(db)
    assert password in str(raised.value)  # the error raised is the driver's own
    failures = [c for c in dw_log.calls if c[0] == 1]
    assert len(failures) == 1
    relevance, message, logged = failures[0]
    assert message == {"engine": 'grellin_data_model_from_db: failed to create engine for "sales":',
                       "introspection": 'grellin_data_model_from_db: failed to introspect database "sales":'}[where]
    assert isinstance(logged, DriverError)
    assert "***" in str(logged) and not any(form in str(logged) for form in forms)


def test_unreachable_server(grellin, postgres_server, make_connector, workdir, dw_log):
    import socket

    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        closed_port = s.getsockname()[1]
    db = make_connector(**postgres_server.connector_fields(database_alias="gone", database_host_port=closed_port))
    with pytest.raises(sa.exc.OperationalError):
        grellin.grellin_data_model_from_db(db)
    texts = [c[1] for c in dw_log.calls if c[0] == 1]
    assert texts == ['grellin_data_model_from_db: failed to introspect database "gone":']


def test_repeated_builds_leave_no_server_connections(grellin, fixture_postgres, postgres_server, make_connector,
                                                     workdir, dw_log):
    from sqlalchemy.engine import URL

    watcher = sa.create_engine(URL.create("postgresql+psycopg2", username=postgres_server.user,
                                          password=postgres_server.password, host=postgres_server.host,
                                          port=postgres_server.port, database="postgres"))
    count = sa.text("SELECT count(*) FROM pg_stat_activity WHERE datname = 'grellin_fixture'")
    folder = workdir / "config" / "db_connectors" / "schema_overrides"
    folder.mkdir(parents=True)
    # Without an alias the database name names the enrichment file.
    (folder / "grellin_fixture.json").write_text(json.dumps({"entity_types": {"tag": {"description": "Labels"}}}))
    try:
        db = make_connector(**dict(fixture_postgres, database_alias=""))
        for _ in range(3):
            types, _, _ = grellin.grellin_data_model_from_db(db)
        assert types.set_index("ENTITY_TYPE_NAME").loc["tag", "ENTITY_TYPE_DESC"] == "Labels"
        # A closed session's server process leaves the activity view a moment after the client goes.
        deadline = time.monotonic() + 5
        with watcher.connect() as conn:
            while (left := conn.execute(count).scalar()) and time.monotonic() < deadline:
                time.sleep(0.05)
        assert left == 0
    finally:
        watcher.dispose()


def test_related_db_entities_and_column_classes(grellin, fixture_sqlite, make_connector, workdir, dw_log):
    import pandas as pd

    types, attributes, relations = grellin.grellin_data_model_from_db(make_connector(database_alias="f", **fixture_sqlite))
    related = grellin.find_directly_related_db_entities
    assert related("order", relations) == ["customer", "order_line"]
    assert related("person", relations) == ["tag"] and related("tag", relations) == ["person"]
    assert related("staff", relations) == []
    assert related("order_line", relations) == ["order", "shipment"]  # one entry per table despite two rows each
    enriched = pd.DataFrame({"SUBJECT_ENTITY_TYPE_NAME": ["employee", "employee"],
                             "OBJECT_ENTITY_TYPE_NAME": ["employee", "desk"]})
    assert related("employee", enriched) == ["desk"]
    assert related("order", None) == [] and related("order", relations.iloc[0:0]) == []

    categorical, numeric = grellin.classify_db_columns_as_numeric_or_categorical("order", attributes)
    assert [r["ENTITY_ATTR_NAME"] for r in categorical] == ["status"]
    assert [r["ENTITY_ATTR_NAME"] for r in numeric] == ["amount"]
    assert list(categorical[0].index) == list(attributes.columns)  # whole rows
    categorical, numeric = grellin.classify_db_columns_as_numeric_or_categorical("person", attributes)
    assert [r["ENTITY_ATTR_DB_NAME"] for r in categorical] == ["cw_name"] and numeric == []  # cw_password is sensitive
    assert grellin.classify_db_columns_as_numeric_or_categorical("nothing", attributes) == ([], [])
    assert grellin.classify_db_columns_as_numeric_or_categorical("order", None) == ([], [])
