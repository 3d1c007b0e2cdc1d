"""One alert run through the real answering pipeline on the sample database: the answer's customers are
linked to the Mechanism's result for their entity type, and read back through the result."""
from __future__ import annotations

from mechanism_support import make_mechanism, results_of


def test_an_alert_run_links_the_answers_customers(sample_host, log, sablin):
    import kestrum.modules.exception_alert.models  # noqa: F401
    import kestrum.modules.mechanism.models  # noqa: F401
    from corvane_framework.orm import Session, SQLModel
    from corvane_framework.sample_data import Customer

    SQLModel.metadata.create_all(sample_host)
    with Session(sample_host) as session:
        germans = sorted(c.eid for c in session.query(Customer).filter(Customer.country == "Germany"))
        assert germans
        mechanism = make_mechanism(session, "German customers", ["list the customers in Germany"])
        results = sablin.execute_mechanism_for_exception_alert(session, mechanism.eid)
        assert [r["executed"] for r in results] == [True], results
        made = results_of(sample_host, mechanism.eid)
        assert len(made) == 1
        ((name, result_eid),) = made.items()
        assert name.lower() == "customer"
        linked = sablin.get_mechanism_result_entity_instances(session, result_eid)
        assert sorted(c.eid for c in linked) == germans and all(isinstance(c, Customer) for c in linked)
        # Running it again links nothing twice.
        sablin.execute_mechanism_for_exception_alert(session, mechanism.eid)
        assert len(sablin.get_mechanism_result_entity_instances(session, result_eid)) == len(germans)
