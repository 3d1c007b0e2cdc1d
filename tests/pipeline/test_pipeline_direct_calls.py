"""The pipeline's own functions calling one another straight in C++ (`_pipeline_direct`) give the same
answers, stored answers and log lines as the calls through the module's attributes, and a replaced
attribute is called as it always was."""
from __future__ import annotations

import random
import re
import uuid

import pytest

QUESTIONS = [
    "list the customers in Germany",
    "show the total sales by country",
    "show the number of customers per country",
    "chart total sales by country",
    "list the customers in Atlantis",
    "",
]


def _answered(engine, dw_log, text, **kw):
    """What one answer of `text` gives, stores and logs (runs of three or more digits, eids among
    them, read as the same; the page's random parts made the same)."""
    from corvane_framework.orm import Session
    import kestrum.modules.nlp.nlp_chat_logic.quavel as quavel
    from kestrum.modules.nlp.models import NLSentence

    session = Session(engine, expire_on_commit=False)
    sentence = NLSentence(nl_sentence=text, nl_sentence_language="en")
    session.add(sentence)
    session.commit()
    before = len(dw_log.texts())
    random.seed(20261217)
    made = iter(range(1, 1 << 30))
    real_uuid4 = uuid.uuid4
    uuid.uuid4 = lambda: uuid.UUID(int=next(made))
    try:
        lake = []
        result = quavel.parse_and_execute_actions_for_all_sentences(
            None, sentence, reuse_existing_db_query_sentences=False, LLM_VuvedEdizIrid=lake, **kw)
    finally:
        uuid.uuid4 = real_uuid4
    session.refresh(sentence)
    stored = sorted((a.answering_method, a.answer_confidence, a.db_query_string, a.action_to_execute)
                    for a in sentence.nl_answers)
    session.close()

    def plain(value):
        return re.sub(r"[0-9]{3,}", "<n>", str(value))

    commands = [s.sentence_executable_command for e in result[1] for s in (e or [])]
    frames = [f.to_dict("split") for f in lake]
    return (plain(result[0]), commands, plain(result[2]), result[5], frames, stored,
            [plain(t) for t in dw_log.texts()[before:]])


@pytest.mark.parametrize("text", QUESTIONS)
def test_direct_calls_answer_as_the_calls_through_the_module(sample_host, dw_log, quavel, monkeypatch, text):
    _answered(sample_host, dw_log, text)  # caches filled: both ways answer warm
    seen = {}
    for direct in (False, True, False):
        monkeypatch.setattr(quavel, "_pipeline_direct", direct)
        seen.setdefault(direct, []).append(_answered(sample_host, dw_log, text))
    assert seen[True][0] == seen[False][0] == seen[False][1]


# Each own function the pipeline calls, with the arguments it is called with recorded by a stand-in.
OWN_FUNCTIONS = [
    "_parse_and_execute_actions_for_all_sentences_with_retries",
    "_parse_and_execute_actions_for_all_sentences_once",
    "parse_and_execute_actions_for_a_sentence_via_dw_or_llm",
    "parse_and_execute_actions_for_a_sentence_via_dw",
    "export_knowledge_base_data_lake",
    "log_SVO_SRO_sentence_structures_parsed",
    "determine_action_to_execute",
    "answers_agentic_action_deterministically_first",
]


@pytest.mark.parametrize("name", OWN_FUNCTIONS)
def test_a_replaced_own_function_is_called_with_the_same_arguments(sample_host, dw_log, quavel, monkeypatch, name):
    bound = getattr(quavel, name)
    calls = []

    def forwarding(*args, **kwargs):
        calls.append((args, kwargs))
        return bound(*args, **kwargs)

    monkeypatch.setattr(quavel, "_pipeline_direct", True)
    _answered(sample_host, dw_log, "list the customers in Germany")  # caches filled: both runs answer warm
    direct = _answered(sample_host, dw_log, "list the customers in Germany")
    monkeypatch.setattr(quavel, name, forwarding)
    replaced = _answered(sample_host, dw_log, "list the customers in Germany")
    assert calls, f"{name} was not called through the module"
    assert replaced == direct



def test_a_chart_card_shows_the_table_its_result_card_rendered(sample_host, dw_log, quavel, monkeypatch):
    """The chart card's support shows the result's table as the result card rendered it (one rendering),
    with the same page, stored answers and log lines as rendering it again; a replaced renderer is called."""
    import kestrum.modules.nlp.nlp_chat_logic.sorvik as sorvik
    import kestrum.modules.nlp.platform.dremont as dremont

    text = "chart total sales by country"
    _answered(sample_host, dw_log, text)  # caches filled: both ways answer warm
    tables = []
    table_html = dremont._render_searchable_paginated_table_html
    monkeypatch.setattr(dremont, "_render_searchable_paginated_table_html",
                        lambda *a, **k: tables.append(1) or table_html(*a, **k))
    reused = _answered(sample_host, dw_log, text)
    assert len(tables) == 1
    renderer = sorvik.dw_render_html_from_rset
    monkeypatch.setattr(sorvik, "dw_render_html_from_rset", lambda *a, **k: renderer(*a, **k))
    rendered_again = _answered(sample_host, dw_log, text)
    assert len(tables) == 3
    assert reused == rendered_again


@pytest.mark.parametrize("text", QUESTIONS[:4])
def test_shallow_raw_frames_answer_as_deep_copies(sample_host, dw_log, quavel, monkeypatch, text):
    """The raw result frame kept beside the labelled one (a shallow copy under pandas' copy on write)
    keeps its own cells while the labels are written into the result: the same answers, frames and log
    lines as a deep copy."""
    import kestrum.modules.nlp.nlp_chat_logic.sorvik as sorvik

    published = []
    publish = sorvik.publish_dataset

    def recording(registry, df, **kw):
        published.append((df.to_dict("split"), df.attrs, kw["raw_df"].to_dict("split"), kw["raw_df"].attrs))
        return publish(registry, df, **kw)

    monkeypatch.setattr(sorvik, "publish_dataset", recording)
    _answered(sample_host, dw_log, text)  # caches filled: both ways answer warm
    seen = []
    # (shallow copies, made directly rather than through pandas' copy)
    for shallow, direct in ((True, True), (False, True), (True, False)):
        monkeypatch.setattr(sorvik, "_shallow_result_copies", shallow)
        monkeypatch.setattr(sorvik, "_direct_frame_copies", direct)
        published.clear()
        seen.append((_answered(sample_host, dw_log, text), list(published)))
    assert seen[0] == seen[1] == seen[2]


@pytest.mark.parametrize("text", ["chart total sales by country", "chart the number of customers per country"])
def test_a_chart_given_the_published_frame_leaves_it_as_a_copy_does(sample_host, dw_log, quavel, monkeypatch, text):
    """A chart whose column names are readable already is drawn from the published frame itself while the
    chart builder is the renderer's own (which copies it first): the same page, frames, stored answers and
    log lines as a builder that is given a copy, and the published frame keeps its cells."""
    import kestrum.modules.nlp.nlp_chat_logic.sorvik as sorvik

    published, given = [], []
    publish = sorvik.publish_dataset
    monkeypatch.setattr(sorvik, "publish_dataset", lambda registry, df, **kw: published.append(df) or
                        publish(registry, df, **kw))
    _answered(sample_host, dw_log, text)  # caches filled: both ways answer warm
    seen = []
    for replaced in (False, True):
        if replaced:
            builder = sorvik.dw_plot_chart_from_DataFrame
            monkeypatch.setattr(sorvik, "dw_plot_chart_from_DataFrame",
                                lambda view, df, *a, **k: given.append(df) or builder(view, df, *a, **k))
        published.clear()
        answer = _answered(sample_host, dw_log, text)
        seen.append((answer, [(f.to_dict("split"), f.attrs, list(f.dtypes)) for f in published]))
    assert seen[0] == seen[1] and seen[0][1]
    assert given and all(df is not f for df in given for f in published)
