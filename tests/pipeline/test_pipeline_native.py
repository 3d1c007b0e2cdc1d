"""The native rung: parse into entries, de-duplication, execution by action type, and the answered
and no-rows outcome."""
from __future__ import annotations

import types

import pandas as pd
import pytest

OSTRIN = "kestrum.modules.nlp.nlp_chat_logic.ostrin"
SORVIK = "kestrum.modules.nlp.nlp_chat_logic.sorvik"
GRELLIN = "kestrum.modules.nlp.nlp_chat_logic.grellin"


class Env:
    """Stand-ins for the query parse, the executors and the answer recording; `actions` gives the
    action of each main sub-sentence in turn, `row_counts` the row count of each executed query."""

    def __init__(self, quavel, monkeypatch, schema_cls, actions=("query",), row_counts=(3,), trusted=False):
        import importlib

        self.actions, self.row_counts, self.trusted = list(actions), list(row_counts), trusted
        self.executed, self.recorded, self.parses, self.connects, self.inserts = [], [], [], [], []
        self.delimits = []
        self.schema_cls = schema_cls
        ostrin = importlib.import_module(OSTRIN)
        sorvik = importlib.import_module(SORVIK)
        grellin = importlib.import_module(GRELLIN)
        env = self

        env.determined = 0

        def determine(verb, objects, modifiers, locale, synonyms_df=None):
            action = env.actions[min(env.determined, len(env.actions) - 1)]
            env.determined += 1
            return action, list(objects)

        def query_parse(self_, entity, group, *tables, **kw):
            env.parses.append(("parse", kw["sentence_action_to_execute"], [g.text for g in group]))
            env.delimits.append(list(kw["SVO_sub_sentences_structures_to_append_to_this_sentence"]))
            command = kw.get("command", f"SELECT {group[0].verbs[0]}" if group and group[0].verbs else "")
            return [env.schema_cls(command, kw["sentence_action_to_execute"])], kw["DbConnector_entity"], 80.0

        def execute_query(self_, entity, action, schemas, text, doc_html, **kw):
            env.executed.append((action, kw.get("view_type"), kw.get("SVO_structure_sequence")))
            count = env.row_counts.pop(0) if env.row_counts else 1
            return doc_html, kw["LLM_VuvedEdizIrid"], kw["DF_DataLake"], kw["dw_render_views_content"], count

        def connect(self_, entity, action, group, doc_html, text, locale, action_specifics=None, execute_dw_commands=None):
            env.connects.append((action_specifics, execute_dw_commands))
            return env.connect_result + (doc_html,)

        def insert_parse(self_, entity, group, *tables, **kw):
            return ([types.SimpleNamespace(schema_entity_type_name="Invoice"),
                     types.SimpleNamespace(schema_entity_type_name="InvoiceLine")],
                    "INSERT INTO invoice VALUES (:a)", env.relations(), env.relations())

        def execute_insert(self_, entity, command, text, doc_html, execute_insert_command=None, dw_render_views_content=None):
            env.inserts.append((command, execute_insert_command))
            return (types.SimpleNamespace(rowcount=1), [])

        env.connect_result = (None, "t", "a", "r")
        for module, name, fn in [
            (ostrin, "parse_SVO_structures_into_query_SRO_sentence_schemas_for_one_sentence", query_parse),
            (ostrin, "parse_SVO_structures_into_insert_SRO_sentence_schemas_for_one_sentence", insert_parse),
            (ostrin, "identify_a_populated_SRO_sentence_schema",
             lambda schemas: any(getattr(s, "sentence_executable_command", "") for s in schemas or [])),
            (ostrin, "insert_nl_answer_and_associate_connector",
             lambda *a, **kw: env.recorded.append(kw["action_to_execute"]) or types.SimpleNamespace(eid=7)),
            (sorvik, "execute_query_type_commands", execute_query),
            (sorvik, "execute_connect_to_db_type_commands", connect),
            (sorvik, "execute_insert_type_commands", execute_insert),
            (sorvik, "execute_import_type_commands", lambda *a, **kw: ("", kw["LLM_VuvedEdizIrid"], kw["DF_DataLake"])),
            (sorvik, "_extract_per_entity_probabilities", lambda schemas: []),
            (sorvik, "native_zero_row_result_is_trustworthy", lambda schemas, p: env.trusted),
            (grellin, "grellin_data_model_in_memory_db", lambda *a: ("host types", "host attributes", "host relations")),
            (quavel, "determine_action_to_execute", determine),
            (quavel, "answers_agentic_action_deterministically_first", lambda *a: False),
        ]:
            monkeypatch.setattr(module, name, fn, raising=False)

    @staticmethod
    def relations():
        from test_pipeline_insert_relations import table
        return table([("**", "to", "Ann")])


@pytest.fixture
def env(quavel, monkeypatch, schema, workdir):
    def make(**kw):
        return Env(quavel, monkeypatch, schema, **kw)
    return make


def native(quavel, subs, connector=None, **kw):
    entity = types.SimpleNamespace(nl_sentence="s", nl_sentence_language="en", maximum_chart_columns=2, row_limit=10,
                                   eid=1)
    return quavel.parse_and_execute_actions_for_a_sentence_via_dw(
        None, entity, "list the invoices", "", subs, "ORM SQL", connector, "types", "attributes", "relations", None,
        None, "en", kw.pop("sro_all", []), dw_render_views_content=[], **kw)


ANSWERED, NO_ROWS, ACTION = 10, 12, 9


@pytest.mark.parametrize("row_counts, trusted, answered, no_rows", [
    ([3], False, True, False),
    ([0], True, True, True),
    ([0], False, False, True),
    ([-1], True, False, True),       # every command failed: never a trusted empty result
    ([None], False, True, False),    # no SQL ran
])
def test_query_outcome(quavel, env, svo, dw_log, row_counts, trusted, answered, no_rows):
    e = env(row_counts=row_counts, trusted=trusted)
    result = native(quavel, [svo("list", ["invoices"])])
    assert (result[ANSWERED], result[NO_ROWS]) == (answered, no_rows)
    assert e.recorded == ["query"] and len(result) == 13


def test_two_queries_one_with_rows(quavel, env, svo, dw_log):
    env(actions=["query", "query"], row_counts=[0, 2])
    result = native(quavel, [svo("list", ["invoices"]), svo("count", ["customers"])])
    assert (result[ANSWERED], result[NO_ROWS]) == (True, False)


def test_nothing_to_parse(quavel, env, dw_log):
    env()
    result = native(quavel, [])
    assert (result[ACTION], result[ANSWERED], result[NO_ROWS]) == (None, False, False)


def test_sequence_numbers_and_groups(quavel, env, svo, dw_log):
    e = env(actions=["query"] * 3, row_counts=[1, 1, 1])
    subs = [svo("pre", type="Clause", text="pre"), svo("a", text="a"), svo("x", type="Clause", text="a2"),
            svo("b", text="b"), svo("c", text="c")]
    native(quavel, subs)
    assert [p[2] for p in e.parses if p[0] == "parse"] == [["a", "a2"], ["b"], ["c"]]
    assert [x[2] for x in e.executed] == [102, 102, 102]


def test_dedup_keys(quavel, schema):
    key = quavel._dedup_key_for_SRO_sentence_schemas_tuple
    a = ([schema("SELECT 1")], "query", ["x", {"k": [1, 2]}], ["group a"], False)
    b = ([schema("SELECT 1")], "query", ("x", {"k": [1, 2]}), ["group b"], True)
    c = ([schema("SELECT 1")], "chart", ["x", {"k": [1, 2]}], [], False)
    assert key(a) == key(b) != key(c)
    assert hash(key(a))
    assert key(([object()], "query", None))[2] == ()
    with pytest.raises(IndexError):
        key(([], "query"))


def test_duplicate_entries_execute_once(quavel, env, svo, dw_log):
    e = env(actions=["query", "query", "chart"], row_counts=[1, 1, 1])
    native(quavel, [svo("list", ["invoices"]), svo("list", ["invoices"]), svo("list", ["invoices"])])
    assert [x[0] for x in e.executed] == ["query", "chart"]


@pytest.mark.parametrize("action, answered, view_type", [
    ("edit", False, "editable-table"), ("export", True, "csvexport"), ("dashboard", True, None),
])
def test_actions_without_native_write_support(quavel, env, svo, dw_log, action, answered, view_type):
    e = env(actions=[action], row_counts=[2])
    result = native(quavel, [svo("list", ["invoices"])])
    assert result[ANSWERED] is answered
    assert [x[1] for x in e.executed] == ([view_type] if view_type else [])


def test_parse_off(quavel, env, svo, dw_log):
    e = env(actions=["chart"])
    result = native(quavel, [svo("plot", ["sales"])], parse_dw_commands=False)
    assert e.executed == [] and result[ANSWERED] is True and result[ACTION] == "chart"


def test_connect_switches_connector_tables_and_dialect_together(quavel, env, svo, dw_log):
    e = env(actions=["connect"])
    before = types.SimpleNamespace(eid=5, database_alias="chinook")
    result = native(quavel, [svo("use", ["Mossbeck"])], connector=before)
    assert e.connects == []
    assert (result[1], result[7], result[6], result[11]) == (None, "host types", "host attributes", "ORM SQL")

    # A connect that gives no connector keeps all five.
    e = env(actions=["connect"])
    result = native(quavel, [svo("use", ["chinook"])], connector=before, execute_dw_commands=False)
    assert e.connects == [(["chinook"], True)]
    assert (result[1], result[7], result[6], result[11]) == (before, "types", "attributes", "ORM SQL")

    e = env(actions=["connect"])
    e.connect_result = (types.SimpleNamespace(eid=9), "db types", "db attributes", "db relations")
    result = native(quavel, [svo("use", ["chinook"])])
    assert (result[1].eid, result[7], result[11]) == (9, "db types", "SQL")


def test_delimit_extends_the_current_delimit_list(quavel, env, svo, dw_log):
    env(actions=["delimit"], row_counts=[4])
    subs = [svo("delimit", ["customers in Germany"])]
    token = quavel._delimit_SVO_structures_var.set(["earlier"])
    try:
        native(quavel, subs)
        assert quavel._last_answered_delimit_SVO_structures() == ["earlier"] + subs
    finally:
        quavel._delimit_SVO_structures_var.reset(token)


def test_outside_an_answering_call_the_delimit_list_is_the_calls_own(quavel, env, svo, dw_log):
    """Called without the entry (no delimit list set for the call), the rung works on a list of its own:
    nothing is stored in the caller's context, so a later call does not meet this call's delimit words."""
    subs = [svo("delimit", ["customers in Germany"]), svo("list", ["invoices"])]
    e = env(actions=["delimit", "query"], row_counts=[4, 4])
    native(quavel, subs)
    assert e.delimits == [[], []]
    assert quavel._delimit_SVO_structures_var.get() is None
    assert quavel._last_answered_delimit_SVO_structures() == []
    e = env(actions=["query"], row_counts=[4])
    native(quavel, [svo("list", ["invoices"])])
    assert e.delimits == [[]]


def test_insert_runs_once_for_all_its_elements(quavel, env, svo, dw_log):
    e = env(actions=["insert"])
    result = native(quavel, [svo("insert", ["invoice"])])
    assert e.inserts == [("INSERT INTO invoice VALUES (:a)", True)]
    assert result[0].count("READY to insert the  ") == 2
    e = env(actions=["prepare"])
    native(quavel, [svo("prepare", ["invoice"])])
    assert e.inserts == [("INSERT INTO invoice VALUES (:a)", False)]


def test_include_takes_the_previous_sentences_action(quavel, env, svo, schema, dw_log):
    e = env(actions=["include"], row_counts=[1])
    native(quavel, [svo("include", ["customers"])], sro_all=[[schema("SELECT 2", "chart")]])
    assert [x[0] for x in e.executed] == ["chart"]


@pytest.mark.parametrize("row_counts, trusted, confidence, stamped", [
    ([3], False, 0.8, True),
    ([0], True, 0.8, True),      # a trusted empty result answers the sentence
    ([0], False, 0.8, False),    # an empty result handed to the next rung
    ([-1], True, 0.8, False),    # the commands failed
    ([None], False, 0.8, False),  # nothing ran
    ([3], False, 0.0, False),    # no confidence in the parse
])
def test_savings_are_stamped_after_the_commands_ran(quavel, env, svo, dw_log, monkeypatch, row_counts, trusted,
                                                    confidence, stamped):
    import kestrum.modules.nlp.nlp_agentic_logic.calvet as calvet
    import kestrum.modules.nlp.nlp_agentic_logic.varrick as varrick

    e = env(row_counts=row_counts, trusted=trusted)
    monkeypatch.setattr(calvet, "compute_native_svo_sro_confidence", lambda p, per_entity_probabilities=None: confidence)
    events = []
    executed = e.executed
    monkeypatch.setattr(e, "executed", types.SimpleNamespace(append=lambda item: events.append("executed")
                                                             or executed.append(item)))
    monkeypatch.setattr(varrick, "stamp_native_varrick",
                        lambda eid, action_to_execute: events.append(("stamp", eid, action_to_execute)))
    native(quavel, [svo("list", ["invoices"])])
    assert e.recorded == ["query"]
    assert events == (["executed", ("stamp", 7, "query")] if stamped else ["executed"])


def test_each_answer_is_stamped_once_with_its_own_entry(quavel, env, svo, dw_log, monkeypatch):
    import kestrum.modules.nlp.nlp_agentic_logic.varrick as varrick

    import kestrum.modules.nlp.nlp_agentic_logic.calvet as calvet

    # A query that fails, a chart that gives rows, and a duplicate of that chart executed once.
    env(actions=["query", "chart", "chart"], row_counts=[-1, 4])
    monkeypatch.setattr(calvet, "compute_native_svo_sro_confidence", lambda p, per_entity_probabilities=None: 0.9)
    stamps = []
    monkeypatch.setattr(varrick, "stamp_native_varrick", lambda eid, action_to_execute: stamps.append(action_to_execute))
    native(quavel, [svo("list", ["invoices"]), svo("plot", ["sales"]), svo("plot", ["sales"])])
    assert stamps == ["chart", "chart"]  # both recorded chart answers, once each; nothing for the failed query
