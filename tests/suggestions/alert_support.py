"""Exception alerts on the host database for the suggestion tests, and the host's object registry module."""
from __future__ import annotations

import sys
import types


def entities_module():
    """A small `app.modules.common.models` whose Entities is mapped over the host's entities table."""
    from sqlalchemy.orm import registry

    from corvane_framework.models import entities_table

    class Entities:
        pass

    registry().map_imperatively(Entities, entities_table)
    modules = {}
    for name in ("app", "app.modules", "app.modules.common", "app.modules.common.models"):
        modules[name] = types.ModuleType(name)
    modules["app.modules.common.models"].Entities = Entities
    return modules


def seed_alerts(engine, target, other):
    """Two open alerts on `target` sharing an action, a solved one and a NULL-status one; one open alert on
    `other`; returns nothing (the sentences say where they come from)."""
    from corvane_framework.orm import Session
    from kestrum.modules.exception_alert import models as ea
    from kestrum.modules.mechanism.models import Mechanism
    from kestrum.modules.nlp.models import NLSentence

    from corvane_framework.orm import SQLModel

    SQLModel.metadata.create_all(engine)
    ea.ensure_exception_alert_columns(engine)
    with Session(engine) as s:
        def sentence(text):
            row = NLSentence(nl_sentence=text, nl_sentence_language="en")
            s.add(row)
            return row

        shared = Mechanism(mechanism_name="shared")
        shared.mechanism_is_defined_using_mechanism_to_nlsentence = [sentence("Notify the owner"), sentence(""),
                                                                       sentence("notify the owner")]
        own = Mechanism(mechanism_name="own")
        own.mechanism_is_defined_using_mechanism_to_nlsentence = [sentence("Escalate to finance"),
                                                                    sentence("Notify the owner")]
        action_shared = ea.Action(action_name="shared")
        action_shared.action_implements_mechanism = [shared]
        action_own = ea.Action(action_name="own")
        action_own.action_implements_mechanism = [own]
        late = ea.Exceptiondef(exception_def_name="late", applicable_actions=[action_shared])
        big = ea.Exceptiondef(exception_def_name="big", applicable_actions=[action_own, action_shared])
        solved_def = ea.Exceptiondef(exception_def_name="solved", applicable_actions=[])
        s.add_all([late, big, solved_def])
        s.flush()
        solved_action = ea.Action(action_name="closed")
        closed = Mechanism(mechanism_name="closed")
        closed.mechanism_is_defined_using_mechanism_to_nlsentence = [sentence("Never offered")]
        solved_action.action_implements_mechanism = [closed]
        solved_def.applicable_actions = [solved_action]
        alerts = [ea.Exceptionalert(exception_alert_name="a1", status="Open", exception_def=late),
                  ea.Exceptionalert(exception_alert_name="a2", status="Open", exception_def=big),
                  ea.Exceptionalert(exception_alert_name="a3", status="Solved", exception_def=solved_def),
                  ea.Exceptionalert(exception_alert_name="a4", status=None, exception_def=solved_def),
                  ea.Exceptionalert(exception_alert_name="a5", status="Open", exception_def=None)]
        s.add_all(alerts)
        s.flush()
        for alert in alerts:
            s.add(ea.alert_applies_to_object(eid_from=alert.eid, eid_to=target))
        s.add(ea.alert_applies_to_object(eid_from=alerts[0].eid, eid_to=target))  # linked twice
        other_alert = ea.Exceptionalert(exception_alert_name="b1", status="Open", exception_def=big)
        s.add(other_alert)
        s.flush()
        s.add(ea.alert_applies_to_object(eid_from=other_alert.eid, eid_to=other))
        s.commit()
