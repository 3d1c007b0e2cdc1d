"""Fixtures of the query parse driver tests: the module, SVO records, and a driver whose neighbours
(connectors, schema loads, scope, the parser's conversion) are scripted per candidate."""
import importlib
import types

import pytest

import driver_support as ds
from driver_support import element, sro

OSTRIN = "kestrum.modules.nlp.nlp_chat_logic.ostrin"


@pytest.fixture(scope="session")
def ostrin():
    return importlib.import_module(OSTRIN)


@pytest.fixture(scope="session")
def vinsk():
    return importlib.import_module("kestrum.modules.nlp.nlp_chat_logic.vinsk")


class DriverEnv:
    def __init__(self, ostrin, monkeypatch):
        self.ostrin = ostrin
        self.registered = []
        self.scope = types.SimpleNamespace(modules=None, db_connector_eids=None, document_urls=None)
        self.unreachable = {}
        self.outcomes = {}          # candidate key -> probabilities, an exception, or a function
        self.seen = []              # one entry per conversion
        self.schema_loads = []
        self.filter_calls = []
        self.config = ds.Config()
        env = self

        def in_memory(self_, entity, redis_db):
            env.schema_loads.append("host")
            return ("host-types", "host-attributes", "host-relations")

        def from_db(candidate, locale=None):
            env.schema_loads.append(candidate.database_alias)
            if candidate.database_alias in env.unreachable:
                raise env.unreachable[candidate.database_alias]
            return tuple(f"{candidate.database_alias}-{t}" for t in ("types", "attributes", "relations"))

        def listed(entity, given):
            out = [c for c in given if c is not None]
            return out + list(env.registered) + [ds.HOST]

        def module_filter(types_, attributes, relations, modules):
            env.filter_calls.append((types_, modules))
            return (f"filtered-{types_}", attributes, relations)

        monkeypatch.setattr(ostrin, "resolve_chat_scope", lambda entity: env.scope)
        monkeypatch.setattr(ostrin, "dw_get_db_connectors_plus_app_own_db", listed)
        monkeypatch.setattr(ostrin, "grellin_data_model_from_db", from_db)
        monkeypatch.setattr(ostrin, "grellin_data_model_for_answering", from_db)
        monkeypatch.setattr(ostrin, "grellin", types.SimpleNamespace(grellin_data_model_in_memory_db=in_memory))
        monkeypatch.setattr(ostrin, "filter_schema_by_modules", module_filter)
        monkeypatch.setattr(ostrin, "dw_obtain_config", lambda: env.config)
        monkeypatch.setattr(ostrin, "augment_synonyms_with_attribute_value_synonyms",
                            lambda syn, t, a, locale, c, session=None: (syn, a), raising=False)
        for name_, plain in (("append_SRO_sentences_schemas_to_sentence_schema_entities", ds.append_start),
                             ("_any_executable_command", ds.any_executable_command),
                             ("_copy_sentence_schema_elements", ds.copy_elements),
                             ("_main_sentence_texts", ds.main_sentence_texts)):
            if not hasattr(ostrin, name_):
                monkeypatch.setattr(ostrin, name_, plain, raising=False)

        def init(self_, **fields):
            self_.__dict__.update(fields)

        parser_class = type("ScriptedParser", (), {"__init__": init})
        ostrin._add_query_parse_steps(parser_class)

        def convert(self_, svos, subjects, objects, relations, attributes, synonyms, sequence, locale, text,
                    dialect, action, specifics, level, candidate, **kw):
            key = env.key(candidate)
            env.seen.append(dict(key=key, dialect=dialect, types=self_.schema_entity_types, svos=svos,
                                 kw=kw, parser=self_, subjects=subjects, action=action))
            outcome = env.outcomes.get(key, [])
            if isinstance(outcome, Exception):
                raise outcome
            if callable(outcome):
                return outcome(self_, svos, subjects, objects, relations, attributes)
            made = [element(ostrin, f"E{i}", p) for i, p in enumerate(outcome)]
            subjects.extend(made)
            return [sro(ostrin, subjects=made)]

        parser_class.convert_SVO_sub_sentences_structures_in_a_sentence_into_SRO_sentence_schema = convert
        monkeypatch.setattr(ostrin, "QueryParser", parser_class, raising=False)

    @staticmethod
    def key(candidate):
        if candidate is None or candidate.database_alias == "local_app_db":
            return "host"
        return candidate.database_alias

    def keys_tried(self):
        return [s["key"] for s in self.seen]

    def parse(self, svos, *, entity=None, **kw):
        return self.ostrin.parse_SVO_structures_into_query_SRO_sentence_schemas_for_one_sentence(
            None, entity, svos, "caller-types", "caller-attributes", "caller-relations", "synonyms", **kw)


@pytest.fixture
def driver(ostrin, monkeypatch, dw_log):
    env = DriverEnv(ostrin, monkeypatch)
    env.log = dw_log
    return env


@pytest.fixture
def attribute(ostrin):
    def make(name="name", subject="Customer", modifiers=None, **fields):
        values = dict(schema_attribute_name=name, schema_attribute_var_name=f"{subject.lower()}.{name}",
                      schema_attribute_label=name.title(), schema_attribute_subject_name=subject,
                      schema_attribute_subject_var_name=subject.lower(),
                      schema_attribute_modifiers=[] if modifiers is None else modifiers)
        values.update(fields)
        return ostrin.schema_attribute_class(**values)
    return make
