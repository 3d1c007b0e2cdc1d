"""The parse details' tokens table and highlighted sentence: the extraction's own way (the classified rows
put in a table of their own, the whole table made only when its log line is printed, displaCy's entity
renderer kept while its colours stay the same) gives what the whole table and displacy.render give."""
from __future__ import annotations

import uuid

import pandas as pd
import pytest

SENTENCES = ["List the customers in Germany.", "show the number of customers per country.",
             "Show the total sales by country.", "Show customers < 5 & the invoices of \"Rock\" albums.",
             "Count the invoices whose total is larger than 10 and show their customers.",
             "Show the orders. Count the items!", "What?"]
# Classifications of a term: several classes, none, labels that are not texts, a probability that rounds to 0.
CLASSIFICATIONS = [None, {"a": 0.62, "b": 0.2, "c": 0.18}, {}, {1: 0.9, 2: 0.1}, {"a": 0.001}]


@pytest.fixture
def fixed_ids(monkeypatch):
    """Numbered ids in place of the random ones of displaCy's diagrams and the styled table."""
    from pandas.io.formats import style_render

    counter = {"n": 0}

    def next_id():
        counter["n"] += 1
        return uuid.UUID(int=counter["n"])

    monkeypatch.setattr(uuid, "uuid4", next_id)
    monkeypatch.setattr(style_render, "uuid4", next_id)
    return counter


class SameParses:
    """The pipeline, giving one document per text: both ways then show the same tokens (the styled
    table's colour codes of a token column come from the tokens' hashes, which name their document)."""

    def __init__(self, nlp, docs=None):
        self.nlp, self.docs = nlp, {} if docs is None else docs

    def __call__(self, text):
        if text not in self.docs:
            self.docs[text] = self.nlp(text)
        return self.docs[text]

    def __getattr__(self, name):
        return getattr(self.nlp, name)


def frames_logged(dw_log):
    return [value for call in dw_log.calls for value in call[1:] if not isinstance(value, str)]


@pytest.mark.parametrize("cats", CLASSIFICATIONS, ids=["pipeline", "classes", "none", "int-labels", "rounds-to-0"])
@pytest.mark.parametrize("text", SENTENCES)
def test_parse_details_equal_the_whole_table_and_displacy(vinsk, nlp, dw_log, monkeypatch, fixed_ids, text, cats):
    import spacy

    if cats is not None:
        monkeypatch.setattr(vinsk, "_classify_token_text", lambda _nlp, _text: cats)
    pipeline = SameParses(nlp)
    doc = pipeline(vinsk.sanitize_sentence_for_parsing(text))

    def run():
        fixed_ids["n"] = 0
        dw_log.calls.clear()
        html = vinsk.transform_sentence_corpus_into_SVO_structure(pipeline, [], "", doc, "Sentence", "", 0, "")[2]
        return html, frames_logged(dw_log), list(dw_log.texts())

    fast_html, fast_logged, fast_texts = run()
    own, render = vinsk.create_tokens_list, spacy.displacy.render
    calls = []
    monkeypatch.setattr(vinsk, "create_tokens_list", lambda *a, **k: calls.append("table") or own(*a, **k))
    monkeypatch.setattr(spacy.displacy, "render", lambda *a, **k: calls.append(k["style"]) or render(*a, **k))
    slow_html, slow_logged, slow_texts = run()

    assert "table" in calls and "ent" in calls  # the replaced functions were called
    assert fast_html == slow_html and fast_texts == slow_texts
    assert "<mark" in fast_html or "<div class=\"entities\"" in fast_html
    # Per tokens table: the whole table (made when printed) and the classified rows, as the selection gives them.
    assert len(fast_logged) == len(slow_logged)
    for fast, slow in zip(fast_logged, slow_logged):
        if isinstance(slow, pd.DataFrame) and not isinstance(fast, pd.DataFrame):
            assert type(fast).__name__ == "_TokensTableText" and str(fast) == str(slow) and repr(fast) == repr(slow)
            continue
        if isinstance(slow, pd.DataFrame):
            pd.testing.assert_frame_equal(fast, slow, check_index_type=True, check_column_type=True)
            assert type(fast.index) is type(slow.index) and list(fast.dtypes) == list(slow.dtypes)
        else:
            assert str(fast) == str(slow)


@pytest.mark.parametrize("direct", [True, False])
def test_classified_rows_render_alike_through_the_styler(vinsk, nlp, dw_log, monkeypatch, fixed_ids, direct):
    """The table of the classified rows is styled alike whether the styled table is written directly or
    by pandas' Styler."""
    from kestrum.modules.nlp.platform import dremont

    monkeypatch.setattr(dremont, "_pretty_df_direct", direct)
    monkeypatch.setattr(vinsk, "_classify_token_text", lambda _nlp, _text: {"a": 0.62, "b": 0.2, "c": 0.18})
    pipeline = SameParses(nlp)
    doc = pipeline("Show the customers in Germany and the invoices of Spain.")
    fixed_ids["n"] = 0
    fast = vinsk.transform_sentence_corpus_into_SVO_structure(pipeline, [], "", doc, "Sentence", "", 0, "")[2]
    own = vinsk.create_tokens_list
    monkeypatch.setattr(vinsk, "create_tokens_list", lambda *a, **k: own(*a, **k))
    fixed_ids["n"] = 0
    slow = vinsk.transform_sentence_corpus_into_SVO_structure(pipeline, [], "", doc, "Sentence", "", 0, "")[2]
    assert fast == slow and "0.46" in fast


def test_entity_renderer_follows_the_colour_registry(vinsk, nlp, dw_log, fixed_ids):
    """The kept renderer is made again when colours are registered: a registered entry that is not a
    mapping fails the rendering as displaCy's would; a valid one leaves the highlighted text as displaCy
    renders it."""
    import catalogue
    import spacy

    doc = nlp("Show the customers in Germany.")
    subjects, verbs, objects = [], [doc[0]], [doc[2]]

    def html():
        fixed_ids["n"] = 0
        return vinsk.create_tokens_list(nlp, doc, subjects, verbs, objects)[1]

    first = html()
    kept = vinsk._entity_renderer
    assert html() == first
    assert vinsk._entity_renderer is kept

    key = ("spacy", "displacy_colors", "kestrum_test_colours")
    try:
        spacy.registry.displacy_colors.register("kestrum_test_colours", func=lambda: ["not", "a", "mapping"])
        with pytest.raises(ValueError):
            vinsk.create_tokens_list(nlp, doc, subjects, verbs, objects)
        with pytest.raises(ValueError):
            spacy.displacy.render({"text": "x", "ents": []}, style="ent", manual=True, jupyter=False)
        catalogue.REGISTRY[key] = lambda: {"NOUN": "#123456", "ORG": "#654321"}
        again = html()
        assert vinsk._entity_renderer is not kept and again == first
    finally:
        catalogue.REGISTRY.pop(key, None)
    vinsk.create_tokens_list(nlp, doc, subjects, verbs, objects)
    assert vinsk._entity_renderer is not kept


class EmptyThroughPipeline(SameParses):
    """The same parses, with the empty text given to make_doc run through the whole pipeline."""

    def make_doc(self, text):
        return self(text) if text == "" else self.nlp.make_doc(text)


@pytest.mark.parametrize("text", SENTENCES)
def test_an_empty_tail_is_not_run_through_the_pipeline(vinsk, nlp, dw_log, fixed_ids, text):
    """The extraction reads of the tail after the cut only its text and length: an empty tail is the
    tokenizer's empty document, with the same records, HTML and log lines as the pipeline's."""
    results, docs = [], {}
    for pipeline in (SameParses(nlp, docs), EmptyThroughPipeline(nlp, docs)):
        fixed_ids["n"] = 0
        dw_log.calls.clear()
        seen = []
        calls = pipeline.__class__.__call__
        pipeline.__class__ = type("Counting", (pipeline.__class__,),
                                  {"__call__": lambda self, t: seen.append(t) or calls(self, t)})
        doc = pipeline(vinsk.sanitize_sentence_for_parsing(text))
        records, svos, html, _t, included = vinsk.transform_sentence_corpus_into_SVO_structure(
            pipeline, [], "", doc, "Sentence", "", 0, "")
        results.append(([str(r) for r in records], svos, html, included, dw_log.texts(), "" in seen))
    (fast, fast_empty), (slow, slow_empty) = [(r[:5], r[5]) for r in results]
    assert fast == slow and slow_empty and not fast_empty


@pytest.mark.parametrize("cats", CLASSIFICATIONS[:4], ids=["pipeline", "classes", "none", "int-labels"])
@pytest.mark.parametrize("text", SENTENCES[:5])
def test_classified_rows_are_written_without_their_table_as_the_formatter_writes_it(
        vinsk, nlp, dw_log, monkeypatch, fixed_ids, text, cats):
    """The parse's own formatter gets the classified rows as columns, without a table; a replaced
    formatter gets the table. Both give the same HTML, and the table logged (made when printed) is the one
    the replaced formatter got."""
    from kestrum.modules.nlp.platform import dremont

    if cats is not None:
        monkeypatch.setattr(vinsk, "_classify_token_text", lambda _nlp, _text: cats)
    pipeline = SameParses(nlp)
    doc = pipeline(vinsk.sanitize_sentence_for_parsing(text))
    written, formatted = [], []
    columns_html = dremont._pretty_columns_html
    monkeypatch.setattr(dremont, "_pretty_columns_html",
                        lambda *a: written.append(a) or columns_html(*a))

    def run():
        fixed_ids["n"] = 0
        dw_log.calls.clear()
        html = vinsk.transform_sentence_corpus_into_SVO_structure(pipeline, [], "", doc, "Sentence", "", 0, "")[2]
        return html, frames_logged(dw_log)

    fast_html, fast_logged = run()
    own = vinsk.dw_pretty_df
    monkeypatch.setattr(vinsk, "dw_pretty_df", lambda df, *a, **k: formatted.append(df) or own(df, *a, **k))
    slow_html, slow_logged = run()
    assert fast_html == slow_html and formatted
    tables = [v for v in fast_logged if type(v).__name__ == "_TokensTableText"]
    if cats in ({}, {1: 0.9, 2: 0.1}):
        # No classified row, or labels that are not texts: their table is made and formatted.
        assert not written and len(tables) == len(formatted)
    else:
        assert len(written) == len(formatted)  # one classified table per tokens table
        assert len(tables) == 2 * len(formatted)  # the whole table and the classified rows, made when printed
        for lazy, table in zip(tables[1::2], formatted):
            assert str(lazy) == str(table) and repr(lazy) == repr(table)
    assert [str(v) for v in fast_logged if not isinstance(v, pd.DataFrame) and type(v).__name__ != "_TokensTableText"] \
        == [str(v) for v in slow_logged if not isinstance(v, pd.DataFrame) and type(v).__name__ != "_TokensTableText"]


@pytest.mark.parametrize("text", SENTENCES + ["Show the café's “best” <items> & more\nfor Zoë and José.",
                                              "List\n\nthe vendors   rated 4+ (in Köln) — now!"])
def test_highlighted_sentence_written_here_equals_the_renderers(vinsk, nlp, dw_log, fixed_ids, monkeypatch, text):
    """The highlighted sentence written from the spans equals the kept renderer's markup: escaping, line
    breaks, text beyond the basic plane, labels the options leave out, and colours changed on the renderer."""
    doc = nlp(text)
    tokens = list(doc)
    verbs = [t for t in tokens if t.pos_ in ("VERB", "AUX")][:2]
    objects = [t for t in tokens if t.pos_ in ("NOUN", "PROPN")][:3]

    def html(direct):
        monkeypatch.setattr(vinsk, "_entity_markup_direct", direct)
        return vinsk.create_tokens_list(nlp, doc, [], verbs, objects)[1]

    here = html(True)
    assert here == html(False) and "<div class=\"entities\"" in here
    renderer = vinsk._entity_renderer[4]
    monkeypatch.setitem(renderer.colors, "NOUN", "#abcdef")
    monkeypatch.setattr(renderer, "ents", ["VERB", "PROPN"])
    changed = html(True)
    assert changed == html(False)
    if any(t.pos_ == "NOUN" for t in objects):
        assert changed != here


def test_registered_colours_kept_while_the_registry_is_unchanged(vinsk, nlp, dw_log, fixed_ids, monkeypatch):
    """The colours kept from the registry and displaCy's default label colours while they are unchanged
    make the renderer again exactly when the colours read at each render do: an entry registered, its
    value replaced under the same key, an entry of another namespace added, the entry removed; a default
    label colour added, changed and removed, the defaults rebound to an equal copy and to a changed one."""
    import importlib

    import catalogue

    render_module = importlib.import_module("spacy.displacy.render")
    defaults = render_module.DEFAULT_LABEL_COLORS
    doc = nlp("Show the customers in Germany.")
    key = ("spacy", "displacy_colors", "kestrum_kept_colours")
    other = ("spacy", "architectures", "kestrum_kept_colours")
    changes = [
        lambda: None,
        lambda: catalogue.REGISTRY.__setitem__(key, lambda: {"NOUN": "#123456"}),
        lambda: None,
        lambda: catalogue.REGISTRY.__setitem__(key, lambda: {"NOUN": "#abcdef"}),
        lambda: catalogue.REGISTRY.__setitem__(other, lambda: None),
        lambda: catalogue.REGISTRY.pop(key),
        lambda: catalogue.REGISTRY.pop(other),
        lambda: None,
        lambda: defaults.__setitem__("KESTRUM", "#111111"),
        lambda: defaults.__setitem__("KESTRUM", "#222222"),
        lambda: defaults.pop("KESTRUM"),
        lambda: setattr(render_module, "DEFAULT_LABEL_COLORS", dict(defaults)),
        lambda: setattr(render_module, "DEFAULT_LABEL_COLORS", {**defaults, "ORG": "#333333"}),
        lambda: setattr(render_module, "DEFAULT_LABEL_COLORS", defaults),
    ]

    def trace(kept_colours):
        monkeypatch.setattr(vinsk, "_entity_colors_kept", kept_colours)
        vinsk.create_tokens_list(nlp, doc, [], [doc[0]], [doc[2]])  # a renderer made before the first step
        steps = []
        try:
            for change in changes:
                change()
                before = vinsk._entity_renderer
                fixed_ids["n"] = 0
                html = vinsk.create_tokens_list(nlp, doc, [], [doc[0]], [doc[2]])[1]
                steps.append((html, vinsk._entity_renderer is before))
        finally:
            catalogue.REGISTRY.pop(key, None)
            catalogue.REGISTRY.pop(other, None)
            defaults.pop("KESTRUM", None)
            render_module.DEFAULT_LABEL_COLORS = defaults
        return steps

    kept, read = trace(True), trace(False)
    assert kept == read
    assert [same for _, same in kept] == [True, False, True, False, True, False, True, True,
                                          False, False, False, True, False, False]


@pytest.mark.parametrize("cats", [{}, {"a": 0.001}], ids=["none", "rounds-to-0"])
@pytest.mark.parametrize("text", SENTENCES[:4])
def test_unclassified_rows_selected_from_their_own_columns_as_from_the_whole_table(
        vinsk, nlp, dw_log, monkeypatch, fixed_ids, text, cats):
    """A tokens table none of whose rows is classified: its empty selection of classified rows, made from
    the kept columns alone, gives the HTML and logged tables that selecting from the whole table gives
    (the same column types, the probabilities' integer or float type included, and range index), and
    no whole table is filtered on the way."""
    monkeypatch.setattr(vinsk, "_classify_token_text", lambda _nlp, _text: cats)
    pipeline = SameParses(nlp)
    doc = pipeline(vinsk.sanitize_sentence_for_parsing(text))
    masks = []
    select = pd.DataFrame.__getitem__
    monkeypatch.setattr(pd.DataFrame, "__getitem__", lambda self, key: masks.append(key) or select(self, key))

    def run(narrow):
        monkeypatch.setattr(vinsk, "_unclassified_table_narrow", narrow)
        fixed_ids["n"] = 0
        dw_log.calls.clear()
        masks.clear()
        html = vinsk.transform_sentence_corpus_into_SVO_structure(pipeline, [], "", doc, "Sentence", "", 0, "")[2]
        return html, [v for v in frames_logged(dw_log) if isinstance(v, pd.DataFrame)], list(masks)

    narrow_html, narrow_frames, narrow_masks = run(True)
    whole_html, whole_frames, whole_masks = run(False)
    assert narrow_html == whole_html and whole_masks and not narrow_masks
    assert len(narrow_frames) == len(whole_frames) >= 1
    for narrow, whole in zip(narrow_frames, whole_frames):
        assert narrow.empty
        pd.testing.assert_frame_equal(narrow, whole, check_index_type=True, check_column_type=True)
        assert type(narrow.index) is type(whole.index) and list(narrow.dtypes) == list(whole.dtypes)


@pytest.mark.parametrize("cats", [{}, {"a": 0.001}], ids=["none", "rounds-to-0"])
@pytest.mark.parametrize("text", SENTENCES[:4])
def test_unclassified_rows_written_from_their_labels_as_the_formatter_writes_their_table(
        vinsk, nlp, dw_log, monkeypatch, fixed_ids, text, cats):
    """A tokens table none of whose rows is classified: the HTML of its empty selection written from the
    kept labels is the formatter's HTML of that selection's table, and the table logged is the same."""
    from kestrum.modules.nlp.platform import dremont

    monkeypatch.setattr(vinsk, "_classify_token_text", lambda _nlp, _text: cats)
    pipeline = SameParses(nlp)
    doc = pipeline(vinsk.sanitize_sentence_for_parsing(text))
    written = []
    empty_html = dremont._pretty_empty_html
    monkeypatch.setattr(dremont, "_pretty_empty_html", lambda labels: written.append(labels) or empty_html(labels))

    def run(direct):
        monkeypatch.setattr(vinsk, "_unclassified_table_direct", direct)
        fixed_ids["n"] = 0
        dw_log.calls.clear()
        html = vinsk.transform_sentence_corpus_into_SVO_structure(pipeline, [], "", doc, "Sentence", "", 0, "")[2]
        return html, [v for v in frames_logged(dw_log) if isinstance(v, pd.DataFrame)], list(dw_log.texts())

    direct_html, direct_frames, direct_texts = run(True)
    assert written
    written.clear()
    table_html, table_frames, table_texts = run(False)
    assert not written
    assert direct_html == table_html and direct_texts == table_texts
    assert len(direct_frames) == len(table_frames) >= 1
    for direct, table in zip(direct_frames, table_frames):
        pd.testing.assert_frame_equal(direct, table, check_index_type=True, check_column_type=True)
