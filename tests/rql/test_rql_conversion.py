"""The conversion entry: its gate, the escaped report, the write-back, refusals that leave the record
and the database as they were, and the conversion through the answering pipeline."""
from __future__ import annotations

import types

import pytest
from sqlalchemy import text

from rql_support import CONVERTED, Q, WAITING, all_rows, make_answer, stored_fields

ALREADY = "<div>Query string already created</div><br>"


@pytest.mark.parametrize("status, dialect", [
    (WAITING, "SQL"), (CONVERTED, "RQL"), (None, "RQL"), ("query string not yet created", None),
])
def test_gate_reports_already_created_and_changes_nothing(brastel, session, status, dialect):
    record = make_answer(session, "Any X WHERE X is Person", status=status, dialect=dialect)
    before = stored_fields(record)
    returned, report = brastel.convert_rql_to_sql_query(record, session)
    assert returned is record and report == ALREADY
    session.expire_all()
    assert stored_fields(record) == before


def test_a_second_call_reports_already_created(brastel, session):
    record = make_answer(session, "Any X WHERE X is Person", dialect=None)
    brastel.convert_rql_to_sql_query(record, session)
    assert (record.db_query_dialect, record.db_query_string_creation_status) == ("SQL", CONVERTED)
    assert brastel.convert_rql_to_sql_query(record, session)[1] == ALREADY


def test_report_of_a_direct_conversion(brastel, sqlite_host):
    from corvane_framework.orm import Session

    with Session(sqlite_host) as session:
        record = make_answer(session, "Any X, N ORDERBY N WHERE X is Person, X name N, X age >= 30", language="")
        _, report = brastel.convert_rql_to_sql_query(record, session=session, conversion_method="direct syntax conversion")
    assert report == (
        "<br><br><h2>Re-formated RQL as NL Sentence:</h2><hr><br><br>"
        "<h2>RQL elements:</h2><hr>"
        "ANY: Any X<br>,N<br><br>"
        "ORDERBY: <br>ORDERBY N<br><br>"
        "WHERE: <br>WHERE X is Person<br>,X name N<br>,X age &gt;= 30<br><br>"
        "<br><hr><h2>RQL variables:</h2><hr>X, N, "
        "<br><hr><br><h2>Re-formated RQL as SQL:</h2><hr>"
        "SELECT X.cw_eid as X , X.name as N <br><br>FROM <br>person as X<br><br>WHERE <br>X.age &gt;= 30"
        "<br><br><br>ORDER BY X.name<br><br><br>")


def test_a_query_without_any_lists_no_variables(brastel, session):
    record = make_answer(session, f"INSERT Person X: X name {Q}Eve{Q}")
    _, report = brastel.convert_rql_to_sql_query(record, session)
    assert "<h2>RQL variables:</h2><hr><br><hr><br>" in report


def test_script_in_a_literal_is_shown_escaped_and_stored_as_a_quoted_value(brastel, host, session):
    rql = "Any X WHERE X is Person, X name '<script>alert(1)</script>'"
    record = make_answer(session, rql)
    _, report = brastel.convert_rql_to_sql_query(record, session)
    assert "<script>" not in report
    assert "&lt;script&gt;alert(1)&lt;/script&gt;" in report
    assert "X.name = '<script>alert(1)</script>'" in record.db_query_string
    with host.connect() as conn:
        assert list(conn.execute(text(record.db_query_string))) == []


@pytest.mark.parametrize("rql, found", [
    # a quote inside a value stays inside the literal
    ("Any X WHERE X is Person, X name 'O''Brien'' OR ''1''=''1'", []),
    # a value holding an operator word or sign is one value
    ("Any X WHERE X is Company, X name 'made in china'", [(11,)]),
    ("Any X WHERE X is Company, X name 'Acme' ", [(10,)]),
    ("Any X WHERE X is Person, X name IN ('Ann', 'Chen')", [(1,), (3,)]),
    ("Any X WHERE X is Person, X name like 'D%'", [(4,)]),
    ("Any X WHERE X is Person, X age < '30'", [(3,)]),
    # a comparison after an attribute binding is on the bound column
    ("Any X, N WHERE X is Person, X name N ILIKE 'r%'", [(2,)]),
    ("Any X WHERE X is Person, X age NULL", []),
    # an attribute variable of the same query as the value
    ("Any X WHERE X is Person, Y is Person, X age A, Y age > A, Y name 'Robert'", [(1,), (3,), (4,)]),
])
def test_comparison_values_run_as_values(brastel, host, session, rql, found):
    record = make_answer(session, rql)
    brastel.convert_rql_to_sql_query(record, session)
    with host.connect() as conn:
        assert sorted(tuple(r)[:1] for r in conn.execute(text(record.db_query_string))) == found


INJECTIONS = [
    # the DELETE word even starts a section of its own
    ("Any X WHERE X is Person, X age >= 30; DELETE FROM person", "DELETE statements"),
    ("Any X WHERE X is Person, X age >= 30; DROP TABLE person", "one operator and one value"),
    ("Any X WHERE X is Person, X name 'a' OR 1=1", "one operator and one value"),
    ("Any X WHERE X is Person, X age 30 --", "one operator and one value"),
    ("Any X WHERE X is Person, X name 'unterminated", "Unterminated"),
    ("Any X WHERE X is Person, X age > Ann", "neither a value nor an attribute variable"),
    ("Any X WHERE X is Person, X age IN (1, 2; DROP TABLE person)", "Not a value"),
    (f"SET X name {Q}Bob{Q} WHERE X is Person, X nmae {Q}Robert{Q}", "nmae' is no attribute of Person"),
    (f"SET X age {Q}31; DROP TABLE person{Q} WHERE X is Person", ""),
    (f"SET X nmae {Q}Bob{Q} WHERE X is Person", "nmae' is no attribute"),
    ("SET X WHERE X is Person", "without a value"),
    ("SET WHERE X is Person", "without assignments"),
    (f"INSERT Person: X name {Q}Bob{Q}", "names no variable"),
    ("DELETE Person X WHERE X name 'Ann'", "DELETE"),
    ("Any LOWER(N) WHERE X is Person, X name N", "Unsupported function"),
    ("Any X, 1; DROP TABLE person WHERE X is Person", "constant"),
    ("Any X ORDERBY N; DROP TABLE person WHERE X is Person, X name N", "variables only"),
    ("Any X GROUPBY X.name WHERE X is Person", "variables only"),
    ("Any X WHERE X is Person, X name", "without a value"),
    # a relation between types it does not join: its table would be a cartesian product
    ("Any X, Y WHERE X is Company, Y is Person, X works_for Y", "no join condition"),
    # variables are written as aliases and qualifiers: subjects, the objects of type statements and
    # the variables of SET and INSERT must be names, in a sub-query as well
    ("Any 1 WHERE X;DELETE/**/FROM/**/person;-- is Person", "'X;DELETE/.*' is no variable name"),
    ("Any X WHERE X is Person;DROP/**/TABLE/**/person", "'Person;DROP/.*' is no variable name"),
    ("Any X WHERE X is Person, X age 3, EXISTS(Y;DELETE/**/FROM/**/person;-- is Company)", "is no variable name"),
    (f"SET X;DROP/**/TABLE/**/person name {Q}Bob{Q} WHERE X is Person", "variable of SET"),
    (f"SET X name {Q}Bob{Q}, Y;-- age 3 WHERE X is Person", "variable of the assignment"),
    (f"INSERT Person X;DELETE/**/FROM/**/person: X name {Q}Bob{Q}", "variable of INSERT"),
]


@pytest.mark.parametrize("rql, message", INJECTIONS, ids=[i[0][:50] for i in INJECTIONS])
def test_refused_conversions_leave_record_and_database_unchanged(brastel, any_host, any_session, rql, message):
    record = make_answer(any_session, rql)
    before, rows = stored_fields(record), all_rows(any_host)
    with pytest.raises(ValueError, match=message or None):
        brastel.convert_rql_to_sql_query(record, any_session)
    any_session.rollback()
    any_session.expire_all()
    assert stored_fields(record) == before
    assert all_rows(any_host) == rows


@pytest.mark.parametrize("method", ["Direct syntax conversion", "", "sql", None])
def test_unknown_methods_are_refused_before_anything_is_written(brastel, session, method):
    record = make_answer(session, "Any X WHERE X is Person")
    before = stored_fields(record)
    with pytest.raises(ValueError, match="Unknown conversion method"):
        brastel.convert_rql_to_sql_query(record, session, conversion_method=method)
    session.expire_all()
    assert stored_fields(record) == before


def test_a_value_of_reset_is_no_set_keyword(brastel, host, session):
    record = make_answer(session, f"SET X name {Q}RESET{Q} WHERE X is Person, X name {Q}Ann{Q}")
    brastel.convert_rql_to_sql_query(record, session)
    assert record.db_query_string.startswith("UPDATE  person as X\nSET \nname = 'RESET'\n")
    with host.begin() as conn:
        assert [(r[0], r[2]) for r in conn.execute(text(record.db_query_string))] == [(1, "RESET")]


def test_relation_metadata_is_compared_ignoring_case(brastel):
    tables = {
        "entity_types": ["PractitionerRole", "Clinic"],
        "attributes": {},
        "relations": [("works_at", "PractitionerRole", "Clinic", "works_at_relation")],
        "models": {"PractitionerRole": {"table": "practitioner_role", "key": "cw_eid", "columns": {}},
                   "Clinic": {"table": "clinic", "key": "cw_eid", "columns": {}},
                   "works_at": {"table": "works_at_relation", "key": "cw_eid", "columns": {}}},
    }
    sql = brastel._TextCore(tables).convert("Any X, Y WHERE X is PractitionerRole, Y is Clinic, X works_at Y")
    assert "X.cw_eid = works_at_relation.eid_from \nand works_at_relation.eid_to = Y.cw_eid\n" in sql


class PipelineRecorder:
    def __init__(self, schemas, pool=("dataset",)):
        self.calls = []
        self.schemas = schemas
        self.pool = list(pool)

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs, args[1].nl_sentence))
        return (None, self.schemas, None, None, self.pool, None, None)


def schema(command, kind="SQL", labels=("X",)):
    return types.SimpleNamespace(sentence_executable_command=command, sentence_executable_command_type=kind,
                                 sentence_executable_command_any_clause_labels=list(labels))


def test_nlp_conversion_calls_the_pipeline_and_stores_the_first_command(brastel, session, monkeypatch):
    recorder = PipelineRecorder([[schema("SELECT name\nFROM person"), schema("SELECT 2", labels=("<b>",))]])
    monkeypatch.setattr(brastel, "parse_and_execute_actions_for_all_sentences", recorder)
    rql = "Any X WHERE X is Person, X name N"
    record = make_answer(session, rql)
    _, report = brastel.convert_rql_to_sql_query(record, session, conversion_method="nlp conversion")
    [(args, kwargs, sentence)] = recorder.calls
    assert args == (None, record)
    assert kwargs == {"execute_dw_commands": False, "reuse_existing_db_query_sentences": False}
    assert sentence.startswith("Find all  Person, which the Person have the Person")
    assert brastel.LLM_VuvedEdizIrid == ["dataset"]
    assert (record.db_query_string, record.db_query_dialect, record.nl_sentence) == (
        "SELECT name\nFROM person", "SQL", sentence)
    assert record.nl_answer_description == "This NLAnswer was converted from:\n\n" + rql
    # one block per schema: the first shows the RQL, the second the stored SQL
    assert report.count("<h2>SQL generated:</h2><hr>") == 2
    assert report.startswith("RQL<br><br>" + rql + "<br><br><h2>Re-formated RQL as NL Sentence:</h2>")
    assert "SQL<br><br>SELECT name<br>FROM person<br><br><h2>" in report
    assert "SELECT name<br>FROM person<br><br>SQL<br><br>[&#x27;X&#x27;]<br><br>" in report
    assert "&lt;b&gt;" in report and "<b>" not in report


def test_nlp_conversion_without_schemas_writes_nothing(brastel, session, monkeypatch):
    monkeypatch.setattr(brastel, "parse_and_execute_actions_for_all_sentences", PipelineRecorder([[], None]))
    record = make_answer(session, "Any X WHERE X is Person")
    before = stored_fields(record)
    _, report = brastel.convert_rql_to_sql_query(record, session, conversion_method="nlp conversion")
    assert report == ""
    session.expire_all()
    assert stored_fields(record)[:4] == before[:4]


def test_nlp_conversion_through_the_real_pipeline_on_the_sample_database(brastel, tmp_path, workdir):
    from sqlalchemy import create_engine

    import corvane_framework.db as host_db
    import kestrum.modules.nlp.models  # noqa: F401
    from corvane_framework import sample_data
    from corvane_framework.models import ensure_entities_creator_column
    from corvane_framework.orm import Session, SQLModel

    engine = create_engine(f"sqlite:///{tmp_path / 'sample.db'}")
    SQLModel.metadata.create_all(engine)
    ensure_entities_creator_column(engine)
    sample_data.seed(engine, customers=30, orders=60)
    previous = host_db._engine
    host_db.set_engine(engine)
    try:
        with Session(engine) as session:
            rql = "Any X WHERE X is Customer, X city 'Paris'"
            record = make_answer(session, rql, language="en")
            _, report = brastel.convert_rql_to_sql_query(record, session, conversion_method="nlp conversion")
            assert record.nl_sentence.startswith("Find all  Customer")
            assert (record.db_query_dialect, record.db_query_string_creation_status) == ("SQL", CONVERTED)
            assert "customer" in record.db_query_string.lower()
            assert report.startswith("RQL<br><br>") and "<h2>SQL generated:</h2><hr>" in report
            assert isinstance(brastel.LLM_VuvedEdizIrid, list)
            with engine.connect() as conn:
                assert len(list(conn.execute(text(record.db_query_string)))) == 30
    finally:
        host_db.set_engine(previous)
        engine.dispose()


def test_matchers_and_log_are_reached_in_their_modules_at_call_time_and_memoised(brastel, session, monkeypatch):
    import kestrum.modules.nlp.nlp_chat_logic.ostrin as ostrin
    import kestrum.modules.nlp.platform.tamberl as tamberl

    calls, lines = [], []
    real = ostrin.determine_attribute_in_schema

    def counting(*args, **kwargs):
        calls.append(args[:2])
        return real(*args, **kwargs)

    monkeypatch.setattr(ostrin, "determine_attribute_in_schema", counting)
    monkeypatch.setattr(tamberl, "dw_log", lambda relevance, *values, **kw: lines.append((relevance,) + values))
    rql = "Any X WHERE X is Person, X name N, X name M, X age >= 30, EXISTS(X works_for Y, Y name 'Acme')"
    record = make_answer(session, rql)
    brastel.convert_rql_to_sql_query(record, session)
    assert calls and len(calls) == len(set(calls))  # each question asked once in the run
    assert ("In the recursion_level:", "0") in {v[1:] for v in lines if len(v) == 3}
    assert {v[0] for v in lines} == {1}
    with session.bind.connect() as conn:
        assert sorted(tuple(r) for r in conn.execute(text(record.db_query_string))) == [(1,), (2,)]


def test_model_table_and_key_helpers(brastel):
    import sqlalchemy as sa

    from corvane_framework.orm import Field, SQLModel

    class Plain:
        pass

    class NoTable:
        __table__ = None

    md = sa.MetaData()
    pair = sa.Table("pair_keyed", md, sa.Column("b", sa.Integer, primary_key=True),
                    sa.Column("a", sa.Integer, primary_key=True))

    class Pair:
        pass

    sa.orm.registry().map_imperatively(Pair, pair)
    assert brastel._get_table_name(Plain) == brastel._get_table_name(NoTable) == ""
    from rql_models import Person

    assert brastel._get_table_name(Person) == "person"
    assert brastel._get_primary_key_column(Person).name == "cw_eid"
    assert brastel._get_primary_key_column(Pair).name == "b"
    with pytest.raises(sa.exc.NoInspectionAvailable):
        brastel._get_primary_key_column(Plain)
    assert brastel.xml_escape("<a & b>") == "<a & b>"
    assert Field and SQLModel  # the host's ORM names the helpers serve


@pytest.mark.parametrize("rql, found", [
    ("Any X WHERE X is Person, EXISTS(X works_for Y, Y name 'made in china')", [(3,)]),
    ("Any X WHERE X is Person, NOT EXISTS(X works_for Y)", [(4,)]),
    ("Any X WHERE X is Person, X age > 30, NOT EXISTS(X works_for Y, Y name 'Acme')", []),
])
def test_exists_sub_queries_run(brastel, host, session, rql, found):
    record = make_answer(session, rql)
    brastel.convert_rql_to_sql_query(record, session)
    with host.connect() as conn:
        assert sorted(tuple(r) for r in conn.execute(text(record.db_query_string))) == found


@pytest.mark.parametrize("rql, found", [
    ("Any N WITH N BEING (Any N WHERE X is Person, X name N, X age > 30)", [("Ann",), ("Robert",)]),
    ("Any COUNT(N) WITH N BEING (Any N WHERE X is Person, X name N)", [(4,)]),
])
def test_sub_queries_bound_by_with_run(brastel, host, session, rql, found):
    record = make_answer(session, rql)
    brastel.convert_rql_to_sql_query(record, session)
    assert ") as being_1\n" in record.db_query_string
    with host.connect() as conn:
        assert sorted(tuple(r) for r in conn.execute(text(record.db_query_string))) == found
