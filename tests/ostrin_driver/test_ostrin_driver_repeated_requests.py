"""An object term with no entity type of its own asks the entity-type matcher the same question again
(and, when relations are not enforced, once more without them): with the module's own matchers and no
trace line printed the first answer stands for the repeats. The parses must be those made with the
matcher replaced by a forwarding function (every request made), and the trace lines, when printed, too."""
from __future__ import annotations

import importlib
import re

import pytest

OSTRIN = "kestrum.modules.nlp.nlp_chat_logic.ostrin"
MATCHER = "determine_SO_entity_type_and_relation_in_schema"

# (sentence, relations among entity types enforced)
CASES = [
    ("list the customers in Germany", False),
    ("list the customers in Germany", True),
    ("show the number of customers per country", False),
    ("show the total sales by country", False),
    ("show the total sales by country", True),
    ("list the invoices of customers in Germany", False),
    ("list the invoices of customers in Germany", True),
]


def set_log_level(workdir, level):
    config = workdir / "dw_config.ini"
    text = re.sub(r"\[logging\][^\[]*", "", config.read_text(encoding="utf-8"))
    config.write_text(text + f"[logging]\nlog_up_to_relevance = {level}\n", encoding="utf-8")


def parse(sentence, text, enforce):
    vinsk = importlib.import_module("kestrum.modules.nlp.nlp_chat_logic.vinsk")
    ostrin = importlib.import_module(OSTRIN)
    grellin = importlib.import_module("kestrum.modules.nlp.nlp_chat_logic.grellin")
    items, _, locale = vinsk.parse_NL_sentence_into_SVO_structures(None, sentence, text, None, None)
    svos = items[0]["SVO_sub_sentences_structures_in_a_sentence"]
    types, attributes, relations = grellin.grellin_data_model_in_memory_db(None, sentence, None)
    synonyms = grellin.initialize_synonyms(locale, None)
    schemas, connector, score = ostrin.parse_SVO_structures_into_query_SRO_sentence_schemas_for_one_sentence(
        None, sentence, svos, types, attributes, relations, synonyms, locale=locale, sentence_text=text,
        sentence_action_to_execute="query", sentence_executable_command_type="ORM SQL",
        enforce_schema_relations_among_entity_types=enforce)
    # The host database's connector record is made at each call: its creation time is not the parse's.
    shown = re.sub(r"datetime\.datetime\([^)]*\)", "datetime", repr((schemas, score, svos)))
    return [s.sentence_executable_command for s in schemas], shown


class CountedElements:
    """Counts the object entity type elements made (each matcher request makes one or more): the element
    class, the one the module's namespace holds, gets a counting __init__."""

    def __init__(self, ostrin, monkeypatch):
        cls = ostrin.schema_object_entity_type_class
        real = cls.__init__
        self.made = 0
        counter = self

        def counting(self_, *args, **kwargs):
            counter.made += 1
            real(self_, *args, **kwargs)

        monkeypatch.setattr(cls, "__init__", counting)


@pytest.mark.parametrize("text, enforce", CASES)
def test_the_first_answer_stands_for_the_repeated_requests(sample_host, sentence, workdir, monkeypatch, text, enforce):
    ostrin = importlib.import_module(OSTRIN)
    set_log_level(workdir, 0)
    counted = CountedElements(ostrin, monkeypatch)
    own = getattr(ostrin, MATCHER)
    found = {}
    for replaced in (True, False, True):
        monkeypatch.setattr(ostrin, MATCHER, (lambda *a, **k: own(*a, **k)) if replaced else own)
        counted.made = 0
        found.setdefault(replaced, []).append((parse(sentence, text, enforce), counted.made))
    (every, every_made), (again, again_made) = found[True]
    (first, first_made), = found[False]
    assert every == again == first and first[0] and first[0][0]
    # Each sentence has an object term that names no entity type ("Germany", "country"): its repeated
    # requests (two when relations are not enforced, one when they are) are left out.
    assert first_made < every_made == again_made


@pytest.mark.parametrize("text, enforce", [CASES[0], CASES[4]])
def test_printed_trace_lines_keep_every_request(sample_host, sentence, workdir, monkeypatch, capsys, text, enforce):
    """With the matcher's lines printed, the repeats are made: the lines are those of the forwarding run."""
    ostrin = importlib.import_module(OSTRIN)
    set_log_level(workdir, 2)
    own = getattr(ostrin, MATCHER)
    # Whatever an earlier test left loaded, both runs find the caches loaded (their first loads print).
    parse(sentence, text, enforce)
    runs = {}
    for replaced in (True, False):
        monkeypatch.setattr(ostrin, MATCHER, (lambda *a, **k: own(*a, **k)) if replaced else own)
        capsys.readouterr()
        result = parse(sentence, text, enforce)
        lines = re.sub(r"datetime\.datetime\([^)]*\)", "datetime", capsys.readouterr().err)
        # Object addresses in printed records differ from run to run.
        runs[replaced] = (result, re.sub(r" at 0x[0-9a-f]+", "", lines))
    assert runs[True] == runs[False]
    assert runs[False][1].count("In determine_SO_entity_type_and_relation_in_schema") >= 3


# (module, name replaced, whether the parse calls it here: matching by meaning is off on the sample host)
@pytest.mark.parametrize("module, replaced, reached", [
    (OSTRIN, "best_text_match", True), (OSTRIN, "best_word_by_word_name_or_label_match", True),
    (OSTRIN, "determine_schema_name_by_synonym", True), (OSTRIN, "semantic_matching_is_enabled", True),
    (OSTRIN, "term_names_a_schema_attribute", False), (OSTRIN, "dw_log", True),
    ("kestrum.modules.nlp.nlp_chat_logic.rostane", "dw_log", False),
])
def test_a_replaced_neighbour_keeps_every_request(sample_host, sentence, workdir, monkeypatch, module, replaced,
                                                  reached):
    """A function the matcher reaches that is not the module's own (it may count or vary its answers), or a
    log function of the semantic matcher that is not the host's, has every request made."""
    ostrin = importlib.import_module(OSTRIN)
    set_log_level(workdir, 0)
    counted = CountedElements(ostrin, monkeypatch)
    text, enforce = CASES[0]
    own = getattr(ostrin, MATCHER)
    monkeypatch.setattr(ostrin, MATCHER, lambda *a, **k: own(*a, **k))
    every = parse(sentence, text, enforce), counted.made
    monkeypatch.setattr(ostrin, MATCHER, own)
    holder = importlib.import_module(module)
    real = getattr(holder, replaced)
    calls = []
    monkeypatch.setattr(holder, replaced, lambda *a, **k: calls.append(1) or real(*a, **k))
    counted.made = 0
    assert (parse(sentence, text, enforce), counted.made) == every
    assert bool(calls) == reached


@pytest.mark.parametrize("text, enforce", CASES)
def test_the_kept_synonyms_columns_give_the_parse_of_a_table_read_in_the_parse(sample_host, sentence, workdir,
                                                                              monkeypatch, text, enforce):
    """The matchers read grellin's file-backed synonyms table's columns kept for the process; a copy of the
    table, which grellin does not keep, is read in the parse: the parses are the same."""
    grellin = importlib.import_module("kestrum.modules.nlp.nlp_chat_logic.grellin")
    kept = parse(sentence, text, enforce)
    real = grellin.initialize_synonyms
    monkeypatch.setattr(grellin, "initialize_synonyms", lambda *a, **k: real(*a, **k).copy())
    assert parse(sentence, text, enforce) == kept and kept[0]


@pytest.mark.parametrize("text, enforce", CASES)
def test_parses_on_the_kept_host_schema_tables_equal_those_on_copies(sample_host, sentence, workdir, monkeypatch,
                                                                    text, enforce):
    """grellin's host schema tables have their columns (and the relations' lower-cased names) kept for the
    process; copies of them, which grellin does not keep, are read within the parse: the parses are the same."""
    grellin = importlib.import_module("kestrum.modules.nlp.nlp_chat_logic.grellin")
    kept = parse(sentence, text, enforce)
    real = grellin.grellin_data_model_in_memory_db
    monkeypatch.setattr(grellin, "grellin_data_model_in_memory_db",
                        lambda *a, **k: tuple(t.copy() for t in real(*a, **k)[:3]))
    assert parse(sentence, text, enforce) == kept and kept[0]
