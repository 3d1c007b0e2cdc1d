"""The NL Chat page in headless Chromium over a session of real answers (tables, aggregates, charts,
one more question asked in the page): the browser logs no error, neither from the page and its
widgets (scripts, SVG attribute values) nor from a resource it loads (the tab icon included)."""
from __future__ import annotations

import json

from browser_support import HostApp, require_chromium, run_page_logging

FIRST = ["list the customers in Paris", "count the orders", "chart total sales by country",
         "show the number of customers per country"]
ASKED = "chart the number of orders by country"

DONE = "window.dwNlchat && window.dwNlchat.done && window.dwNlchat.blocks.length === %d"
ASK = ("document.getElementById('dw-ask-text').value = %s; document.getElementById('dw-ask-button').click(); "
       "window.dwNlchat.done = false")
RESULT = """{
  error: window.dwNlchat.error || null,
  failed: document.querySelectorAll('.dw-sentence-error-card').length,
  rows: Array.prototype.map.call(document.querySelectorAll('.dw-slot-body'),
                                 function (b) { return b.querySelectorAll('tbody tr').length; }),
  charts: Array.prototype.map.call(document.querySelectorAll('.dw-slot-body'),
                                   function (b) { return b.querySelectorAll('.plotly-graph-div').length; })
}"""


def test_a_session_of_table_chart_and_aggregate_answers_logs_no_error(tmp_path, workdir):
    require_chromium()
    with HostApp(f"sqlite:///{tmp_path / 'host.db'}") as app:
        from corvane_framework import db as host_db
        from corvane_framework.orm import Session
        from kestrum.modules.nlp.models import NLChat, NLSentence, has_nl_sentence

        with Session(host_db.get_engine()) as s:
            chat = NLChat(nl_chat_name="a session")
            s.add(chat)
            s.flush()
            for text in FIRST:
                sentence = NLSentence(nl_sentence=text, nl_sentence_language="en")
                s.add(sentence)
                s.flush()
                s.add(has_nl_sentence(eid_from=chat.eid, eid_to=sentence.eid))
            s.commit()
            eid = chat.eid
        errors, result = run_page_logging(
            f"{app.base}/nlchat/{eid}", ready_js=DONE % len(FIRST),
            actions=((ASK % json.dumps(ASKED), DONE % (len(FIRST) + 1)),), result_js=RESULT, timeout=280)
    assert result["error"] is None and result["failed"] == 0
    rows, charts = result["rows"], result["charts"]
    assert len(rows) == len(FIRST) + 1
    assert rows[0] > 0 and rows[3] > 0  # the customers of Paris, the customers per country
    assert charts[2] > 0 and charts[4] > 0  # the two charts asked for
    assert errors == [], "\n".join(f"{e['source']}: {e['text']} ({e['url']})" for e in errors)
