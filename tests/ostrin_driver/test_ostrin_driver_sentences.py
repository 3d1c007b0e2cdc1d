"""Whole sentences through the parser and the query parse driver, composed and run on the sample host
and on Chinook (SQLite, PostgreSQL, MariaDB) registered as DB connectors."""
from __future__ import annotations

import importlib

import pytest
import sqlalchemy as sa


def parse(sentence, text, connector=None):
    vinsk = importlib.import_module("kestrum.modules.nlp.nlp_chat_logic.vinsk")
    ostrin = importlib.import_module("kestrum.modules.nlp.nlp_chat_logic.ostrin")
    grellin = importlib.import_module("kestrum.modules.nlp.nlp_chat_logic.grellin")
    items, pipeline, locale = vinsk.parse_NL_sentence_into_SVO_structures(None, sentence, text, None, None)
    svos = items[0]["SVO_sub_sentences_structures_in_a_sentence"]
    if connector is None:
        types, attributes, relations = grellin.grellin_data_model_in_memory_db(None, sentence, None)
    else:  # the caller answers against the connector's own schema, as the answering pipeline does
        types, attributes, relations = grellin.grellin_data_model_from_db(connector, locale=locale)
    synonyms = grellin.initialize_synonyms(locale, None)
    return ostrin.parse_SVO_structures_into_query_SRO_sentence_schemas_for_one_sentence(
        None, sentence, svos, types, attributes, relations, synonyms, locale=locale, sentence_text=text,
        sentence_action_to_execute="query", DbConnector_entity=connector,
        sentence_executable_command_type="ORM SQL" if connector is None else "SQL"), svos


def run(sentence, schema, connector):
    tamberl = importlib.import_module("kestrum.modules.nlp.platform.tamberl")
    rset, frame, cursor, conn, ok = tamberl.dw_execute_sql(None, sentence, schema.sentence_executable_command,
                                                           DbConnector_entity=connector)
    assert ok, schema.sentence_executable_command
    return frame


HOST_SENTENCES = {
    "list the invoices of customers in Germany": ("FROM  invoice , customer", "customer.eid = invoice.customer_eid"),
    "show how many customers per country": ("FROM  customer", "customer.country"),
}


@pytest.mark.parametrize("text", HOST_SENTENCES)
def test_sentences_on_the_sample_host(sample_host, sentence, dw_log, text):
    (schemas, connector, score), svos = parse(sentence, text)
    assert connector.database_alias == "local_app_db" and score > 0
    command = schemas[0].sentence_executable_command
    assert all(fragment in command for fragment in HOST_SENTENCES[text]), command
    assert len(run(sentence, schemas[0], None)) > 0



def test_keyword_dictionaries_and_columns_are_read_once_per_parse(sample_host, sentence, dw_log, monkeypatch):
    """Within one query parse the synonyms table's columns are read once whatever the number of keyword
    questions; the composed commands are those made with define_keywords replaced (no memo of it)."""
    import pandas as pd

    ostrin = importlib.import_module("kestrum.modules.nlp.nlp_chat_logic.ostrin")
    grellin = importlib.import_module("kestrum.modules.nlp.nlp_chat_logic.grellin")
    reads = []

    class Counted(pd.DataFrame):
        """A synonyms table that counts the reads of its keyword-type column."""

        def __getitem__(self, key):
            if isinstance(key, str) and key == "keyword_type":
                reads.append(key)
            return super().__getitem__(key)

    real_initialize = grellin.initialize_synonyms
    monkeypatch.setattr(grellin, "initialize_synonyms", lambda *a, **k: Counted(real_initialize(*a, **k)))
    real_define = ostrin.define_keywords
    found = {}
    for replaced, text in [(True, "list the invoices of customers in Germany"),
                           (False, "list the invoices of customers in Germany"), (False, "list the customers")]:
        monkeypatch.setattr(ostrin, "define_keywords",
                            (lambda *a, **k: real_define(*a, **k)) if replaced else real_define)
        reads.clear()
        (schemas, _, _), _ = parse(sentence, text)
        found[replaced, text] = ([s.sentence_executable_command for s in schemas], len(reads))
    long_text = "list the invoices of customers in Germany"
    assert found[True, long_text][0] == found[False, long_text][0] and found[True, long_text][0][0]
    assert 0 < found[False, long_text][1] == found[False, "list the customers"][1] <= found[True, long_text][1]


def test_a_keyword_question_is_answered_once_per_parse(sample_host, sentence, workdir, monkeypatch):
    """With no trace lines wanted, the same keyword question within one query parse is answered once
    (its words' verb lemmas looked up once), unless define_keywords is replaced; the commands are the same."""
    ostrin = importlib.import_module("kestrum.modules.nlp.nlp_chat_logic.ostrin")
    config = workdir / "dw_config.ini"
    config.write_text(config.read_text(encoding="utf-8") + "[logging]\nlog_up_to_relevance = 0\n", encoding="utf-8")
    lemmas = []
    real_lemma = ostrin.verb_lemma_in_sentence
    monkeypatch.setattr(ostrin, "verb_lemma_in_sentence", lambda word: lemmas.append(word) or real_lemma(word))
    real_define = ostrin.define_keywords
    found = {}
    for replaced in (True, False):
        monkeypatch.setattr(ostrin, "define_keywords",
                            (lambda *a, **k: real_define(*a, **k)) if replaced else real_define)
        lemmas.clear()
        (schemas, _, _), _ = parse(sentence, "list the invoices of customers in Germany")
        found[replaced] = ([s.sentence_executable_command for s in schemas], list(lemmas))
    assert found[True][0] == found[False][0] and found[True][0][0]
    assert sorted(set(found[False][1])) == sorted(set(found[True][1]))
    assert len(found[False][1]) < len(found[True][1])


def test_the_verb_lemma_setting_is_read_per_parse(sample_host, sentence, workdir, monkeypatch):
    """The module's own verb-lemma setting is read once per parse, so a changed setting is seen by the next
    parse; a replaced setting function is still asked; the commands are those of the plain walk."""
    ostrin = importlib.import_module("kestrum.modules.nlp.nlp_chat_logic.ostrin")
    config = workdir / "dw_config.ini"
    import configparser

    base = configparser.ConfigParser()
    base.read(config, encoding="utf-8")
    if not base.has_section("nlp"):
        base.add_section("nlp")
    lemmas = []
    real_lemma = ostrin.verb_lemma_in_sentence
    monkeypatch.setattr(ostrin, "verb_lemma_in_sentence", lambda word: lemmas.append(word) or real_lemma(word))
    text = "list the invoices of customers in Germany"
    found = {}
    real_setting = ostrin.keyword_verb_lemma_fallback_is_enabled
    for setting, replaced in [("false", False), ("true", False), ("false", False), ("true", True), ("false", True)]:
        base.set("nlp", "keyword_verb_lemma_fallback", setting)
        with open(config, "w", encoding="utf-8") as f:
            base.write(f)
        asked = []
        monkeypatch.setattr(ostrin, "keyword_verb_lemma_fallback_is_enabled",
                            (lambda: asked.append(1) or real_setting()) if replaced else real_setting)
        lemmas.clear()
        (schemas, _, _), _ = parse(sentence, text)
        found[setting, replaced] = ([s.sentence_executable_command for s in schemas], bool(lemmas), len(asked))
    assert found["false", False][1] is False and found["true", False][1] is True
    assert found["true", True][1] is True and found["false", True][1] is False
    assert found["true", True][2] > 1 and found["false", True][2] > 1  # asked at each keyword question
    assert len({tuple(v[0]) for v in found.values()}) == 1 and found["true", False][0][0]


def test_the_settings_object_is_kept_for_one_parse(sample_host, sentence, workdir, monkeypatch):
    """With the module's own dw_obtain_config a parse reads its settings from the object it first obtains:
    a settings file written halfway through the parse (here once the threshold is read, before the
    attribute-value synonyms are made) is seen by the next parse only (whose keyword questions then ask for no
    verb lemma). A replaced dw_obtain_config is asked
    at each read and so sees it at once. Without a change both ways compose the same commands."""
    ostrin = importlib.import_module("kestrum.modules.nlp.nlp_chat_logic.ostrin")
    config = workdir / "dw_config.ini"
    import configparser

    def write(**values):
        base = configparser.ConfigParser()
        base.read(config, encoding="utf-8")
        if not base.has_section("nlp"):
            base.add_section("nlp")
        for key, value in values.items():
            base.set("nlp", key, value)
        with open(config, "w", encoding="utf-8") as f:
            base.write(f)

    real_obtain = ostrin.dw_obtain_config
    real_augment = ostrin.augment_synonyms_with_attribute_value_synonyms
    text = "list the invoices of customers in Germany"
    found = {}
    for replaced, change in [(False, False), (True, False), (False, True), (True, True)]:
        write(keyword_verb_lemma_fallback="true", enable_attribute_value_entity_synonyms="true",
              determine_attributes_from_classification="true")
        asked = []
        monkeypatch.setattr(ostrin, "dw_obtain_config",
                            (lambda: asked.append(1) or real_obtain()) if replaced else real_obtain)

        def augment(*args, **kwargs):
            if change:  # the next reads of this parse: no value synonyms, no attributes by classification
                write(keyword_verb_lemma_fallback="false", enable_attribute_value_entity_synonyms="false",
                      determine_attributes_from_classification="false")
            return real_augment(*args, **kwargs)

        monkeypatch.setattr(ostrin, "augment_synonyms_with_attribute_value_synonyms", augment)
        lemmas = []
        real_lemma = ostrin.verb_lemma_in_sentence
        monkeypatch.setattr(ostrin, "verb_lemma_in_sentence", lambda word: lemmas.append(word) or real_lemma(word))
        (schemas, _, _), _ = parse(sentence, text)
        found[replaced, change] = ([s.sentence_executable_command for s in schemas], bool(lemmas), len(asked))
        if change:  # the next parse reads the changed file, whichever the way
            lemmas.clear()
            monkeypatch.setattr(ostrin, "augment_synonyms_with_attribute_value_synonyms", real_augment)
            parse(sentence, text)
            assert not lemmas
        monkeypatch.setattr(ostrin, "verb_lemma_in_sentence", real_lemma)
    assert found[False, False][0] == found[True, False][0] and found[False, False][0][0]
    assert found[False, False][1] and found[True, False][1]
    # The own way keeps the parse's first settings; the replaced one sees the change at its next read.
    assert found[False, True][:2] == found[False, False][:2]
    assert found[True, True][0] != found[True, False][0]
    assert found[True, False][2] > 1 and found[True, True][2] > 1


def test_the_hosts_level_is_read_once_per_parse(sample_host, sentence, capsys, monkeypatch):
    """With the host's own log function a parse tests the host's level once and keeps it for its lines: the
    lines printed equal those printed when each line's Logger tests the level and when every line is handed
    to the host's function (through a forwarding one), at each level; a level set between two parses applies
    to the next."""
    host = importlib.import_module("corvane_framework.utils._log")
    ostrin = importlib.import_module("kestrum.modules.nlp.nlp_chat_logic.ostrin")
    own = host.dw_log

    def every_line(*values, **options):  # not the host's function: it is given every line
        return own(*values, **options)

    seen = {}
    for level in ("0", "1", "2", "0"):
        monkeypatch.setenv("CORVANE_NLP_LOG_LEVEL", level)
        printed = {}
        for way, function, kept in [("kept", own, True), ("tested by each", own, False), ("every line", every_line, True)]:
            monkeypatch.setattr(ostrin, "dw_log", function)
            monkeypatch.setattr(ostrin, "_log_level_per_scope", kept)
            capsys.readouterr()
            parse(sentence, "list the customers in Germany")
            printed[way] = capsys.readouterr().err
        assert printed["kept"] == printed["tested by each"] == printed["every line"], level
        seen[level] = printed["kept"]
    assert seen["0"].count("\n") < seen["1"].count("\n") < seen["2"].count("\n")
    assert "Find attributes for" in seen["1"] and "Find attributes for" not in seen["0"]


@pytest.mark.parametrize("texts", [["list the invoices of customers in Germany", "show how many customers per country"],
                                   ["show the total of invoices per country", "list the customers"]])
def test_verb_lemmas_kept_per_parse_give_the_commands_of_the_plain_lookup(sample_host, sentence, monkeypatch, texts):
    """The bound-at-load lemma lookup, whose answers a parse keeps, composes what a replaced (never kept)
    lookup does, sentence after sentence."""
    ostrin = importlib.import_module("kestrum.modules.nlp.nlp_chat_logic.ostrin")
    real_lemma = ostrin.verb_lemma_in_sentence
    own = [[s.sentence_executable_command for s in parse(sentence, t)[0][0]] for t in texts]
    monkeypatch.setattr(ostrin, "verb_lemma_in_sentence", lambda word: real_lemma(word))
    replaced = [[s.sentence_executable_command for s in parse(sentence, t)[0][0]] for t in texts]
    assert own == replaced and all(own)


@pytest.fixture
def chinook(request, session, chinook_sqlite_file):
    from kestrum.modules.nlp.models import DbConnector

    backend = request.param
    if backend == "sqlite":
        fields = dict(database_server_type="Sqlite", database_name=str(chinook_sqlite_file))
    else:
        fields = request.getfixturevalue(f"{backend}_server").connector_fields()
    row = DbConnector(database_alias=f"chinook_{backend}", database_priority=0.0, **fields)
    session.add(row)
    session.commit()
    session.refresh(row)
    return row


# (sentence, backend, the database chosen). On PostgreSQL, whose Chinook names are snake case, the synonym's
# Customer resolves to the schema's own customer, so Chinook scores as it does on SQLite and answers first.
CHINOOK_SENTENCES = [
    ("show how many tracks per genre", "sqlite", "chinook"),
    ("show how many tracks per genre", "mariadb", "chinook"),
    ("list the invoices of customers in Germany", "sqlite", "chinook"),
    ("list the invoices of customers in Germany", "postgres", "chinook"),
    ("show how many customers per country", "sqlite", "chinook"),
    ("show how many customers per country", "postgres", "chinook"),
]


@pytest.mark.parametrize("text, chinook, chosen", CHINOOK_SENTENCES, indirect=["chinook"])
def test_sentences_on_chinook_connectors(sample_host, sentence, chinook, dw_log, text, chosen):
    (schemas, connector, score), svos = parse(sentence, text, chinook)
    assert score > 0
    if chosen == "chinook":
        assert connector is chinook and schemas[0].sentence_executable_command_type == "SQL"
        assert schemas[0].sentence_db_connector_entities == [chinook.eid]
    else:
        assert connector.database_alias == "local_app_db"
        assert schemas[0].sentence_executable_command_type == "ORM SQL"
    frame = run(sentence, schemas[0], connector)
    assert len(frame) > 0


def test_a_connector_to_a_closed_port_is_skipped(sample_host, sentence, session, dw_log):
    import socket

    from kestrum.modules.nlp.models import DbConnector

    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]  # nothing listens there once the socket is closed
    session.add(DbConnector(database_alias="gone", database_server_type="Postgres", host_name="127.0.0.1",
                            database_host_port=port, database_user_name="u", database_password="p",
                            database_name="d", database_priority=0.0))
    session.commit()
    (schemas, connector, score), svos = parse(sentence, "list the invoices of customers in Germany")
    assert connector.database_alias == "local_app_db" and schemas
    skipped = [t for t in dw_log.texts() if t.startswith('Skipping DbConnector "gone"')]
    assert len(skipped) == 1 and "\u2014 connection or introspection failed:" in skipped[0]
