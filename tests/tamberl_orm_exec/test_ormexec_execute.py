"""dw_execute_orm on a real SQLite host database (and PostgreSQL for the statement timeout)."""
from __future__ import annotations

import time

import pandas as pd
import pytest
from sqlalchemy import delete, func, select, text, update

from kestrum.modules.nlp.models import DbConnector, NLChat, NLSentence

PARAMETERS = [
    ("self", None), ("entity", None), ("orm_query_command", None), ("orm_command_parameters", "None"),
    ("dw_action", "''"), ("dw_log_message", "''"), ("sql_column_names", "None"),
    ("pretty_df_column_names", "False"), ("get_sql_column_names_from_rset", "True"), ("max_retries", "None"),
    ("retries_sleep_seconds", "None"), ("log_level", "2"), ("log_sql_command", "False"), ("log_rset", "False"),
    ("log_rset_df", "False"), ("log_column_separator", "'|'"), ("use_db_query_if_available", "True"),
    ("results_row_limit", "None"), ("readable_df_values_with_entity_names", "True"), ("execute_command", "True"),
    ("execute_mutable_command", "True"), ("timeout_ms", "None"), ("session", "None"), ("commit_session", "True"),
]


def run(tamberl, command, parameters=None, **kwargs):
    kwargs.setdefault("readable_df_values_with_entity_names", False)
    return tamberl.dw_execute_orm(None, None, command, parameters, **kwargs)


def stored_texts(engine):
    from corvane_framework.orm import Session

    with Session(engine) as fresh:
        return sorted(fresh.exec(select(NLSentence.nl_sentence)).all())


def test_signature_keeps_all_parameters_in_order(tamberl):
    signature = tamberl.dw_execute_orm.__doc__.splitlines()[0]
    params = signature[signature.index("(") + 1: signature.rindex(")")].split(", ")
    got = [(p.split(":")[0], p.split(" = ")[1] if " = " in p else None) for p in params]
    assert got == PARAMETERS


def test_all_24_parameters_by_position(tamberl, sentences, session):
    values = [None, None, select(NLSentence.eid), None, "", "", ["id"], False, True, 3, 1, 2, False, True, True,
              ";", True, None, False, True, True, None, session, True]
    record, df, cursor, connection, ok = tamberl.dw_execute_orm(*values)
    assert ok and cursor is None and connection is None
    assert list(df.columns) == ["id"] and sorted(df["id"]) == sorted(s.eid for s in sentences)


class TestSelect:
    def test_whole_entities(self, tamberl, sentences):
        record, df, cursor, connection, ok = run(tamberl, select(NLSentence).order_by(NLSentence.eid))
        assert ok and (cursor, connection) == (None, None)
        assert [type(r) for r in record.rset] == [NLSentence] * 3
        assert [r.nl_sentence for r in record.rset] == [s.nl_sentence for s in sentences]
        assert list(df.columns) == list(NLSentence.model_fields)
        assert df is record.rset_df and record.rowcount == 3
        assert record.query_command == str(select(NLSentence).order_by(NLSentence.eid))

    @pytest.mark.parametrize(
        "names, from_keys, expected",
        [(["id", "text"], True, ["id", "text"]), (["only_one"], True, ["eid", "nl_sentence"]),
         (["only_one"], False, [0, 1]), (None, True, ["eid", "nl_sentence"])],
    )
    def test_columns_naming(self, tamberl, sentences, names, from_keys, expected):
        record, df, *_, ok = run(tamberl, select(NLSentence.eid, NLSentence.nl_sentence), sql_column_names=names,
                                 get_sql_column_names_from_rset=from_keys)
        assert ok and list(df.columns) == expected
        assert all(type(r) is tuple and len(r) == 2 for r in record.rset)

    def test_no_rows(self, tamberl, host_engine):
        record, df, *_, ok = run(tamberl, select(NLSentence.eid, NLSentence.nl_sentence), sql_column_names=["a"])
        assert ok and record.rset == [] and record.rowcount == 0
        assert list(df.columns) == ["a"] and df.empty

    def test_command_text_of_each_statement(self, tamberl, sentences):
        """The recorded text is each statement's own, also when statements of one shape repeat with other
        values, and a changed shape gets its own text."""
        statements = [select(NLSentence.eid).where(NLSentence.nl_sentence == value) for value in ("second", "third")]
        statements += [select(NLSentence.eid).where(NLSentence.nl_sentence.in_(["second", "third"])),
                       select(NLSentence.eid).where(NLSentence.nl_sentence.in_(["third"])),
                       select(NLSentence.eid).where(NLSentence.nl_sentence != "third").order_by(NLSentence.eid),
                       select(NLSentence.nl_sentence).where(NLSentence.nl_sentence == "third")]
        for statement in statements * 2:
            record, *_, ok = run(tamberl, statement)
            assert ok and record.query_command == str(statement)
        assert [run(tamberl, st)[0].rowcount for st in statements] == [1, 1, 2, 1, 2, 1]

    def test_empty_results_are_tables_of_their_own(self, tamberl, host_engine):
        statement = select(NLSentence.eid)
        _, first, *_ = run(tamberl, statement, get_sql_column_names_from_rset=False)
        first["added"] = []
        first.attrs["marked"] = True
        _, second, *_ = run(tamberl, statement, get_sql_column_names_from_rset=False)
        assert second is not first and list(second.columns) == [] and second.attrs == {}
        pd.testing.assert_frame_equal(second, pd.DataFrame(columns=[]))

    def test_row_limit_applies_after_fetching(self, tamberl, sentences):
        record, df, *_, ok = run(tamberl, select(NLSentence.eid), results_row_limit=2)
        assert ok and record.rowcount == 2 and len(record.rset) == 2 and len(df) == 2

    def test_parameters_are_bound(self, tamberl, sentences):
        statement = text("SELECT eid FROM dw_nlsentence WHERE nl_sentence = :wanted")
        record, *_, ok = run(tamberl, statement, {"wanted": "second"})
        assert ok and record.rset == [(sentences[1].eid,)]

    def test_entity_columns_become_links(self, tamberl, sentences):
        statement = select(NLSentence.eid.label("nlsentence_entity"), NLSentence.nl_sentence).order_by(NLSentence.eid)
        _, df, *_, ok = run(tamberl, statement, readable_df_values_with_entity_names=True)
        assert ok and all(c.startswith('<a href="/nlsentence/show/') for c in df["nlsentence_entity"])

    def test_pretty_column_names_come_from_the_module_function(self, tamberl, sentences, monkeypatch):
        monkeypatch.setattr(tamberl, "dw_pretty_df_column_names", lambda labels: [str(c).upper() for c in labels],
                            raising=False)
        _, df, *_ = run(tamberl, select(NLSentence.eid, NLSentence.nl_sentence), pretty_df_column_names=True)
        assert list(df.columns) == ["EID", "NL_SENTENCE"]


class TestSpecificationsAndCallables:
    def test_specification(self, tamberl, sentences):
        record, df, *_, ok = run(tamberl, {"from": "NLSentence", "order_by": [["NLSentence", "eid", "desc"]]})
        assert ok and [r.eid for r in record.rset] == [s.eid for s in reversed(sentences)]

    def test_specification_of_no_table_is_an_empty_failure_without_log(self, tamberl, host_engine, dw_log):
        record, df, *_, ok = run(tamberl, {"from": "NoSuchModel"}, sql_column_names=["x"])
        assert not ok and record.rset == [] and list(df.columns) == ["x"]
        # the builder reports the unknown model itself; the executor adds no failure lines
        assert not dw_log.contains("An error has occurred")
        assert not any(isinstance(v, Exception) for call in dw_log.calls for v in call)

    def test_callable_gets_the_session_and_parameters(self, tamberl, sentences, session):
        seen = []

        def build(s, params):
            seen.append((s, params))
            return select(NLSentence.nl_sentence).where(NLSentence.eid == params["eid"])

        record, *_, ok = run(tamberl, build, {"eid": sentences[2].eid}, session=session)
        assert ok and record.rset == [("third",)]
        assert seen == [(session, {"eid": sentences[2].eid})]
        assert record.query_command.startswith("SELECT dw_nlsentence.nl_sentence")


class TestChanges:
    def test_one_instance_is_added_committed_and_signalled(self, tamberl, host_engine, saved):
        sentence = NLSentence(nl_sentence="new one")
        record, df, *_, ok = run(tamberl, sentence)
        assert ok and record.rowcount == 1 and record.rset == [sentence]
        assert len(df) == 1 and df["nl_sentence"][0] == "new one"
        assert stored_texts(host_engine) == ["new one"]
        assert saved == [{"sender": NLSentence, "instance": sentence, "event": "before_add_entity"}]

    def test_list_of_instances(self, tamberl, host_engine, saved):
        items = (NLSentence(nl_sentence="x"), DbConnector(database_alias="y"))
        record, df, *_, ok = run(tamberl, items)
        assert ok and record.rowcount == 2 and record.rset == list(items)
        assert [(p["sender"], p["instance"], p["event"]) for p in saved] == [
            (NLSentence, items[0], "before_add_entity"), (DbConnector, items[1], "before_add_entity")]
        assert stored_texts(host_engine) == ["x"]

    def test_empty_list_commits_nothing_and_succeeds(self, tamberl, host_engine, saved):
        record, df, *_, ok = run(tamberl, [])
        assert ok and record.rowcount == 0 and record.rset == [] and saved == []

    def test_without_commit_the_caller_keeps_the_pending_change(self, tamberl, host_engine, session):
        run(tamberl, NLSentence(nl_sentence="pending"), session=session, commit_session=False)
        assert stored_texts(host_engine) == []
        session.commit()
        assert stored_texts(host_engine) == ["pending"]

    def test_update_statement(self, tamberl, sentences, host_engine, saved):
        statement = update(NLSentence).where(NLSentence.eid != sentences[0].eid).values(nl_sentence="same")
        record, df, *_, ok = run(tamberl, statement)
        assert ok and record.rset == [] and record.rowcount == 2 and df.empty
        assert stored_texts(host_engine) == ['a < b & "c"', "same", "same"]
        assert saved == []

    def test_text_update_is_committed(self, tamberl, sentences, host_engine):
        statement = text("UPDATE dw_nlsentence SET nl_sentence = :value WHERE eid = :eid")
        record, df, *_, ok = run(tamberl, statement, {"value": "edited", "eid": sentences[1].eid})
        assert ok and record.rowcount == 1
        assert stored_texts(host_engine) == ['a < b & "c"', "edited", "third"]

    def test_text_update_is_withheld_when_changes_are_not_allowed(self, tamberl, sentences, host_engine):
        statement = text("update dw_nlsentence set nl_sentence = 'gone'")
        record, df, *_, ok = run(tamberl, statement, execute_mutable_command=False)
        assert not ok and record.rset == []
        assert "gone" not in stored_texts(host_engine)

    @pytest.mark.parametrize("kind, event", [("update", "before_update_entity"), ("delete", "before_delete_entity")])
    def test_returned_instances_of_changes_are_signalled(self, tamberl, sentences, host_engine, saved, kind, event):
        target = NLSentence.eid == sentences[0].eid
        statement = (update(NLSentence).where(target).values(nl_sentence="u") if kind == "update"
                     else delete(NLSentence).where(target)).returning(NLSentence)
        record, *_, ok = run(tamberl, statement)
        assert ok and record.rowcount == 1
        assert [(p["sender"], p["instance"].eid, p["event"]) for p in saved] == [(NLSentence, sentences[0].eid, event)]


@pytest.mark.parametrize("command", ["instance", "select"])
def test_records_only_call_builds_no_table_and_the_next_call_does(tamberl, sentences, host_engine, saved, command):
    """A caller reading only the records marks its next call: the same records, count, success and
    signals, the empty table; the mark holds for that one call only, nested calls included."""
    from corvane_framework.orm import Session

    def make():
        if command == "instance":
            return NLSentence(nl_sentence="marked")
        return select(NLSentence).order_by(NLSentence.eid)

    inner = []
    tamberl.pre_save.connect(lambda **kwargs: inner.append(len(run(tamberl, select(NLSentence))[1])))
    token = tamberl._records_only.set(True)
    try:
        record, df, *_, ok = run(tamberl, make())
        assert tamberl._records_only.get() is False
    finally:
        tamberl._records_only.reset(token)
    plain, plain_df, *_, plain_ok = run(tamberl, make())
    assert ok and plain_ok and df.empty and len(df.columns) == 0 and not plain_df.empty
    assert record.rowcount == plain.rowcount == len(record.rset) == len(plain.rset)
    if command == "select":
        assert [r.eid for r in record.rset] == [r.eid for r in plain.rset] == [s.eid for s in sentences]
    else:
        assert [p["instance"].nl_sentence for p in saved] == ["marked", "marked"] and all(inner)
        with Session(host_engine) as fresh:
            assert len(fresh.exec(select(NLSentence).where(NLSentence.nl_sentence == "marked")).all()) == 2


class TestWithheld:
    @pytest.mark.parametrize("switches", [{"execute_command": False}, {"execute_mutable_command": False}])
    def test_mutating_command_is_resolved_logged_not_run(self, tamberl, host_engine, dw_log, saved, switches):
        calls = []

        def build(s, params):
            calls.append(params)
            return NLSentence(nl_sentence="never")

        record, df, *_, ok = run(tamberl, build, sql_column_names=["a", "b"], log_sql_command=True, log_level=3,
                                 **switches)
        assert not ok and calls == [{}] and record.rset == [] and list(df.columns) == ["a", "b"]
        assert stored_texts(host_engine) == [] and saved == []
        assert dw_log.calls[0][:2] == (3, "ORM command:")

    def test_read_runs_when_only_changes_are_withheld(self, tamberl, sentences):
        *_, ok = run(tamberl, select(NLSentence.eid), execute_mutable_command=False)
        assert ok


class TestFailures:
    def test_failure_is_logged_rolled_back_and_empty(self, tamberl, sentences, session, dw_log):
        session.add(NLChat(nl_chat_name="pending"))
        started = time.monotonic()
        record, df, cursor, connection, ok = run(
            tamberl, [sentences[0], "not an instance"], {"p": 1}, dw_action="act", sql_column_names=["c"],
            session=session, max_retries=5, retries_sleep_seconds=3, dw_log_message="m", log_rset=True,
            log_rset_df=True, log_column_separator=";")
        assert time.monotonic() - started < 2
        assert not ok and record.rset == [] and list(df.columns) == ["c"] and record.rowcount == 0
        assert [c[0] for c in dw_log.calls] == [1] * 5
        assert isinstance(dw_log.calls[0][1], Exception) and len(dw_log.calls[0]) == 2
        assert dw_log.calls[1:] == [
            (1, "dw_action:", "act"), (1, "orm_query_command:", [sentences[0], "not an instance"]),
            (1, "orm_command_parameters:", {"p": 1}), (1, "An error has occurred while executing an ORM command.")]
        assert len(session.new) == 0  # rolled back
        assert session.exec(select(func.count()).select_from(NLSentence)).one() == 3  # still usable

    def test_stored_query_lookup_changes_nothing(self, tamberl, sentences, monkeypatch):
        asked = []

        def lookup(self, entity, nl_answer_name, column_names, variables_values=None):
            asked.append((nl_answer_name, column_names, variables_values))
            return None, pd.DataFrame(), False

        monkeypatch.setattr(tamberl, "dw_execute_query_from_db_query", lookup)
        record, *_, ok = run(tamberl, select(NLSentence.eid), {"a": 1}, dw_action="stored", sql_column_names=["e"])
        assert ok and len(record.rset) == 3
        assert asked == [("stored", ["e"], {"a": 1})]
        *_, ok = run(tamberl, "not a statement", dw_action="stored")
        assert not ok


class TestSessions:
    @pytest.fixture
    def spy_sessions(self, tamberl, host_engine, monkeypatch):
        from corvane_framework.orm import Session

        closed = []

        class SpySession(Session):
            def close(self):
                closed.append(self)
                super().close()

        monkeypatch.setattr(tamberl, "_get_session", lambda session=None: (SpySession(host_engine), True))
        return closed

    @pytest.mark.parametrize("command", [select(NLSentence), text("SELECT nope FROM nowhere"), {"from": "Nothing"}])
    def test_created_session_is_closed(self, tamberl, spy_sessions, command):
        run(tamberl, command)
        assert len(spy_sessions) == 1

    def test_given_session_stays_open(self, tamberl, sentences, session):
        run(tamberl, text("SELECT nope FROM nowhere"), session=session)
        assert session.get(NLSentence, sentences[0].eid).nl_sentence == sentences[0].nl_sentence


class TestStatementTimeout:
    def test_not_sent_to_sqlite(self, tamberl, sentences, statements):
        record, *_, ok = run(tamberl, select(NLSentence.eid), timeout_ms=5000)
        assert ok and len(record.rset) == 3
        assert not [s for s, _ in statements if "statement_timeout" in s]

    @pytest.fixture
    def pg_engine(self, postgres_server):
        from sqlalchemy import create_engine
        from sqlalchemy.engine import URL

        url = URL.create("postgresql+psycopg2", username=postgres_server.user, password=postgres_server.password,
                         host=postgres_server.host, port=postgres_server.port, database=postgres_server.database)
        engine = create_engine(url, pool_size=1, max_overflow=0)
        yield engine
        engine.dispose()

    def test_postgresql_timeout_lasts_only_for_the_command(self, tamberl, pg_engine, monkeypatch):
        from corvane_framework.orm import Session
        import corvane_framework.db as host_db

        with Session(pg_engine) as given:
            record, *_, ok = run(tamberl, text("SHOW statement_timeout"), timeout_ms=1234, session=given,
                                 commit_session=False)
            assert ok and record.rset == [("1234ms",)]
            # the caller's transaction goes on without it
            assert given.exec(text("SHOW statement_timeout")).scalar() == "0"

        monkeypatch.setattr(host_db, "get_engine", lambda: pg_engine)
        record, *_, ok = run(tamberl, text("SHOW statement_timeout"), timeout_ms=2000)
        assert ok and record.rset == [("2s",)]
        with pg_engine.connect() as pooled:  # the one pooled connection the call used
            assert pooled.exec_driver_sql("SHOW statement_timeout").scalar() == "0"

    def test_postgresql_timeout_stops_a_long_command(self, tamberl, pg_engine, dw_log):
        from corvane_framework.orm import Session

        with Session(pg_engine) as given:
            *_, ok = run(tamberl, text("SELECT pg_sleep(2)"), timeout_ms=100, session=given)
            assert not ok
            assert "statement timeout" in str(dw_log.calls[0][1])
            assert given.exec(text("SELECT 1")).scalar() == 1


class TestModuleEntries:
    def test_engine_is_asked_for_at_each_read(self, tamberl, monkeypatch):
        import corvane_framework.db as host_db

        engines = []
        monkeypatch.setattr(host_db, "get_engine", lambda: engines.append(object()) or engines[-1])
        first, second = tamberl.engine, tamberl.engine
        assert engines == [first, second] and first is not second

    def test_unknown_attribute(self, tamberl):
        with pytest.raises(AttributeError) as info:
            tamberl.no_such_name
        assert str(info.value) == "module 'kestrum.modules.nlp.platform.tamberl' has no attribute 'no_such_name'"

    @pytest.mark.parametrize(
        "name, message",
        [("create_entity_instance", "Entity creation is not supported in the Corvane NLP port."),
         ("obtain_entity_instance", "Entity instance lookup is not supported in the Corvane NLP port.")],
    )
    def test_refused_entry_points(self, tamberl, name, message):
        with pytest.raises(NotImplementedError) as info:
            getattr(tamberl, name)(1, x=2)
        assert str(info.value) == message

    def test_model_unavailable_error_class(self, tamberl):
        assert issubclass(tamberl._OrmModelUnavailable, Exception)


class TestResultShapes:
    """Results the host database seldom gives (unequal rows, negative row counts, a failing fetch
    or commit), through a stand-in session."""

    class Result:
        def __init__(self, rows, keys, rowcount, fail_all):
            self.rows, self._keys, self.rowcount, self.fail_all = rows, keys, rowcount, fail_all

        def keys(self):
            if self._keys is None:
                raise RuntimeError("no keys")
            return self._keys

        def all(self):
            if self.fail_all:
                raise RuntimeError("no all")
            return list(self.rows)

        def fetchall(self):
            return list(self.rows)

    class Session:
        def __init__(self, result, fail_commit):
            self.result, self.fail_commit, self.calls = result, fail_commit, []

        def exec(self, statement):
            self.calls.append("exec")
            return self.result

        def commit(self):
            self.calls.append("commit")
            if self.fail_commit:
                raise RuntimeError("commit refused")

        def rollback(self):
            self.calls.append("rollback")

    UPDATE = update(NLSentence).values(nl_sentence="x")
    READ = select(NLSentence.eid)

    @pytest.mark.parametrize(
        "command, rows, keys, rowcount, options, expected",
        [
            # rows of unequal length are padded at the end with None; the keys fit the width
            (READ, [(1,), (2, 3), [4, 5, 6]], ["a", "b", "c"], None, {},
             (True, 3, ["a", "b", "c"], [[1, None, None], [2, 3, None], [4, 5, 6]], ["exec"])),
            # names of the wrong width and no keys: default labels
            (READ, [(1,), (2, 3)], None, None, {"sql_column_names": ["x"]},
             (True, 2, [0, 1], [[1, None], [2, 3]], ["exec"])),
            # all() fails: fetchall() gives the scalar rows
            (READ, [7, 8], ["v"], None, {"fail_all": True}, (True, 2, [0], [[7], [8]], ["exec"])),
            # a negative row count of a change counts the fetched rows instead
            (UPDATE, [], None, -1, {}, (True, 0, [], [], ["exec", "commit"])),
            (UPDATE, [], None, 4, {}, (True, 4, [], [], ["exec", "commit"])),
            # a failed commit keeps the row count reached, rolls back and reports failure
            (UPDATE, [], None, 4, {"fail_commit": True}, (False, 4, [], [], ["exec", "commit", "rollback"])),
        ],
    )
    def test_shapes(self, tamberl, dw_log, command, rows, keys, rowcount, options, expected):
        options = dict(options)
        session = self.Session(self.Result(rows, keys, rowcount, options.pop("fail_all", False)),
                               options.pop("fail_commit", False))
        record, df, *_, ok = run(tamberl, command, session=session, **options)
        got = (ok, record.rowcount, list(df.columns),
               [[None if pd.isna(v) else v for v in r] for r in df.astype(object).values.tolist()], session.calls)
        assert got == expected
        assert len(dw_log.calls) == (0 if ok else 5)


class _Uncomparable:
    """A driver's row count that does not compare with numbers."""

    def __repr__(self):
        return "unknown"


@pytest.mark.parametrize("reported, expected", [(_Uncomparable(), 0), ("2", 0), (-1, 0), (2, 2)])
def test_a_row_count_that_does_not_compare_counts_the_fetched_rows(tamberl, sentences, session, host_engine, reported,
                                                                   expected):
    """An UPDATE whose result reports a count that cannot be compared with 0 is no count: the rows fetched
    (none here) are counted, and the change is committed as always."""

    class Result:
        def __init__(self, inner):
            self.inner = inner
            self.rowcount = reported

        def __getattr__(self, name):
            return getattr(self.inner, name)

    class Proxy:
        def __getattr__(self, name):
            return getattr(session, name)

        def exec(self, statement, *args, **kwargs):
            return Result(session.exec(statement, *args, **kwargs))

    statement = update(NLSentence).where(NLSentence.eid == sentences[1].eid).values(nl_sentence="counted")
    record, df, *_, ok = run(tamberl, statement, session=Proxy())
    assert ok and record.rowcount == expected
    assert "counted" in stored_texts(host_engine)
