"""The discovery run of a Mechanism (its sentences parsed, one result per entity type found), its
results list and sentences, and the get-or-create of a result, through the repository's functions."""
from __future__ import annotations

import pytest
import sqlalchemy as sa

from mechanism_support import SEPARATOR, Answer, ask, make_mechanism, results_of


def test_unknown_mechanism_gives_empty_lists_and_only_the_not_found_lines(sablin, session, log, commits, pipeline):
    stand_in = pipeline({})
    assert sablin.get_mechanism_nl_sentences(session, 4242) == []
    assert sablin.execute_mechanism_nl_sentences(session, 4242) == []
    assert sablin.get_entities_in_results_list(session, 4242) == []
    assert log.lines == [
        (1, "Get NL Sentences for Mechanism 4242:"), (3, "Mechanism with eid=4242 not found."),
        (1, "Execute Mechanism NL Sentences for Mechanism 4242:"), (3, "Mechanism with eid=4242 not found."),
        (1, "Get entities in results list for Mechanism 4242:")]
    assert commits == [] and stand_in.calls == []


def test_mechanism_without_sentences_logs_its_heading_and_commits_nothing(sablin, session, log, commits, pipeline):
    mechanism = make_mechanism(session, "Empty one")
    commits.clear()
    assert sablin.execute_mechanism_nl_sentences(session, mechanism.eid) == []
    assert log.lines == [
        (1, f"Execute Mechanism NL Sentences for Mechanism {mechanism.eid}:"), (1, ""), (1, SEPARATOR),
        (1, f"Execute Mechanism \u2014 eid={mechanism.eid} \u2014 Empty one"), (1, SEPARATOR),
        (1, "No NL Sentences linked to this Mechanism.")]
    assert commits == []
    assert sablin.get_mechanism_nl_sentences(session, mechanism.eid) == []


def test_a_run_logs_every_sentence_records_failures_and_commits_once(sablin, session, db, log, commits, pipeline):
    mechanism = make_mechanism(session, "Late orders", ["list late orders", "this fails"])
    stand_in = pipeline({"list late orders": Answer([ask("Order"), ask("Customer")], command_type="ORM SQL"),
                         "this fails": Answer(error=ValueError("no parse"))})
    commits.clear()
    log.lines.clear()
    results = sablin.execute_mechanism_nl_sentences(session, mechanism.eid)
    assert len(commits) == 1
    assert results == [{"nl_sentence": "list late orders", "executed": True, "schemas_count": 2},
                       {"nl_sentence": "this fails", "executed": False, "error": "no parse"}]
    assert [list(r) for r in results] == [["nl_sentence", "executed", "schemas_count"],
                                          ["nl_sentence", "executed", "error"]]
    made = results_of(db, mechanism.eid)
    assert set(made) == {"Order", "Customer"}
    assert log.lines == [
        (1, f"Execute Mechanism NL Sentences for Mechanism {mechanism.eid}:"), (1, ""), (1, SEPARATOR),
        (1, f"Execute Mechanism \u2014 eid={mechanism.eid} \u2014 Late orders"), (1, SEPARATOR),
        (1, "Found 2 NL Sentence(s) to execute."),
        (1, "  Executing NL Sentence: list late orders"),
        (1, f"    Created new MechanismResult for 'Order' (eid={made['Order']})."),
        (1, f"    Created new MechanismResult for 'Customer' (eid={made['Customer']})."),
        (1, "    Executed successfully. Command type: ORM SQL"),
        (1, "  Executing NL Sentence: this fails"),
        (3, "    Error executing NL Sentence: no parse"),
        (1, ""), (1, SEPARATOR), (1, "Execute Mechanism completed. 2 NL Sentence(s) processed."), (1, SEPARATOR),
        (1, "")]
    # The pipeline parses only, with the sentence record and no session of the run.
    assert [(c[0], c[1].nl_sentence, c[2]) for c in stand_in.calls] == [
        (None, "list late orders", {"execute_dw_commands": False, "render_dw_commands_results": True}),
        (None, "this fails", {"execute_dw_commands": False, "render_dw_commands_results": True})]


@pytest.mark.parametrize("name, text, label", [
    ("Named", "the text", "Named"),
    ("", "the text", "the text"),
    (None, "the text", "the text"),
])
def test_sentence_label(sablin, session, log, pipeline, name, text, label):
    mechanism = make_mechanism(session, "m", [text], named=[name])
    pipeline({text: Answer(None)})
    assert sablin.execute_mechanism_nl_sentences(session, mechanism.eid) == [
        {"nl_sentence": label, "executed": True, "schemas_count": 0}]
    assert f"  Executing NL Sentence: {label}" in log.texts(1)


def test_a_sentence_without_name_or_text_is_labelled_by_its_record(sablin, session, log, pipeline):
    mechanism = make_mechanism(session, "m", [""])
    pipeline({"": Answer([])})
    sentence = mechanism.mechanism_is_defined_using_mechanism_to_nlsentence[0]
    assert sablin.execute_mechanism_nl_sentences(session, mechanism.eid)[0]["nl_sentence"] == str(sentence)


def test_entity_types_of_the_schemas(sablin, session, db, log, pipeline):
    """Types without a name count but make no result; a type met again in the same run (another ask, a
    later sentence) reuses the run's result; a name differing in letter case is another type."""
    mechanism = make_mechanism(session, "m", ["one", "two", "three"])
    pipeline({"one": Answer([ask("Order"), ask(""), [], "", {"entity_type": None}]),
              "two": Answer([ask("Order"), {"entity_type": "Order"}, ask("ORDER")]),
              "three": Answer(None)})
    results = sablin.execute_mechanism_nl_sentences(session, mechanism.eid)
    assert [r["schemas_count"] for r in results] == [5, 3, 0]
    assert sorted(results_of(db, mechanism.eid)) == ["ORDER", "Order"]
    assert log.texts(3) == ["    MechanismResult already exists for 'Order' \u2014 reusing."] * 2


def test_results_of_earlier_runs_are_reused_and_other_mechanisms_results_are_not(sablin, session, db, log, pipeline):
    first = make_mechanism(session, "first", ["s1"])
    second = make_mechanism(session, "second", ["s2"])
    pipeline({"s1": Answer([ask("Customer")]), "s2": Answer([ask("Customer")])})
    sablin.execute_mechanism_nl_sentences(session, first.eid)
    sablin.execute_mechanism_nl_sentences(session, second.eid)
    assert log.texts(3) == []
    kept = results_of(db, first.eid)
    assert kept != results_of(db, second.eid)
    session.expire_all()
    sablin.execute_mechanism_nl_sentences(session, first.eid)
    assert results_of(db, first.eid) == kept
    assert log.texts(3) == ["    MechanismResult already exists for 'Customer' \u2014 reusing."]


def test_a_new_result_and_its_link(sablin, session, db, log):
    from kestrum.modules.mechanism.models import MechanismResult, results_in

    mechanism = make_mechanism(session, "m")
    made = sablin._get_or_create_mechanism_result(session, mechanism, "Invoice")
    assert isinstance(made, MechanismResult) and made.eid is not None
    assert (made.result_entity_name, made.result_entity_name_picker) == ("Invoice", "Invoice")
    link = [o for o in session.new if isinstance(o, results_in)]
    assert [(l.eid_from, l.eid_to) for l in link] == [(mechanism.eid, made.eid)]  # added, not flushed
    assert sablin._get_or_create_mechanism_result(session, mechanism, "Invoice") is made
    session.commit()
    assert sablin.get_entities_in_results_list(session, mechanism.eid) == [
        {"eid": made.eid, "result_entity_name": "Invoice", "result_entity_name_picker": "Invoice",
         "url": f"/mechanism/mechanismresult/{made.eid}/show"}]


def test_results_list_entries_and_a_failed_statement(sablin, session, monkeypatch):
    from kestrum.modules.mechanism.models import MechanismResult, results_in

    mechanism = make_mechanism(session, "m")
    old = MechanismResult(result_entity_name="Order", result_entity_name_picker=None)
    session.add(old)
    session.flush()
    session.add(results_in(eid_from=mechanism.eid, eid_to=old.eid))
    session.commit()
    assert sablin.get_entities_in_results_list(session, mechanism.eid)[0]["result_entity_name_picker"] is None
    monkeypatch.setattr(sablin, "dw_execute_orm", lambda *a, **k: ([old], None, None, None, False))
    assert sablin.get_entities_in_results_list(session, mechanism.eid) == []


@pytest.mark.parametrize("any_db", ["sqlite", "postgres"], indirect=True)
def test_a_failed_flush_undoes_only_its_sentence(sablin, any_db, log, pipeline):
    """Sentence two fails on the database (a result name that a unique index refuses) after it made a
    result: the first and third sentences' results are committed, none of the second's."""
    from corvane_framework.orm import Session
    from kestrum.modules.mechanism.models import MechanismResult

    with any_db.begin() as conn:
        conn.execute(sa.text("CREATE UNIQUE INDEX one_name ON dw_mechanismresult (result_entity_name)"))
    with Session(any_db) as session:
        session.add(MechanismResult(result_entity_name="Taken"))  # another Mechanism's, say
        mechanism = make_mechanism(session, "m", ["one", "two", "three"])
        mechanism_eid = mechanism.eid
        pipeline({"one": Answer([ask("Customer")]), "two": Answer([ask("Partial"), ask("Taken")]),
                  "three": Answer([ask("Product")])})
        results = sablin.execute_mechanism_nl_sentences(session, mechanism.eid)
        assert [r["executed"] for r in results] == [True, False, True]
        assert "UNIQUE" in results[1]["error"].upper() or "unique" in results[1]["error"]
    assert sorted(results_of(any_db, mechanism_eid)) == ["Customer", "Product"]
    assert log.texts(1)[-3] == "Execute Mechanism completed. 3 NL Sentence(s) processed."


def test_an_interruption_is_not_a_failed_sentence(sablin, session, log, pipeline):
    mechanism = make_mechanism(session, "m", ["stop"])
    pipeline({"stop": Answer(error=KeyboardInterrupt())})
    with pytest.raises(KeyboardInterrupt):
        sablin.execute_mechanism_nl_sentences(session, mechanism.eid)


def test_loading_the_repository_binds_the_host_and_loads_no_answering_stack():
    import os
    import subprocess
    import sys

    code = (
        "import sys\n"
        "import kestrum.modules.mechanism.sablin as s\n"
        "import corvane_framework.utils.tamberl as t, corvane_framework.utils.dremont as d\n"
        "import kestrum.modules.mechanism.models as m\n"
        "assert s.dw_execute_orm is t.dw_execute_orm and s.dw_log is d.dw_log\n"
        "assert s.MechanismResult is m.MechanismResult and s.results_in is m.results_in\n"
        "assert s.mechanism_result_contains_entity is m.mechanism_result_contains_entity\n"
        "loaded = [n for n in ('kestrum.modules.nlp.nlp_chat_logic.quavel', 'spacy') if n in sys.modules]\n"
        "assert not loaded, loaded\n")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120, env=env)
    assert done.returncode == 0, done.stderr[-2000:]


class _Listing:
    def __iter__(self):
        raise RuntimeError("no listing")


class _Typed:
    entity_type = "Invoice"


@pytest.mark.parametrize("schema, expected", [
    (_Typed(), "Invoice"),
    ({"entity_type": "Order"}, "Order"),
    ({"other": 1}, None),
    ([], None),
    ("Horse", "H"),
    (["Order", "Customer"], "Order"),
    (_Listing(), None),
    (7, None),
])
def test_entity_type_of_a_schema_entry(sablin, schema, expected):
    assert sablin._extract_entity_type_from_schema(schema) == expected


def test_entity_type_of_the_pipelines_records(sablin):
    """An ask's list of SRO records names its first subject's entity type (not the record's text), else
    its first object's; blank names are undetermined types."""
    from mechanism_support import Record, Subject

    extract = sablin._extract_entity_type_from_schema
    assert extract(ask("Customer", "Order")) == "Customer"
    assert extract([Record([[]], [[Subject(" "), Subject("Order")]])]) == "Order"  # "list the orders"
    assert extract([Record([[]]), Record([[Subject("Order")]])]) == "Order"
    assert extract([Record([Subject("Flat")])]) == "Flat"
    assert extract([Record([[]], [[]])]) is None
    assert extract(Record([[Subject("Invoice")]])) == "Invoice"


def test_entity_type_of_real_sro_records(sablin):
    from kestrum.modules.nlp.nlp_chat_logic import ostrin

    subject = ostrin.schema_subject_entity_type_class(
        schema_entity_type_name="Customer", schema_entity_type_var_name="X", schema_entity_type_label="customer",
        schema_entity_type_modifiers=[])
    record = ostrin.SRO_sentence_schema_class(
        "show customers", [subject], [], [], [], [], [], "SELECT 1", "ORM SQL", {}, "query", [], [])
    assert sablin._extract_entity_type_from_schema([record]) == "Customer"
