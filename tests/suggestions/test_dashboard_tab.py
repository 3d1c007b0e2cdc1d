"""The dashboard-tab panel: the tab's models together, sampled records and tools, against the fake LLM."""
import json
import random
import time
import types

import pytest

from fake_llm import Reply, chat_completion
from page_support import ServiceTicket, ShelfItem, llm_only, quiet_neighbours
from suggestions_support import CHAT_URL, prompts, write_settings

INSTRUCTIONS = (
    "\n\nProduce exactly {a} \"follow_up\", {b} \"tool_on_models\", and {c} \"tool_on_objects\" suggestions:\n"
    "1. \"follow_up\" -- a native-syntax-styled question that relates or spans the models above collectively (e.g. "
    "comparing/joining them), phrased using the native syntax guidelines, answerable without an LLM.\n"
    "2. \"tool_on_models\" -- a sentence phrased naturally that would invoke one of the actionable tools above, "
    "relevant to the SET of models above (not just one). Describe the action in plain language only -- never "
    "mention a tool's internal name, key, or any HTTP method/path syntax.\n"
    "3. \"tool_on_objects\" -- a sentence phrased naturally that would invoke one of the actionable tools above, "
    "grounded in one or more of the SAMPLE RECORDS listed above (reference them by their shown label). Same "
    "plain-language rule as above.\nWrite every suggestion's \"text\" in {language}.\n"
    "Return ONLY a JSON array, no prose, no markdown fences: [{{\"category\": "
    "\"follow_up\"|\"tool_on_models\"|\"tool_on_objects\", \"text\": \"...\"}}, ...]")


class Ghost:
    """A model class whose table does not exist."""

    __name__ = "Ghost"


@pytest.fixture
def tab(host_engine, session, llm, monkeypatch, kelvane):
    from corvane_framework.orm import Session

    asked = quiet_neighbours(monkeypatch)
    with Session(host_engine) as s:
        s.add_all([ServiceTicket(id=1, subject="Late delivery", api_token="s3cret"),
                   ServiceTicket(id=2, subject="ñ" * 300, api_token="s3cret"),
                   ServiceTicket(id=3, subject="third"), ShelfItem(id=1, title="Lamp")])
        s.commit()
    return types.SimpleNamespace(session=session, llm=llm, asked=asked)


def reply(*items):
    return chat_completion(json.dumps([{"category": c, "text": t} for c, t in items]))


def test_golden_prompt_with_default_shares(kelvane, tab):
    tab.llm.route("POST", CHAT_URL, reply(("follow_up", "Compare tickets and shelf items."),
                                          ("tool_on_models", "Export every ticket."),
                                          ("tool_on_objects", "Close ticket 1.")))
    result = kelvane.generate_dashboard_tab_suggestions([ServiceTicket, ShelfItem], tab.session, sample_size=2)
    assert [r["category"] for r in result] == ["follow_up", "tool_on_models", "native_syntax", "native_syntax",
                                               "deterministic_plan"]
    (prompt,) = prompts(tab.llm)
    long_text = ("ServiceTicket(id=2, subject='" + "ñ" * 300)[:200]  # code points, not bytes
    samples = ("- (Service Ticket) ServiceTicket(id=1, subject='Late delivery')\n"
               f"- (Service Ticket) {long_text}\n- (Shelf Item) ShelfItem(id=1, title='Lamp')")
    expected = (kelvane.native_syntax_reference_snippet() + "\n\n"
                "You are suggesting what a user could ask about a Dashboard tab containing the following models "
                "together: Service Ticket, Shelf Item\n\nUse these exact model display names -- they are already "
                "natural, human-readable, and in the user's own language; never invent a paraphrase and never use a "
                "raw technical/code identifier.\nSample real records currently in these models (use one verbatim "
                "when relevant, don't invent a record that isn't listed):\n" + samples
                + "\n\nActionable tools available (a sentence phrased to invoke one triggers it via the "
                "agent/deterministic layer):\n(no actionable tools registered)"
                + INSTRUCTIONS.format(a=1, b=1, c=0, language="English"))
    assert prompt == expected
    assert len(long_text) == 200 and "s3cret" not in prompt


def test_tools_come_from_the_module_and_empty_samples_say_so(kelvane, tab, monkeypatch, workdir):
    llm_only(workdir)
    limits = []

    def tools(limit=40):
        limits.append(limit)
        return [{"name": "export_rows", "description": "Export rows"}, {"name": "close", "description": "Close it"}]

    monkeypatch.setattr(kelvane, "_load_actionable_tools", tools)
    tab.llm.route("POST", CHAT_URL, reply())
    kelvane.generate_dashboard_tab_suggestions([ServiceTicket], tab.session, 3, "es", 0)
    prompt = prompts(tab.llm)[0]
    assert limits == [40]
    assert "isn't listed):\n(no sample records available)\n\n" in prompt
    assert "layer):\n- export_rows: Export rows\n- close: Close it\n\nProduce exactly 1 \"follow_up\", 1 " \
           "\"tool_on_models\", and 1 \"tool_on_objects\"" in prompt
    assert "\"text\" in Spanish.\n" in prompt


def test_a_model_that_cannot_be_sampled_is_logged_and_the_rest_sent(kelvane, tab, log, workdir):
    llm_only(workdir)
    tab.llm.route("POST", CHAT_URL, reply(("follow_up", "A.")))
    result = kelvane.generate_dashboard_tab_suggestions([Ghost, ShelfItem], tab.session, 1)
    assert result == [{"category": "follow_up", "text": "A."}]
    (line,) = log.texts()
    assert line.startswith("kelvane.generate_dashboard_tab_suggestions: could not sample Ghost: ")
    assert "isn't listed):\n- (Shelf Item) ShelfItem(id=1, title='Lamp')\n\n" in prompts(tab.llm)[0]


def test_reply_cut_to_the_share_after_dropping_tool_leaks(kelvane, tab, workdir):
    llm_only(workdir)
    tab.llm.route("POST", CHAT_URL, reply(("tool_on_models", "Call POST /tickets/export now"),
                                          ("tool_on_objects", "Run __exportall for ticket 1"),
                                          ("follow_up", "Look at this record"),
                                          ("follow_up", "Compare both."), ("tool_on_models", "Export them."),
                                          ("follow_up", "Third.")))
    result = kelvane.generate_dashboard_tab_suggestions([ServiceTicket, ShelfItem], tab.session, 2)
    assert [r["text"] for r in result] == ["Compare both.", "Export them."]


class Pick:
    """Stands in for the module's random source and records what it was offered."""

    def __init__(self, index):
        self.index = index
        self.offered = []

    def choice(self, seq):
        if seq and isinstance(seq[0], type):  # the model pick; the sentence builder's own picks stay random
            self.offered.append(list(seq))
            return seq[self.index]
        return random.choice(seq)

    def __getattr__(self, name):
        return getattr(random, name)


@pytest.mark.parametrize("classes, index, label", [
    ([ServiceTicket, ShelfItem], 1, "shelf item"),
    ([ServiceTicket, ShelfItem], 0, "service ticket"),
    ([ShelfItem], 0, "shelf item"),
])
def test_both_llm_free_methods_use_one_picked_model(kelvane, tab, monkeypatch, classes, index, label):
    monkeypatch.delenv("OPENAI_API_KEY")
    pick = Pick(index)
    monkeypatch.setattr(kelvane, "random", pick)
    seen = []
    real = kelvane._generate_native_syntax_suggestions

    def native(model, count, locale=None):
        seen.append((model, count, locale))
        return real(model, count, locale)

    monkeypatch.setattr(kelvane, "_generate_native_syntax_suggestions", native)
    result = kelvane.generate_dashboard_tab_suggestions(classes, tab.session, 5, "en-GB")
    assert [r["category"] for r in result] == ["native_syntax"] * 3 + ["deterministic_plan"]
    assert pick.offered == [classes] and seen == [(classes[index], 3, "en")]
    assert tab.asked == [label]
    assert tab.llm.requests == []


def test_without_an_llm_nothing_is_sampled(kelvane, tab, monkeypatch):
    monkeypatch.delenv("OPENAI_API_KEY")
    statements = []

    class Recording:
        def exec(self, statement):
            statements.append(statement)
            return tab.session.exec(statement)

    result = kelvane.generate_dashboard_tab_suggestions([ShelfItem], Recording(), 2)
    assert [r["category"] for r in result] == ["native_syntax", "deterministic_plan"]
    assert statements == [] and tab.llm.requests == []


STALL = 3.0  # seconds the fake provider holds a stalled reply back


@pytest.mark.parametrize("failure, prefix", [
    (Reply(500, json={"error": {"message": "down"}}), "kelvane.generate_dashboard_tab_suggestions: LLM call failed: "),
    (chat_completion("{\"category\": \"follow_up\"}"), None),
    # A provider that stalls: the tab answers within the time limit, without LLM items.
    (Reply(200, json=reply(("follow_up", "Too late.")), delay=STALL),
     "kelvane.generate_dashboard_tab_suggestions: LLM call failed: LLM call did not respond within 0.5s"),
])
def test_llm_failures_leave_the_native_and_plan_items(kelvane, tab, log, workdir, failure, prefix):
    write_settings(workdir, {"kelvane_llm_timeout_seconds": "0.5"})
    tab.llm.route("POST", CHAT_URL, failure)
    started = time.monotonic()
    result = kelvane.generate_dashboard_tab_suggestions([ShelfItem], tab.session, 5)
    assert time.monotonic() - started < STALL - 1
    assert [r["category"] for r in result] == ["native_syntax"] * 2 + ["deterministic_plan"]
    if prefix:
        assert log.starting(prefix)


def test_empty_answers(kelvane, tab, workdir, monkeypatch):
    def unreadable():
        raise AssertionError("settings read for an empty tab")

    with monkeypatch.context() as patch:
        patch.setattr(kelvane, "dw_obtain_config", unreadable)
        assert kelvane.generate_dashboard_tab_suggestions([], tab.session) == []
    write_settings(workdir, {"enable_kelvane_panel": "false"})
    assert kelvane.generate_dashboard_tab_suggestions([ShelfItem], tab.session) == []
    write_settings(workdir)
    assert kelvane.generate_dashboard_tab_suggestions([ShelfItem], tab.session, 0) == []
    assert tab.llm.requests == []
