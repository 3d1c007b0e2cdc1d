"""What a sentence's query parse keeps for its whole length, warm, beside the reference ways in the same run:

- settings: the settings object the module's own dw_obtain_config first gives is kept for the parse's
  other reads (the match threshold, the verb-lemma fallback, the attribute-value synonyms, attributes by
  classification), against dw_obtain_config asked at each read;
- log level: the host's log level tested by the parse's first Logger kept for the parse's other Loggers,
  against the host's test made by each Logger (the module's `_log_level_per_scope` off).

The settings reference way replaces the module's function by a forwarding one, which the kept object is
never taken for. Both ways are checked equal first: whole answers of the table questions (commands,
frames, stored answers, page; see runner.py), then timed interleaved with the phases' self
times (the parse's reads count in match+compose); then the query parse alone (its commands and score
checked equal first), where the difference is not lost in the whole answer's spread. One comparison per
kept item.

The builtins and sqlalchemy modules kept for the attribute search and the primary keys, and a file-backed
synonyms table's attribute-value column known from its kept column, have no reference way left to switch
to: bench_pipeline.py before and after shows them.

Not a test. Run with `.venv/bin/python bench/bench_parse_scope.py [runs]` (default 100 per question and
way)."""
from __future__ import annotations

import importlib

from bench_pipeline import TABLE_QUESTIONS
import runner
from runner import AnswerHarness, print_report
from sample_host import seeded_sample_host


def forwarding(function):
    def forward(*args, **kwargs):
        return function(*args, **kwargs)
    return forward


class ParseAlone:
    """One sentence's query parse alone (the driver's entry, as the pipeline calls it), on a fresh parse of
    the sentence each time (the driver writes the chosen terms back into the structures it is given)."""

    def __init__(self, harness, text):
        self.vinsk = importlib.import_module("kestrum.modules.nlp.nlp_chat_logic.vinsk")
        self.ostrin = importlib.import_module("kestrum.modules.nlp.nlp_chat_logic.ostrin")
        self.grellin = importlib.import_module("kestrum.modules.nlp.nlp_chat_logic.grellin")
        self.text = text
        self.sentence = harness.store(text)

    def prepare(self):
        """The parse's inputs, made afresh (untimed)."""
        items, _, locale = self.vinsk.parse_NL_sentence_into_SVO_structures(None, self.sentence, self.text, None, None)
        svos = items[0]["SVO_sub_sentences_structures_in_a_sentence"]
        types, attributes, relations = self.grellin.grellin_data_model_in_memory_db(None, self.sentence, None)
        synonyms = self.grellin.initialize_synonyms(locale, None)
        self.inputs = (svos, types, attributes, relations, synonyms, locale)

    def run(self):
        """The parse of the inputs prepared: its commands and score."""
        svos, types, attributes, relations, synonyms, locale = self.inputs
        schemas, _, score = self.ostrin.parse_SVO_structures_into_query_SRO_sentence_schemas_for_one_sentence(
            None, self.sentence, svos, types, attributes, relations, synonyms, locale=locale, sentence_text=self.text,
            sentence_action_to_execute="query", DbConnector_entity=None, sentence_executable_command_type="ORM SQL")
        return [s.sentence_executable_command for s in schemas], score


def parse_alone(harness, reference, runs, label):
    """The query parse of each table question both ways: checked equal, then timed in ABBA order."""
    for text in TABLE_QUESTIONS:
        parse = ParseAlone(harness, text)
        parse.prepare()
        parse.run()  # warm

        def setup(way, parse=parse):
            reference(way != "now")
            parse.prepare()
        if not runner.measure(f"    the query parse alone, {text!r} ({label})", {"now": parse.run, "reference": parse.run},
                              2 * runs, unit="ms", setup=setup, saved=True, digits=3, what="parses"):
            return False
    return True


def main(runs: int) -> int:
    _, engine = seeded_sample_host("kestrum-bench-parse-scope-")
    harness = AnswerHarness(engine)
    ostrin = importlib.import_module("kestrum.modules.nlp.nlp_chat_logic.ostrin")
    ways = (("settings", "dw_obtain_config", forwarding(ostrin.dw_obtain_config)),
            ("log level", "_log_level_per_scope", False))
    for label, attribute, replacement in ways:
        own = getattr(ostrin, attribute)

        def reference(on, attribute=attribute, own=own, replacement=replacement):
            setattr(ostrin, attribute, replacement if on else own)

        report = runner.compare_answers(harness, reference, runs)
        if report is None:
            return 1
        print(f"== {label}: {attribute} {'on' if own is True else 'kept for the parse'}, reference "
              f"{'off' if replacement is False else 'asked at each read'}")
        print_report(report, runs, label=f"{label}: ")
        with runner.switched_off(reference):
            alone = parse_alone(harness, reference, runs, label)
        if not alone:
            return 1
    return 0


if __name__ == "__main__":
    runner.main(main, 100)
