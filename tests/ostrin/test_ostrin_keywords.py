"""The keyword dictionary, keyword identification, synonyms and the attribute-list helpers."""
import http.server
import json
import threading

import pandas as pd
import pytest

from counted_table import CountedTable
from ostrin_helpers import synonyms_table

ROWS = [
    ("bar", "bar chart", "chart_type"),
    ("bar", "bars", "chart_type"),
    ("show", "list", "action_to_execute"),
    ("show", "show", "action_to_execute"),
    ("show", "list", "action_to_execute"),       # repeated synonym kept once
    ("more", "greater", "comparison_operand"),
    ("optimize", "optimize", "action_to_execute"),
    ("Customer", "clients", "entity_type"),
    ("bar", "barchart", "object_modifier"),       # a second type of the same term appends
    ("any", "whatever", ""),
    ("broken", float("nan"), "comparison_operand"),  # a blank synonym must not stop the lookup
]


@pytest.fixture
def table():
    return synonyms_table(ROWS)


def test_define_keywords_order_and_types(ostrin, table):
    every = ostrin.define_keywords("en", synonyms_df=table)
    assert list(every) == ["bar", "show", "optimize", "more", "broken", "Customer", "any"]
    assert every["bar"] == ["bar chart", "bars", "barchart"] and every["show"] == ["list", "show"]
    assert list(ostrin.define_keywords("en", ["chart_type", "entity_type"], table)) == ["bar", "Customer"]
    assert list(ostrin.define_keywords("en", [""], table)) == ["any"]
    assert ostrin.define_keywords("en", synonyms_df=None) == {}
    with pytest.raises(KeyError):
        ostrin.define_keywords("en", synonyms_df=table.drop(columns=["synonym"]))


@pytest.mark.parametrize("text, expected", [
    ("bar chart", ("bar", [])),                                  # whole text
    ("list the bar chart", ("show bar", ["the", "chart"])),     # word by word
    ("list  Clients", ("show Customer", [""])),                  # double space: an empty word
    ("greatr", ("more", [])),
    ("", ("", [""])),
])
def test_identify_keywords(ostrin, table, dw_log, monkeypatch, text, expected):
    monkeypatch.setattr(ostrin, "verb_lemma_in_sentence", lambda word: None)
    assert ostrin.identify_keywords("en", text, 85, synonyms_df=table) == expected
    assert dw_log.contains("dw_nlp_keywords: <" + expected[0] + ">"), dw_log.calls


def test_threshold_equality_and_dictionary_order_ties(ostrin, monkeypatch):
    monkeypatch.setattr(ostrin, "verb_lemma_in_sentence", lambda word: None)
    table = synonyms_table([("first", "abcd", "t1"), ("second", "abcd", "t2")])
    # "abce" against "abcd" scores 75: equal to the threshold is a match, the earlier term wins.
    assert ostrin.identify_keywords("en", "abce", 75, synonyms_df=table) == ("first", [])
    assert ostrin.identify_keywords("en", "abce", 76, synonyms_df=table) == ("", ["abce"])


def test_verb_lemma_fallback(ostrin, table, dw_log, monkeypatch, workdir):
    monkeypatch.setattr(ostrin, "verb_lemma_in_sentence", lambda word: {"optimizing": "optimize"}.get(word))
    assert ostrin.identify_keywords("en", "optimizing sales", synonyms_df=table) == ("optimize", ["sales"])
    assert (2, "Keyword found by the verb lemma:", "optimizing", "->", "optimize", "->", "optimize") in dw_log.calls
    (workdir / "dw_config.ini").write_text("[nlp]\nkeyword_verb_lemma_fallback = false\n")
    assert ostrin.keyword_verb_lemma_fallback_is_enabled() is False
    assert ostrin.identify_keywords("en", "optimizing sales", synonyms_df=table) == ("", ["optimizing", "sales"])


def test_an_answer_reads_the_verb_lemma_setting_once(ostrin, table, monkeypatch, workdir, tmp_path):
    """Outside a query parse, an answer reads the verb-lemma setting once (the settings of an open answer
    stay as it found them); the next answer reads it again."""
    import importlib

    tamberl = importlib.import_module("kestrum.modules.nlp.platform.tamberl")
    monkeypatch.setattr(ostrin, "verb_lemma_in_sentence", lambda word: {"optimizing": "optimize"}.get(word))
    off = tmp_path / "lemma-off"
    off.mkdir()
    (off / "dw_config.ini").write_text("[nlp]\nkeyword_verb_lemma_fallback = false\n")

    def answer(*texts):
        token = tamberl._begin_settings_answer()
        try:
            found = [ostrin.identify_keywords("en", texts[0], synonyms_df=table)]
            monkeypatch.chdir(off)          # settings of another folder from here on
            found += [ostrin.identify_keywords("en", text, synonyms_df=table) for text in texts[1:]]
            return found
        finally:
            tamberl._dw_config_answer_var.reset(token)

    assert answer("optimizing sales", "optimizing costs") == [("optimize", ["sales"]), ("optimize", ["costs"])]
    assert answer("optimizing costs") == [("", ["optimizing", "costs"])]


def test_a_held_keyword_scope_gives_the_same_keywords(ostrin, table, monkeypatch, workdir):
    monkeypatch.setattr(ostrin, "verb_lemma_in_sentence", lambda word: {"optimizing": "optimize"}.get(word))
    texts = ["optimizing sales", "list", "bars", "optimizing sales", "clients"]
    each = [ostrin.identify_keywords("en", t, synonyms_df=table) for t in texts]
    scope = ostrin._KeywordScope()
    inner = ostrin._KeywordScope()  # within an open scope: nothing more opened, nothing closed when dropped
    del inner
    assert [ostrin.identify_keywords("en", t, synonyms_df=table) for t in texts] == each
    del scope
    # Dropped: a changed setting is read again.
    (workdir / "dw_config.ini").write_text("[nlp]\nkeyword_verb_lemma_fallback = false\n")
    assert ostrin.identify_keywords("en", "optimizing sales", synonyms_df=table) == ("", ["optimizing", "sales"])


def test_verb_lemma_on_a_real_parse(ostrin, table):
    import spacy

    from kestrum.modules.nlp.nlp_chat_logic import oskarn

    models = spacy.util.get_installed_models()
    if not models:
        pytest.skip("no spaCy English pipeline installed")
    doc = spacy.load(sorted(models)[0])("We are optimizing the sales")
    token = oskarn.set_matching_sentence_doc(doc)
    try:
        assert ostrin.identify_keywords("en", "optimizing sales", synonyms_df=table) == ("optimize", ["sales"])
    finally:
        oskarn.reset_matching_sentence_doc(token)


class _FakeTranslator(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        from urllib.parse import parse_qs, urlsplit

        q = parse_qs(urlsplit(self.path).query)
        body = json.dumps({"responseData": {"translatedText": "tr:" + q["q"][0] + ":" + q["langpair"][0]}})
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.end_headers()
        self.wfile.write(body.encode())

    def log_message(self, *args):
        pass


@pytest.fixture
def translator_service(workdir):
    server = http.server.HTTPServer(("127.0.0.1", 0), _FakeTranslator)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    (workdir / "dw_config.ini").write_text(f"[nlp]\ntranslator_url = http://127.0.0.1:{server.server_port}/get\n")
    yield
    server.shutdown()


def test_translation_of_other_words(ostrin, table, monkeypatch, translator_service):
    monkeypatch.setattr(ostrin, "verb_lemma_in_sentence", lambda word: None)
    assert ostrin.identify_keywords("en", "list 12 2024-01-05 3.5 songs", use_translator_if_needed=True,
                                    synonyms_df=table) == ("show songs", ["12", "2024-01-05", "3.5"])
    assert ostrin.identify_keywords("es", "list canciones", use_translator_if_needed=True,
                                    synonyms_df=table) == ("show tr:canciones:es|en", [])
    assert ostrin.identify_keywords("en", "list songs", synonyms_df=table) == ("show", ["songs"])


def test_is_structural_keyword_term(ostrin, table, monkeypatch):
    monkeypatch.setattr(ostrin, "verb_lemma_in_sentence", lambda word: None)
    assert ostrin.is_structural_keyword_term("en", "bar chart", table) is True
    assert ostrin.is_structural_keyword_term("en", "   ", None) is False
    assert ostrin.is_structural_keyword_term("en", "clients", table) is False  # entity types are not structural


def test_identify_keywords_is_late_bound(ostrin, table, monkeypatch):
    seen = []
    monkeypatch.setattr(ostrin, "verb_lemma_in_sentence", lambda word: None)
    monkeypatch.setattr(ostrin, "best_text_match", lambda t, c, th: seen.append(t) or (False, None, 0))
    assert ostrin.identify_keywords("en", "Bar chart", synonyms_df=table) == ("", ["Bar", "chart"])
    assert seen[0] == "bar chart" and "bar" in seen


@pytest.mark.parametrize("possible, term, types, expected", [
    (" ", "Clients", ["entity_type"], "Customer"),
    (" ", "bars", ["entity_type"], " "),          # another keyword type does not qualify
    (" ", "whatever", ["entity_type"], "any"),    # an empty keyword type qualifies under any list
    (" ", "bars", ["*"], "bar"),
    ("", "Clients", ["entity_type"], ""),         # no lookup unless the name is the blank one
])
def test_determine_schema_name_by_synonym(ostrin, table, possible, term, types, expected):
    assert ostrin.determine_schema_name_by_synonym(possible, term, types, table) == expected


def test_synonym_helpers(ostrin, table):
    assert ostrin.determine_schema_name_by_synonym(" ", "Clients", synonyms_df=None) == " "
    two = synonyms_table([("A", "x", "entity_type"), ("B", "x", "entity_type")])
    assert ostrin.determine_schema_name_by_synonym(" ", "X", synonyms_df=two) == "A"
    for name, expected in [("PractitionerRole", "practitionerrole"), ("practitioner_role", "practitionerrole"),
                           ("Order-Line", "order-line"), ("İd", "i̇d")]:
        assert ostrin._normalize_entity_type_name_for_matching(name) == expected


@pytest.mark.parametrize("raw, expected", [
    (None, []), (pd.Series([], dtype=object), []), ("", []), ("   ", []),
    ("['name', 'title']", ["name", "title"]), ("  name ", ["name"]), ("[name, title]", ["[name, title]"]),
    (pd.Series(["['name']", "other"]), ["name"]), (["name"], ["name"]), ([["name", "title"]], ["name", "title"]),
    (["name", " ", "title"], ["name", "title"]), ([None, "name"], ["None", "name"]), (42, ["42"]),
    ("[1, [2]]", ["1", "[2]"]),
    # unbracketed text with commas is several names (a display-column cell of two names)
    ("first_name,last_name", ["first_name", "last_name"]), (" a , ,b ", ["a", "b"]),
    (pd.Series(["first_name,last_name"]), ["first_name", "last_name"]),
])
def test_normalize_attribute_name_list(ostrin, raw, expected):
    assert ostrin._normalize_attribute_name_list(raw) == expected



@pytest.mark.parametrize("cell", [None, "name", " name ", "['name', 'title']", ["name"], ["['name']"], ("a", "b"), [],
                                  float("nan"), 42, "", "[bad", {"a": 1}, ["a", "b"], [["a"]], pd.NA])
def test_a_column_of_cells_normalises_as_its_first_cell_alone(ostrin, cell):
    """The schema index normalises a name's main attributes from its first cell in a one-item tuple."""
    assert ostrin._normalize_attribute_name_list((cell,)) == ostrin._normalize_attribute_name_list(
        pd.Series([cell, "other"], dtype=object))


def test_deduplicate_attributes(ostrin, attribute):
    a = attribute("name", "Customer", modifiers=[["b", "c"]])
    b = attribute("name", "Artist", modifiers=[["a"]], schema_attribute_var_name="customer.name")
    c = attribute("city", "Customer")
    d = attribute("name", "Customer", modifiers=[["d"]])
    kept = ostrin.deduplicate_schema_attributes_and_combine_their_modifiers([a, b, c, d])
    assert kept == [a, c] and kept[0] is a
    assert a.schema_attribute_modifiers == [["b", "c", "a", "d"]]
    empty = attribute("x", modifiers=[])
    ostrin.deduplicate_schema_attributes_and_combine_their_modifiers([empty, attribute("x", modifiers=[])])
    assert empty.schema_attribute_modifiers == [[]]
    same = attribute("y", modifiers=[["a"]])
    ostrin.deduplicate_schema_attributes_and_combine_their_modifiers([same, same])
    assert same.schema_attribute_modifiers == [["a", "a"]]
    with pytest.raises(AttributeError):
        ostrin.deduplicate_schema_attributes_and_combine_their_modifiers([object()])


TRICKY_ROWS = ROWS + [
    ("bar", "bars", "object_modifier"),             # the same synonym under a second type: kept twice
    (float("nan"), "nothing", "chart_type"),       # a missing term is one term of its own
    (None, "nada", "object_modifier"),
    ("show", None, "action_to_execute"),            # missing synonyms: kept once, never matched
    ("show", float("nan"), "action_to_execute"),
    ("Größe", "straße", "attribute"),
    ("size", "größe", "attribute"),
    ("tie", "abcd", float("nan")),                  # a missing type: only under "*"
    ("tie2", "abcd", "comparison_operand"),
    ("nan", "nan", "comparison_operand"),           # the text "nan" is not a missing cell
]
KEYWORD_CASES = [
    (["*"], 85), (["chart_type", "object_modifier"], 85), (["object_modifier", "chart_type"], 70),
    (("action_to_execute",), 85), (["attribute", "comparison_operand"], 60), ([""], 85), ([], 85),
    (["chart_type", "*"], 100), (["missing type"], 85),
]
KEYWORD_TEXTS = ["bar chart", "list the bar chart", "bars", "nothing", "nada here", "Strasse", "STRASSE GRÖSSE",
                 "abce", "nan", "NaN things", "  list  ", "", "whatever clients", "greatr than", "barchart"]


@pytest.mark.parametrize("traced", [False, True])
@pytest.mark.parametrize("types, threshold", KEYWORD_CASES)
def test_keywords_read_from_the_table_equal_those_of_the_dictionary(ostrin, monkeypatch, request, traced, types,
                                                                    threshold):
    """The finder read from the table's rows gives the answers, and the trace lines, of the one made from
    define_keywords' dictionary (taken once define_keywords is replaced)."""
    monkeypatch.setattr(ostrin, "verb_lemma_in_sentence", lambda word: None)
    table = synonyms_table(TRICKY_ROWS)
    dw_log = request.getfixturevalue("dw_log") if traced else None

    def run():
        if dw_log:
            dw_log.calls.clear()
        answers = [ostrin.identify_keywords("en", text, threshold, include_keyword_types=types, synonyms_df=table)
                   for text in KEYWORD_TEXTS]
        return answers, list(dw_log.calls) if dw_log else []

    fast = run()
    original = ostrin.define_keywords
    monkeypatch.setattr(ostrin, "define_keywords", lambda *a, **k: original(*a, **k))
    slow = run()
    assert repr(fast[0]) == repr(slow[0])
    assert repr(fast[1]) == repr(slow[1])


def test_keywords_of_a_table_with_other_cells_than_texts(ostrin, monkeypatch):
    monkeypatch.setattr(ostrin, "verb_lemma_in_sentence", lambda word: None)
    table = synonyms_table([(7, "seven", "number"), ("bar", 1.5, "chart_type"), ("bar", "bars", "chart_type"),
                            ("eight", "8", 8)])
    fast = [ostrin.identify_keywords("en", t, include_keyword_types=k, synonyms_df=table)
            for t in ("seven", "bars", "8", "1.5") for k in (["*"], ["number", "chart_type"])]
    original = ostrin.define_keywords
    monkeypatch.setattr(ostrin, "define_keywords", lambda *a, **k: original(*a, **k))
    slow = [ostrin.identify_keywords("en", t, include_keyword_types=k, synonyms_df=table)
            for t in ("seven", "bars", "8", "1.5") for k in (["*"], ["number", "chart_type"])]
    assert fast == slow and fast[0] == (7, [])


def test_file_backed_tables_are_read_once_outside_a_parse_and_never_served_stale(ostrin, monkeypatch):
    """Outside a query parse, the synonyms table grellin keeps for its file is grouped once for the process
    (a changed file gives a new table, which is read); a table grellin no longer keeps is read at each call."""
    import kestrum.modules.nlp.nlp_chat_logic.grellin as grellin

    monkeypatch.setattr(ostrin, "verb_lemma_in_sentence", lambda word: None)
    monkeypatch.setattr(grellin, "_synonyms_cache", {})

    def kept(rows):
        table = CountedTable(synonyms_table(rows))
        grellin._synonyms_cache["synonyms_en.csv"] = (1.0, table)
        return table

    def ask(table, text="list the bars"):
        return ostrin.identify_keywords("en", text, include_keyword_types=["*"], synonyms_df=table)

    first = kept(TRICKY_ROWS)
    answers = repr([ask(first, text) for text in KEYWORD_TEXTS])   # a missing term is NaN: compared as text
    CountedTable.reads = 0
    assert repr([ask(first, text) for text in KEYWORD_TEXTS]) == answers and CountedTable.reads == 0
    plain = synonyms_table(TRICKY_ROWS)
    assert repr([ask(plain, text) for text in KEYWORD_TEXTS]) == answers

    changed = kept([("show", "display", "action_to_execute")])   # the file changed: a new table
    assert ask(changed, "display them") == ("show", ["them"]) and ask(changed)[0] == ""
    first.loc[first["synonym"] == "bars", "synonym"] = "columns"     # no longer kept: read as it is now
    CountedTable.reads = 0
    assert ask(first, "columns") == ("bar", []) and CountedTable.reads > 0

    # A replaced matcher is asked at each call, the kept table notwithstanding.
    calls = []
    original = ostrin.best_text_match
    monkeypatch.setattr(ostrin, "best_text_match", lambda *a: calls.append(a) or original(*a))
    assert ask(changed, "display them") == ("show", ["them"]) and calls


def test_file_backed_table_columns_are_read_once_and_never_served_stale(ostrin, monkeypatch):
    """The schema-name lookup by synonym and the value-synonym augmentation read the columns of the synonyms
    table grellin keeps for its file once for the process, with the answers of a table read at each call; a
    changed file (a new table) is read, and a table grellin no longer keeps is read as it is now."""
    import configparser

    import kestrum.modules.nlp.nlp_chat_logic.grellin as grellin

    monkeypatch.setattr(grellin, "_synonyms_cache", {})
    settings = configparser.ConfigParser()
    settings.read_dict({"nlp": {}})
    monkeypatch.setattr(ostrin, "dw_obtain_config", lambda: settings)
    attributes = pd.DataFrame([("Encounter", "type", '["Visit"]', "", "", "")],
                              columns=["ENTITY_TYPE_NAME", "ENTITY_ATTR_NAME", "ENTITY_ATTR_VALID_VALUES",
                                       "ATTR_TYPE_ENTITY_TYPE_NAME", "ENTITY_ATTR_DB_NAME", "CONSTRAINT_VALUE"])
    cases = [("Clients", ["entity_type"]), ("bars", ["entity_type"]), ("bars", ["*"]), ("nothing", ["chart_type"]),
             ("STRASSE", ["attribute"]), ("straße", ["attribute"]), ("nan", ["comparison_operand"]),
             ("abcd", ["*"]), ("abcd", ["comparison_operand"]), ("Visit", ["entity_type"])]

    def kept(rows):
        table = CountedTable(synonyms_table(rows))
        grellin._synonyms_cache["synonyms_en.csv"] = (1.0, table)
        return table

    def answers(table):
        names = [ostrin.determine_schema_name_by_synonym(" ", term, types, table) for term, types in cases]
        augmented, _ = ostrin.augment_synonyms_with_attribute_value_synonyms(table, None, attributes, "en")
        return repr(names), repr(augmented.values.tolist()), augmented is table

    rows = TRICKY_ROWS + [("Customer", "clients", "entity_type")]
    first = kept(rows)
    expected = answers(synonyms_table(rows))
    assert answers(first) == expected and expected[2]
    CountedTable.reads = 0
    assert answers(first) == expected and CountedTable.reads == 0

    # A changed file flags an attribute: its values are added, the old table's answers not served.
    flagged = rows + [("Encounter", "type", "entity_type_from_attribute_values")]
    changed = kept(flagged)
    assert answers(changed) == answers(synonyms_table(flagged)) != expected
    assert "['Encounter', 'Visit', 'entity_type', 'type']" in answers(changed)[1] and not answers(changed)[2]

    first.loc[first["synonym"] == "clients", "synonym"] = "patrons"     # no longer kept: read as it is now
    CountedTable.reads = 0
    assert answers(first) == answers(synonyms_table(first.values.tolist())) and CountedTable.reads > 0
    assert ostrin.determine_schema_name_by_synonym(" ", "Patrons", ["entity_type"], first) == "Customer"


def test_kept_answers_stay_their_finders_own(ostrin, monkeypatch):
    """A keyword finder keeps the best term of each text it scored: asked again, and asked of other
    tables, types and thresholds, each answer is the one scoring it afresh gives."""
    one = pd.DataFrame([("top", "top", "limit_operand"), ("sum", "total", "attribute_aggregate_modifier")],
                       columns=["term", "synonym", "keyword_type"])
    other = pd.DataFrame([("best", "top", "limit_operand"), ("sum", "totals", "attribute_aggregate_modifier")],
                         columns=["term", "synonym", "keyword_type"])
    cases = [("top", one, ["limit_operand"], 85, ("top", [])), ("top", other, ["limit_operand"], 85, ("best", [])),
             ("top", one, ["attribute_aggregate_modifier"], 85, ("", ["top"])),
             ("totals", one, ["attribute_aggregate_modifier"], 85, ("sum", [])),
             ("totals", one, ["attribute_aggregate_modifier"], 100, ("", ["totals"])),
             ("totals", other, ["attribute_aggregate_modifier"], 100, ("sum", [])),
             (" TOP ", one, ["limit_operand"], 100, ("top", [])), ("tops and top", one, ["limit_operand"], 100,
                                                                   ("top", ["tops", "and"]))]
    monkeypatch.setattr(ostrin, "keyword_verb_lemma_fallback_is_enabled", lambda: False)
    # As file-backed tables the finders are kept for the process, with the answers they keep.
    import importlib
    grellin = importlib.import_module("kestrum.modules.nlp.nlp_chat_logic.grellin")
    monkeypatch.setitem(grellin._synonyms_cache, "kept-answers-one", one)
    monkeypatch.setitem(grellin._synonyms_cache, "kept-answers-other", other)
    for _ in range(3):
        for text, table, types, threshold, expected in cases:
            assert ostrin.identify_keywords("en", text, threshold, include_keyword_types=types,
                                            synonyms_df=table) == expected, (text, types, threshold)


def test_an_answer_asks_each_keyword_question_once(ostrin, monkeypatch):
    """Within an answer, a question asked again of a file-backed table is answered from the answer's memo
    while the sentence parse it was answered with is the current one; outside an answer each call asks."""
    import importlib

    grellin = importlib.import_module("kestrum.modules.nlp.nlp_chat_logic.grellin")
    oskarn = importlib.import_module("kestrum.modules.nlp.nlp_chat_logic.oskarn")
    tamberl = importlib.import_module("kestrum.modules.nlp.platform.tamberl")
    table = synonyms_table([("Customer", "clients", "entity_type"), ("show", "display", "action_to_execute")])
    monkeypatch.setitem(grellin._synonyms_cache, "answer-memo-synonyms", table)
    calls = []
    original = ostrin.best_text_match
    monkeypatch.setattr(ostrin, "best_text_match", lambda *a: calls.append(a) or original(*a))

    def ask(text="display clients"):
        return ostrin.identify_keywords("en", text, include_keyword_types=["*"], synonyms_df=table)

    expected = ask()
    once = len(calls)
    assert once > 0 and ask() == expected and len(calls) == 2 * once
    token = tamberl._begin_settings_answer()
    try:
        calls.clear()
        assert ask() == expected and ask() == expected and len(calls) == once
        ask()[1].append("mine")                          # each caller gets a list of its own
        assert ask() == expected and len(calls) == once
        assert ask("display them") != expected and len(calls) > once
        asked = len(calls)
        doc_token = oskarn.set_matching_sentence_doc(object())   # another sentence's parse: asked again
        try:
            assert ask() == expected and len(calls) == asked + once
        finally:
            oskarn.reset_matching_sentence_doc(doc_token)
    finally:
        tamberl._dw_config_answer_var.reset(token)
    calls.clear()
    assert ask() == expected and len(calls) == once


class _CountedToken:
    def __init__(self, text, pos, lemma, reads):
        self.text, self.pos_, self._lemma, self._reads = text, pos, lemma, reads

    @property
    def lemma_(self):
        self._reads.append(self.text)
        return self._lemma


class _CountedDoc:
    """A sentence parse whose tokens count the reads of their lemmas."""

    def __init__(self, words, reads):
        self.tokens = [_CountedToken(text, pos, lemma, reads) for text, pos, lemma in words]

    def __iter__(self):
        return iter(self.tokens)

    def __len__(self):
        return len(self.tokens)

    def __getitem__(self, i):
        return self.tokens[i]


@pytest.mark.parametrize("kept", [True, False])
def test_an_answer_looks_up_each_verb_lemma_once_per_parse(ostrin, table, monkeypatch, kept):
    """Within an answer a word's verb lemma is looked up once for the current sentence parse, by questions
    of other keyword types and within and outside keyword scopes alike; another parse, the parse grown, a
    new answer or `_answer_verb_lemmas = False` look it up again; the keywords are the same either way."""
    import importlib

    oskarn = importlib.import_module("kestrum.modules.nlp.nlp_chat_logic.oskarn")
    tamberl = importlib.import_module("kestrum.modules.nlp.platform.tamberl")
    monkeypatch.setattr(ostrin, "_answer_verb_lemmas", kept)
    reads = []
    doc = _CountedDoc([("we", "PRON", "we"), ("optimizing", "VERB", "optimize"), ("sales", "NOUN", "sale")], reads)

    def ask(types):
        return ostrin.identify_keywords("en", "optimizing sales", include_keyword_types=types, synonyms_df=table)

    found = []
    token = tamberl._begin_settings_answer()
    doc_token = oskarn.set_matching_sentence_doc(doc)
    try:
        found += [ask(["action_to_execute"]), ask(["*"])]
        scope = ostrin._KeywordScope()
        found.append(ask(["action_to_execute", "chart_type"]))
        del scope
        asked_in_parse = len(reads)
        doc.tokens.append(_CountedToken("now", "ADV", "now", reads))   # the parse grown: asked again
        found.append(ask(["action_to_execute"]))
        grown = len(reads) - asked_in_parse
        other = oskarn.set_matching_sentence_doc(_CountedDoc([("optimizing", "VERB", "optimize")], reads))
        found.append(ask(["action_to_execute"]))
        oskarn.reset_matching_sentence_doc(other)
    finally:
        oskarn.reset_matching_sentence_doc(doc_token)
        tamberl._dw_config_answer_var.reset(token)
    assert found == [("optimize", ["sales"])] * 5
    assert (asked_in_parse, grown, len(reads)) == ((1, 1, 3) if kept else (3, 1, 5))


def test_kept_keyword_answers_follow_the_verb_lemmas_and_the_setting(ostrin, monkeypatch, workdir):
    """The keyword answers of a file-backed table are kept for the process, each taken only while the verb
    lemmas and the setting it read read the same now: every answer equals the one made afresh."""
    import importlib

    grellin = importlib.import_module("kestrum.modules.nlp.nlp_chat_logic.grellin")
    table = synonyms_table(ROWS)
    monkeypatch.setitem(grellin._synonyms_cache, "kept-keyword-answers", table)
    lemmas = {"optimizing": "optimize"}
    monkeypatch.setattr(ostrin, "verb_lemma_in_sentence", lambda word: lemmas.get(word))

    def ask(text, kept=True):
        monkeypatch.setattr(ostrin, "_process_keyword_answers", kept)
        return ostrin.identify_keywords("en", text, include_keyword_types=["*"], synonyms_df=table)

    texts = ["optimizing sales", "list the bars", "optimizing", "clients whatever", "greater", "nothing here"]
    for _ in range(2):
        assert [ask(text) for text in texts] == [ask(text, kept=False) for text in texts]
    ask("optimizing sales")[1].append("mine")  # each caller gets a list of its own
    assert ask("optimizing sales") == ("optimize", ["sales"])
    lemmas["optimizing"] = "bars"  # the word's lemma in another sentence
    assert ask("optimizing sales") == ask("optimizing sales", kept=False) == ("bar", ["sales"])
    lemmas.clear()
    assert ask("optimizing sales") == ("", ["optimizing", "sales"])
    lemmas["optimizing"] = "optimize"
    (workdir / "dw_config.ini").write_text("[nlp]\nkeyword_verb_lemma_fallback = false\n")
    assert ask("optimizing sales") == ask("optimizing sales", kept=False) == ("", ["optimizing", "sales"])
