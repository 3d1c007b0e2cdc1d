"""The alert and dashboard-tab panels on a PostgreSQL and a MariaDB host database."""
import json
import uuid

import pytest

from fake_llm import chat_completion
from page_support import ServiceTicket, ShelfItem, install_entities, llm_only, make_alert, quiet_neighbours, register_entity
from suggestions_support import CHAT_URL, prompts


@pytest.fixture(params=["postgres", "mariadb"])
def server_host(request, workdir, llm, monkeypatch, kelvane):
    import corvane_framework.db as host_db
    import kestrum.modules.nlp.models  # noqa: F401
    from corvane_framework.orm import SQLModel

    url = request.getfixturevalue(f"{request.param}_server").create_database(f"test_suggest_{uuid.uuid4().hex[:12]}")
    engine = host_db.create_host_engine(url)
    # The host's tables and this module's models; not the tables other test modules declare for SQLite alone.
    mine = {ServiceTicket.__tablename__, ShelfItem.__tablename__}
    SQLModel.metadata.create_all(engine, tables=[t for t in SQLModel.metadata.sorted_tables
                                                 if not t.name.startswith("suggest_") or t.name in mine])
    previous = host_db._engine
    host_db.set_engine(engine)
    quiet_neighbours(monkeypatch)
    llm_only(workdir)
    yield engine
    host_db.set_engine(previous)
    engine.dispose()


def test_both_panels_on_a_server(kelvane, server_host, llm, monkeypatch):
    from corvane_framework.orm import Session

    install_entities(monkeypatch)
    register_entity(server_host, 900, "ServiceTicket")
    with Session(server_host) as s:
        s.add_all([ServiceTicket(id=900, subject="Late delivery", api_token="s3cret"), ShelfItem(id=1, title="Lamp")])
        s.commit()
    alert = make_alert(server_host, candidates=["Notify the owner"], links=[900])
    llm.route("POST", CHAT_URL, chat_completion(json.dumps([{"category": "interesting_fact", "text": "When?"}])))
    with Session(server_host) as s:
        assert kelvane.generate_exceptionalert_show_suggestions(alert, s, 1) == [
            {"category": "interesting_fact", "text": "When?"}]
        assert kelvane.generate_dashboard_tab_suggestions([ShelfItem, ServiceTicket], s, 1) == [
            {"category": "interesting_fact", "text": "When?"}]
        assert kelvane.generate_exceptionalert_show_suggestions(2**40, s, 1) == []
    alert_prompt, tab_prompt = prompts(llm)
    assert "The record this alert applies to: ServiceTicket(id=900, subject='Late delivery') -- refer to it in a " \
           "suggestion as \"Service Ticket, which has the ID 900\"" in alert_prompt
    assert "only propose a new one if none are):\n- Notify the owner\n\n" in alert_prompt
    assert "isn't listed):\n- (Shelf Item) ShelfItem(id=1, title='Lamp')\n- (Service Ticket) ServiceTicket(id=900, " \
           "subject='Late delivery')\n\n" in tab_prompt


def test_a_model_that_cannot_be_read_leaves_the_other_samples(kelvane, server_host, llm, log):
    from corvane_framework.orm import Session

    with Session(server_host) as s:
        s.add_all([ServiceTicket(id=1, subject="Late delivery"), ShelfItem(id=1, title="Lamp")])
        s.commit()
    ShelfItem.__table__.drop(server_host)
    llm.route("POST", CHAT_URL, chat_completion("[]"))
    with Session(server_host) as s:
        kelvane.generate_dashboard_tab_suggestions([ShelfItem, ServiceTicket], s, 1)
    assert log.starting("kelvane.generate_dashboard_tab_suggestions: could not sample ShelfItem: ")
    assert "isn't listed):\n- (Service Ticket) ServiceTicket(id=1, subject='Late delivery')\n\n" in prompts(llm)[0]
