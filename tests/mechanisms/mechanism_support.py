"""Helpers of the mechanism tests: Mechanisms with their sentences, a recording stand-in for the answering
pipeline, SRO schema records and a recording log."""
from __future__ import annotations

import dataclasses
import types

SEPARATOR = "_" * 76
QUAVEL = "kestrum.modules.nlp.nlp_chat_logic.quavel"


class Log:
    """Stands in for the host's dw_log: keeps (relevance, text) of every line."""

    def __init__(self):
        self.lines: list[tuple] = []

    def __call__(self, relevance, *values, **kwargs):
        assert not kwargs, kwargs  # the repository logs without colour
        assert len(values) == 1, values
        self.lines.append((relevance, values[0]))

    def texts(self, relevance=None):
        return [str(t) for r, t in self.lines if relevance is None or r == relevance]


@dataclasses.dataclass
class Subject:
    schema_entity_type_name: str


@dataclasses.dataclass
class Record:
    """An SRO sentence schema record: the fields the repository reads (its terms one list per SVO part,
    as the pipeline makes them)."""

    sentence_schema_subjects: list
    sentence_schema_objects: list = dataclasses.field(default_factory=list)
    sentence_executable_command_type: str = "ORM SQL"

    def __str__(self):
        return "SRO_sentence_schema_class (a record's long text form)"


def ask(*type_names):
    """One ask's entry of an answer's SRO sentence schemas: a list with one record per subject."""
    return [Record([[Subject(name)]]) for name in type_names]


class Answer:
    """What the stand-in answers for one sentence: its schemas, the datasets it publishes (name, df,
    entity_type_map, raw_df) and its view; or the error it raises."""

    def __init__(self, schemas=None, *, datasets=(), view="<div>answer</div>", command_type="ORM SQL", error=None):
        self.schemas = schemas
        self.datasets = list(datasets)
        self.view = view
        self.command_type = command_type
        self.error = error


class Pipeline:
    """A recording stand-in for the answering pipeline's entry, put in the module table under quavel's name:
    answers each sentence (by its text) as `answers` says, publishing into the registry it is handed."""

    def __init__(self, answers: dict):
        self.answers = answers
        self.calls: list[tuple] = []
        self.module = types.ModuleType(QUAVEL)
        self.module.parse_and_execute_actions_for_all_sentences = self

    def __call__(self, self_arg, entity, **kwargs):
        self.calls.append((self_arg, entity, kwargs))
        answer = self.answers[entity.nl_sentence]
        if answer.error is not None:
            raise answer.error
        registry = kwargs.get("LLM_VuvedEdizIrid")
        if registry is not None:
            from kestrum.modules.nlp.nlp_chat_logic import jaspel

            targets = kwargs.get("target_entities")
            if targets and registry.get("_target_entities") is None:
                jaspel.seed_target_entities(registry, targets)
            for name, df, type_map, raw_df in answer.datasets:
                registry.append(df, name=name, entity_type_map=type_map, raw_df=raw_df)
        schemas = answer.schemas
        return (answer.view, schemas, [], schemas, registry, answer.command_type, None)


def make_mechanism(session, name, sentences=(), *, named=None):
    """A stored Mechanism defined by NL Sentences with these texts (in this order); `named` gives the
    sentences' names (None for none)."""
    from kestrum.modules.mechanism.models import Mechanism, mechanism_is_defined_using
    from kestrum.modules.nlp.models import NLSentence

    mechanism = Mechanism(mechanism_name=name)
    session.add(mechanism)
    records = []
    for i, text in enumerate(sentences):
        record = NLSentence(nl_sentence=text, nl_sentence_name=(named[i] if named else None))
        session.add(record)
        records.append(record)
    session.flush()
    for record in records:
        session.add(mechanism_is_defined_using(eid_from=mechanism.eid, eid_to=record.eid))
    session.commit()
    return mechanism


def results_of(engine, mechanism_eid):
    """{result_entity_name: eid} of a Mechanism's stored results, read in a session of its own."""
    from corvane_framework.orm import Session, select
    from kestrum.modules.mechanism.models import MechanismResult, results_in

    with Session(engine) as s:
        rows = s.execute(select(MechanismResult.result_entity_name, MechanismResult.eid)
                         .join(results_in, results_in.eid_to == MechanismResult.eid)
                         .where(results_in.eid_from == mechanism_eid)).all()
    return dict(rows)


def links_of(engine, result_eid):
    """The eid_to values of a result's stored entity links, in link order."""
    from corvane_framework.orm import Session, select
    from kestrum.modules.mechanism.models import mechanism_result_contains_entity as link

    with Session(engine) as s:
        return list(s.execute(select(link.eid_to).where(link.eid_from == result_eid).order_by(link.eid)).scalars())
