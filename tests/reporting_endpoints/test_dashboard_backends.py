"""The sentence query of the dashboard pinning on each host database: eids beyond a key's range, nulls
and numbers with a fraction never reach the database as values it refuses."""
from __future__ import annotations

import uuid

import pytest

from reporting_support import dashboard_tabs, host_app, positions


@pytest.fixture(params=["sqlite", "postgres", "mariadb"])
def database_url(request, tmp_path):
    """An empty host database on each backend (the app creates its tables)."""
    if request.param == "sqlite":
        return f"sqlite:///{tmp_path / 'host.db'}"
    server = request.getfixturevalue(f"{request.param}_server")
    return server.create_database(f"test_dash_{uuid.uuid4().hex[:12]}")


def test_pinning_and_listing_on_each_host_database(database_url, workdir):
    from corvane_framework.orm import Session
    from kestrum.modules.nlp.models import NLChat, NLSentence, has_nl_sentence

    with host_app(database_url, seed=False) as client:
        with Session(client.engine) as session:
            chat = NLChat(nl_chat_name="chat")
            session.add(chat)
            session.add_all([NLSentence(eid=5, nl_sentence="Top customers"),
                             NLSentence(eid=7, nl_sentence_name="Revenue")])
            session.flush()
            session.add_all([has_nl_sentence(eid_from=chat.eid, eid_to=7),
                             has_nl_sentence(eid_from=chat.eid, eid_to=5)])
            session.commit()
            chat_eid = chat.eid
        body = {"sentence_eids": [2 ** 70, 5, None, 7.0, -(2 ** 64), 404], "tab_names": ["Sales", "sales "]}
        response = client.post("/api/nlsentence/add-to-dashboard", json=body, headers=client.reader)
        assert response.status_code == 200, response.text
        assert response.json()["results"] == [{"tab_name": "Sales", "added": 2, "total_cells_in_tab": 2},
                                              {"tab_name": "Sales", "added": 0, "total_cells_in_tab": 2}]
        cells = dashboard_tabs()[0]["cells"]
        assert positions(cells) == [("kestrum:nlsentence:5", 0, 0), ("kestrum:nlsentence:7", 1, 0)]
        assert [c["chart_title"] for c in cells] == ["Top customers", "Revenue"]

        missing = client.post("/api/nlsentence/add-to-dashboard",
                              json={"sentence_eids": [2 ** 63, None], "tab_names": ["Sales"]}, headers=client.reader)
        assert missing.status_code == 404

        listing = client.get(f"/api/nlchat/{chat_eid}/dashboard-sentences", headers=client.reader)
        assert listing.json() == {"sentences": [{"eid": 5, "title": "Top customers"}, {"eid": 7, "title": "Revenue"}]}
