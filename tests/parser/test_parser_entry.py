"""The parsing entry: sentences cut from an NL Sentence's text, stored answers reused or replayed, the
rest parsed; and the split of the sentence list by intent."""
from __future__ import annotations

import configparser
import importlib
import json

import pytest

KEYS = ["sentence_doc_as_html", "SVO_structure_text", "sentence_text", "SVO_sub_sentences_structures_in_a_sentence",
        "existing_NLAnswer_entity", "replay_existing_NLAnswer", "colloquial_context", "sentence_doc"]


@pytest.fixture
def loads(vinsk, nlp, monkeypatch):
    """The installed pipeline as the process pipeline, every set-up and synonyms load counted."""
    grellin = importlib.import_module("kestrum.modules.nlp.nlp_chat_logic.grellin")
    counts = {"nlp": 0, "synonyms": []}
    real_synonyms = grellin.initialize_synonyms

    def initialize_nlp(entity, redis_db, attributes, include_dbpedia):
        counts["nlp"] += 1
        return nlp, "en"

    def initialize_synonyms(locale, redis_db, *args, **kwargs):
        counts["synonyms"].append(locale)
        return real_synonyms(locale, redis_db, *args, **kwargs)

    monkeypatch.setattr(vinsk, "initialize_nlp", initialize_nlp)
    monkeypatch.setattr(grellin, "initialize_synonyms", initialize_synonyms)
    return counts


@pytest.fixture
def host(session, dw_log):
    from kestrum.modules.nlp import models as m

    class Host:
        def sentence(self, text="", language="en", chat=None):
            record = m.NLSentence(nl_sentence=text, nl_sentence_language=language)
            if chat is not None:
                record.nlchat_parents = [chat]
            session.add(record)
            session.commit()
            return record

        def chat(self):
            record = m.NLChat(nl_chat_name="chat")
            session.add(record)
            session.commit()
            return record

        def answer(self, sentence, description, query=None, content=None, action=None):
            record = m.NLAnswer(nl_answer_description=description, db_query_dialect="SQL", db_query_string=query,
                                nl_answer_content_json=content, action_to_execute=action)
            record.nl_sentences = [sentence]
            session.add(record)
            session.commit()
            return record

    return Host()


def parse(vinsk, entity, text, *args, **kwargs):
    return vinsk.parse_NL_sentence_into_SVO_structures(None, entity, text, None, None, *args, **kwargs)


def test_one_sentence_is_parsed_into_one_item(vinsk, host, loads):
    entity = host.sentence()
    items, pipeline, locale = parse(vinsk, entity, "Show the customers with <b> & sales", False)
    assert (pipeline, locale) == (vinsk.initialize_nlp(None, None, None, False)[0], "en")
    [item] = items
    assert list(item) == KEYS
    assert item["sentence_text"] == "Show the customers with <b> & sales"
    html = item["sentence_doc_as_html"]
    assert html.startswith("<h5>Show the customers with &lt;b&gt; &amp; sales</h5>")
    assert "<br><br><h3>Syntactic Structure</h3><hr>" in html and html.count("<br><br><hr>") == len(
        item["SVO_sub_sentences_structures_in_a_sentence"]) >= 1
    assert item["SVO_structure_text"] == "" and item["replay_existing_NLAnswer"] is False
    assert item["existing_NLAnswer_entity"] is None and item["sentence_doc"] is not None
    record = item["SVO_sub_sentences_structures_in_a_sentence"][0]
    assert record.verbs == ["Show"] and record.subject_tokens == [] and record.object_tokens  # tokens kept
    assert vinsk.json2html.convert(json=json.dumps({"type": record.type, "nl_sentence_text": record.nl_sentence_text})
                                   )[:40] in html


def test_empty_text_gives_nothing(vinsk, host, loads):
    assert parse(vinsk, host.sentence(), "") == ([], None, None)
    assert loads["nlp"] == 0


def test_lines_are_cleaned_and_dropped(vinsk, host, loads, dw_log):
    text = "Show the orders\r\n....\n# a comment\n'quoted\n\"quoted\n   \nList the vendors. Count the items.\nWhat is a role?"
    items, _, _ = parse(vinsk, host.sentence(), text, False)
    assert [i["sentence_text"] for i in items] == [
        "Show the orders", "List the vendors.", "Count the items.", "Explain role."]
    assert dw_log.contains("Sentences that will be parsed and executed")


def test_a_what_is_question_is_rewritten(vinsk, host, loads):
    [item] = parse(vinsk, host.sentence(), "What is a role?", False)[0]
    assert item["sentence_text"] == "Explain role." and item["sentence_doc"] is not None


def test_intent_sentences_become_items(vinsk, host, loads):
    items, _, _ = parse(vinsk, host.sentence(), "Create a bar chart and then create a pie chart.", False)
    assert [i["sentence_text"] for i in items] == ["Create a bar chart", "create a pie chart"]



class CountingPipeline:
    """The pipeline with the texts it was called with."""

    def __init__(self, nlp):
        self.nlp, self.texts = nlp, []

    def __call__(self, text):
        self.texts.append(text)
        return self.nlp(text)

    def __getattr__(self, name):
        return getattr(self.nlp, name)


def test_the_intent_split_parse_serves_the_parse_of_the_same_text(vinsk, host, loads, nlp, monkeypatch):
    """A sentence the intent split parsed is not parsed again, unless the entity linker must run on it;
    the item and its records are those of a parse of their own (the random ids and colours of the
    rendered tables aside)."""
    import re

    counting = CountingPipeline(nlp)
    monkeypatch.setattr(vinsk, "initialize_nlp", lambda *args: (counting, "en"))
    text = "Show the orders of the customers in Germany."
    sanitized = vinsk.sanitize_sentence_for_parsing(text)
    found = {}
    for linked, parses in [(False, 1), (True, 2)]:
        counting.texts.clear()
        [item], _, _ = parse(vinsk, host.sentence(), text, False, linked)
        assert counting.texts.count(sanitized) == parses
        assert item["sentence_doc"].text == sanitized
        found[linked] = (re.sub("[0-9a-f]{32}", "", item["sentence_doc_as_html"].split("<style")[0]),
                         [(r.verbs, r.objects, r.object_modifiers, r.subjects)
                          for r in item["SVO_sub_sentences_structures_in_a_sentence"]])
        assert vinsk._sentence_parses.get() is None
    assert found[False] == found[True] and found[False][1]


STORED = {
    "query": (dict(query="SELECT 1", action='["query", {}]'), False, False),
    "delimit": (dict(query="SELECT 1", action='["delimit", {}]'), True, False),
    "content": (dict(content="<p>stored</p>"), False, True),
    "white-space content": (dict(content="  \n "), True, False),
}


@pytest.mark.parametrize("stored, parsed, replay", list(STORED.values()), ids=list(STORED))
def test_stored_answers(vinsk, host, loads, stored, parsed, replay):
    entity = host.sentence()
    answer = host.answer(entity, "Show the orders.", **stored)
    reused = []
    [item] = parse(vinsk, entity, "Show the orders.", True, False, reused)[0]
    assert item["existing_NLAnswer_entity"].eid == answer.eid
    assert item["replay_existing_NLAnswer"] is replay
    assert (item["sentence_doc"] is not None) == parsed
    assert bool(item["SVO_sub_sentences_structures_in_a_sentence"]) == parsed
    assert reused == ["Show the orders."]
    if not parsed:
        assert item["sentence_doc_as_html"] == "<h5>Show the orders.</h5>"


def test_stored_answers_switched_off(vinsk, host, loads, monkeypatch):
    entity = host.sentence()
    host.answer(entity, "Show the orders.", content="<p>stored</p>")
    monkeypatch.setattr(vinsk, "obtain_existing_db_query_for_sentence",
                        lambda *a, **k: pytest.fail("looked up"))
    [item] = parse(vinsk, entity, "Show the orders.", False)[0]
    assert item["existing_NLAnswer_entity"] is None and item["sentence_doc"] is not None


def test_all_stored_needs_no_pipeline(vinsk, host, loads):
    entity = host.sentence(language="")  # segmented and its synonyms loaded as English
    host.answer(entity, "Show the orders.", content="<p>a</p>")
    host.answer(entity, "Count the vendors.", query="SELECT 2", action='["query", {}]')
    items, pipeline, locale = parse(vinsk, entity, "Show the orders. Count the vendors.", True)
    assert [i["replay_existing_NLAnswer"] for i in items] == [True, False]
    assert (pipeline, locale) == (None, None) and loads["nlp"] == 0
    assert loads["synonyms"] == ["en"]  # loaded once per call


def test_calls_of_one_chat_share_their_texts(vinsk, host, loads, monkeypatch):
    seen = []
    real = vinsk.obtain_existing_db_query_for_sentence

    def recording(self, entity, text, **kwargs):
        if "search_in_reused_sentence_texts" in kwargs:  # the entry's lookups, not the intent split's
            seen.append((text, list(kwargs["search_in_reused_sentence_texts"])))
        return real(self, entity, text, **kwargs)

    monkeypatch.setattr(vinsk, "obtain_existing_db_query_for_sentence", recording)
    chat, other_chat = host.chat(), host.chat()
    first, second = host.sentence(chat=chat), host.sentence(chat=chat)
    parse(vinsk, first, "List the open orders.", True)
    host.answer(second, "Chart them. for [List the open orders.]", content="<p>chart</p>")
    [item] = parse(vinsk, second, "Chart them.", True)[0]
    assert item["replay_existing_NLAnswer"] is True
    assert seen[-1] == ("Chart them.", ["List the open orders."])
    # Another chat, and a sentence without a chat, see none of these texts.
    parse(vinsk, host.sentence(chat=other_chat), "Chart them.", True)
    parse(vinsk, host.sentence(), "Chart them.", True)
    assert seen[-2][1] == [] and seen[-1][1] == []
    # The chat's list keeps its 50 latest texts.
    parse(vinsk, first, " ".join(f"Show item {n}." for n in range(60)), True, False)
    texts = vinsk._reused_texts_by_chat[chat.eid]
    assert len(texts) == vinsk.REUSED_TEXTS_PER_CHAT == 50 and texts[-1] == "Show item 59."


def test_the_matching_document_and_the_linker_switch(vinsk, host, loads, monkeypatch):
    oskarn = importlib.import_module("kestrum.modules.nlp.nlp_chat_logic.oskarn")
    real = vinsk.transform_sentence_corpus_into_SVO_structure
    during = []

    def transform(nlp, structures, text, doc, *args, **kwargs):
        during.append((oskarn.dw_matching_sentence_doc.get() is doc, vinsk.dbpedia_linking.get()))
        return real(nlp, structures, text, doc, *args, **kwargs)

    monkeypatch.setattr(vinsk, "transform_sentence_corpus_into_SVO_structure", transform)
    parse(vinsk, host.sentence(), "Show the orders.", False, True)
    parse(vinsk, host.sentence(), "Show the orders.", False)
    assert during == [(True, True), (True, False)]
    assert oskarn.dw_matching_sentence_doc.get() is None and vinsk.dbpedia_linking.get() is False

    def failing(*args, **kwargs):
        raise RuntimeError("extraction failed")

    monkeypatch.setattr(vinsk, "transform_sentence_corpus_into_SVO_structure", failing)
    with pytest.raises(RuntimeError, match="extraction failed"):
        parse(vinsk, host.sentence(), "Show the orders.", False, True)
    assert oskarn.dw_matching_sentence_doc.get() is None and vinsk.dbpedia_linking.get() is False


def test_bad_input_reaches_the_caller(vinsk, host, loads, monkeypatch):
    with pytest.raises((TypeError, AttributeError)):
        parse(vinsk, host.sentence(), 42, False)
    tamberl = importlib.import_module("kestrum.modules.nlp.platform.tamberl")
    bare = configparser.ConfigParser()
    bare.read_string("[nlp]\nsplit_sentences_by_intent = true\n")
    monkeypatch.setattr(tamberl, "dw_obtain_config", lambda: bare)
    with pytest.raises(configparser.NoOptionError):
        parse(vinsk, host.sentence(), "Show the orders.")


@pytest.mark.parametrize("raw, expected", [
    ('["delimit", {"a": 1}]', "delimit"), ('["query"]', "query"), ("", None), (None, None), ("[]", None),
    ('{"0": "delimit"}', None), ("not json", None), ("5", None), ('"delimit"', "d"),
])
def test_nl_answer_action_to_execute(vinsk, raw, expected):
    import types

    assert vinsk.nl_answer_action_to_execute(types.SimpleNamespace(action_to_execute=raw)) == expected
    assert vinsk.nl_answer_action_to_execute(object()) is None


# -- the split of the sentence list -------------------------------------------------------------

@pytest.fixture
def tamberl_config(monkeypatch):
    tamberl = importlib.import_module("kestrum.modules.nlp.platform.tamberl")
    parser = configparser.ConfigParser()
    parser.read_string("[nlp]\nuse_db_query_in_nlp_if_available = true\n")
    monkeypatch.setattr(tamberl, "dw_obtain_config", lambda: parser)
    return parser


def test_split_setting_off_gives_the_same_list(vinsk, host, loads, tamberl_config, monkeypatch):
    tamberl_config["nlp"]["split_sentences_by_intent"] = "false"
    monkeypatch.setattr(vinsk, "obtain_existing_db_query_for_sentence", lambda *a, **k: pytest.fail("looked up"))
    texts = ["Create a bar chart and then create a pie chart."]
    assert vinsk.split_sentences_by_intent(None, host.sentence(), texts, None, None, True) is texts
    assert loads["nlp"] == 0
    tamberl_config["nlp"]["split_sentences_by_intent"] = "perhaps"
    with pytest.raises(ValueError):
        vinsk.split_sentences_by_intent(None, host.sentence(), texts, None, None, True)


@pytest.mark.parametrize("plain", [True, False])
@pytest.mark.parametrize("value, split", [("false", False), ("Off", False), ("0", False), ("yes", True),
                                          (None, True), ("perhaps", ValueError)])
def test_split_setting_read_plainly_or_through_getboolean(vinsk, host, loads, tamberl_config, monkeypatch, plain,
                                                          value, split):
    monkeypatch.setattr(vinsk, "_plain_setting_reads", plain)
    if value is not None:
        tamberl_config["nlp"]["split_sentences_by_intent"] = value
    texts = ["Create a bar chart and then create a pie chart."]
    if split is ValueError:
        with pytest.raises(ValueError):
            vinsk.split_sentences_by_intent(None, host.sentence(), texts, None, None, True)
        return
    got = vinsk.split_sentences_by_intent(None, host.sentence(), texts, None, None, True)
    assert (got is texts) is not split


def test_split_of_mixed_lists(vinsk, host, loads, tamberl_config):
    # The key is absent: splitting is on.
    entity = host.sentence()
    two = "Create a bar chart and then create a pie chart."
    assert vinsk.split_sentences_by_intent(None, entity, [], None, None, True) == [] and loads["nlp"] == 0
    host.answer(entity, two, content="<p>stored</p>")
    host.answer(entity, "Show the orders and then count the vendors.", query="  ", content=None)
    texts = [two, "Show the orders and then count the vendors.", "List the items."]
    assert vinsk.split_sentences_by_intent(None, entity, texts, None, None, True) == [
        two, "Show the orders", "count the vendors", "List the items."]
    assert loads["nlp"] == 1 and len(loads["synonyms"]) == 1
    assert vinsk.split_sentences_by_intent(None, entity, texts, None, None, False)[:2] == [
        "Create a bar chart", "create a pie chart"]


def test_split_when_every_sentence_is_stored(vinsk, host, loads, tamberl_config):
    entity = host.sentence()
    texts = ["Create a bar chart and then create a pie chart.", "Show the orders."]
    for text in texts:
        host.answer(entity, text, query="SELECT 1")
    got = vinsk.split_sentences_by_intent(None, entity, texts, None, None, True)
    assert got == texts and got is not texts
    assert loads["nlp"] == 0 and loads["synonyms"] == []


def test_a_sentence_whose_chats_cannot_be_read_keeps_its_texts_to_itself(vinsk, host_engine, loads, dw_log,
                                                                         monkeypatch):
    from corvane_framework.orm import Session
    from kestrum.modules.nlp.models import NLChat, NLSentence

    with Session(host_engine) as s:
        sentence = NLSentence(nl_sentence="", nl_sentence_language="en")
        sentence.nlchat_parents = [NLChat(nl_chat_name="chat")]
        s.add(sentence)
        s.commit()
        eid = sentence.eid
    with Session(host_engine) as s:
        detached = s.get(NLSentence, eid)  # its chats are not loaded, and cannot be once the session is closed
    items, _, _ = parse(vinsk, detached, "Show the orders.", False)
    assert [i["sentence_text"] for i in items] == ["Show the orders."]
    assert dw_log.contains("the chats of the sentence cannot be read") and len(vinsk._reused_texts_by_chat) == 0
    # The chats are looked up before the intent split; the line saying they cannot be read stays where
    # it was logged when they were looked up after it.
    lines = {}
    for first in (True, False):
        monkeypatch.setattr(vinsk, "_chat_look_first", first)
        dw_log.calls.clear()
        parse(vinsk, detached, "Show the orders. Count the vendors.", False)
        lines[first] = dw_log.texts()
    assert lines[True] == lines[False] and sum("cannot be read" in t for t in lines[True]) == 1


def test_the_chats_are_looked_up_before_the_intent_split(vinsk, host, loads, monkeypatch):
    from sqlalchemy import inspect

    seen = []
    real = vinsk.split_sentences_by_intent

    def split(self, entity, *args):
        seen.append("nlchat_parents" in inspect(entity).dict)
        return real(self, entity, *args)

    monkeypatch.setattr(vinsk, "split_sentences_by_intent", split)
    chat = host.chat()
    for first in (True, False):
        monkeypatch.setattr(vinsk, "_chat_look_first", first)
        parse(vinsk, host.sentence(chat=chat), "List the open orders.", False)
        parse(vinsk, host.sentence(), "List the open orders.", False)
    assert seen == [True, True, False, False]
    assert list(vinsk._reused_texts_by_chat[chat.eid]) == ["List the open orders."] * 2


@pytest.mark.parametrize("case", ["no chat", "chat", "pending link", "execution hook", "loaded"])
def test_the_chats_of_a_sentence_read_through_the_link_table_are_those_of_the_lazy_load(
        vinsk, host, session, loads, monkeypatch, case):
    """A sentence with no chat is told by one look at the link table, its relationship then set to the
    empty list as the lazy load sets it; a sentence with a chat, a session with a pending change (which
    the lazy load flushes first), an ORM execution hook or loaded chats are read through the relationship.
    Either way the sentence sees the same chat."""
    import sqlalchemy as sa

    statements = []
    engine = session.get_bind()

    def record(conn, cursor, statement, *args):
        statements.append(statement)

    def run(check):
        monkeypatch.setattr(vinsk, "_chat_link_check", check)
        vinsk._reused_texts_by_chat.clear()
        chat = host.chat()
        sentence = host.sentence(chat=chat if case == "chat" else None)
        hooked = []

        def hook(execute_state):
            hooked.append(execute_state)

        if case == "pending link":
            chat.has_nl_sentence.append(sentence)  # not flushed
        if case == "execution hook":
            sa.event.listen(session, "do_orm_execute", hook)
        if case == "loaded":
            sentence.nlchat_parents  # noqa: B018
        statements.clear()
        sa.event.listen(engine, "before_cursor_execute", record)
        try:
            parse(vinsk, sentence, "Show the orders.", False)
        finally:
            sa.event.remove(engine, "before_cursor_execute", record)
            if case == "execution hook":
                sa.event.remove(session, "do_orm_execute", hook)
        looked = [s for s in statements if "has_nl_sentence" in s]
        chats = [c.eid for c in sentence.nlchat_parents]
        return chats, list(vinsk._reused_texts_by_chat) == [chat.eid] * bool(chats), looked, bool(hooked)

    checked, lazily = run(True), run(False)
    assert checked[1] and lazily[1]  # the texts are kept under the chat the sentence has, if any
    assert bool(checked[0]) == bool(lazily[0]) == (case in ("chat", "pending link"))
    link_only = len(checked[2]) == 1 and "dw_nlchat" not in checked[2][0]
    assert link_only == (case == "no chat")
    # Otherwise the relationship's own queries run as without the look (which finds a link row, if made).
    assert case == "no chat" or [s for s in checked[2] if "dw_nlchat" in s or "INSERT" in s] == lazily[2]
    assert checked[3] == lazily[3] == (case == "execution hook")


def test_one_call_reads_its_synonyms_table_once_while_the_reading_prints_nothing(vinsk, nlp, session, monkeypatch,
                                                                                  capsys):
    """With the host's own log function and a level that drops grellin's lines, the entry takes the
    synonyms table the intent split read instead of reading it again; the items are those of two readings
    (ids and colours of the rendered tables aside). When the lines are printed, or grellin's reader is
    replaced, the table is read twice and the printed lines are those of two readings."""
    import re

    from kestrum.modules.nlp import models as m

    grellin = importlib.import_module("kestrum.modules.nlp.nlp_chat_logic.grellin")
    tamberl = importlib.import_module("kestrum.modules.nlp.platform.tamberl")
    host_log = importlib.import_module("corvane_framework.utils._log").dw_log
    monkeypatch.setattr(vinsk, "initialize_nlp", lambda *args: (nlp, "en"))
    monkeypatch.setattr(vinsk, "dw_log", host_log)
    monkeypatch.setattr(grellin, "dw_log", host_log)
    resolver = tamberl.dw_resolve_nlp_config_file
    readings = []

    def resolve(*args):  # called once by each reading of the table
        readings.append(args)
        return resolver(*args)

    monkeypatch.setattr(tamberl, "dw_resolve_nlp_config_file", resolve)

    def run(level):
        monkeypatch.setenv("CORVANE_NLP_LOG_LEVEL", level)
        record = m.NLSentence(nl_sentence="", nl_sentence_language="en")
        session.add(record)
        session.commit()
        readings.clear()
        capsys.readouterr()
        [item], _, _ = vinsk.parse_NL_sentence_into_SVO_structures(None, record, "Show the orders of the vendors.",
                                                                    None, None, False)
        printed = capsys.readouterr().err
        html = re.sub("[0-9a-f]{32}|#[0-9a-f]{6}|T_[0-9a-f]{5}", "", item["sentence_doc_as_html"])
        return len(readings), printed, (html, [str(r) for r in item["SVO_sub_sentences_structures_in_a_sentence"]])

    quiet_reads, quiet_printed, quiet_item = run("0")
    loud_reads, loud_printed, loud_item = run("1")
    assert (quiet_reads, loud_reads) == (1, 2) and quiet_printed == ""
    assert loud_printed.count("Loading Synonyms for locale: en") == 2
    assert quiet_item == loud_item

    reader = grellin.initialize_synonyms
    monkeypatch.setattr(grellin, "initialize_synonyms", lambda *args, **kwargs: reader(*args, **kwargs))
    replaced_reads, _, replaced_item = run("0")
    assert replaced_reads == 2 and replaced_item == quiet_item


@pytest.mark.parametrize("text", ["Show the customers in Germany whose invoices are larger than 10.",
                                  "Count the items <b>&</b> \"list\" the vendors' names in Zoë's café.",
                                  "How many customers per country?"])
def test_structure_tables_written_here_are_json2htmls(vinsk, host, loads, monkeypatch, text):
    """The syntactic structure tables written from the records equal json2html's tables of the records'
    JSON texts (tokens left out); a record holding a value of another kind goes through json2html."""
    import re
    import uuid

    from pandas.io.formats import style_render

    def items(direct):
        counter = iter(range(1, 1 << 20))
        monkeypatch.setattr(uuid, "uuid4", lambda: uuid.UUID(int=next(counter)))
        monkeypatch.setattr(style_render, "uuid4", lambda: uuid.UUID(int=next(counter)))
        monkeypatch.setattr(vinsk, "_structure_tables_direct", direct)
        # The styled table's colour codes of tokens come from their hashes, which name their document.
        return [(re.sub("color: #[0-9a-f]{6}", "", i["sentence_doc_as_html"]),
                 [str(r) for r in i["SVO_sub_sentences_structures_in_a_sentence"]])
                for i in parse(vinsk, host.sentence(), text, False)[0]]

    here = items(True)
    assert here == items(False) and "Syntactic Structure" in here[0][0] and "<table border=\"1\">" in here[0][0]

    compose = vinsk.transform_sentence_corpus_into_SVO_structure

    def odd_records(*args, **kwargs):
        found = compose(*args, **kwargs)
        for record in found[0]:
            record.subjects = ("a tuple", 1, None, 2.5)
        return found

    monkeypatch.setattr(vinsk, "transform_sentence_corpus_into_SVO_structure", odd_records)
    odd = items(True)
    assert odd == items(False) and "2.5" in odd[0][0]


def test_one_call_reads_the_settings_once(vinsk, host, loads, monkeypatch):
    """The entry and its intent split read the settings once per call of the entry (the same object
    for both), each call anew; outside a call the split reads them itself."""
    tamberl = importlib.import_module("kestrum.modules.nlp.platform.tamberl")
    real = tamberl.dw_obtain_config
    reads = []
    monkeypatch.setattr(tamberl, "dw_obtain_config", lambda: reads.append(1) or real())
    for _ in range(2):
        reads.clear()
        parse(vinsk, host.sentence(), "Create a bar chart and then create a pie chart.", False)
        assert len(reads) == 1
    reads.clear()
    vinsk.split_sentences_by_intent(None, host.sentence(), ["List the items."], None, None, False)
    assert len(reads) == 1
    parser = configparser.ConfigParser()
    parser.read_string("[nlp]\nsplit_sentences_by_intent = false\n")
    monkeypatch.setattr(tamberl, "dw_obtain_config", lambda: parser)
    items, _, _ = parse(vinsk, host.sentence(), "Create a bar chart and then create a pie chart.", False)
    assert [i["sentence_text"] for i in items] == ["Create a bar chart and then create a pie chart."]
