import gc
import http.server
import json
import threading

import pytest


def test_header_footer_and_items(vinsk):
    assert vinsk.render_results_details_header_html() == (
        '<hr><details open align="left" style="color:var(--dw-text-tertiary, #666666);">'
        '<summary style="background-color:var(--dw-kpi-banner-bg, #E0FFFF); color:var(--dw-text-tertiary, #666666);">'
        'Show/Hide detailed results</summary><br>')
    assert vinsk.render_results_details_header_html("a<b", render_delimiter_line=False).startswith("<details open")
    assert "a&lt;b" in vinsk.render_results_details_header_html("a<b")
    assert vinsk.render_results_details_header_html(render_dw_commands_results=False) == ""
    assert vinsk.render_results_details_footer_html() == "</details><br><hr><br>"
    assert vinsk.render_results_details_footer_html(render_delimiter_line=False) == "</details><br>"
    assert vinsk.convert_dict_to_html({}) == "" and vinsk.convert_dict_to_html("text") == ""
    assert vinsk.convert_dict_to_html({"a": 1, "<k>": "v&"}) == (
        "<li><strong>a:</strong> 1</li><li><strong>&lt;k&gt;:</strong> v&amp;</li>")



@pytest.mark.parametrize("text", ["List the customers in Germany.", "list the customers in Germany . ",
                                  "Show sales!!! Now... please?!", "Show the orders. Count the items!",
                                  '"Quoted" (text), here -- ok.', "...", ""])
def test_dependency_diagrams_are_displacys(vinsk, nlp, text):
    """The diagrams of the parse details are those displaCy renders from the sentences (ids aside)."""
    import re

    from spacy import displacy

    doc = nlp(text)
    sents = list(doc.sents)
    expected = displacy.render(sents, style="dep", options={"compact": True}, jupyter=False) if sents else ""
    ids = re.compile("[0-9a-f]{32}")
    assert ids.sub("", vinsk._dependency_diagrams(doc)) == ids.sub("", expected)


class Scripted:
    """A pipeline stand-in: every call gives a document with the given classification."""

    def __init__(self, nlp, cats):
        self.nlp, self.cats, self.calls = nlp, cats, 0

    def __call__(self, text):
        self.calls += 1
        doc = self.nlp.make_doc(text)
        doc.cats = dict(self.cats)
        return doc


def test_classification_memo_and_rounding(vinsk, nlp, dw_log):
    first = Scripted(nlp, {"a": 0.876, "b": 0.125})
    result = vinsk._classify_token_text(first, "customer")
    assert result == {"a": 0.88, "b": 0.12}
    assert vinsk._classify_token_text(first, "customer") is result and first.calls == 1
    second = Scripted(nlp, {})
    assert vinsk._classify_token_text(second, "x") == {}
    vinsk._classify_token_text(second, "x")
    assert sum("No classification output" in t for t in dw_log.texts()) == 1
    # Earlier tests' pipelines may still wait for the collector: collect them before counting.
    gc.collect()
    caches = vinsk._token_classification_caches
    held = len(caches)
    assert first in caches and second in caches
    del first
    gc.collect()
    assert len(caches) == held - 1 and second in caches


@pytest.mark.parametrize("cats, expected", [
    ({"a": 0.62, "b": 0.2, "c": 0.18}, 0.46), ({"a": 0.9, "b": 0.1}, 0.45), ({"no classification": 1.0}, 0.25)])
def test_tokens_table_probability(vinsk, nlp, dw_log, monkeypatch, cats, expected):
    monkeypatch.setattr(vinsk, "_classify_token_text", lambda _nlp, _text: cats)
    doc = nlp("Show the customers < 5.")
    table, html = vinsk.create_tokens_list(nlp, doc, [], [doc[0]], [doc[2]])
    row = table[table["token_text"] == "customers"].iloc[0]
    assert row["best_class"] == next(iter(cats)) and row["best_class_probability"] == expected
    assert "&lt;" in html and html.endswith("<br>")


def test_tokens_table_without_sentence(vinsk, nlp, dw_log):
    table, html = vinsk.create_tokens_list(nlp, None, [], [], [])
    assert len(table) == 0 and len(table.columns) == 9 and html == "" and dw_log.calls == []


class FakeSpotlight(http.server.BaseHTTPRequestHandler):
    posts = []

    def do_POST(self):
        body = self.rfile.read(int(self.headers["Content-Length"])).decode()
        FakeSpotlight.posts.append(body)
        payload = {"Resources": [{"@URI": "http://dbpedia.org/resource/Madrid", "@surfaceForm": "Madrid",
                                  "@offset": "20"}, {"@URI": "javascript:alert(1)", "@surfaceForm": "Spain",
                                                     "@offset": "30"}]}
        data = json.dumps(payload).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def log_message(self, *args):
        pass


def test_linker_acts_only_while_asked_and_links_render_safely(vinsk, dw_log):
    import spacy

    server = http.server.HTTPServer(("127.0.0.1", 0), FakeSpotlight)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    try:
        pipeline = spacy.blank("en")
        pipeline.add_pipe("dbpedia_spotlight", config={"dbpedia_rest_endpoint": f"http://127.0.0.1:{server.server_port}"})
        text = "Show customers from Madrid in Spain"
        assert pipeline(text).ents == () and FakeSpotlight.posts == []
        token = vinsk.dbpedia_linking.set(True)
        try:
            doc = pipeline(text)
            assert [e.text for e in doc.ents] == ["Madrid", "Spain"] and len(FakeSpotlight.posts) == 1
            _records, _svos, html, _t, _i = vinsk.transform_sentence_corpus_into_SVO_structure(
                pipeline, [], "", doc, "Sentence", "", 0, "", False, False)
        finally:
            vinsk.dbpedia_linking.reset(token)
        assert '<a href = "http://dbpedia.org/resource/Madrid">Madrid</a> : [' in html
        assert '<a href = "">Spain</a> :' in html
    finally:
        server.shutdown()
    broken = spacy.blank("en")
    broken.add_pipe("dbpedia_spotlight", config={"dbpedia_rest_endpoint": "https://127.0.0.1:1"})
    token = vinsk.dbpedia_linking.set(True)
    try:
        assert broken("Madrid").ents == ()
    finally:
        vinsk.dbpedia_linking.reset(token)


ESCAPED_TEXTS = ["", "plain", "a<b & c>d", "\"quoted\" and 'single'", "&amp; already", "Köln – Zürich 東京 😀",
                 "lone \ud800 surrogate", 42, None]


@pytest.mark.parametrize("text", ESCAPED_TEXTS)
def test_texts_escaped_here_are_those_html_escape_gives(vinsk, monkeypatch, text):
    import html

    def header(direct):
        monkeypatch.setattr(vinsk, "_html_escape_direct", direct)
        try:
            return vinsk.render_results_details_header_html(text, render_delimiter_line=False)
        except UnicodeEncodeError as failure:  # the page's text cannot carry a lone surrogate
            return repr(failure)

    assert header(True) == header(False)
    assert f">{html.escape(str(text))}</summary>" in header(True) or "surrogates not allowed" in header(True)
