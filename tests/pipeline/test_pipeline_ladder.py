"""The ladder of answering methods: native relation retries, the dataset set operation, the gates of
the LLM rungs and the cards they leave."""
from __future__ import annotations

import importlib
import os
import sys
import types
import uuid

import pandas as pd
import pytest

QUAVEL = "kestrum.modules.nlp.nlp_chat_logic.quavel"
OSTRIN = "kestrum.modules.nlp.nlp_chat_logic.ostrin"
JASPEL = "kestrum.modules.nlp.nlp_chat_logic.jaspel"


def ladder(quavel, entity, text, views, lake=(), data_lake=None, **kw):
    return quavel.parse_and_execute_actions_for_a_sentence_via_dw_or_llm(
        None, entity, text, "", [], "ORM SQL", None, "types", "attributes", "relations", None, None, "en", [],
        LLM_VuvedEdizIrid=lake, DF_DataLake=[] if data_lake is None else data_lake, dw_render_views_content=views,
        **kw)


def faces(views):
    return [card["element_to_render_as_view"] if isinstance(card, dict) else card for card in _cards(views)]


def _cards(views):
    import kestrum.modules.nlp.platform.dremont as dremont  # noqa: F401
    out = []
    for row in views:
        out.extend(row if isinstance(row, list) else [row])
    return out


class Native:
    """The native function: one card, one frame, one delimit item and one stored answer per attempt;
    `outcomes` gives (answered, all_queries_returned_no_rows) per attempt."""

    def __init__(self, outcomes, engine=None, action="query"):
        self.outcomes, self.engine, self.action = list(outcomes), engine, action
        self.calls = []

    def __call__(self, *args, **kw):
        import importlib

        quavel = importlib.import_module(QUAVEL)
        ostrin = importlib.import_module(OSTRIN)
        entity = args[1]
        n = len(self.calls)
        self.calls.append(kw)
        views = kw["dw_render_views_content"]
        views = _append(views, f"native card {n}")
        kw["DF_DataLake"].append(pd.DataFrame({"n": [n]}))
        quavel._delimit_SVO_structures_var.get().append(f"delimit {n}")
        if self.engine is not None and entity.eid:
            from test_pipeline_entry import _store_answer
            _store_answer(self.engine, entity.eid, 0.5)
        answered, no_rows = self.outcomes[min(n, len(self.outcomes) - 1)]
        return ("", None, kw["LLM_VuvedEdizIrid"], [], [f"schema {n}"], views, "attributes", "types", "relations",
                self.action, answered, "ORM SQL", no_rows)


def _append(views, face):
    import kestrum.modules.nlp.platform.dremont as dremont
    return dremont.dw_append_view_content(views, sentence_ask_text="", element_to_render_as_view=face)


@pytest.fixture
def views():
    import kestrum.modules.nlp.platform.dremont as dremont
    return dremont.dw_initialize_views_content()


@pytest.fixture
def stand_ins(quavel, monkeypatch):
    """Installs the native function and the relation-alternative check."""
    import importlib

    ostrin = importlib.import_module(OSTRIN)

    def install(native, alternative=True):
        monkeypatch.setattr(quavel, "parse_and_execute_actions_for_a_sentence_via_dw", native)
        monkeypatch.setattr(ostrin, "relation_alternative_available", lambda: alternative)
        return native
    return install


def _sentence(**kw):
    from kestrum.modules.nlp.models import NLSentence
    return NLSentence(nl_sentence=kw.pop("nl_sentence", "list the invoices of customers in Germany"), **kw)


def test_relation_retry_withdraws_the_first_attempt(quavel, stand_ins, settings, host_engine, views, dw_log):
    from test_pipeline_entry import _answers_of, _sentence as stored_sentence, _store_answer

    settings()
    entity = stored_sentence(host_engine, "list the invoices of customers in Germany")
    _store_answer(host_engine, entity.eid, 0.9)  # kept across the retry
    native = stand_ins(Native([(False, True), (True, False)], engine=host_engine))
    data_lake = [pd.DataFrame({"earlier": [1]})]
    token = quavel._delimit_SVO_structures_var.set(["chat"])
    try:
        result = ladder(quavel, entity, entity.nl_sentence, views, data_lake=data_lake)
        delimit = quavel._last_answered_delimit_SVO_structures()
    finally:
        quavel._delimit_SVO_structures_var.reset(token)
    assert len(native.calls) == 2
    assert faces(result[9]) == ["native card 1"]
    assert [list(df.columns) for df in data_lake] == [["earlier"], ["n"]] and data_lake[1]["n"][0] == 1
    assert delimit == ["chat", "delimit 1"]
    assert sorted(_answers_of(host_engine, entity.eid)) == [0.5, 0.9]
    assert result[0] == ["schema 1"] and result[2] is result[0]
    assert any("Native relation retry check: all_query_actions_returned_no_rows=True, relation_alternative_available=True, "
               "max_relation_index=0, max_native_relation_retries=1" in t for t in dw_log.texts())
    import kestrum.modules.nlp.nlp_agentic_logic.calvet as calvet
    assert calvet.get_current_answer_retries() == 1
    calvet.set_current_answer_retries(0)


def test_second_empty_result_ends_the_rung_and_withdraws_its_cards(quavel, stand_ins, settings, views, dw_log, monkeypatch):
    settings(jaspel_enabled="false", answer_asks_via_llm="false")
    native = stand_ins(Native([(False, True)]))
    result = ladder(quavel, _sentence(), "list the invoices", views)
    assert len(native.calls) == 2
    # Not answered: the native cards are withdrawn; the no-tools card stands.
    assert [f for f in faces(result[9]) if "native card" in str(f)] == []
    import kestrum.modules.nlp.nlp_agentic_logic.calvet as calvet
    calvet.set_current_answer_retries(0)


def test_unreadable_answer_snapshot_means_no_relation_retry(quavel, stand_ins, settings, views, dw_log, monkeypatch):
    import kestrum.modules.nlp.nlp_agentic_logic.calvet as calvet

    settings(jaspel_enabled="false")
    cleared = []
    monkeypatch.setattr(calvet, "get_nlanswer_eids_for_nlsentence", lambda eid, none_on_failure=False: None)
    monkeypatch.setattr(calvet, "clear_nlanswers_for_nlsentence", lambda *a, **k: cleared.append(a) or 0)
    native = stand_ins(Native([(False, True), (True, False)]))
    ladder(quavel, _sentence(), "list the invoices", views)
    assert len(native.calls) == 1 and cleared == []


def test_native_switched_off(quavel, stand_ins, settings, views, dw_log):
    settings(jaspel_enabled="false", answer_asks_via_llm="false")
    native = stand_ins(Native([(True, False)]))
    result = ladder(quavel, _sentence(), "list the invoices", views, answer_asks_via_dw=False)
    assert native.calls == []
    assert result[0] == [] and result[1] == [] and result[4] == "ORM SQL" and result[6] == "types"


def test_answered_native_sentence_gets_no_further_card(quavel, stand_ins, settings, views, dw_log, recorder, monkeypatch):
    settings()
    direct = recorder({"answer_view_content": "llm"})
    monkeypatch.setattr(quavel, "parse_and_answer_NL_asks_for_an_ask_via_llm", direct, raising=False)
    stand_ins(Native([(True, False)]))
    result = ladder(quavel, _sentence(), "list the invoices", views)
    assert faces(result[9]) == ["native card 0"] and direct.calls == []


@pytest.fixture
def llm_rungs(quavel, monkeypatch, recorder):
    rungs = {
        "pandasai": recorder(lambda *a, **k: ({"answer_view_content": ["p1", "", "p3"], "answer_confidence": 0.7}, True)),
        "agent": recorder({"answer_view_content": "agent answer", "steps_view_content": "steps"}),
        "tools": recorder(["tool"]),
        "direct": recorder({"answer_view_content": "direct answer"}),
    }
    for name, attr in (("pandasai", "parse_and_answer_NL_asks_via_pandasai"),
                       ("agent", "ask_to_answer_requests_via_agent"), ("tools", "create_agent_tools"),
                       ("direct", "parse_and_answer_NL_asks_for_an_ask_via_llm")):
        monkeypatch.setattr(quavel, attr, rungs[name], raising=False)
    return rungs


@pytest.mark.parametrize("action, answered, agents, inside, pandas_on, expected", [
    (None, False, True, False, True, ["p1", "p3"]),                   # PandasAI answers: no agent
    ("agentic_action", True, True, False, True, ["native card 0", "agent answer"]),   # not PandasAI, still the agent
    ("from_prior_conversation_responses_action", True, True, False, True, ["native card 0", "p1", "p3"]),
    (None, False, True, True, False, ["direct answer"]),              # inside an agent's tool: direct LLM
    (None, False, False, False, False, ["direct answer"]),
    (None, False, True, False, False, ["agent answer"]),
])
def test_llm_rung_gates(quavel, stand_ins, settings, views, dw_log, llm_rungs, action, answered, agents, inside,
                        pandas_on, expected):
    settings(jaspel_enabled="false", answer_asks_via_pandasai=str(pandas_on).lower(),
             use_agentic_planner_and_deterministic_executor=str(agents).lower())
    stand_ins(Native([(answered, False)], action=action))
    token = quavel._inside_agentic_tool_call_var.set(inside)
    try:
        result = ladder(quavel, _sentence(), "list the invoices", views, lake=[pd.DataFrame({"a": [1]})])
    finally:
        quavel._inside_agentic_tool_call_var.reset(token)
    got = [f for f in faces(result[9]) if f]
    assert got == expected
    if "agent answer" in expected:
        assert llm_rungs["tools"].calls and llm_rungs["agent"].calls[0][0][3] == ["tool"]


def test_no_tools_card_and_punctuation(quavel, stand_ins, settings, views, dw_log, monkeypatch):
    import kestrum.modules.nlp.nlp_chat_logic.sorvik as sorvik

    monkeypatch.setattr(sorvik, "compose_view_content_for_nl_sentence", lambda text: f"<q>{text}</q>", raising=False)
    settings(jaspel_enabled="false", answer_asks_via_llm="false")
    stand_ins(Native([(False, False)], action=None))
    result = ladder(quavel, _sentence(), "chart total sales by country", views)
    assert faces(result[9]) == [
        "<q>chart total sales by country</q><br>No tools are configured to answer this type of request. Please contact "
        "your system administrator.<br>"]
    before = len(views)
    result = ladder(quavel, _sentence(), "?!...", views)
    assert len(result[9]) == before  # nothing new for a text without a letter or digit


def test_missing_rungs_fall_through_to_the_no_tools_card(quavel, stand_ins, settings, views, dw_log, monkeypatch):
    import kestrum.modules.nlp.nlp_chat_logic.sorvik as sorvik

    monkeypatch.setattr(sorvik, "compose_view_content_for_nl_sentence", lambda text: "", raising=False)
    for name in ("ask_to_answer_requests_via_agent", "parse_and_answer_NL_asks_for_an_ask_via_llm"):
        monkeypatch.delattr(quavel, name, raising=False)
    settings(jaspel_enabled="false", use_workflow_agent="true")
    stand_ins(Native([(False, False)], action=None))
    result = ladder(quavel, _sentence(), "list the invoices", views)
    assert any("No tools are configured" in f for f in faces(result[9]))
    assert any("ask_to_answer_requests_via_agent" in t for t in dw_log.texts())


def test_missing_llm_setting_logs_the_delegate_error(quavel, stand_ins, workdir, views, dw_log, monkeypatch):
    import kestrum.modules.nlp.nlp_chat_logic.quavel as q

    class Config:
        def getboolean(self, section, key, fallback=KeyError):
            values = {"answer_asks_via_dw": True, "jaspel_enabled": False}
            if key in values:
                return values[key]
            if fallback is not KeyError:
                return fallback
            raise KeyError(key)

    monkeypatch.setattr(q, "dw_obtain_config", lambda: Config())
    stand_ins(Native([(False, False)], action=None))
    ladder(quavel, _sentence(), "list the invoices", views)
    assert ("An error has occurred in parse_and_execute_actions_for_a_sentence_via_DW, delegate responding the ask."
            in dw_log.texts())


def test_intersect_them(quavel, stand_ins, settings, views, dw_log, monkeypatch):
    import importlib

    import kestrum.modules.nlp.nlp_chat_logic.grellin as grellin
    jaspel = importlib.import_module(JASPEL)

    settings()
    stand_ins(Native([(False, False)], action=None))
    registry = jaspel.NamedDatasetRegistry()
    registry.set_pending_name("germans")
    registry.append(pd.DataFrame({"CustomerId": [1, 2, 3]}))
    registry.set_pending_name("buyers")
    registry.append(pd.DataFrame({"CustomerId": [2, 3, 4]}))
    synonyms = grellin.initialize_synonyms("en", None)
    entity = _sentence(nl_sentence="Intersect them")
    result = quavel.parse_and_execute_actions_for_a_sentence_via_dw_or_llm(
        None, entity, "Intersect them", "", [], "ORM SQL", None, "types", "attributes", "relations", synonyms, None,
        "en", [], LLM_VuvedEdizIrid=registry, dw_render_views_content=views)
    cards = _cards(result[9])
    assert len(cards) == 1
    card = cards[0]
    assert card["answer_confidence"] == 1.0
    assert (card["saved_input_tokens"], card["consumed_output_tokens"]) == (0, 0)
    import re
    match = re.match(r'<p>Intersect of (germans, buyers|buyers, germans) -> published as "([^"]+)" \(2 rows\)\.</p>',
                     card["element_to_render_as_view"])
    assert match, card["element_to_render_as_view"][:200]
    assert len(registry) == 3 and registry.get(match.group(2)) is not None
    assert sorted(registry.get(match.group(2)).df["CustomerId"]) == [2, 3]


KELVANE = "kestrum.modules.nlp.nlp_agentic_logic.kelvane"


@pytest.fixture
def kelvane(monkeypatch, recorder):
    import sys
    import types as t

    module = t.ModuleType(KELVANE)
    module.generate_native_syntax_alternative = recorder("list invoices where country is Germany")
    module.render_native_syntax_alternative_html = recorder(lambda eid, text: f"<offer>{text}</offer>")
    monkeypatch.setitem(sys.modules, KELVANE, module)
    return module


def test_native_syntax_offer_comes_last(quavel, stand_ins, settings, views, dw_log, kelvane, llm_rungs):
    settings(jaspel_enabled="false")
    stand_ins(Native([(False, False)], action=None))
    result = ladder(quavel, _sentence(), "invoices of the Germans", views)
    assert [f for f in faces(result[9]) if f] == ["direct answer", "<offer>list invoices where country is Germany</offer>"]
    args, kw = kelvane.generate_native_syntax_alternative.calls[0]
    assert args[0] == "invoices of the Germans" and "locale" in kw

    # Answered natively, or a sentence that already has answers: no offer.
    stand_ins(Native([(True, False)]))
    ladder(quavel, _sentence(), "invoices", views)
    from kestrum.modules.nlp.models import NLAnswer
    stand_ins(Native([(False, False)], action=None))
    ladder(quavel, _sentence(nl_answers=[NLAnswer()]), "invoices", views)
    assert len(kelvane.generate_native_syntax_alternative.calls) == 1


def test_offer_shown_even_when_the_llm_block_fails(quavel, stand_ins, workdir, views, dw_log, kelvane, monkeypatch):
    import configparser

    config = configparser.ConfigParser()
    config.read_string("[nlp]\nanswer_asks_via_dw = true\njaspel_enabled = false\n")
    monkeypatch.setattr(quavel, "dw_obtain_config", lambda: config)
    stand_ins(Native([(False, False)], action=None))
    result = ladder(quavel, _sentence(), "invoices", views)
    assert faces(result[9])[-1].startswith("<offer>")
    assert any("delegate responding the ask" in t for t in dw_log.texts())


def test_missing_later_module_turns_the_rung_off_but_inner_import_errors_propagate(
        quavel, stand_ins, settings, views, dw_log, monkeypatch, llm_rungs):
    import sys
    import types as t

    settings(jaspel_enabled="false")
    stand_ins(Native([(False, False)], action=None))
    monkeypatch.setitem(sys.modules, KELVANE, None)   # not installed
    result = ladder(quavel, _sentence(), "invoices", views)
    assert [f for f in faces(result[9]) if f] == ["direct answer"]
    assert sum(KELVANE in t for t in dw_log.texts()) == 1

    class Broken(t.ModuleType):
        """A present module that imports a missing dependency when its function is first reached."""

        def __getattr__(self, name):
            if name == "generate_native_syntax_alternative":
                raise ImportError("No module named 'plotly_extra'", name="plotly_extra")
            raise AttributeError(name)

    monkeypatch.setitem(sys.modules, KELVANE, Broken(KELVANE))
    with pytest.raises(ImportError, match="plotly_extra"):
        ladder(quavel, _sentence(), "invoices", views)


@pytest.mark.parametrize("stand_in, line", [
    (None, f"{KELVANE} is not installed: generate_native_syntax_alternative is off for this call."),
    ("empty", f"{KELVANE} has no generate_native_syntax_alternative: that method is off for this call."),
])
def test_an_absent_later_method_is_named_in_one_line(quavel, stand_ins, settings, views, dw_log, monkeypatch,
                                                      llm_rungs, stand_in, line):
    import sys
    import types as t

    settings(jaspel_enabled="false")
    stand_ins(Native([(False, False)], action=None))
    monkeypatch.setitem(sys.modules, KELVANE, None if stand_in is None else t.ModuleType(KELVANE))
    ladder(quavel, _sentence(), "invoices", views)
    assert [text for text in dw_log.texts() if KELVANE in text] == [line]


class _CountingFinder:
    """A meta path finder that finds nothing and counts the lookups of one name."""

    def __init__(self, name):
        self.name, self.lookups = name, 0

    def find_spec(self, fullname, path=None, target=None):
        if fullname == self.name:
            self.lookups += 1
        return None


def _put_module_in_place(env):
    (env["folder"] / "later.py").write_text("def method():\n    return 'found'\n")
    os.utime(env["folder"], ns=(0, os.stat(env["folder"]).st_mtime_ns + 1_000_000))


def _enter_sys_modules(env):
    module = types.ModuleType(env["name"])
    module.method = lambda: "found"
    env["monkeypatch"].setitem(sys.modules, env["name"], module)


def _add_finder(env):
    import importlib.abc
    import importlib.util

    class Loader(importlib.abc.Loader):
        def create_module(self, spec):
            return None

        def exec_module(self, module):
            module.method = lambda: "found"

    class Finder:
        def find_spec(self, fullname, path=None, target=None):
            return importlib.util.spec_from_loader(fullname, Loader()) if fullname == env["name"] else None

    env["monkeypatch"].setattr(sys, "meta_path", [Finder(), *sys.meta_path])


@pytest.mark.parametrize("change", [None, _put_module_in_place, _enter_sys_modules, _add_finder])
def test_a_missing_later_module_is_looked_for_again_only_when_it_could_be_found(quavel, dw_log, tmp_path,
                                                                                   monkeypatch, change):
    package_name = f"kestrum_probe_{uuid.uuid4().hex[:8]}"
    package = tmp_path / package_name
    package.mkdir()
    (package / "__init__.py").write_text("")
    monkeypatch.syspath_prepend(str(tmp_path))
    importlib.import_module(package_name)
    name = f"{package_name}.later"
    monkeypatch.delitem(sys.modules, name, raising=False)
    counting = _CountingFinder(name)
    monkeypatch.setattr(sys, "meta_path", [counting, *sys.meta_path])
    line = f"{name} is not installed: method is off for this call."
    assert quavel._optional_neighbour(name, "method") is None
    assert quavel._optional_neighbour(name, "method") is None
    # The second look did not import again: nothing the import system would look at had changed.
    assert counting.lookups == 1
    assert [t for t in dw_log.texts() if name in t] == [line, line]
    if change is None:
        return
    change({"folder": package, "name": name, "monkeypatch": monkeypatch})
    found = quavel._optional_neighbour(name, "method")
    assert found is not None and found() == "found"
