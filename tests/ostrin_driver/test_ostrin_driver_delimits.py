"""Delimits in effect and colloquial interpretations within the candidate loop."""
import types

import pytest

import driver_support as ds
from driver_support import element, sro


@pytest.fixture
def delimits(driver, ostrin, monkeypatch):
    noted = []
    monkeypatch.setattr(ostrin, "lurrow", types.SimpleNamespace(note_unapplied_delimit_texts=noted.append))
    calls = []
    behaviour = {"main": ("Customer", "SELECT c FROM customer")}

    def convert(parser, svos, subjects, objects, relations, attributes):
        texts = [s.nl_sentence_text for s in svos]
        calls.append((texts, [e.schema_entity_type_name for e in subjects]))
        for text in texts:
            outcome = behaviour.get(text)
            if isinstance(outcome, Exception):
                raise outcome
            if outcome:
                subjects.append(element(ostrin, outcome[0], 100))
        commands = [behaviour[t][1] for t in texts if isinstance(behaviour.get(t), tuple)]
        command = " " if any(c == " " for c in commands) or not commands else commands[-1]
        return [sro(ostrin, subjects=list(subjects), command=command)]

    driver.outcomes = {"host": convert}
    return types.SimpleNamespace(noted=noted, calls=calls, behaviour=behaviour, env=driver)


def names(schemas):
    return [e.schema_entity_type_name for s in schemas for inner in s.sentence_schema_subjects for e in inner]


def main(vinsk, text="main"):
    return [ds.svo(vinsk, ["customers"], [], text=text)]


def test_a_query_with_a_delimit_in_effect(delimits, vinsk):
    delimits.behaviour["d1"] = ("Country", "SELECT c FROM customer WHERE country")
    schemas, chosen, score = delimits.env.parse(
        main(vinsk), SVO_sub_sentences_structures_to_append_to_this_sentence=[ds.svo(vinsk, ["germany"], [], text="d1")])
    assert names(schemas) == ["Customer", "Country"] and score == 100.0  # two matched terms over a weight of two
    assert delimits.calls[1] == (["d1"], ["Customer"])  # the delimit conversion starts from the sentence's elements


def test_an_uncombinable_delimit_sentence_notes_the_delimits_in_effect(delimits, vinsk):
    delimits.behaviour.update(d1=("Country", " "), d2=("City", " "))
    in_effect = [ds.svo(vinsk, ["germany"], [], text="d1"), ds.svo(vinsk, ["berlin"], [], text="d2")]
    schemas, chosen, score = delimits.env.parse(main(vinsk), sentence_action_to_execute="delimit",
                                                SVO_sub_sentences_structures_to_append_to_this_sentence=in_effect)
    assert delimits.noted == [["d1", "d2"]]
    assert names(schemas) == ["Customer"]  # the sentence's own schemas


def test_with_colloquial_interpretations_the_fallback_starts_from_the_own_elements(delimits, vinsk):
    delimits.behaviour.update(d1=("Country", " "), c1=("Vip", "SELECT c FROM customer WHERE vip"))
    schemas, chosen, score = delimits.env.parse(
        main(vinsk), sentence_action_to_execute="delimit",
        SVO_sub_sentences_structures_to_append_to_this_sentence=[ds.svo(vinsk, ["germany"], [], text="d1")],
        colloquial_SVO_structures_for_this_sentence=[ds.svo(vinsk, ["vip"], [], text="c1")])
    assert delimits.calls[1][0] == ["d1", "c1"]  # delimits first, then the interpretations
    assert delimits.calls[2] == (["c1"], ["Customer"])
    assert names(schemas) == ["Customer", "Vip"]


@pytest.mark.parametrize("action, raises", [("query", True), ("delimit", False)])
def test_a_combination_that_raises(delimits, vinsk, action, raises):
    delimits.behaviour["c1"] = LookupError("no such column")
    kw = dict(sentence_action_to_execute=action,
              colloquial_SVO_structures_for_this_sentence=[ds.svo(vinsk, ["vip"], [], text="c1")])
    if raises:
        with pytest.raises(LookupError):
            delimits.env.parse(main(vinsk), **kw)
        return
    schemas, chosen, score = delimits.env.parse(main(vinsk), **kw)
    assert (schemas, chosen, score) == ([], None, 0)
    assert delimits.env.log.contains("The delimits in effect could not be combined with this delimit sentence:")


@pytest.mark.parametrize("action", ["insert", "prepare"])
def test_insert_and_prepare_skip_the_delimits_but_count_them(delimits, vinsk, action):
    delimits.behaviour["d1"] = ("Country", "SELECT c FROM customer WHERE country")
    schemas, chosen, score = delimits.env.parse(
        main(vinsk), sentence_action_to_execute=action,
        SVO_sub_sentences_structures_to_append_to_this_sentence=[ds.svo(vinsk, ["germany"], [], text="d1")])
    assert [c[0] for c in delimits.calls] == [["main"]] and score == 50.0


def test_a_sentence_without_a_command_is_never_delimited(delimits, vinsk):
    delimits.behaviour["main"] = ("Customer", " ")
    delimits.env.parse(main(vinsk),
                       SVO_sub_sentences_structures_to_append_to_this_sentence=[ds.svo(vinsk, ["x"], [], text="d1")])
    assert [c[0] for c in delimits.calls] == [["main"]]


def test_the_chats_delimit_records_are_not_changed(delimits, vinsk):
    delimits.behaviour["d1"] = ("Country", "SELECT c FROM customer WHERE country")
    in_effect = [ds.svo(vinsk, ["germany"], ["x"], text="d1")]

    def splitting(parser, svos, subjects, *rest):
        for s in svos:
            s.subjects.append("split")
        subjects.append(element(parser_ostrin(), "Customer", 100))
        return [sro(parser_ostrin(), subjects=list(subjects))]

    delimits.env.outcomes = {"host": splitting}
    delimits.env.parse(main(vinsk), SVO_sub_sentences_structures_to_append_to_this_sentence=in_effect)
    assert in_effect[0].subjects == ["germany"]


def parser_ostrin():
    import importlib
    return importlib.import_module("kestrum.modules.nlp.nlp_chat_logic.ostrin")
