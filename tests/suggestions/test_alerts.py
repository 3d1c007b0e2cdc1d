"""Candidate action sentences of the open exception alerts of a model or of one object."""
import types

import pytest

from alert_support import entities_module, seed_alerts


@pytest.fixture
def alerts_db(sample_host, session, monkeypatch):
    """Alerts on the first customer (the sample host's own records); the registry module on the path."""
    from corvane_framework import sample_data
    from corvane_framework.orm import select

    customers = session.exec(select(sample_data.Customer).order_by(sample_data.Customer.eid)).all()
    order = session.exec(select(sample_data.Order)).first()
    seed_alerts(sample_host, customers[0].eid, order.eid)
    for name, module in entities_module().items():
        monkeypatch.setitem(__import__("sys").modules, name, module)
    return types.SimpleNamespace(customer=sample_data.Customer, order=sample_data.Order, target=customers[0].eid,
                                 other=customers[1].eid, order_eid=order.eid)


def test_object_scope(kelvane, alerts_db, session, log):
    sentences = kelvane._exception_alert_candidates_for_object(alerts_db.customer, alerts_db.target, session)
    assert sentences == ["Notify the owner", "notify the owner", "Escalate to finance"]
    assert kelvane._exception_alert_candidates_for_object(alerts_db.customer, alerts_db.other, session) == []
    assert log.calls == []


def test_model_scope_goes_through_the_registry(kelvane, alerts_db, session):
    assert kelvane._exception_alert_candidates_for_model(alerts_db.customer, session) == \
        ["Notify the owner", "notify the owner", "Escalate to finance"]
    assert kelvane._exception_alert_candidates_for_model(alerts_db.order, session) == \
        ["Escalate to finance", "Notify the owner", "notify the owner"]


def test_without_the_host_registry_only_the_model_scope_is_empty(kelvane, alerts_db, session, monkeypatch, log):
    import sys

    for name in ("app", "app.modules", "app.modules.common", "app.modules.common.models"):
        monkeypatch.setitem(sys.modules, name, None)
    assert kelvane._exception_alert_candidates_for_model(alerts_db.customer, session) == []
    assert kelvane._exception_alert_candidates_for_object(alerts_db.customer, alerts_db.target, session) != []
    assert log.calls == []


REGISTRY_FAILURE = "could not import the host's entity registry from app.modules.common.models: "


@pytest.mark.parametrize("models_body, logged", [
    (None, None),                                   # no app package at all
    ("", None),                                     # the package without its models module
    ("x = 1\n", None),                              # the models module without Entities
    ("import kestrum_missing_dependency\n", "No module named 'kestrum_missing_dependency'"),
    ("from os import no_such_name\n", "cannot import name 'no_such_name' from 'os'"),
])
def test_only_a_missing_registry_is_silent(kelvane, alerts_db, session, monkeypatch, tmp_path, log, models_body,
                                           logged):
    """A host without the registry module or name has none, silently; a registry module that fails to import
    is a fault of the host's, logged, and the lookups go on without it."""
    import sys

    from corvane_framework.orm import select
    from kestrum.modules.exception_alert.models import Exceptionalert

    for name in ("app", "app.modules", "app.modules.common", "app.modules.common.models"):
        monkeypatch.delitem(sys.modules, name, raising=False)
    if models_body is not None:
        folder = tmp_path / "app" / "modules" / "common"
        folder.mkdir(parents=True)
        for package in (tmp_path / "app", tmp_path / "app" / "modules", folder):
            (package / "__init__.py").write_text("")
        if models_body:
            (folder / "models.py").write_text(models_body)
        monkeypatch.syspath_prepend(str(tmp_path))
    alert = session.exec(select(Exceptionalert)).first()
    assert kelvane._exception_alert_candidates_for_model(alerts_db.customer, session) == []
    assert kelvane._resolve_alert_affected_record(alert, session) is None
    expected = [] if logged is None else [
        f"kelvane._exception_alert_candidates_for_model: {REGISTRY_FAILURE}{logged}",
        f"kelvane._resolve_alert_affected_record: {REGISTRY_FAILURE}{logged}"]
    texts = log.texts()
    assert len(texts) == len(expected) and all(t.startswith(e) for t, e in zip(texts, expected)), texts
    assert all(call[0] == 1 for call in log.calls)


def test_a_failing_query_is_logged_with_its_scope(kelvane, alerts_db, session, log):
    class Broken:
        def exec(self, stmt):
            raise RuntimeError("database gone")

    assert kelvane._exception_alert_candidates_for_model(alerts_db.customer, Broken()) == []
    assert kelvane._exception_alert_candidates_for_object(alerts_db.customer, 7, Broken()) == []
    assert log.texts() == ["kelvane: could not query alerts for model Customer: database gone",
                           "kelvane: could not query alerts for Customer#7: database gone"]


def test_the_walk(kelvane):
    ns = types.SimpleNamespace
    mech = lambda *texts: ns(mechanism_is_defined_using_mechanism_to_nlsentence=[ns(nl_sentence=t) for t in texts])
    shared = ns(action_implements_mechanism=[mech("A", "B")])
    alerts = [ns(exception_def=None), ns(), ns(exception_def=ns(applicable_actions=[shared])),
              ns(exception_def=ns(applicable_actions=[ns(action_implements_mechanism=None), shared,
                                                       ns(action_implements_mechanism=[mech("C", None), ns(
                                                           mechanism_is_defined_using_mechanism_to_nlsentence=[ns()])])]))]
    assert kelvane._exception_alert_candidate_sentences(alerts) == ["A", "B", "C"]
    with pytest.raises(AttributeError):
        kelvane._exception_alert_candidate_sentences([ns(exception_def=ns(applicable_actions=[ns()]))])
