"""One sentence answered on its own: fields or results only, the delimit context of the sentences
before it in its chat, the error card and its single log line."""
import pytest
from chat_api_support import add_answer, load, make_chat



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
