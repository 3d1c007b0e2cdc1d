"""One answering attempt: schema, pieces, replay and reuse of stored answers, the ladder, the separate
asks chain and the closing bookkeeping."""
from __future__ import annotations

import json
import types

import pytest

VINSK = "kestrum.modules.nlp.nlp_chat_logic.vinsk"
GRELLIN = "kestrum.modules.nlp.nlp_chat_logic.grellin"
SORVIK = "kestrum.modules.nlp.nlp_chat_logic.sorvik"


def record(text, stored=None, replay=False, subs=()):
    return {"sentence_doc_as_html": "", "SVO_structure_text": text, "sentence_text": text,
            "SVO_sub_sentences_structures_in_a_sentence": list(subs), "existing_NLAnswer_entity": stored,
            "replay_existing_NLAnswer": replay}


def stored_answer(**kw):
    fields = dict(eid=11, answering_method="direct_llm", answer_confidence=0.8, saved_input_tokens=1,
                  saved_output_tokens=2, consumed_input_tokens=3, consumed_output_tokens=4, db_query_string="",
                  nl_answer_content_json='{"answer_view_content": "stored face", "steps_view_content": "stored steps"}',
                  nl_sentence="how many customers", action_to_execute='["query", []]', db_query_dialect="ORM SQL",
                  nl_answer_labels="{}")
    fields.update(kw)
    return types.SimpleNamespace(**fields)


class Env:
    def __init__(self, quavel, monkeypatch, records, recorder):
        import importlib

        vinsk = importlib.import_module(VINSK)
        grellin = importlib.import_module(GRELLIN)
        sorvik = importlib.import_module(SORVIK)
        self.records = records
        self.connector_error = None
        self.ladder = recorder(self._ladder)
        self.parse = recorder(lambda *a, **k: (self.records, "nlp", "en"))
        monkeypatch.setattr(vinsk, "parse_NL_sentence_into_SVO_structures", self.parse, raising=False)
        monkeypatch.setattr(grellin, "grellin_data_model_in_memory_db", lambda *a: ("host t", "host a", "host r"))
        monkeypatch.setattr(grellin, "grellin_data_model_for_answering", self._connector_schema)
        monkeypatch.setattr(grellin, "initialize_synonyms", lambda *a, **k: "synonyms")
        monkeypatch.setattr(sorvik, "compose_view_content_for_nl_sentence", lambda text, *a, **k: f"<q>{text}</q>",
                            raising=False)
        monkeypatch.setattr(quavel, "parse_and_execute_actions_for_a_sentence_via_dw_or_llm", self.ladder)

    def _connector_schema(self, connector, locale=None):
        if self.connector_error:
            raise self.connector_error
        return ("db t", "db a", "db r")

    def _ladder(self, *args, **kw):
        views = kw["dw_render_views_content"]
        views.append({"element_to_render_as_view": f"ladder {args[2]}", "row_column": [0, 0],
                      "sentence_ask_text": "", "element_support_content": ""})
        return ([f"schema {args[2]}"], [], [f"schema {args[2]}"], kw["LLM_VuvedEdizIrid"], args[5], args[6], args[7],
                args[8], args[9], views)


@pytest.fixture
def env(quavel, monkeypatch, recorder, settings, workdir):
    settings(use_db_query_in_nlp_if_available="true", answer_asks_via_llm="false")

    def make(records):
        return Env(quavel, monkeypatch, records, recorder)
    return make


def entity(**kw):
    fields = dict(nl_sentence="how many customers", nl_asks_sentence=None, show_results_context=False,
                  nl_sentence_language="en", maximum_chart_columns=2, eid=3, nl_answers=[])
    fields.update(kw)
    return types.SimpleNamespace(**fields)


def attempt(quavel, e, **kw):
    return quavel._parse_and_execute_actions_for_all_sentences_once(None, e, **kw)


def test_replay_of_a_stored_answer(quavel, env, dw_log, monkeypatch):
    import kestrum.modules.nlp.platform.dremont as dremont

    appended = []
    real = dremont.dw_append_view_content
    monkeypatch.setattr(dremont, "dw_append_view_content", lambda views, **kw: appended.append(kw) or real(views, **kw))
    e = env([record("how many customers", stored_answer(), replay=True), record("per country")])
    sro = []
    result = attempt(quavel, entity(), SRO_sentence_schemas_in_all_ask_sentences=sro, render_dw_commands_results=False)
    assert appended[0]["sentence_ask_text"] == "" and appended[0]["element_to_render_as_view"] == "stored face"
    assert (appended[0]["answer_confidence"], appended[0]["consumed_output_tokens"]) == (0.8, 4)
    assert "Replaying the stored NLAnswer 11 (direct_llm) for: how many customers" in dw_log.texts()
    assert [c[0][2] for c in e.ladder.calls] == ["per country"]
    assert sro == [[], ["schema per country"]] and result[1] is sro and result[3] is sro
    assert result[2] == [[], []]


def test_not_answered_stored_mapping_is_answered_afresh(quavel, env, dw_log):
    content = json.dumps({"answer_view_content": "no luck", "has_answer": False})
    e = env([record("how many customers", stored_answer(nl_answer_content_json=content), replay=True)])
    attempt(quavel, entity())
    assert len(e.ladder.calls) == 1


def test_stored_query_reuse(quavel, env, dw_log):
    stored = stored_answer(db_query_string="SELECT count(*) FROM customer", nl_answer_content_json="")
    e = env([record("how many customers", stored)])
    result = attempt(quavel, entity())
    (existing,) = e.ladder.calls[0][1]["existing_SRO_sentence_schemas_in_one_sentence"]
    assert existing.sentence_executable_command == "SELECT count(*) FROM customer"
    assert existing.sentence_action_to_execute == "query" and existing.sentence_db_connector_entities == [None]
    assert e.ladder.calls[0][0][5:8] == ("ORM SQL", None, "host t")
    assert result[5:] == ("ORM SQL", None)


def test_unreadable_stored_query_is_answered_afresh(quavel, env, dw_log):
    stored = stored_answer(db_query_string="SELECT 1", nl_answer_content_json="", action_to_execute="not json")
    e = env([record("how many customers", stored)])
    attempt(quavel, entity())
    assert e.ladder.calls[0][1]["existing_SRO_sentence_schemas_in_one_sentence"] == []
    assert any("cannot be reused" in t for t in dw_log.texts())


def test_unreadable_connector_schema_keeps_the_connector(quavel, env, dw_log):
    e = env([record("top 5 countries by total sales"), record("how many customers per country")])
    e.connector_error = ConnectionError("server down")
    connector = types.SimpleNamespace(eid=4, database_alias="chinook_pg", database_name="chinook")
    sro = []
    result = attempt(quavel, entity(), DbConnector_entity=connector, SRO_sentence_schemas_in_all_ask_sentences=sro)
    assert e.ladder.calls == []
    assert result[5:] == ("SQL", connector)
    assert result[0].count("could not be read") == 2 and "chinook_pg" in result[0]
    assert sro == [[], []]
    assert any('Schema introspection failed for "chinook_pg"' in t for t in dw_log.texts())


def test_load_answering_schema(quavel, env, dw_log):
    env([])
    assert quavel.load_answering_schema(None, entity(), None) == ("host t", "host a", "host r", "ORM SQL", None)
    connector = types.SimpleNamespace(database_alias="", database_name="")
    assert quavel.load_answering_schema(None, entity(), connector)[3:] == ("SQL", connector)


def test_load_answering_schema_falls_back(quavel, env, dw_log):
    e = env([])
    e.connector_error = OSError("unreachable")
    connector = types.SimpleNamespace(database_alias="", database_name="")
    assert quavel.load_answering_schema(None, types.SimpleNamespace(), connector) == (
        "host t", "host a", "host r", "ORM SQL", None)
    assert any('Schema introspection failed for "unknown"' in t for t in dw_log.texts())


def test_rendering_off_and_no_pieces(quavel, env, dw_log, workdir):
    import pandas as pd

    e = env([])
    lake = [pd.DataFrame({"a": [1]})]
    result = attempt(quavel, entity(nl_sentence_name="Sales"), render_dw_commands_results=False, LLM_VuvedEdizIrid=lake,
                     target_entities=[object()])
    assert result[0] == "" and e.ladder.calls == [] and result[4] is lake
    assert (workdir / "assets/dw_knowledge_datalake/DataFrames/Sales_1.csv").exists()


@pytest.mark.parametrize("direct", [True, False])
def test_chatty_library_loggers_end_at_error(quavel, env, dw_log, monkeypatch, direct):
    """An attempt quiets the HTTP and tracing libraries' loggers, whatever their level was (the loggers read
    from the manager's dict or through getLogger)."""
    import logging

    monkeypatch.setattr(quavel, "_known_loggers_direct", direct)

    names = ["httpx", "ibm_watsonx_ai", "langsmith", "langsmith.client"]
    before = {name: logging.getLogger(name).level for name in names}
    try:
        logging.getLogger("httpx").setLevel(logging.DEBUG)
        logging.getLogger("langsmith").setLevel(logging.ERROR)
        env([])
        attempt(quavel, entity(), render_dw_commands_results=False)
        assert [logging.getLogger(name).level for name in names] == [logging.ERROR] * 4
        assert logging.getLogger("langsmith.client").getEffectiveLevel() == logging.ERROR
    finally:
        for name, level in before.items():
            logging.getLogger(name).setLevel(level)


def test_attempt_leaves_pandas_rows_unlimited(quavel, env, dw_log, monkeypatch):
    """display.max_rows ends None after an attempt whatever it was; a replaced set_option is still called."""
    import pandas as pd

    env([])
    for direct in (True, False):
        monkeypatch.setattr(quavel, "_display_option_kept", direct)
        pd.options.display.max_rows = 7
        attempt(quavel, entity(), render_dw_commands_results=False)
        assert pd.get_option("display.max_rows") is None
        attempt(quavel, entity(), render_dw_commands_results=False)
        assert pd.get_option("display.max_rows") is None
    # The option's validator tells whether it was set again: not while it holds None already.
    import pandas._config.config as options

    checked = []
    registered = options._registered_options["display.max_rows"]
    monkeypatch.setitem(options._registered_options, "display.max_rows",
                        registered._replace(validator=lambda v: checked.append(v) or registered.validator(v)))
    for direct, sets in ((True, []), (False, [None])):
        monkeypatch.setattr(quavel, "_display_option_kept", direct)
        checked.clear()
        attempt(quavel, entity(), render_dw_commands_results=False)
        assert checked == sets
    asked = []
    own = pd.set_option
    monkeypatch.setattr(quavel, "_display_option_kept", True)
    monkeypatch.setattr(pd, "set_option", lambda *a: asked.append(a) or own(*a))
    attempt(quavel, entity(), render_dw_commands_results=False)
    assert asked == [("display.max_rows", None)]


def test_separate_asks_without_tools(quavel, env, dw_log, monkeypatch):
    import kestrum.modules.nlp.nlp_chat_logic.vinsk as vinsk

    env([])
    monkeypatch.setattr(vinsk, "split_lines_to_parse", lambda *a, **k: ("en", "nlp", ["what is a customer", "?!"]))
    result = attempt(quavel, entity(nl_asks_sentence="what is a customer ?!"))
    assert result[0].startswith("<q>what is a customer</q><br>No tools are configured to answer this type of request.")
    assert result[0].count("No tools are configured") == 1


def test_separate_asks_missing_setting(quavel, env, dw_log, monkeypatch):
    import kestrum.modules.nlp.nlp_chat_logic.quavel as q

    env([])
    real = q.dw_obtain_config

    class Config:
        def __init__(self):
            self.inner = real()

        def getboolean(self, section, key, **kw):
            if key == "answer_asks_via_pandasai":
                raise KeyError(key)
            return self.inner.getboolean(section, key, **kw)

    monkeypatch.setattr(q, "dw_obtain_config", Config)
    attempt(quavel, entity(nl_asks_sentence="what is a customer"))
    assert "An error has occurred in parse_and_execute_actions_for_all_sentences, entity.nl_asks_sentence." in dw_log.texts()


def test_collect_delimit_structures(quavel, env, svo, monkeypatch, dw_log):
    import kestrum.modules.nlp.nlp_chat_logic.grellin as grellin
    import kestrum.modules.nlp.nlp_chat_logic.vinsk as vinsk

    delimit_answer = types.SimpleNamespace(action="delimit")
    other_answer = types.SimpleNamespace(action="query")
    clause = svo("narrow", type="Clause", text="clause")
    first, second = svo("show", text="show"), svo("restrict", text="restrict")
    colloquial = types.SimpleNamespace(SVO_structures=["interpretation"])
    records = {
        "stored delimit": [record("stored delimit", stored=delimit_answer, subs=[first])],
        "stored query": [record("stored query", stored=other_answer, subs=[second])],
        "determined": [dict(record("determined", subs=[clause, first, second]), colloquial_context=colloquial)],
    }
    e = env([])
    monkeypatch.setattr(vinsk, "parse_NL_sentence_into_SVO_structures",
                        lambda self_, entity, text, redis_db, attributes: (records[text], "nlp", "en"), raising=False)
    monkeypatch.setattr(vinsk, "nl_answer_action_to_execute", lambda answer: answer.action, raising=False)
    loads = []
    monkeypatch.setattr(grellin, "initialize_synonyms", lambda *a, **k: loads.append(a) or "synonyms")
    determined = []
    monkeypatch.setattr(quavel, "determine_action_to_execute",
                        lambda verb, *a, **k: determined.append(verb) or ("delimit" if verb == "restrict" else "query", []))
    sentences = [entity(nl_sentence=t) for t in ("stored delimit", "stored query")]
    assert quavel.collect_delimit_SVO_structures_of_sentences(sentences) == [first]
    assert loads == [] and determined == []
    assert quavel.collect_delimit_SVO_structures_of_sentences([entity(nl_sentence="determined")] + sentences) == [
        clause, first, second, "interpretation", first]
    assert determined == ["show", "restrict"] and len(loads) == 1
    assert quavel.collect_delimit_SVO_structures_of_sentences([]) == []


def test_a_candidate_with_verbs_but_no_verb_token_is_asked_with_an_empty_verb(quavel, env, svo, monkeypatch):
    """A verbless question (verbs listed, no verb token) goes to the action determination with the empty
    verb, as the native answering of the same sentence does, and the chat's context is still collected."""
    import kestrum.modules.nlp.nlp_chat_logic.grellin as grellin
    import kestrum.modules.nlp.nlp_chat_logic.vinsk as vinsk

    verbless, restrict = svo("is", text="verbless"), svo("restrict", text="restrict")
    verbless.verb_tokens = []
    e = env([])
    monkeypatch.setattr(vinsk, "parse_NL_sentence_into_SVO_structures",
                        lambda self_, entity, text, redis_db, attributes: ([record(text, subs=[verbless, restrict])],
                                                                           "nlp", "en"), raising=False)
    monkeypatch.setattr(grellin, "initialize_synonyms", lambda *a, **k: "synonyms")
    determined = []
    monkeypatch.setattr(quavel, "determine_action_to_execute",
                        lambda verb, *a, **k: determined.append(verb) or ("delimit" if verb == "restrict" else "query", []))
    assert quavel.collect_delimit_SVO_structures_of_sentences([entity(nl_sentence="s")]) == [verbless, restrict]
    assert determined == ["", "restrict"]


def test_collect_delimit_structures_reads_the_schema_once_per_language(quavel, env, monkeypatch):
    """The context's sentences share their connector: each language's answering schema is read once, and
    each sentence is parsed with its own language's attributes; a stand-in loader is still asked per sentence."""
    import kestrum.modules.nlp.nlp_chat_logic.grellin as grellin
    import kestrum.modules.nlp.nlp_chat_logic.vinsk as vinsk

    env([])
    asked, parsed_with = [], []
    monkeypatch.setattr(grellin, "grellin_data_model_for_answering",
                        lambda connector, locale=None: asked.append(locale) or (f"{locale} t", f"{locale} a", "r"))
    monkeypatch.setattr(vinsk, "parse_NL_sentence_into_SVO_structures",
                        lambda self_, entity, text, redis_db, attributes: parsed_with.append(attributes)
                        or ([record(text)], "nlp", "en"), raising=False)
    connector = types.SimpleNamespace(database_alias="shop", database_name="shop")
    sentences = [entity(nl_sentence=f"s{i}", nl_sentence_language=language)
                 for i, language in enumerate(["en", "de", "en", None, None])]
    assert quavel.collect_delimit_SVO_structures_of_sentences(sentences, connector) == []
    assert asked == ["en", "de", None]
    assert parsed_with == ["en a", "de a", "en a", "None a", "None a"]

    loads = []
    real = quavel.load_answering_schema
    monkeypatch.setattr(quavel, "load_answering_schema", lambda *a, **k: loads.append(a[1]) or real(*a, **k))
    quavel.collect_delimit_SVO_structures_of_sentences(sentences, connector)
    assert loads == sentences


@pytest.mark.parametrize("switch", ["use_workflow_agent", "use_agentic_planner_and_deterministic_executor",
                                    "answer_asks_via_llm"])
def test_separate_asks_after_an_unreadable_connector_schema_run_nothing(quavel, env, dw_log, monkeypatch, workdir,
                                                                         llm_hosts, switch):
    """The tables at hand after a connector whose schema could not be read are the host's: the separate
    asks get the card that says so, no agent tools are built over those tables, and neither an agent nor
    the LLM is asked (the chat model points at the fake LLM server, which sees no request)."""
    e = env([record("top 5 countries by total sales")])
    e.connector_error = ConnectionError("server down")
    (workdir / "dw_config.ini").write_text(
        "[nlp]\nuse_db_query_in_nlp_if_available = true\n"
        + "".join(f"{key} = {str(key == switch).lower()}\n" for key in
                  ("use_workflow_agent", "use_agentic_planner_and_deterministic_executor", "answer_asks_via_llm"))
        + "[LLM]\nllm_type = openai\nllm_model = gpt-test\n", encoding="utf-8")
    monkeypatch.setenv("OPENAI_API_KEY", "sk-test")
    reached = []
    for name in ("create_agent_tools", "ask_to_answer_requests_via_agent",
                 "parse_and_answer_NL_asks_for_an_ask_via_llm"):
        real = getattr(quavel, name, None)

        def spy(*args, _name=name, _real=real, **kwargs):
            reached.append((_name, kwargs.get("schema_entity_types")))
            return _real(*args, **kwargs)
        monkeypatch.setattr(quavel, name, spy, raising=False)
    connector = types.SimpleNamespace(eid=4, database_alias="chinook_pg", database_name="chinook")
    result = attempt(quavel, entity(nl_asks_sentence="how many tracks are there"), DbConnector_entity=connector)
    assert reached == [] and llm_hosts.requests == []
    assert result[0].count("could not be read") == 2 and "how many tracks are there" in result[0]
    assert result[5:] == ("SQL", connector)
