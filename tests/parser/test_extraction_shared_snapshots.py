"""The extraction's dependency diagrams, tokens table and texts read the snapshots of the sentence and its
root the extraction took, a document is taken as its whole, runs of log lines are dropped with their
first: the parse details, records and printed lines are those of each step reading its own."""
from __future__ import annotations

import importlib
import uuid

import pytest

SENTENCES = ["List the customers in Germany.", "show the number of customers per country.",
             "Count the invoices whose total is larger than 10 and show their customers.",
             "Show the orders. Count the items!", "Show customers < 5 & the invoices of \"Rock\" albums.",
             "The customers of Germany.", "What?"]


class SameParses:
    """The pipeline, giving one document per text: both ways then read the same documents (the styled
    table's colour codes come from the tokens' hashes, which name their document)."""

    def __init__(self, nlp):
        self.nlp, self.docs = nlp, {}

    def __call__(self, text):
        if text not in self.docs:
            self.docs[text] = self.nlp(text)
        return self.docs[text]

    def __getattr__(self, name):
        return getattr(self.nlp, name)


@pytest.mark.parametrize("corpus", ["document", "span"])
@pytest.mark.parametrize("text", SENTENCES)
def test_shared_snapshots_give_the_parse_details_of_own_snapshots(vinsk, nlp, dw_log, monkeypatch, text, corpus):
    from pandas.io.formats import style_render

    pipeline = SameParses(nlp)
    doc = pipeline(vinsk.sanitize_sentence_for_parsing(text))
    sentence = doc if corpus == "document" else doc[0:len(doc)]

    def run(shared):
        monkeypatch.setattr(vinsk, "_extraction_snapshots_shared", shared)
        counter = iter(range(1, 1 << 30))
        monkeypatch.setattr(uuid, "uuid4", lambda: uuid.UUID(int=next(counter)))
        monkeypatch.setattr(style_render, "uuid4", uuid.uuid4)
        dw_log.calls.clear()
        records, svos, html, text_out, included = vinsk.transform_sentence_corpus_into_SVO_structure(
            pipeline, [], "", sentence, "Sentence", "", 0, "<h5>x</h5>")
        return [str(r) for r in records], svos, html, text_out, included, [str(c) for c in dw_log.calls]

    shared, own = run(True), run(False)
    assert shared == own
    assert "<svg" in shared[2] and shared[0]


# Raw texts (not sanitized): runs of blanks become whitespace tokens, a last token may keep its blank.
TEXTS = SENTENCES + ["List  the customers in Köln  and Zürich ", "Show the orders .\n Count   the items! ",
                     "Liste les clients à Paris ,  s'il vous plaît"]


@pytest.mark.parametrize("switch", ["_corpus_texts_direct", "_document_bounds_direct"])
@pytest.mark.parametrize("corpus", ["document", "span", "span with its last blank"])
@pytest.mark.parametrize("text", TEXTS)
def test_corpus_texts_and_bounds_read_directly_are_those_read_from_the_corpus(vinsk, nlp, dw_log, monkeypatch,
                                                                              text, corpus, switch):
    """The texts of the sentence and its root written from the extraction's snapshots, and a document's
    bounds taken for the whole document: the records, SVOs, HTML, texts and log lines of reading them from
    the corpus."""
    from pandas.io.formats import style_render

    pipeline = SameParses(nlp)
    doc = pipeline(text)
    end = len(doc) - 1 if corpus == "span with its last blank" and len(doc) > 1 else len(doc)
    sentence = doc if corpus == "document" else doc[0:end]
    shown = []
    own_show = vinsk.show_sentence_SVO_and_predicate
    monkeypatch.setattr(vinsk, "show_sentence_SVO_and_predicate", lambda root_text, *rest: (
        shown.append(root_text), own_show(root_text, *rest))[1])

    def run(direct):
        monkeypatch.setattr(vinsk, switch, direct)
        counter = iter(range(1, 1 << 30))
        monkeypatch.setattr(uuid, "uuid4", lambda: uuid.UUID(int=next(counter)))
        monkeypatch.setattr(style_render, "uuid4", uuid.uuid4)
        dw_log.calls.clear()
        shown.clear()
        records, svos, html, text_out, included = vinsk.transform_sentence_corpus_into_SVO_structure(
            pipeline, [], "", sentence, "Sentence", "", 0, "<h5>x</h5>")
        texts = [(r.nl_sentence_text, r.nl_sub_sentence_text) for r in records]
        return [str(r) for r in records], texts, svos, html, text_out, included, list(shown), [str(c) for c in dw_log.calls]

    direct, read = run(True), run(False)
    assert direct == read
    assert direct[1] and all(type(t) is str for pair in direct[1] for t in pair)
    assert direct[1][0][0] == sentence.text


@pytest.mark.parametrize("corpus", ["document", "span from the second token", "span without the last token"])
@pytest.mark.parametrize("text", ["List the customers in Germany.", "Show the orders .\n Count   the items! "])
def test_tokens_table_of_a_document_read_directly_is_the_table_read_from_the_corpus(vinsk, nlp, monkeypatch,
                                                                                     text, corpus):
    from pandas.io.formats import style_render

    doc = nlp(text)
    sentence = {"document": doc, "span from the second token": doc[1:],
                "span without the last token": doc[:len(doc) - 1]}[corpus]
    verbs = [t for t in sentence if t.pos_ == "VERB"]
    objects = [t for t in sentence if t.pos_ in ("NOUN", "PROPN")]

    def run(direct):
        monkeypatch.setattr(vinsk, "_document_bounds_direct", direct)
        counter = iter(range(1, 1 << 30))
        monkeypatch.setattr(style_render, "uuid4", lambda: uuid.UUID(int=next(counter)))
        table, html = vinsk.create_tokens_list(nlp, sentence, [], verbs, objects)
        return table.astype(str).values.tolist(), list(table.columns), html

    direct, read = run(True), run(False)
    assert direct == read
    assert len(direct[0]) == len(sentence) and direct[2]


@pytest.mark.parametrize("level", ["0", "1", "2"])
@pytest.mark.parametrize("text", ["List the customers in Germany.", "Count the invoices whose total is larger than 10 "
                                  "and show their customers.", "The customers of Germany."])
def test_log_runs_print_what_lines_decided_one_by_one_print(vinsk, nlp, workdir, monkeypatch, capsys, level, text):
    """With the host's own dw_log at each level, the extraction's runs of log lines print exactly the lines
    (and give the results) of every line decided by itself, and none at level 0."""
    from pandas.io.formats import style_render

    host_log = importlib.import_module("corvane_framework.utils._log")
    (workdir / "dw_config.ini").write_text(f"[logging]\nlog_up_to_relevance = {level}\n")
    host_log.refresh_log_level()
    monkeypatch.setattr(vinsk, "dw_log", host_log.dw_log)
    pipeline = SameParses(nlp)
    doc = pipeline(vinsk.sanitize_sentence_for_parsing(text))

    def run(direct):
        monkeypatch.setattr(vinsk, "_log_runs_direct", direct)
        counter = iter(range(1, 1 << 30))
        monkeypatch.setattr(uuid, "uuid4", lambda: uuid.UUID(int=next(counter)))
        monkeypatch.setattr(style_render, "uuid4", uuid.uuid4)
        capsys.readouterr()
        records, svos, html, text_out, included = vinsk.transform_sentence_corpus_into_SVO_structure(
            pipeline, [], "", doc, "Sentence", "", 0, "<h5>x</h5>")
        return [str(r) for r in records], svos, html, text_out, included, capsys.readouterr().err

    direct, one_by_one = run(True), run(False)
    assert direct == one_by_one
    assert (direct[5] == "") == (level == "0")
    assert level == "0" or "[1] type_of_element :" in direct[5]


class CountedTokenizing(SameParses):
    """SameParses, counting the texts the tokenizer alone is asked for."""

    def __init__(self, nlp):
        super().__init__(nlp)
        self.tokenized = []

    def make_doc(self, text):
        self.tokenized.append(text)
        return self.nlp.make_doc(text)


@pytest.mark.parametrize("text, records", [
    ("List the customers in Germany.", 1), ("Count the invoices whose total is larger than 10 and show their customers.", 3),
    ("Show the orders. Count the items!", 2), ("The customers of Germany.", 1),
    ("Show the customers who bought rock albums because of their prices.", 2)])
def test_the_sentence_is_tokenized_again_only_for_a_record_that_reads_it(vinsk, nlp, dw_log, monkeypatch, text,
                                                                          records):
    from pandas.io.formats import style_render

    pipeline = CountedTokenizing(nlp)
    doc = pipeline(vinsk.sanitize_sentence_for_parsing(text))

    def run(when_read):
        monkeypatch.setattr(vinsk, "_retokenized_sentence_when_read", when_read)
        counter = iter(range(1, 1 << 30))
        monkeypatch.setattr(uuid, "uuid4", lambda: uuid.UUID(int=next(counter)))
        monkeypatch.setattr(style_render, "uuid4", uuid.uuid4)
        dw_log.calls.clear()
        pipeline.tokenized.clear()
        made = vinsk.transform_sentence_corpus_into_SVO_structure(pipeline, [], "", doc, "Sentence", "", 0, "<h5>x</h5>")
        records_made = [(str(r), r.nl_sentence_text, r.nl_sub_sentence_text) for r in made[0]]
        return (records_made, *made[1:], [str(c) for c in dw_log.calls]), len(pipeline.tokenized)

    (when_read, fewer), (always, every) = run(True), run(False)
    assert when_read == always and len(when_read[0]) == records
    assert fewer < every
