"""The chat show-page driver: chunk order and markers, laziness, the shared answering state, a
failing sentence, the language-model notice, agent tools, the session's life."""
import pytest

from chat_api_support import add_answer, load, make_chat


def _chat(models, engine, eid):
    return load(engine, models.NLChat, eid)


def _markers(eid):
    return [f"<!--dw-sentence:{eid}:start-->", f"<!--dw-sentence-answer:{eid}:start-->",
            f"<!--dw-sentence-answer:{eid}:end-->", f"<!--dw-sentence:{eid}:end-->"]


SEPARATOR = '<div style="margin:20px 0;border-top:9px solid var(--dw-border-secondary,#d1d5db);"></div>'


def test_a_chat_without_sentences(chat_env, quillet, models):
    chat_eid, _ = make_chat(chat_env.engine, [])
    chunks = list(quillet.iter_nlchat_custom_view_content(_chat(models, chat_env.engine, chat_eid)))
    assert chunks == ["<!--stream_start-->", "<!--dw-nlchat-sentences:-->"]


def test_sentences_in_eid_order_with_their_chunks(chat_env, quillet, models):
    chat_eid, eids = make_chat(chat_env.engine, ["c", "a", "b"], eids=[19, 12, 15])
    chunks = list(quillet.iter_nlchat_custom_view_content(_chat(models, chat_env.engine, chat_eid)))
    assert chunks[:2] == ["<!--stream_start-->", "<!--dw-nlchat-sentences:12,15,19-->"]
    rest = chunks[2:]
    expected = []
    for i, (eid, text) in enumerate([(12, "a"), (15, "b"), (19, "c")]):
        start, answer_start, answer_end, end = _markers(eid)
        if i:
            expected.append(SEPARATOR)
        expected += [start, quillet._editable_fields_row(eid, text, "", compact=True), answer_start,
                     f'<p class="answer">answer to {text}</p>', answer_end, end]
    assert rest == expected
    assert [c["entity"].eid for c in chat_env.pipeline.calls] == [12, 15, 19]


def test_get_equals_the_joined_iteration(chat_env, quillet, models):
    chat_eid, _ = make_chat(chat_env.engine, ["a", "b"])
    chat = _chat(models, chat_env.engine, chat_eid)
    joined = "".join(quillet.iter_nlchat_custom_view_content(chat))
    assert quillet.get_nlchat_custom_view_content(chat) == joined


def test_work_happens_only_when_asked(chat_env, quillet, models, monkeypatch):
    import kestrum.modules.nlp.platform.tamberl as tamberl

    reads = []
    real = tamberl.dw_obtain_config
    monkeypatch.setattr(tamberl, "dw_obtain_config", lambda: reads.append(1) or real())
    chat_eid, _ = make_chat(chat_env.engine, ["a", "b"])
    driver = quillet.iter_nlchat_custom_view_content(_chat(models, chat_env.engine, chat_eid))
    assert reads == []
    assert next(driver) == "<!--stream_start-->"
    assert reads == [1] and chat_env.pipeline.calls == []
    assert next(driver).startswith("<!--dw-nlchat-sentences:")
    for _ in range(3):  # first sentence: start marker, fields row, answer start marker
        next(driver)
    assert len(chat_env.pipeline.calls) == 1
    driver.close()
    with pytest.raises(StopIteration):
        next(driver)


def test_the_failing_second_of_three(chat_env, quillet, models):
    chat_eid, eids = make_chat(chat_env.engine, ["one", "two", "three"])
    add_answer(chat_env.engine, eids[1], eid=None, confidence=0.8)
    chat_env.pipeline.fail.add("two")
    html = quillet.get_nlchat_custom_view_content(_chat(models, chat_env.engine, chat_eid))
    start, answer_start, answer_end, end = _markers(eids[1])
    card = quillet._render_sentence_error_card(eids[1], None)
    assert f"{answer_start}{card}{answer_end}{end}" in html
    assert html.count("dw-sentence-error-card") == 1 and "answer to three" in html
    errors = [c for c in chat_env.log.calls if c[0] == 1]
    assert errors[0][1:] == ("An error has occurred answering NLSentence", eids[1],
                             "in iter_nlchat_custom_view_content -- skipping to the next sentence:",
                             errors[0][4])
    assert isinstance(errors[0][4], RuntimeError)
    assert errors[1][1].startswith("Traceback (most recent call last):") and "cannot answer two" in errors[1][1]
    assert load(chat_env.engine, models.NLAnswer, _answers(chat_env.engine, eids[1])[0]).answer_confidence == 0.0
    # The third sentence is answered with the state the first left.
    first, third = chat_env.pipeline.calls[0], chat_env.pipeline.calls[2]
    assert third["kwargs"]["DbConnector_entity"] == f"connector-after-{eids[0]}"
    assert third["kwargs"]["SRO_sentence_schemas_in_all_ask_sentences"] == [f"sro:{eids[0]}"]
    assert list(third["kwargs"]["LLM_VuvedEdizIrid"]) == [f"dataset:{eids[0]}", f"dataset:{eids[2]}"]
    assert third["kwargs"]["SVO_sub_sentences_structures_to_append_to_sentences"] is \
        first["kwargs"]["SVO_sub_sentences_structures_to_append_to_sentences"]


def _answers(engine, sentence_eid):
    from corvane_framework.orm import Session, select
    from kestrum.modules.nlp.models import is_interpreted_as

    with Session(engine) as session:
        return [link.eid_to for link in session.exec(select(is_interpreted_as).where(
            is_interpreted_as.eid_from == sentence_eid))]


def test_a_failing_repair_keeps_the_state(chat_env, quillet, models, monkeypatch):
    chat_eid, eids = make_chat(chat_env.engine, ["one", "two", "three"])
    chat_env.pipeline.answer = lambda entity: 42 if entity.nl_sentence == "two" else f"ok {entity.nl_sentence}"
    html = quillet.get_nlchat_custom_view_content(_chat(models, chat_env.engine, chat_eid))
    assert html.count("dw-sentence-error-card") == 1
    assert chat_env.pipeline.calls[2]["kwargs"]["DbConnector_entity"] == f"connector-after-{eids[0]}"


@pytest.mark.parametrize("error", [KeyboardInterrupt, SystemExit, GeneratorExit])
def test_only_ordinary_errors_become_cards(chat_env, quillet, models, error):
    chat_eid, _ = make_chat(chat_env.engine, ["one"])

    def raise_it(entity):
        raise error()

    chat_env.pipeline.answer = raise_it
    with pytest.raises(error):
        quillet.get_nlchat_custom_view_content(_chat(models, chat_env.engine, chat_eid))


def test_demotion_takes_the_newest_answer_only(chat_env, quillet, models):
    _, (eid,) = make_chat(chat_env.engine, ["x"])
    add_answer(chat_env.engine, eid, eid=40, confidence=0.9)
    add_answer(chat_env.engine, eid, eid=41, confidence=0.7)
    quillet._demote_confidence_on_failure(eid)
    assert load(chat_env.engine, models.NLAnswer, 40).answer_confidence == 0.9
    assert load(chat_env.engine, models.NLAnswer, 41).answer_confidence == 0.0


@pytest.mark.parametrize("eid", [None, 0, "", "not-a-number"])
def test_demotion_never_raises(chat_env, quillet, eid):
    quillet._demote_confidence_on_failure(eid)
    logged = [c for c in chat_env.log.calls if c[1:2] == ("Failed to demote confidence for failed NLSentence",)]
    assert len(logged) == (1 if eid == "not-a-number" else 0)


def test_demotion_leaves_answers_without_confidence(chat_env, quillet, models):
    _, (eid,) = make_chat(chat_env.engine, ["x"])
    add_answer(chat_env.engine, eid, eid=50, confidence=None)
    quillet._demote_confidence_on_failure(eid)
    assert load(chat_env.engine, models.NLAnswer, 50).answer_confidence is None


def test_the_model_notice_names_missing_models_sorted_and_translated(chat_env, quillet, models, monkeypatch):
    import kestrum.modules.nlp.nlp_chat_logic.vinsk as vinsk
    import kestrum.modules.nlp.platform.elbram as elbram
    from corvane_framework.orm import Session
    from corvane_framework.utils.orrin import reset_request_locale, set_request_locale

    names = {"en": "zz_en", "es": "aa_es", "fr": ""}
    monkeypatch.setattr(vinsk, "spacy_model_name_for_locale", lambda locale, high: names[locale])
    monkeypatch.setattr(elbram, "is_spacy_model_available", lambda name: False)
    chat_eid, eids = make_chat(chat_env.engine, ["a", "b", "c"])
    with Session(chat_env.engine) as s:
        for eid, language in zip(eids, ["", "es", "fr"]):
            s.get(models.NLSentence, eid).nl_sentence_language = language
        s.commit()
    token = set_request_locale("es")
    try:
        chunks = list(quillet.iter_nlchat_custom_view_content(_chat(models, chat_env.engine, chat_eid)))
    finally:
        reset_request_locale(token)
    assert chunks[2] == ('<div style="padding:10px 14px;margin:8px 0;border-radius:6px;background:#fff8e1;'
                         'border:1px solid #f0c36d;color:#7a5b00;font-size:0.9em">\u23f3 Descargando los modelos de '
                         'lenguaje necesarios para responder a este chat: aa_es, zz_en. Esta descarga se hace una '
                         'sola vez y puede tardar varios minutos.</div>')
    assert chunks[3] == f"<!--dw-sentence:{eids[0]}:start-->"


def test_agent_tools_built_once_with_the_chat_as_scope(chat_env, quillet, models, monkeypatch):
    open("dw_config.ini", "w").write("[nlp]\nuse_workflow_agent = true\n")
    built = []

    def create_agent_tools(record, **kwargs):
        built.append((record, kwargs))
        return ["tool"]

    chat_env.pipeline.module.create_agent_tools = create_agent_tools
    chat_eid, _ = make_chat(chat_env.engine, ["a", "b"])
    chat = _chat(models, chat_env.engine, chat_eid)
    quillet.get_nlchat_custom_view_content(chat)
    assert len(built) == 1 and built[0][0] is chat and built[0][1]["entity"] is chat
    assert [c["kwargs"]["agent_tools"] for c in chat_env.pipeline.calls] == [["tool"], ["tool"]]
    tools_registry = built[0][1]["LLM_VuvedEdizIrid"]
    assert chat_env.pipeline.calls[0]["kwargs"]["LLM_VuvedEdizIrid"] is tools_registry


def test_agents_on_without_the_tool_builder_answers_without_tools(chat_env, quillet, models):
    open("dw_config.ini", "w").write("[nlp]\nuse_agentic_planner_and_deterministic_executor = true\n")
    chat_eid, _ = make_chat(chat_env.engine, ["a"])
    quillet.get_nlchat_custom_view_content(_chat(models, chat_env.engine, chat_eid))
    assert chat_env.pipeline.calls[0]["kwargs"]["agent_tools"] is None
    assert chat_env.log.contains("create_agent_tools is not available yet")


def test_the_packaged_settings_hold_the_four_flags():
    import configparser
    from importlib.resources import files

    config = configparser.ConfigParser()
    config.read_string(files("kestrum.modules.nlp").joinpath("dw_config.ini").read_text(encoding="utf-8"))
    config["nlp"]["default_database_name"]
    for key in ("use_agentic_planner_and_deterministic_executor", "use_workflow_agent",
                "enable_nlp_using_external_libraries"):
        config.getboolean("nlp", key)


def test_a_bad_flag_ends_the_sequence(chat_env, quillet, models):
    open("dw_config.ini", "w").write("[nlp]\nuse_workflow_agent = maybe\n")
    chat_eid, _ = make_chat(chat_env.engine, ["a"])
    with pytest.raises(ValueError):
        quillet.get_nlchat_custom_view_content(_chat(models, chat_env.engine, chat_eid))


class _Sessions:
    def __init__(self):
        self.opened, self.closed = 0, 0


@pytest.fixture
def counted_sessions(monkeypatch):
    import corvane_framework.orm as orm

    counts = _Sessions()
    real = orm.Session

    class Counting(real):
        def __init__(self, *a, **k):
            counts.opened += 1
            super().__init__(*a, **k)

        def close(self):
            counts.closed += 1
            super().close()

    monkeypatch.setattr(orm, "Session", Counting)
    return counts


@pytest.mark.parametrize("how", ["end", "close", "drop", "error"])
def test_the_session_closes_at_the_end_on_close_and_on_destruction(chat_env, quillet, models, counted_sessions, how):
    import gc

    chat_eid, _ = make_chat(chat_env.engine, ["a", "b"])
    chat = _chat(models, chat_env.engine, chat_eid)
    if how == "error":
        def boom(entity):
            raise KeyboardInterrupt
        chat_env.pipeline.answer = boom
    opened, closed = counted_sessions.opened, counted_sessions.closed
    driver = quillet.iter_nlchat_custom_view_content(chat)
    next(driver), next(driver)
    assert counted_sessions.opened == opened + 1 and counted_sessions.closed == closed
    if how == "end":
        list(driver)
    elif how == "close":
        driver.close()
    elif how == "drop":
        del driver
        gc.collect()
    else:
        with pytest.raises(KeyboardInterrupt):
            list(driver)
    assert counted_sessions.closed == closed + 1
