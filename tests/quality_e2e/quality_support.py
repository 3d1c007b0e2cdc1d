"""Whole sentences through the parser, the query parse driver and the SQL executor."""
from __future__ import annotations

import importlib


def svo_records(sentence, text):
    vinsk = importlib.import_module("kestrum.modules.nlp.nlp_chat_logic.vinsk")
    items, pipeline, locale = vinsk.parse_NL_sentence_into_SVO_structures(None, sentence, text, None, None)
    return items[0]["SVO_sub_sentences_structures_in_a_sentence"], locale


def parse(sentence, text, connector=None):
    ostrin = importlib.import_module("kestrum.modules.nlp.nlp_chat_logic.ostrin")
    grellin = importlib.import_module("kestrum.modules.nlp.nlp_chat_logic.grellin")
    svos, locale = svo_records(sentence, text)
    if connector is None:
        types, attributes, relations = grellin.grellin_data_model_in_memory_db(None, sentence, None)
    else:  # the connector's own schema, as the answering pipeline gives it
        types, attributes, relations = grellin.grellin_data_model_from_db(connector, locale=locale)
    synonyms = grellin.initialize_synonyms(locale, None)
    return ostrin.parse_SVO_structures_into_query_SRO_sentence_schemas_for_one_sentence(
        None, sentence, svos, types, attributes, relations, synonyms, locale=locale, sentence_text=text,
        sentence_action_to_execute="query", DbConnector_entity=connector,
        sentence_executable_command_type="ORM SQL" if connector is None else "SQL")


def answer(sentence, text, connector=None):
    """(the chosen schema's command, its rows as a DataFrame, the chosen connector)."""
    tamberl = importlib.import_module("kestrum.modules.nlp.platform.tamberl")
    schemas, chosen, score = parse(sentence, text, connector)
    assert schemas and score > 0, (text, score)
    command = schemas[0].sentence_executable_command
    own = None if chosen is None or chosen.database_alias == "local_app_db" else chosen
    rset, frame, cursor, conn, ok = tamberl.dw_execute_sql(None, sentence, command, DbConnector_entity=own)
    assert ok, command
    return command, frame, chosen


def ask_pipeline(session, text, connector):
    """The whole answering pipeline: (the commands that ran, joined, and the last answer's rows)."""
    import kestrum.modules.nlp.nlp_chat_logic.quavel as quavel
    from kestrum.modules.nlp.models import NLSentence

    sentence = NLSentence(nl_sentence=text, nl_sentence_language="en")
    session.add(sentence)
    session.commit()
    lake = []
    result = quavel.parse_and_execute_actions_for_all_sentences(
        None, sentence, reuse_existing_db_query_sentences=False, LLM_VuvedEdizIrid=lake,
        DbConnector_entity=connector)
    commands = [s.sentence_executable_command or "" for entry in result[1] for s in (entry or [])]
    return "\n".join(commands), (lake[-1] if lake else None)


def sqlite_connector(session, path, alias, script):
    """A SQLite file made from `script` at `path`, registered as the DB connector `alias`."""
    import sqlite3

    from kestrum.modules.nlp.models import DbConnector

    with sqlite3.connect(path) as c:
        c.executescript(script)
    row = DbConnector(database_alias=alias, database_priority=0.0, database_server_type="Sqlite",
                      database_name=str(path))
    session.add(row)
    session.commit()
    session.refresh(row)
    return row


def server_connector(session, request, backend, prefix, script):
    """A database of the session's `backend` server ("postgres" or "mariadb") made from `script`
    (statements split on ";"), named `prefix` and a random suffix, registered as a DB connector."""
    import os
    import uuid

    import sqlalchemy as sa

    from kestrum.modules.nlp.models import DbConnector

    # The server runs as another user, who cannot enter the test's working directory.
    here = os.getcwd()
    os.chdir("/")
    try:
        server = request.getfixturevalue(f"{backend}_server")
    finally:
        os.chdir(here)
    name = f"{prefix}_{uuid.uuid4().hex[:8]}"
    engine = sa.create_engine(server.create_database(name))
    try:
        with engine.begin() as conn:
            for statement in script.split(";"):
                if statement.strip():
                    conn.exec_driver_sql(statement)
    finally:
        engine.dispose()
    row = DbConnector(database_alias=name, database_priority=0.0, **server.connector_fields(database_name=name))
    session.add(row)
    session.commit()
    session.refresh(row)
    return row
