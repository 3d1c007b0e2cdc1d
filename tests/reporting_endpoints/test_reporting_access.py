"""Who may call the reporting and dashboard routes on the running host app, and that every one of them
has its implementation."""
from __future__ import annotations

import pytest

from reporting_support import REPORTS

ROUTES = [("GET", "/api" + r[1], None) for r in REPORTS] + [
    ("GET", "/api/dashboard-chart-panels", None),
    ("POST", "/api/dashboard-seed-charts", {"panel_models": ["kestrum:chart:confidence-by-month"]}),
    ("GET", "/api/nlchat/1/dashboard-sentences", None),
    ("POST", "/api/nlsentence/add-to-dashboard", {"sentence_eids": [1], "tab_names": ["Sales"]}),
    ("GET", "/api/reporting-page-config?page=__answers_calvet__", None),
]
ADMIN_ONLY = {"/api/dashboard-seed-charts"}


@pytest.mark.parametrize("method, url, body", ROUTES, ids=[u.split("?")[0][5:] for _m, u, _b in ROUTES])
def test_anonymous_user_and_admin(client, method, url, body):
    def call(headers):
        return client.request(method, url, json=body, headers=headers)

    anonymous = call({})
    assert (anonymous.status_code, anonymous.json()) == (401, {"detail": "Not authenticated"})
    as_user = call(client.reader)
    if url in ADMIN_ONLY:
        assert (as_user.status_code, as_user.json()) == (403, {"detail": "Admin role required"})
    else:
        assert as_user.status_code not in (401, 403, 501)
    assert call(client.admin).status_code not in (401, 403, 501)


def test_no_reporting_or_dashboard_handler_is_pending(client, pelmar):
    names = [r[0] for r in REPORTS] + ["list_dashboard_chart_panels", "seed_dashboard_charts",
                                       "list_nlchat_dashboard_sentences", "add_nlsentences_to_dashboard",
                                       "get_reporting_page_config"]
    pending = set(pelmar._pending_handlers())
    assert [n for n in names if n in pending] == []
    assert all(getattr(pelmar, n).__doc__ for n in names[:18])
