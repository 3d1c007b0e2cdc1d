"""The show page panel of one exception alert: its record, its prompt and its three methods, against the fake LLM."""
import json
import time
import types

import pytest

from fake_llm import Reply, chat_completion
from page_support import (FIXED_TIME, ServiceTicket, install_entities, llm_only, make_alert, quiet_neighbours,
                          register_entity)
from suggestions_support import CHAT_URL, prompts, write_settings

HEAD = ("You are suggesting what a user could ask about this specific Exception Alert on its show page.\n"
        "Use these exact field display names -- they are already natural, human-readable, and in the user's own "
        "language; never invent a paraphrase and never use a raw technical/code identifier.\n"
        "To refer to this alert in a suggestion, use: \"Exceptionalert, which has the eid {eid}\" -- never say "
        "\"this alert\" or \"the current alert\".\nAlert field values: {fields}\n")
CANDIDATES = ("\nExisting candidate actions from this alert's own Exception Definition (reuse verbatim if any are "
              "listed; only propose a new one if none are):\n{candidates}\n\nProduce exactly {total} suggestions "
              "total, split across these categories:\n")
LINE_1 = ("1. \"interesting_fact\" ({n}) -- a native-syntax-styled question about the Exceptionalert, which has the "
          "eid {eid}'s own field values, phrased using the native syntax guidelines above, answerable without an LLM.")
LINE_2 = ("2. \"exception_alert_action\" ({n}) -- reuse a candidate action listed above verbatim if any fit; "
          "otherwise phrase a plausible new one for this alert's situation. Never state that none exist and never "
          "ask the user to select one that doesn't exist -- if none are listed above, this must read as a proposal "
          "for a NEW one.")
TAIL = ("\nWrite every suggestion's \"text\" in {language}.\nReturn ONLY a JSON array, no prose, no markdown fences: "
        "[{{\"category\": {alternatives}, \"text\": \"...\"}}, ...]")
STALL = 3.0  # seconds the fake provider holds a stalled reply back


@pytest.fixture
def page(host_engine, session, llm, monkeypatch, kelvane):
    asked = quiet_neighbours(monkeypatch)
    return types.SimpleNamespace(engine=host_engine, session=session, llm=llm, asked=asked)


def ticket(engine, eid=900, subject="Late delivery", token="s3cret"):
    """A service ticket registered under `eid` in the host's object registry."""
    from corvane_framework.orm import Session

    register_entity(engine, eid, "ServiceTicket")
    with Session(engine) as s:
        s.add(ServiceTicket(id=eid, subject=subject, api_token=token))
        s.commit()
    return eid


def reply(*items):
    return chat_completion(json.dumps([{"category": c, "text": t} for c, t in items]))


def fields_text(eid):
    return f"Eid={eid}, Exception Alert Name=Late order, Status=Open, Creation Date={FIXED_TIME}"


def definition_of(session, eid):
    from kestrum.modules.exception_alert.models import Exceptionalert

    return session.get(Exceptionalert, eid).exception_def_eid


def test_golden_prompt_with_the_affected_record(kelvane, page, monkeypatch):
    install_entities(monkeypatch)
    target = ticket(page.engine)
    eid = make_alert(page.engine, links=[target])
    page.llm.route("POST", CHAT_URL, reply(("interesting_fact", "Show the status."),
                                           ("exception_alert_action", "Create an alert when tickets are late"),
                                           ("affected_record", "Who opened Service Ticket 900?")))
    result = kelvane.generate_exceptionalert_show_suggestions(eid, page.session)
    assert [r["category"] for r in result] == ["interesting_fact", "exception_alert_action", "native_syntax",
                                               "native_syntax", "deterministic_plan"]
    assert result[-1]["text"] == "Review the open alerts"
    assert page.asked == ["exceptionalert"]  # the plan method was given the model, not the alert record
    (prompt,) = prompts(page.llm)
    reference = "Service Ticket, which has the ID 900"
    expected = (kelvane.native_syntax_reference_snippet() + "\n\n" + HEAD.format(eid=eid, fields=fields_text(eid))
                + "\nThe record this alert applies to: ServiceTicket(id=900, subject='Late delivery') -- refer to it "
                f"in a suggestion as \"{reference}\", never as \"that record\" or \"the affected record\".\n"
                + CANDIDATES.format(candidates="(none exist yet -- propose one)", total=2)
                + LINE_1.format(n=1, eid=eid) + "\n" + LINE_2.format(n=1) + "\n"
                + f"3. \"affected_record\" (0) -- a natural sentence asking about the {reference}."
                + TAIL.format(language="English",
                              alternatives='"interesting_fact"|"exception_alert_action"|"affected_record"'))
    assert prompt == expected
    assert "s3cret" not in prompt and "api_token" not in prompt


def test_golden_prompt_without_a_registry_and_with_candidates(kelvane, page, workdir):
    eid = make_alert(page.engine, candidates=["Notify the owner", "Escalate to finance"], links=[12345])
    llm_only(workdir)
    page.llm.route("POST", CHAT_URL, reply(("exception_alert_action", "Notify the owner")))
    result = kelvane.generate_exceptionalert_show_suggestions(eid, page.session, 3, "es-ES")
    assert result == [{"category": "exception_alert_action", "text": "Notify the owner"}]
    (prompt,) = prompts(page.llm)
    expected = (kelvane.native_syntax_reference_snippet() + "\n\n"
                + HEAD.format(eid=eid, fields=fields_text(eid))
                + CANDIDATES.format(candidates="- Notify the owner\n- Escalate to finance", total=3)
                + LINE_1.format(n=2, eid=eid) + "\n" + LINE_2.format(n=1)
                + TAIL.format(language="Spanish", alternatives='"interesting_fact"|"exception_alert_action"'))
    labels = {name: kelvane._display_label(name, is_model=False, locale="es")
              for name in ("eid", "exception_alert_name", "status", "exception_def_eid", "creation_date")}
    expected = expected.replace(fields_text(eid), f"{labels['eid']}={eid}, {labels['exception_alert_name']}=Late order, "
                                f"{labels['status']}=Open, {labels['exception_def_eid']}={definition_of(page.session, eid)}"
                                f", {labels['creation_date']}={FIXED_TIME}")
    assert prompt == expected


@pytest.mark.parametrize("case", ["no registry", "no link", "no registry row", "unknown model", "record gone", "found"])
def test_resolving_the_affected_record(kelvane, page, monkeypatch, case):
    from corvane_framework.orm import Session

    if case != "no registry":
        install_entities(monkeypatch)
    target = ticket(page.engine, eid=950, token="tok")
    links = {"no link": [], "no registry row": [4242]}.get(case, [target])
    if case == "unknown model":
        register_entity(page.engine, 951, "NoSuchModel")
        links = [951]
    if case == "record gone":
        with Session(page.engine) as s:
            s.delete(s.get(ServiceTicket, target))
            s.commit()
    eid = make_alert(page.engine, links=links)
    from kestrum.modules.exception_alert.models import Exceptionalert

    found = kelvane._resolve_alert_affected_record(page.session.get(Exceptionalert, eid), page.session)
    if case != "found":
        assert found is None
    else:
        record, label = found
        assert isinstance(record, ServiceTicket) and record.id == target
        assert label == "ServiceTicket(id=950, subject='Late delivery')"


def test_a_record_with_a_text_form_of_its_own_keeps_it(kelvane, page, monkeypatch):
    install_entities(monkeypatch)
    from corvane_framework.orm import Session
    from kestrum.modules.exception_alert.models import Exceptionalert
    from kestrum.modules.nlp.models import NLChat

    with Session(page.engine) as s:
        chat = NLChat(nl_chat_name="weekly")
        s.add(chat)
        s.commit()
        chat_eid = chat.eid
    monkeypatch.setattr(NLChat, "__str__", lambda self: f"Chat {self.nl_chat_name}", raising=False)
    eid = make_alert(page.engine, links=[chat_eid])
    record, label = kelvane._resolve_alert_affected_record(page.session.get(Exceptionalert, eid), page.session)
    assert label == "Chat weekly"


def test_budget_of_one_with_the_record_says_one_zero_zero(kelvane, page, monkeypatch, workdir):
    install_entities(monkeypatch)
    eid = make_alert(page.engine, links=[ticket(page.engine)])
    llm_only(workdir)
    page.llm.route("POST", CHAT_URL, reply(("interesting_fact", "A."), ("interesting_fact", "B.")))
    result = kelvane.generate_exceptionalert_show_suggestions(eid, page.session, 1)
    assert result == [{"category": "interesting_fact", "text": "A."}]
    prompt = prompts(page.llm)[0]
    assert '"interesting_fact" (1)' in prompt and '"exception_alert_action" (0)' in prompt
    assert '"affected_record" (0)' in prompt and "Produce exactly 1 suggestions total" in prompt


class StubAlert:
    """An alert with many fields, served by a session that knows nothing else."""

    eid = 77
    exception_def = None

    def __init__(self, fields):
        self._fields = fields

    def model_dump(self):
        return dict(self._fields)


class StubSession:
    def __init__(self, alert):
        self.alert = alert

    def get(self, model, key):
        return self.alert if key == self.alert.eid else None


def test_field_list_drops_nulls_and_credentials_and_keeps_twenty(kelvane, page, workdir):
    fields = {"api_key": "k", "empty_text": "", "nothing": None, "user_password": "p"}
    fields.update({f"f{i:02d}": i for i in range(25)})
    llm_only(workdir)
    page.llm.route("POST", CHAT_URL, reply())
    assert kelvane.generate_exceptionalert_show_suggestions(77, StubSession(StubAlert(fields)), 2) == []
    listed = prompts(page.llm)[0].split("Alert field values: ")[1].split("\n")[0].split(", ")
    assert listed == ["Empty Text="] + [f"F{i:02d}={i}" for i in range(19)]


def test_reply_cut_to_the_share_after_the_sanitiser(kelvane, page, workdir):
    eid = make_alert(page.engine)
    llm_only(workdir)
    page.llm.route("POST", CHAT_URL, reply(("exception_alert_action", "No existing action fits."),
                                           ("interesting_fact", "What is this alert about?"),
                                           ("exception_alert_action", "Review the invoices"),
                                           ("exception_alert_action", "Escalate late orders to finance"),
                                           ("interesting_fact", "When was it raised?"),
                                           ("interesting_fact", "Which status is it in?")))
    result = kelvane.generate_exceptionalert_show_suggestions(eid, page.session, 2)
    assert [r["text"] for r in result] == ["Escalate late orders to finance", "When was it raised?"]


@pytest.mark.parametrize("failure, prefix", [
    (Reply(500, json={"error": {"message": "down"}}), "kelvane.generate_exceptionalert_show_suggestions: LLM call failed: "),
    (chat_completion("not json"), "kelvane: could not parse LLM JSON response: "),
    # A provider that stalls: the page answers within the time limit, without LLM items.
    (Reply(200, json=reply(("interesting_fact", "Too late.")), delay=STALL),
     "kelvane.generate_exceptionalert_show_suggestions: LLM call failed: LLM call did not respond within 0.5s"),
])
def test_llm_failures_leave_the_native_and_plan_items(kelvane, page, log, workdir, failure, prefix):
    write_settings(workdir, {"kelvane_llm_timeout_seconds": "0.5"})
    eid = make_alert(page.engine)
    page.llm.route("POST", CHAT_URL, failure)
    started = time.monotonic()
    result = kelvane.generate_exceptionalert_show_suggestions(eid, page.session, 5)
    assert time.monotonic() - started < STALL - 1
    assert [r["category"] for r in result] == ["native_syntax"] * 2 + ["deterministic_plan"]
    assert log.starting(prefix) and all(call[0] == 1 for call in log.calls)


def test_a_failing_sanitiser_is_the_llm_step_failing(kelvane, page, log, monkeypatch):
    eid = make_alert(page.engine)
    page.llm.route("POST", CHAT_URL, reply(("interesting_fact", "A.")))

    def broken(items, has_alert_candidates=True):
        raise ValueError("bad filter")

    monkeypatch.setattr(kelvane, "_sanitize_suggestions", broken)
    result = kelvane.generate_exceptionalert_show_suggestions(eid, page.session, 5)
    assert [r["category"] for r in result] == ["native_syntax"] * 2 + ["deterministic_plan"]
    assert log.texts() == ["kelvane.generate_exceptionalert_show_suggestions: LLM call failed: bad filter"]


def test_shares_and_budgets_come_from_the_module_at_each_call(kelvane, page, monkeypatch, workdir):
    eid = make_alert(page.engine)
    llm_only(workdir)
    seen = {}
    monkeypatch.setattr(kelvane, "_resolve_method_shares",
                        lambda count, llm_available: seen.setdefault("shares", {"llm": 4, "native": 0,
                                                                                "deterministic_plan": 0}))
    monkeypatch.setattr(kelvane, "_split_budget", lambda count, n: seen.setdefault("split", (count, n)) and [3, 1])
    page.llm.route("POST", CHAT_URL, reply())
    kelvane.generate_exceptionalert_show_suggestions(eid, page.session, 9)
    assert seen["split"] == (4, 2)
    prompt = prompts(page.llm)[0]
    assert "Produce exactly 4 suggestions total" in prompt and '"interesting_fact" (3)' in prompt


def test_empty_answers(kelvane, page, workdir, monkeypatch):
    eid = make_alert(page.engine)
    assert kelvane.generate_exceptionalert_show_suggestions(eid + 1000, page.session) == []
    assert kelvane.generate_exceptionalert_show_suggestions(2**70, page.session) == []  # beyond the key column
    assert kelvane.generate_exceptionalert_show_suggestions(eid, page.session, 0) == []
    write_settings(workdir, {"enable_kelvane_panel": "false"})
    assert kelvane.generate_exceptionalert_show_suggestions(eid, page.session) == []
    assert page.llm.requests == []


def test_without_an_llm_only_the_llm_free_methods_answer(kelvane, page, monkeypatch):
    monkeypatch.delenv("OPENAI_API_KEY")
    eid = make_alert(page.engine)
    result = kelvane.generate_exceptionalert_show_suggestions(eid, page.session, 5)
    assert [r["category"] for r in result] == ["native_syntax"] * 3 + ["deterministic_plan"]
    assert page.llm.requests == []
