"""The perform executor with stand-ins for the agent toolset, the plan executor and the agent-answer
helpers (their deliverables are not built yet) and, but in one test, for nodrin's plan files and savings;
and the sentence's attribute records."""
from __future__ import annotations

import configparser
import json
import sys
import types

import pytest

from executors_support import attribute_element, make_schema, make_sentence

ARVELL = "kestrum.modules.nlp.nlp_agentic_logic.arvell"
HOVAND = "kestrum.modules.nlp.nlp_agentic_logic.hovand"
NODRIN = "kestrum.modules.nlp.nlp_agentic_logic.nodrin"
SWITCHES = ("use_db_query_in_nlp_if_available", "use_agentic_planner_and_deterministic_executor",
            "use_workflow_agent", "fallback_from_deterministic_planner_and_executor_to_agentic", "answer_asks_via_llm")


def answered(plan="pricing", plan_conf=0.9, exec_conf=0.8, method="deterministic_plan", node="deterministic_planner"):
    return {"messages": ["m"], "output": "42 items", "answer": "42 items", "has_answer": True,
            "responding_node": node, "plan_name": plan, "plan_match_confidence": plan_conf,
            "answering_method": method, "execution_confidence": exec_conf,
            "execution_metadata": {"method": "x", "plan_length": 1, "logs": ""}}


NO_ANSWER = {"messages": ["m"], "output": "no", "answer": "no", "has_answer": False,
             "responding_node": "answer_ask_using_deterministic_planner_and_executor",
             "execution_metadata": {"method": "x", "plan_length": 0, "logs": "No plan determined."}}


class World:
    """Stand-ins and what they were given."""

    def __init__(self, sorvik, monkeypatch):
        self.sorvik = sorvik
        self.results = [answered()]
        self.plan_calls, self.inserted, self.stamps = [], [], []
        self.settings = {k: "false" for k in SWITCHES}
        self.stored = None
        self.citations, self.follow_ups = [], []
        self.extracted = {"llm_response": "<b>42</b>", "responding_node": "plan_step_two"}
        self.registry = {"pricing": {"nodes": {}}}
        arvell = types.ModuleType(ARVELL)
        arvell.create_dw_agent_tools = lambda self_, **kw: ["tool"]
        hovand = types.ModuleType(HOVAND)
        hovand.answer_ask_using_deterministic_planner_and_executor = self.plan
        nodrin = types.ModuleType(NODRIN)
        nodrin.EXECUTION_MODE_MERRIT, nodrin.EXECUTION_MODE_FULL_DETERMINISTIC = "merrit", "full_deterministic"
        nodrin.baseline_plan_for_tool_chain = lambda name: {"chain": name}
        nodrin.load_registry = lambda: self.registry
        nodrin.compute_execution_savings = lambda baseline, mode: {"saved_input_tokens": 900, "saved_output_tokens": 90,
                                                                     "mode": mode}
        nodrin.stamp_nlanswer_savings = lambda eid, **kw: self.stamps.append((eid, kw))
        self.modules = {ARVELL: arvell, HOVAND: hovand, NODRIN: nodrin}
        for name, module in self.modules.items():
            monkeypatch.setitem(sys.modules, name, module)
        config = configparser.ConfigParser(interpolation=None)
        monkeypatch.setattr(sorvik, "dw_obtain_config", lambda: self._config(config))
        names = {
            "extract_answer_from_NLAnswer": self.extract_stored,
            "get_agent_intermediate_steps": lambda messages: ["step"],
            "parse_agent_results_steps_as_html": lambda steps: "<ol>steps</ol>",
            "obtain_final_step_result_from_agent_results": lambda steps: "final",
            "extract_results_from_langgraph_agent_messages": lambda messages, final: (
                self.extracted, True, list(self.citations), 0.5, list(self.follow_ups), "final!", True),
            "dw_reformat_content_as_html": lambda content: (
                "|".join(f"{k}={v}" for k, v in content.items()) if isinstance(content, dict) else f"<p>{content}</p>"),
            "render_enriched_agent_answer": lambda self_, entity, html, final: html + "+",
        }
        for name, value in names.items():
            monkeypatch.setattr(sorvik, name, value, raising=False)
        monkeypatch.setattr(sorvik, "obtain_existing_db_query_for_sentence", lambda s, e, t: self.stored)
        monkeypatch.setattr(sorvik, "identify_sentence_intent_text", lambda text, action, locale, syn: "intent")
        monkeypatch.setattr(sorvik, "insert_nl_answer_and_associate_connector", self.insert)
        monkeypatch.setattr(sorvik.ostrin, "obtain_entity_type_metadata",
                            lambda subject, types_t: types_t[types_t["ENTITY_TYPE_NAME"] == subject], raising=False)

    def _config(self, config):
        config["nlp"] = self.settings
        return config

    def plan(self, text, asked, records, tools, entity=None):
        self.plan_calls.append((text, dict(asked), records, tools))
        return self.results[min(len(self.plan_calls), len(self.results)) - 1]

    def extract_stored(self, stored):
        if stored is None:
            return {}, False
        return json.loads(stored.nl_answer_content_json), stored.loadable

    def insert(self, view, entity, **kw):
        self.inserted.append(kw)
        return types.SimpleNamespace(eid=77)

    def run(self, schemas=(), sentence=None, cards=None, **kw):
        sentence = sentence or make_sentence(nl_sentence_language="en")
        cards = [] if cards is None else cards
        return self.sorvik.execute_perform_type_commands(
            None, sentence, kw.pop("action", "perform"), list(schemas), kw.pop("text", "perform the pricing"), "<p>r</p>",
            None, None, None, None, "SQL", "en", dw_render_views_content=cards, **kw)


@pytest.fixture
def world(sorvik, monkeypatch):
    return World(sorvik, monkeypatch)


def test_answered_run_card_record_and_stamp(world, dw_log):
    answer, has, next_action, record, registry, lake, cards = world.run()
    assert has is True and next_action is None and record == "<p>r</p>" and registry == () and lake == []
    assert list(answer) == ["answer_view_content", "steps_view_content", "final_step_result"]
    assert answer["answer_view_content"] == "<p><b>42</b></p>+" and answer["final_step_result"] == "final!"
    steps = answer["steps_view_content"]
    assert steps.startswith("<h4>Answer References:</h4><hr>Answer Success=True|Answer Confidence=85%|")
    assert "Input Tokens Saved=900|Output Tokens Saved=90|" in steps and "Responding Node=Plan Step Two<hr>" in steps
    assert steps.endswith("<ol>steps</ol>")
    card = cards[0]
    assert card["answer_confidence"] == pytest.approx(0.85) and card["saved_input_tokens"] == 900
    assert card["consumed_input_tokens"] == 0 and card["sentence_ask_text"] == "perform the pricing"
    (call,) = world.plan_calls
    assert call[1] == {"sentence_text": "perform the pricing", "sentence_action_to_execute": "perform",
                       "action_specifics": [], "intent_text": "intent"} and call[3] == ["tool"]
    (inserted,) = world.inserted
    assert inserted["nl_answer_content_json"] == json.dumps(answer) and inserted["answer_confidence"] == \
        pytest.approx(0.85)
    assert inserted["answering_method_type"] == "deterministic" and inserted["locale"] == "en"
    assert world.stamps == [(77, {"plan_name": "pricing", "execution_mode": "full_deterministic",
                                  "savings": {"saved_input_tokens": 900, "saved_output_tokens": 90,
                                              "mode": "full_deterministic"},
                                  "consumed_input_tokens": 0, "consumed_output_tokens": 0})]
    assert dw_log.contains("  🎯 Confidence: (plan_match=0.90 + execution=0.80) / 2 x input_parameters_match=1.00 = 0.85")


def test_two_schemas_citations_and_tool_chaining(world, ostrin):
    world.results = [answered(plan="first"), answered(plan="second", method="merrit")]
    world.citations, world.follow_ups = ["<a>cite</a>", "b", "c"], ["next?"]
    schemas = [make_schema(ostrin, action="perform", specifics=["x"]), make_schema(ostrin, action="propose")]
    answer, has, _, _, _, _, cards = world.run(schemas)
    assert len(world.plan_calls) == 2 and len(cards) == 2
    assert [c[1]["sentence_action_to_execute"] for c in world.plan_calls] == ["perform", "propose"]
    assert world.plan_calls[0][0] == world.plan_calls[1][0]
    assert answer["answer_view_content"].endswith(
        "<h5>Answer Citations</h5><li>&lt;a&gt;cite&lt;/a&gt;</li><li>b</li><li>c</li>"
        "<h5>Suggested Follow Ups</h5><li>next?</li>")
    assert "Answer Citations" not in cards[1]["element_to_render_as_view"]
    assert world.stamps[0][1]["execution_mode"] == "merrit" and world.stamps[0][1]["plan_name"] == "second"


@pytest.mark.parametrize("always, switches, next_action, recorded", [
    (True, {"fallback_from_deterministic_planner_and_executor_to_agentic": "true"}, "agentic_action", False),
    (False, {}, None, True),
    (False, {"answer_asks_via_llm": "true"}, "agentic_action", False),
    (False, {"use_workflow_agent": "true"}, None, True),
    (False, {"use_workflow_agent": "true", "fallback_from_deterministic_planner_and_executor_to_agentic": "true"},
     "agentic_action", False),
])
def test_fallback_table_and_recording(world, always, switches, next_action, recorded, dw_log):
    world.results = [NO_ANSWER]
    world.settings.update(switches)
    answer, has, got, *_, cards = world.run(always_fall_back_to_agentic_action=always)
    assert has is False and got == next_action and bool(world.inserted) is recorded
    assert cards[0]["answer_confidence"] == 0.0 and answer["has_answer"] is False
    assert "Answer Confidence=0%" in cards[0]["element_support_content"]
    if recorded:
        assert world.inserted[0]["answer_confidence"] == 0.0
        assert json.loads(world.inserted[0]["nl_answer_content_json"])["has_answer"] is False
    if next_action:
        assert dw_log.calls[-3][1] == "_" * 84 and dw_log.calls[-2][1].startswith("❌")
    assert world.stamps == []


def test_replay_and_the_unanswered_stored_run(world):
    world.settings["use_db_query_in_nlp_if_available"] = "true"
    content = {"answer_view_content": "<b>old</b>", "steps_view_content": "S", "final_step_result": "F", "x": 1}
    world.stored = types.SimpleNamespace(nl_answer_content_json=json.dumps(content), loadable=True,
                                         answer_confidence=0.9, saved_input_tokens=5, saved_output_tokens=6,
                                         consumed_input_tokens=0, consumed_output_tokens=0)
    answer, has, next_action, *_, cards = world.run(text=make_sentence().nl_sentence)
    assert has is True and next_action is None and world.plan_calls == [] and world.inserted == []
    assert answer["x"] == 1 and answer["answer_confidence"] == 0.9
    assert cards[0]["element_to_render_as_view"] == "<b>old</b>" and cards[0]["saved_output_tokens"] == 6
    assert cards[0]["sentence_ask_text"] == ""
    # A stored run without answer is never replayed, and a stored answer that cannot be loaded is not recorded again.
    world.stored.nl_answer_content_json = json.dumps({**content, "has_answer": False})
    world.run()
    assert len(world.plan_calls) == 1 and world.inserted == []
    world.stored.nl_answer_content_json, world.stored.loadable = json.dumps(content), False
    world.run()
    assert len(world.plan_calls) == 2 and world.inserted == []


def test_null_card_list_with_rendering(world):
    with pytest.raises(TypeError):
        world.sorvik.execute_perform_type_commands(None, make_sentence(), "perform", [], "s", "", None, None, None,
                                                   None, "SQL", "en")
    assert world.plan_calls == []


def test_switches_must_be_booleans(world):
    world.settings["use_db_query_in_nlp_if_available"] = "sometimes"
    with pytest.raises(ValueError):
        world.run()


def test_late_modules_absent(world, monkeypatch, dw_log):
    monkeypatch.setitem(sys.modules, NODRIN, None)
    answer, has, *_ , cards = world.run()
    assert has and cards[0]["saved_input_tokens"] == 0 and "Tokens Saved" not in answer["steps_view_content"]
    assert dw_log.contains("⚠️ Savings stamping skipped: ") and len(world.inserted) == 1
    for name in (ARVELL, HOVAND):
        monkeypatch.setitem(sys.modules, name, None)
        with pytest.raises(ModuleNotFoundError):
            world.run()
        monkeypatch.setitem(sys.modules, name, world.modules[name])
    assert len(world.inserted) == 1
    monkeypatch.delattr(world.sorvik, "render_enriched_agent_answer")
    with pytest.raises(NameError, match="render_enriched_agent_answer"):
        world.run()


def test_neighbours_set_on_sorvik_are_the_ones_called(world, monkeypatch):
    """Every neighbour the executor calls is read from sorvik at the call: one set there is used, also for
    the deliverables bound on first use, while the deliverables themselves hold others."""
    called = []
    monkeypatch.setattr(world.sorvik, "create_dw_agent_tools",
                        lambda self_, **kw: called.append("tools") or ["own tool"], raising=False)
    monkeypatch.setattr(world.sorvik, "answer_ask_using_deterministic_planner_and_executor",
                        lambda *a, **k: called.append("plan") or world.plan(*a, **k), raising=False)
    nodrin = types.ModuleType("replaced nodrin")
    vars(nodrin).update({k: v for k, v in vars(world.modules[NODRIN]).items() if not k.startswith("__")})
    nodrin.stamp_nlanswer_savings = lambda eid, **kw: called.append(("stamp", eid))
    monkeypatch.setattr(world.sorvik, "nodrin", nodrin, raising=False)
    for name in (ARVELL, HOVAND, NODRIN):  # the deliverables' own would fail the run
        monkeypatch.setitem(sys.modules, name, None)
    world.run()
    assert called == ["tools", "plan", ("stamp", 77)] and world.plan_calls[0][3] == ["own tool"]
    assert world.stamps == []


def test_listed_neighbours_are_attributes_of_sorvik(sorvik):
    import importlib

    ostrin = importlib.import_module("kestrum.modules.nlp.nlp_chat_logic.ostrin")
    vinsk = importlib.import_module("kestrum.modules.nlp.nlp_chat_logic.vinsk")
    assert sorvik.insert_nl_answer_and_associate_connector is ostrin.insert_nl_answer_and_associate_connector
    for name in ("obtain_existing_db_query_for_sentence", "identify_sentence_intent_text", "SVO_sub_sentence_class"):
        assert getattr(sorvik, name) is getattr(vinsk, name)
    # Bound on first use: read from the deliverable now, listed by dir().
    late = {"create_dw_agent_tools": (ARVELL, "create_dw_agent_tools"),
            "answer_ask_using_deterministic_planner_and_executor":
                (HOVAND, "answer_ask_using_deterministic_planner_and_executor"),
            "nodrin": (NODRIN, None), "varrick": ("kestrum.modules.nlp.nlp_agentic_logic.varrick", None)}
    for name, (module, member) in late.items():
        source = importlib.import_module(module)
        assert getattr(sorvik, name) is (getattr(source, member) if member else source)
        assert name in dir(sorvik)
    assert not hasattr(sorvik, "no_such_neighbour")


def test_loading_sorvik_imports_none_of_the_late_deliverables():
    import subprocess

    late = [ARVELL, HOVAND]
    code = ("import sys, kestrum.modules.nlp.nlp_chat_logic.sorvik as s; "
            f"print([m for m in {late!r} if m in sys.modules]); print(s.create_dw_agent_tools.__module__)")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout.split("\n")
    assert out[0] == "[]" and out[1].endswith("arvell")


def test_confidence_rounding_half_even(world):
    world.results = [answered(plan_conf=0.125, exec_conf=0.125)]
    *_, cards = world.run()
    assert "Answer Confidence=12%" in cards[0]["element_support_content"]


def test_attribute_records_and_values(world, ostrin, monkeypatch, dw_log):
    import pandas as pd

    def identify(locale, modifier, include_keyword_types=None, synonyms_df=None):
        keywords = {"equal", "earlier", "and"}
        return [w for w in modifier.split() if w in keywords], [w for w in modifier.split() if w not in keywords]
    monkeypatch.setattr(world.sorvik, "identify_keywords", identify)
    values = world.sorvik.obtain_attribute_values_from_modifiers
    assert values(["equal", "Anti Flu", "earlier"], "en", None) == ["Anti Flu"]
    assert values(["equal 5", "  ", "", "Anti  Flu"], "en", None) == ["Anti  Flu"]
    drug = attribute_element(ostrin, "Item", "description")
    drug.schema_attribute_modifiers = [["equal", "Anti Flu"], ["earlier"]]
    orphan = attribute_element(ostrin, "", "price")
    stranger = attribute_element(ostrin, "Planet", "mass")
    schema = make_schema(ostrin, attributes=[drug, orphan, stranger])
    types_t = pd.DataFrame({"ENTITY_TYPE_NAME": ["Item"] + [f"T{i}" for i in range(80)]})
    sentence = make_sentence(nl_sentence_language="en")
    world.sorvik.execute_perform_type_commands(None, sentence, "perform", [schema], "s", "", types_t, None, None,
                                               None, "SQL", "en", dw_render_views_content=[])
    records = world.plan_calls[0][2]
    assert records == [{"schema_attribute_name": "description", "schema_attribute_var_name": "description",
                        "schema_attribute_label": "description", "schema_attribute_subject_name": "Item",
                        "schema_attribute_value": ["Anti Flu"]}]
    assert dw_log.contains("Skipping unresolved schema attribute (no schema name/subject) in perform-type command:")
    skipped = [c for c in dw_log.calls if c[1:2] == ("Skipping schema attribute whose subject is not in "
                                                     "schema_entity_types:",)][0]
    assert skipped[2] == "Planet" and len(skipped[4]) == 60 and skipped[6] == "SQL"


def test_a_plan_with_a_full_agentic_block_is_stamped_through_the_savings_module(world, host_engine, workdir,
                                                                                 monkeypatch):
    """The plan files and the savings stamp are the real module's: the registry read from the working
    directory, the savings of its F block, the stamp on the inserted NL Answer."""
    import importlib

    import sqlalchemy as sa

    from corvane_framework.orm import Session
    from kestrum.modules.nlp.models import NLAnswer

    monkeypatch.delitem(sys.modules, NODRIN)
    nodrin = importlib.import_module(NODRIN)
    monkeypatch.setattr(nodrin, "_savings_columns_ensured", False)
    monkeypatch.setattr(nodrin, "_savings_columns_retry_at", 0.0)
    registry = {"pricing": {
        "description": "Prices of the catalogue", "status": "Active", "start_node": "prices",
        "nodes": [{"id": "prices", "tool_name": "get__prices", "purpose": "list the prices",
                   "transitions": {"default": "__end__"}}],
        "full_agentic_tokens": {"input_tokens": 30000, "output_tokens": 1500},
        "agentic_planner_tokens": {"input_tokens": 12000, "output_tokens": 1000},
        "baseline_source": "measured"}}
    (workdir / "deterministic_plan_registry.json").write_text(json.dumps(registry, indent=4), encoding="utf-8")

    def insert(view, entity, **kw):
        world.inserted.append(kw)
        with Session(host_engine, expire_on_commit=False) as session:
            answer = NLAnswer(nl_answer_name="answer", nl_answer_content_json=kw["nl_answer_content_json"])
            session.add(answer)
            session.commit()
            return answer

    monkeypatch.setattr(world.sorvik, "insert_nl_answer_and_associate_connector", insert)
    answer, has, *_ = world.run()
    assert has is True
    assert "Input Tokens Saved=30000|Output Tokens Saved=1500|" in answer["answer_view_content"] + \
        answer["steps_view_content"]
    with host_engine.connect() as conn:
        row = conn.execute(sa.text(
            "SELECT dw_executed_plan_name, dw_execution_mode, dw_agentic_baseline_input_tokens, "
            "dw_agentic_baseline_output_tokens, dw_saved_input_tokens, dw_saved_output_tokens, dw_baseline_source, "
            "dw_consumed_input_tokens, dw_consumed_output_tokens FROM dw_nlanswer")).one()
    assert tuple(row) == ("pricing", "full_deterministic", 30000, 1500, 30000, 1500, "measured", 0, 0)


@pytest.mark.parametrize("confidence, error", [("high", ValueError), ({"p": 1}, TypeError), ([0.5], TypeError)])
def test_a_confidence_that_is_no_number_raises_pythons_own_error(world, dw_log, confidence, error):
    world.results = [answered(plan_conf=confidence)]
    with pytest.raises(error) as info:
        world.run()
    assert type(info.value) is error


def test_a_confidence_written_as_text_is_read_as_float_reads_it(world, dw_log):
    world.results = [answered(plan_conf="0.7", exec_conf="0.9")]
    answer, has, *_, cards = world.run()
    assert has is True and cards[0]["answer_confidence"] == pytest.approx(0.8)
