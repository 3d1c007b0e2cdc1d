"""One sentence answered on its own: fields or results only, the delimit context of the sentences
before it in its chat, the error card and its single log line."""
import pytest
from chat_api_support import add_answer, load, make_chat
from host_backends import host_backend  # noqa: F401  (fixture)



def test_full_form_fields_come_first(chat_env, quillet, models):
    _, (eid,) = make_chat(chat_env.engine, ["count the orders"], asks={"count the orders": "and why"})
    sentence = load(chat_env.engine, models.NLSentence, eid)
    html = quillet.get_nlsentence_custom_view_content(sentence)
    assert html == (quillet._editable_fields_row(eid, "count the orders", "and why")
                    + '<p class="answer">answer to count the orders</p>')
    results = quillet.get_nlsentence_custom_view_content(sentence, results_only=True)
    assert "<textarea" not in results and results == '<p class="answer">answer to count the orders</p>'


def test_the_delimit_third_sentence(chat_env, quillet, models):
    chat_env.pipeline.delimit["only customers in Paris"] = ["svo:paris"]
    _, eids = make_chat(chat_env.engine, ["only customers in Paris", "count them", "list them"])
    quillet.get_nlsentence_custom_view_content(load(chat_env.engine, models.NLSentence, eids[2]))
    assert chat_env.pipeline.calls[-1]["delimit_before"] == ["svo:paris"]
    quillet.get_nlsentence_custom_view_content(load(chat_env.engine, models.NLSentence, eids[0]))
    assert chat_env.pipeline.calls[-1]["delimit_before"] == []


def test_a_sentence_outside_any_chat(chat_env, quillet, models):
    from corvane_framework.orm import Session

    with Session(chat_env.engine, expire_on_commit=False) as s:
        sentence = models.NLSentence(nl_sentence="alone")
        s.add(sentence)
        s.commit()
    assert quillet._delimit_svo_structures_before_nlsentence_in_its_nlchat(sentence, None) == []
    quillet.get_nlsentence_custom_view_content(sentence)
    assert chat_env.pipeline.calls[-1]["delimit_before"] == []


def test_a_failing_sentence_gives_its_fields_then_the_card(chat_env, quillet, models):
    _, (eid,) = make_chat(chat_env.engine, ["broken"])
    answer_eid = add_answer(chat_env.engine, eid, confidence=0.6)
    chat_env.pipeline.fail.add("broken")
    html = quillet.get_nlsentence_custom_view_content(load(chat_env.engine, models.NLSentence, eid))
    assert html == quillet._editable_fields_row(eid, "broken", "") + quillet._render_sentence_error_card(eid, None)
    errors = [c for c in chat_env.log.calls if c[0] == 1]
    assert len(errors) == 1
    assert errors[0][1:4] == ("An error has occurred answering NLSentence", eid, "in get_nlsentence_custom_view_content:")
    assert load(chat_env.engine, models.NLAnswer, answer_eid).answer_confidence == 0.0


def test_a_record_without_an_eid(chat_env, quillet):
    class Loose:
        nl_sentence = "q"

    html = quillet.get_nlsentence_custom_view_content(Loose())
    assert 'data-eid=""' in html
    assert chat_env.pipeline.calls[-1]["delimit_before"] == []


def test_the_repair_runs_over_the_whole_text(chat_env, quillet, models):
    _, (eid,) = make_chat(chat_env.engine, ["chart"])
    chat_env.pipeline.answer = lambda entity: "<script>Plotly.newPlot(a<br>b)</script>"
    html = quillet.get_nlsentence_custom_view_content(load(chat_env.engine, models.NLSentence, eid), results_only=True)
    assert html == "<script>Plotly.newPlot(a\nb)</script>"


def test_fields_of_an_expired_or_changed_record_are_read_through_the_record(chat_env, quillet, models):
    from corvane_framework.orm import Session

    _, (eid,) = make_chat(chat_env.engine, ["count the orders"], asks={"count the orders": "and why"})
    with Session(chat_env.engine) as s:
        sentence = s.get(models.NLSentence, eid)
        s.expire(sentence, ["nl_sentence"])  # not loaded: the attribute loads it
        sentence.nl_asks_sentence = "and how"  # changed, not stored: the new value
        html = quillet.get_nlsentence_custom_view_content(sentence)
    assert html.startswith(quillet._editable_fields_row(eid, "count the orders", "and how"))

    class Record:  # not a mapped record: plain attribute reads
        eid = 7

        @property
        def nl_sentence(self):
            return "from a property"

    assert 'data-eid="7"' in quillet.get_nlsentence_custom_view_content(Record())
    assert "from a property" in quillet.get_nlsentence_custom_view_content(Record())


# (case, the earlier sentence's own answers as (text, dialect, action, connector alias), chat restricted to
# the connector aliases, whether the earlier sentence is parsed for the delimit context)
EARLIER_CASES = [
    ("no answer", [], None, True),
    ("an own answer of its text", [("list the orders", "SQL", '["list"]', None)], None, False),
    ("of its text in another case", [("List The Orders", "ORM SQL", '["list"]', None)], None, False),
    ("of another text", [("list the orders of 2024", "SQL", '["list"]', None)], None, True),
    ("a delimit", [("list the orders", "SQL", '["delimit", {}]', None)], None, True),
    ("a delimit beside another", [("list the orders", "SQL", '["list"]', None),
                                  ("list the orders", "SQL", '["delimit"]', None)], None, True),
    ("of a dialect the parse does not replay", [("list the orders", "RQL", '["list"]', None)], None, True),
    ("of a connector the chat allows", [("list the orders", "SQL", '["list"]', "five")], ["five"], False),
    ("of a connector outside the chat's", [("list the orders", "SQL", '["list"]', "five")], ["seven"], True),
]


@pytest.mark.parametrize("answers, scope, parsed", [c[1:] for c in EARLIER_CASES], ids=[c[0] for c in EARLIER_CASES])
def test_the_earlier_sentences_parsed_for_the_delimit_context(chat_env, quillet, models, monkeypatch, answers, scope,
                                                              parsed):
    """An earlier sentence is parsed only when its own stored answer does not settle that it is no delimit
    sentence; the delimit context stays what parsing every earlier sentence gives."""
    import collections
    import importlib
    import json

    vinsk = importlib.import_module("kestrum.modules.nlp.nlp_chat_logic.vinsk")
    monkeypatch.setattr(vinsk, "_reused_texts_by_chat", collections.OrderedDict())

    from corvane_framework.orm import Session

    chat_env.pipeline.delimit["only customers in Paris"] = ["svo:paris"]
    chat, eids = make_chat(chat_env.engine, ["only customers in Paris", "list the orders", "count them"])
    with Session(chat_env.engine) as s:
        connectors = {alias: models.DbConnector(database_alias=alias) for alias in ("five", "seven")}
        s.add_all(connectors.values())
        s.flush()
        for text, dialect, action, alias in answers:
            answer = models.NLAnswer(nl_answer_description=text, db_query_dialect=dialect, action_to_execute=action)
            answer.nl_sentences = [s.get(models.NLSentence, eids[1])]
            if alias:
                answer.db_connectors = [connectors[alias]]
            s.add(answer)
        if scope is not None:
            s.get(models.NLChat, chat).scope_db_connector_eids = json.dumps([connectors[a].eid for a in scope])
        s.commit()
    seen = []
    collect = chat_env.pipeline.module.collect_delimit_SVO_structures_of_sentences

    def recording(sentences, connector=None):
        sentences = list(sentences)
        seen.extend(sentence.nl_sentence for sentence in sentences)
        return collect(sentences, connector)

    chat_env.pipeline.module.collect_delimit_SVO_structures_of_sentences = recording
    quillet.get_nlsentence_custom_view_content(load(chat_env.engine, models.NLSentence, eids[2]))
    assert chat_env.pipeline.calls[-1]["delimit_before"] == ["svo:paris"]
    assert seen == (["only customers in Paris", "list the orders"] if parsed else ["only customers in Paris"])
    # A sentence left unparsed still leaves its text among the chat's reused texts, as its parse would.
    reused = vinsk._reused_texts_by_chat.get(chat, [])
    assert ("list the orders" in reused) == (not parsed)


def test_a_long_chat_reads_whole_records_only_for_what_is_parsed(chat_env, quillet, models, monkeypatch):
    """Of the latest sentences before an answer's own, the settled ones give only their texts (in chat order,
    around the unsettled ones, which are parsed); whole records are read only for the unsettled ones and the
    first sentence of each settled run."""
    import collections
    import importlib

    import sqlalchemy as sa
    from corvane_framework.orm import Session

    vinsk = importlib.import_module("kestrum.modules.nlp.nlp_chat_logic.vinsk")
    monkeypatch.setattr(vinsk, "_reused_texts_by_chat", collections.OrderedDict())
    texts = [f"list the orders of batch {n}" for n in range(60)]
    unsettled = {10, 40}
    chat, eids = make_chat(chat_env.engine, texts)
    with Session(chat_env.engine) as s:
        for n, text in enumerate(texts[:-1]):
            if n not in unsettled:
                answer = models.NLAnswer(nl_answer_description=text, db_query_dialect="SQL",
                                         action_to_execute='["list"]')
                answer.nl_sentences = [s.get(models.NLSentence, eids[n])]
                s.add(answer)
        s.commit()
    seen, statements = [], []
    collect = chat_env.pipeline.module.collect_delimit_SVO_structures_of_sentences
    chat_env.pipeline.module.collect_delimit_SVO_structures_of_sentences = \
        lambda sentences, connector=None: seen.extend(x.nl_sentence for x in sentences) or collect(sentences, connector)

    def listen(_conn, _cursor, statement, parameters, *_args):
        statements.append((statement, parameters))

    sa.event.listen(chat_env.engine, "before_cursor_execute", listen)
    try:
        quillet.get_nlsentence_custom_view_content(load(chat_env.engine, models.NLSentence, eids[-1]))
    finally:
        sa.event.remove(chat_env.engine, "before_cursor_execute", listen)
    assert seen == [texts[10], texts[40]]
    window = range(60 - 1 - vinsk.REUSED_TEXTS_PER_CHAT, 59)
    assert vinsk._reused_texts_by_chat[chat][:len(window) - 1] == [texts[n] for n in window if n not in unsettled]
    records = [p for q, p in statements if q.startswith("SELECT dw_nlsentence.eid, dw_nlsentence.nl_sentence,")
               and "WHERE dw_nlsentence.eid IN" in q]
    # the unsettled 10 and 40, and the first of the runs 9, 11-39 and 41-58
    assert sorted(records[-1].values() if isinstance(records[-1], dict) else records[-1]) == \
        sorted(eids[n] for n in (9, 10, 11, 40, 41))


def test_with_stored_answers_off_every_earlier_sentence_is_parsed(chat_env, quillet, models, workdir):
    from corvane_framework.orm import Session

    chat, eids = make_chat(chat_env.engine, ["list the orders", "count them"])
    with Session(chat_env.engine) as s:
        answer = models.NLAnswer(nl_answer_description="list the orders", db_query_dialect="SQL",
                                 action_to_execute='["list"]')
        answer.nl_sentences = [s.get(models.NLSentence, eids[0])]
        s.add(answer)
        s.commit()
    settings = workdir / "dw_config.ini"
    text = settings.read_text(encoding="utf-8") if settings.exists() else ""
    settings.write_text(text + "\n[nlp]\nuse_db_query_in_nlp_if_available = false\n" if "[nlp]" not in text
                        else text.replace("[nlp]", "[nlp]\nuse_db_query_in_nlp_if_available = false", 1),
                        encoding="utf-8")
    seen = []
    collect = chat_env.pipeline.module.collect_delimit_SVO_structures_of_sentences
    chat_env.pipeline.module.collect_delimit_SVO_structures_of_sentences = \
        lambda sentences, connector=None: seen.extend(x.nl_sentence for x in sentences) or collect(sentences, connector)
    quillet.get_nlsentence_custom_view_content(load(chat_env.engine, models.NLSentence, eids[1]))
    assert seen == ["list the orders"]


# Changes between two answers of a chat whose verdicts are kept (a SQLite or PostgreSQL host database that
# keeps the changes of its answered records): (case, change, whether the earlier sentence is parsed at the second answer). The
# earlier sentence "list the orders" starts settled by its own answer, of a connector the chat allows.
def _edit_text(s, models, sentence, answer, connectors):
    s.get(models.NLSentence, sentence).nl_sentence = "list the orders of 2025"


def _make_delimit(s, models, sentence, answer, connectors):
    s.get(models.NLAnswer, answer).action_to_execute = '["delimit"]'


def _delete_answer(s, models, sentence, answer, connectors):
    s.delete(s.get(models.NLAnswer, answer))


def _delete_link(s, models, sentence, answer, connectors):
    import sqlalchemy as sa

    s.execute(sa.delete(models.is_interpreted_as).where(models.is_interpreted_as.eid_to == answer))


def _statement_delimit(s, models, sentence, answer, connectors):
    import sqlalchemy as sa

    s.execute(sa.update(models.NLAnswer).where(models.NLAnswer.eid == answer).values(action_to_execute='["delimit"]'))


def _add_delimit_answer(s, models, sentence, answer, connectors):
    extra = models.NLAnswer(nl_answer_description="list the orders", db_query_dialect="SQL",
                            action_to_execute='["delimit"]')
    extra.nl_sentences = [s.get(models.NLSentence, sentence)]
    s.add(extra)


def _link_outside_connector(s, models, sentence, answer, connectors):
    s.execute(models.connects_via_db_connection.__table__.delete())  # the "five" link goes: a revision
    s.add(models.connects_via_db_connection(eid_from=answer, eid_to=connectors["seven"]))


def _move_connector_link(s, models, sentence, answer, connectors):
    import sqlalchemy as sa

    table = models.connects_via_db_connection.__table__
    s.execute(sa.update(table).values(eid_to=connectors["seven"]))


def _add_outside_connector_to_new_answer(s, models, sentence, answer, connectors):
    record, connector = s.get(models.NLSentence, sentence), s.get(models.DbConnector, connectors["seven"])
    extra = models.NLAnswer(nl_answer_description="list the orders", db_query_dialect="SQL",
                            action_to_execute='["list"]')
    s.add(extra)
    extra.nl_sentences = [record]
    extra.db_connectors = [connector]


def _stamp_confidence(s, models, sentence, answer, connectors):
    s.get(models.NLAnswer, answer).answer_confidence = 0.5


def _answer_another_sentence(s, models, sentence, answer, connectors):
    other = models.NLSentence(nl_sentence="list the customers")
    s.add(other)
    s.flush()
    extra = models.NLAnswer(nl_answer_description="list the customers", db_query_dialect="SQL",
                            action_to_execute='["delimit"]')
    extra.nl_sentences = [other]
    s.add(extra)


KEPT_CHANGES = [
    ("its text edited", _edit_text, True),
    ("its answer made a delimit", _make_delimit, True),
    ("its answer made a delimit by a statement", _statement_delimit, True),
    ("its answer deleted", _delete_answer, True),
    ("its answer link deleted by a statement", _delete_link, True),
    ("a delimit answer added beside its own", _add_delimit_answer, True),
    ("its answer's connector link replaced by one outside the chat's", _link_outside_connector, True),
    ("its answer's connector link moved outside the chat's", _move_connector_link, True),
    ("a new own answer of a connector outside the chat's", _add_outside_connector_to_new_answer, True),
    ("its answer's confidence stamped", _stamp_confidence, False),
    ("a sentence outside the chat answered", _answer_another_sentence, False),
    ("nothing", None, False),
]


@pytest.mark.parametrize("host_backend", ["sqlite", "postgres"], indirect=True)
@pytest.mark.parametrize("change, parsed", [c[1:] for c in KEPT_CHANGES], ids=[c[0] for c in KEPT_CHANGES])
def test_kept_verdicts_follow_every_change_of_the_earlier_sentences(chat_env, host_backend, quillet, models,  # noqa: F811
                                                                    monkeypatch, change, parsed):
    """The verdicts a chat's earlier sentences get are kept between its answers; each later answer reads
    only what came since (and its unsettled sentences), and still parses every sentence whose stored answer
    no longer settles it."""
    import collections
    import importlib
    import json

    import sqlalchemy as sa

    from corvane_framework.orm import Session

    vinsk = importlib.import_module("kestrum.modules.nlp.nlp_chat_logic.vinsk")
    monkeypatch.setattr(vinsk, "_reused_texts_by_chat", collections.OrderedDict())
    monkeypatch.setattr(quillet, "_chat_unsettled_sentences", collections.OrderedDict())
    engine = host_backend().engine
    assert models.ensure_answer_revision(engine) is True

    chat_env.pipeline.delimit["only customers in Paris"] = ["svo:paris"]
    chat, eids = make_chat(engine, ["only customers in Paris", "list the orders", "count them"])
    with Session(engine) as s:
        connectors = {alias: models.DbConnector(database_alias=alias) for alias in ("five", "seven")}
        s.add_all(connectors.values())
        s.flush()
        answer = models.NLAnswer(nl_answer_description="list the orders", db_query_dialect="SQL",
                                 action_to_execute='["list"]')
        answer.nl_sentences = [s.get(models.NLSentence, eids[1])]
        answer.db_connectors = [connectors["five"]]
        s.add(answer)
        s.get(models.NLChat, chat).scope_db_connector_eids = json.dumps([connectors["five"].eid])
        s.commit()
        answer_eid, connector_eids = answer.eid, {alias: c.eid for alias, c in connectors.items()}
    seen = []
    collect = chat_env.pipeline.module.collect_delimit_SVO_structures_of_sentences
    chat_env.pipeline.module.collect_delimit_SVO_structures_of_sentences = \
        lambda sentences, connector=None: seen.extend(x.nl_sentence for x in sentences) or collect(sentences, connector)

    quillet.get_nlsentence_custom_view_content(load(engine, models.NLSentence, eids[2]))
    assert seen == ["only customers in Paris"]
    assert [key[0] for key in quillet._chat_unsettled_sentences] == [chat]

    if change is not None:
        with Session(engine) as s:
            change(s, models, eids[1], answer_eid, connector_eids)
            s.commit()
    statements = []
    listen = lambda _c, _cur, statement, *_a: statements.append(statement)  # noqa: E731
    sa.event.listen(engine, "before_cursor_execute", listen)
    seen.clear()
    try:
        quillet.get_nlsentence_custom_view_content(load(engine, models.NLSentence, eids[2]))
    finally:
        sa.event.remove(engine, "before_cursor_execute", listen)
    assert chat_env.pipeline.calls[-1]["delimit_before"] == ["svo:paris"]
    text = "list the orders of 2025" if change is _edit_text else "list the orders"
    assert seen == (["only customers in Paris", text] if parsed else ["only customers in Paris"])
    verdicts = [s for s in statements if "COALESCE((" in s]
    assert len(verdicts) == 1
    # Only the kept unsettled sentence and those changed or linked since are looked at, never the whole chat.
    assert " IN (" in verdicts[0].split("COALESCE((")[0]


@pytest.mark.parametrize("host_backend", ["sqlite", "postgres"], indirect=True)
def test_kept_verdicts_see_sentences_added_and_answered_since(chat_env, host_backend, quillet, models,  # noqa: F811
                                                              monkeypatch):
    """A sentence added to the chat after its verdicts were kept is looked at, and one kept as unsettled
    that has been answered since is parsed no more."""
    import collections

    from corvane_framework.orm import Session

    monkeypatch.setattr(quillet, "_chat_unsettled_sentences", collections.OrderedDict())
    engine = host_backend().engine
    assert models.ensure_answer_revision(engine) is True
    chat_env.pipeline.delimit["only customers in Paris"] = ["svo:paris"]
    chat, eids = make_chat(engine, ["list the orders", "count them"])
    seen = []
    collect = chat_env.pipeline.module.collect_delimit_SVO_structures_of_sentences
    chat_env.pipeline.module.collect_delimit_SVO_structures_of_sentences = \
        lambda sentences, connector=None: seen.extend(x.nl_sentence for x in sentences) or collect(sentences, connector)
    quillet.get_nlsentence_custom_view_content(load(engine, models.NLSentence, eids[1]))
    assert seen == ["list the orders"]

    with Session(engine) as s:
        answer = models.NLAnswer(nl_answer_description="list the orders", db_query_dialect="SQL",
                                 action_to_execute='["list"]')
        answer.nl_sentences = [s.get(models.NLSentence, eids[0])]
        s.add(answer)
        added = models.NLSentence(nl_sentence="only customers in Paris")
        later = models.NLSentence(nl_sentence="and now?")
        s.add_all([added, later])
        s.flush()
        s.add_all([models.has_nl_sentence(eid_from=chat, eid_to=added.eid),
                   models.has_nl_sentence(eid_from=chat, eid_to=later.eid)])
        s.commit()
        later_eid = later.eid
    seen.clear()
    quillet.get_nlsentence_custom_view_content(load(engine, models.NLSentence, later_eid))
    assert seen == ["count them", "only customers in Paris"]
    assert chat_env.pipeline.calls[-1]["delimit_before"] == ["svo:paris"]


@pytest.mark.parametrize("scope", [False, True], ids=["open chat", "chat scoped to a connector"])
def test_the_context_reads_on_a_pooled_connection_find_what_the_session_finds(chat_env, quillet, models,
                                                                            monkeypatch, scope):
    """On SQLite the delimit context's reads before the session loads a record run on a pooled DBAPI
    connection: the same statements reach SQLite, the same sentences are parsed and the same verdicts are
    kept as through the session, over an answer that works the verdicts out whole, one that reads what came
    since, and one after a change; fewer statements go through a Connection."""
    import collections
    import importlib
    import json
    import re

    import sqlalchemy as sa
    from sqlalchemy.engine import Connection

    from corvane_framework.orm import Session

    vinsk = importlib.import_module("kestrum.modules.nlp.nlp_chat_logic.vinsk")
    engine = chat_env.engine
    assert models.ensure_answer_revision(engine) is True
    seen_sql = []

    @sa.event.listens_for(engine, "connect")
    def traced(dbapi_connection, _record):
        dbapi_connection.set_trace_callback(seen_sql.append)

    engine.dispose()
    through_connection = []
    real_execute = Connection.execute

    def counting_execute(self, statement, *args, **kwargs):
        through_connection.append(str(statement))
        return real_execute(self, statement, *args, **kwargs)

    monkeypatch.setattr(Connection, "execute", counting_execute)
    chat_env.pipeline.delimit["only customers in Paris"] = ["svo:paris"]
    parsed = []
    collect = chat_env.pipeline.module.collect_delimit_SVO_structures_of_sentences
    monkeypatch.setattr(chat_env.pipeline.module, "collect_delimit_SVO_structures_of_sentences",
                        lambda sentences, connector=None: parsed.extend(x.nl_sentence for x in sentences)
                        or collect(sentences, connector))

    def run(plain):
        monkeypatch.setattr(quillet, "_delimit_plain_reads", plain)
        monkeypatch.setattr(quillet, "_chat_unsettled_sentences", collections.OrderedDict())
        monkeypatch.setattr(vinsk, "_reused_texts_by_chat", collections.OrderedDict())
        chat, eids = make_chat(engine, ["only customers in Paris", "list the orders", "count them", "and now?"])
        with Session(engine) as s:
            connector = models.DbConnector(database_alias="five")
            s.add(connector)
            s.flush()
            answer = models.NLAnswer(nl_answer_description="list the orders", db_query_dialect="SQL",
                                     action_to_execute='["list"]')
            answer.nl_sentences = [s.get(models.NLSentence, eids[1])]
            answer.db_connectors = [connector]
            s.add(answer)
            if scope:
                s.get(models.NLChat, chat).scope_db_connector_eids = json.dumps([connector.eid])
            s.commit()
            answer_eid = answer.eid
        outcome = []

        def answer_last():
            parsed.clear()
            seen_sql.clear()
            through_connection.clear()
            quillet.get_nlsentence_custom_view_content(load(engine, models.NLSentence, eids[3]))
            # Numbers left out (the two runs' records have keys of their own), so that the two runs compare.
            selects = [re.sub(r"\b\d+\b", "<n>", " ".join(sql.split()))
                       for sql in seen_sql if sql.lstrip().upper().startswith("SELECT")]
            names = {str(e): f"<{i}>" for i, e in enumerate(eids)}
            (verdict,) = quillet._chat_unsettled_sentences.values()
            outcome.append((list(parsed), chat_env.pipeline.calls[-1]["delimit_before"],
                            [names[str(e)] for e in verdict[-1]], selects))
            return len(through_connection)

        counts = [answer_last(), answer_last()]
        with Session(engine) as s:
            s.get(models.NLAnswer, answer_eid).action_to_execute = '["delimit"]'
            s.commit()
        counts.append(answer_last())
        return outcome, counts

    (plain, plain_counts), (reference, reference_counts) = run(True), run(False)
    sa.event.remove(engine, "connect", traced)
    assert [o[:3] for o in plain] == [o[:3] for o in reference]
    assert [o[3] for o in plain] == [o[3] for o in reference]  # the same statements reached SQLite
    assert [o[0] for o in plain] == [["only customers in Paris", "count them"]] * 2 + \
        [["only customers in Paris", "list the orders", "count them"]]
    assert all(p < r for p, r in zip(plain_counts, reference_counts)), (plain_counts, reference_counts)
