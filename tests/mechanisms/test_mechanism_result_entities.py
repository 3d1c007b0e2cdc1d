"""The links from a MechanismResult to concrete records, and the records behind a result's links."""
from __future__ import annotations

import types

import pytest

from mechanism_support import links_of


@pytest.fixture
def result(session):
    from kestrum.modules.mechanism.models import MechanismResult

    made = MechanismResult(result_entity_name="Customer", result_entity_name_picker="Customer")
    session.add(made)
    session.commit()
    return made


@pytest.fixture
def customers(session):
    from corvane_framework.sample_data import Customer

    rows = [Customer(eid=eid, name=f"c{eid}") for eid in (21, 22, 23, 24)]
    session.add_all(rows)
    session.commit()
    return rows


def test_nothing_to_link(sablin, session, db, log, result):
    for empty in ([], None):
        sablin.add_mechanism_result_entity_instances(session, result, empty)
    assert log.lines == [] and not session.new


def test_each_key_is_linked_once_and_the_count_includes_stored_links(sablin, session, db, log, result, customers):
    a, b, c, d = customers
    sablin.add_mechanism_result_entity_instances(session, result, [a, b])
    session.commit()
    keyed_by_id = types.SimpleNamespace(eid=None, id=d.eid)
    no_key = types.SimpleNamespace(eid=None)
    sablin.add_mechanism_result_entity_instances(session, result, [a, c, c, keyed_by_id, no_key, b])
    session.commit()
    assert links_of(db, result.eid) == [a.eid, b.eid, c.eid, d.eid]
    assert log.texts(1) == [f"    Linked 2 entity instance(s) to MechanismResult {result.eid} ('Customer').",
                            f"    Linked 4 entity instance(s) to MechanismResult {result.eid} ('Customer')."]


def test_calls_before_a_commit_see_each_others_links(sablin, session, db, log, result, customers):
    sablin.add_mechanism_result_entity_instances(session, result, customers[:2])
    sablin.add_mechanism_result_entity_instances(session, result, customers[1:3])
    session.commit()
    assert links_of(db, result.eid) == [c.eid for c in customers[:3]]


def test_a_failed_look_up_of_the_stored_links_links_nothing(sablin, session, db, log, result, customers, monkeypatch):
    sablin.add_mechanism_result_entity_instances(session, result, customers[:1])
    session.commit()
    monkeypatch.setattr(sablin, "dw_execute_orm", lambda *a, **k: ([], None, None, None, False))
    sablin.add_mechanism_result_entity_instances(session, result, customers)
    session.commit()
    assert links_of(db, result.eid) == [customers[0].eid]
    assert log.lines[-1][0] == 3 and f"MechanismResult {result.eid}" in log.lines[-1][1]


def test_the_look_up_runs_on_the_callers_session(sablin, session, result, customers, monkeypatch):
    seen = []
    real = sablin.dw_execute_orm

    def recording(*args, **kwargs):
        seen.append((args[:2], sorted(kwargs.items(), key=lambda kv: kv[0])))
        return real(*args, **kwargs)

    monkeypatch.setattr(sablin, "dw_execute_orm", recording)
    sablin.add_mechanism_result_entity_instances(session, result, customers[:1])
    sablin.get_mechanism_result_entity_instances(session, result.eid)
    assert seen == [((None, None), [("commit_session", False), ("log_level", 1), ("orm_command_parameters", {}),
                                    ("session", session)])] * 2


def test_records_behind_the_links(sablin, session, db, log, result, customers):
    a, b, c, _ = customers
    sablin.add_mechanism_result_entity_instances(session, result, [c, a, b])
    session.commit()
    session.delete(a)
    session.commit()
    assert [r.eid for r in sablin.get_mechanism_result_entity_instances(session, result.eid)] == [c.eid, b.eid]


def test_records_of_unknown_results_and_models(sablin, session, log, result, customers):
    from kestrum.modules.mechanism.models import MechanismResult

    empty = MechanismResult(result_entity_name="customer")  # class and table names match in any case
    session.add(empty)
    session.commit()
    log.lines.clear()
    assert sablin.get_mechanism_result_entity_instances(session, empty.eid) == []
    assert log.lines == []
    assert sablin.get_mechanism_result_entity_instances(session, 99999) == []
    sablin.add_mechanism_result_entity_instances(session, result, customers)
    result.result_entity_name = "Unicorn"
    session.commit()
    log.lines.clear()
    assert sablin.get_mechanism_result_entity_instances(session, result.eid) == []
    assert log.lines == [
        (3, "get_mechanism_result_entity_instances: could not resolve model for entity type 'Unicorn'.")]


def test_unknown_result_line(sablin, session, log):
    assert sablin.get_mechanism_result_entity_instances(session, 99999) == []
    assert log.lines == [(3, "get_mechanism_result_entity_instances: MechanismResult eid=99999 not found.")]
