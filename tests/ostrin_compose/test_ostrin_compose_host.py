"""Golden commands over the host's own models: primary keys and entity aliases from the models, the
link-table join found from the link model's foreign keys, a grouped COUNT."""
import importlib

import pytest
from sqlalchemy import text

from kestrum.modules.nlp import models


@pytest.fixture
def host_schema(host_engine, monkeypatch):
    grellin = importlib.import_module("kestrum.modules.nlp.nlp_chat_logic.grellin")
    # The host schema is cached for the process: the one made here, of the models imported so far, is
    # not kept for later tests.
    monkeypatch.setattr(grellin, "_schema_cache", {})
    return grellin.grellin_data_model_in_memory_db(None, None, None)


@pytest.fixture
def chats(session):
    first, second = models.NLChat(nl_chat_name="first"), models.NLChat(nl_chat_name="second")
    sentences = [models.NLSentence(nl_sentence=t) for t in ("a", "b", "c")]
    session.add_all([first, second, *sentences])
    session.commit()
    for link in ((first, sentences[0]), (first, sentences[1]), (second, sentences[2])):
        session.add(models.has_nl_sentence(eid_from=link[0].eid, eid_to=link[1].eid))
    session.commit()
    return {first.eid: 2, second.eid: 1}


def test_grouped_count_through_the_link_table(ostrin, host_schema, chats, synonyms, entity, relation, sro, host_engine):
    types, attributes, relations = host_schema
    types = types.copy()
    # No title column for sentences: they are counted per chat.
    types["ENTITY_TYPE_MAIN_ATTRIBUTE_NAMES"] = [[] if n == "NLSentence" else v for n, v in
                                                 zip(types["ENTITY_TYPE_NAME"], types["ENTITY_TYPE_MAIN_ATTRIBUTE_NAMES"])]
    p = ostrin.QueryParser(schema_entity_types=types, schema_entity_attributes=attributes, schema_relations=relations,
                           synonyms_df=synonyms, sentence_executable_command_type="SQL")
    chat = entity("NLChat")
    schema = sro("SQL", subjects=[[chat]], relations=[[relation("has_nl_sentence", "NLChat", "NLSentence")]],
                 objects=[[entity("NLSentence", cls="schema_object_entity_type_class")]], groups=[[chat]])
    command = p.create_SRO_sentence_schema(schema).sentence_executable_command
    assert "dw_nlchat.eid as nlchat__eid" in command
    assert 'COUNT(dw_nlsentence.eid) as "NLSentence (count)"' in command
    assert "dw_nlchat.eid = has_nl_sentence.eid_from  AND dw_nlsentence.eid = has_nl_sentence.eid_to" in command
    assert "GROUP BY  dw_nlchat.eid" in command
    with host_engine.connect() as conn:
        rows = conn.execute(text(command)).fetchall()
    assert dict(rows) == chats


def test_host_index_keeps_the_model_lookup_late_bound(ostrin, host_schema, synonyms, entity, sro, monkeypatch):
    """The index of the host tables is shared by the parses; the models behind its tables are asked of the
    module's lookup by each parse."""
    def command(tables):
        p = ostrin.QueryParser(schema_entity_types=tables[0], schema_entity_attributes=tables[1],
                               schema_relations=tables[2], synonyms_df=synonyms, sentence_executable_command_type="SQL")
        return p.create_SRO_sentence_schema(sro("SQL", subjects=[[entity("NLChat")]])).sentence_executable_command

    copies = tuple(t.copy() for t in host_schema)
    with_models = command(host_schema)
    assert "dw_nlchat.eid as nlchat__eid" in with_models and command(copies) == with_models
    with monkeypatch.context() as m:
        m.setattr(ostrin, "dw_obtain_model_by_name", lambda name, *a, **k: None)
        without = command(host_schema)
        assert without != with_models and command(copies) == without
    assert command(host_schema) == with_models
