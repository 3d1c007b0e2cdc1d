"""Semantic schema matching: settings, the attribute-term guard, label texts, declared synonyms,
the schema warm-up and the ranking of entity types and attributes."""
import configparser
import math

import numpy as np
import pandas as pd
import pytest

from kestrum.modules.nlp.nlp_chat_logic import oskarn, rostane
from kestrum.modules.nlp.platform import tamberl


@pytest.fixture
def settings(monkeypatch, log_fixture_modules):
    """The [nlp] settings the getters read, starting empty (every fallback applies). The deliverables that
    bind tamberl's settings reader at load are loaded first, so that they keep the real one."""
    values = {}

    def obtain():
        cfg = configparser.ConfigParser()
        cfg.read_dict({"nlp": values})
        return cfg
    monkeypatch.setattr(tamberl, "dw_obtain_config", obtain)
    monkeypatch.setattr(rostane, "_attribute_term_cache", {})
    return values


@pytest.fixture
def semantic(fake_library, settings, stand_in_ostrin, schema_names):
    return fake_library


def unit(cos):
    """A 2-D vector at cosine `cos` (a float32 value) to the term vector (1, 0)."""
    return [float(cos), math.sqrt(max(0.0, 1 - float(cos) ** 2))]


def entity_types(*rows):
    return pd.DataFrame(rows, columns=["ENTITY_TYPE_NAME", "ENTITY_TYPE_NAME_LOCALE"])


def attributes(*rows, index=None):
    return pd.DataFrame(rows, columns=["ENTITY_ATTR_NAME", "ENTITY_ATTR_NAME_LOCALE"], index=index)


def test_setting_defaults(settings):
    assert rostane.semantic_matching_is_enabled() is True
    assert rostane.get_semantic_match_threshold() == 0.65
    assert rostane.get_semantic_match_max_candidates() == 3
    assert rostane.semantic_entity_match_skipped_for_attribute_terms() is True
    assert rostane.get_semantic_entity_match_attribute_term_threshold() == 85


@pytest.mark.parametrize("key, value, getter, expected", [
    ("native_semantic_match_max_candidates", "0", "get_semantic_match_max_candidates", 1),
    ("native_semantic_match_max_candidates", "-4", "get_semantic_match_max_candidates", 1),
    ("native_semantic_match_max_candidates", "5", "get_semantic_match_max_candidates", 5),
    ("native_semantic_match_threshold", "1.5", "get_semantic_match_threshold", 1.5),
    ("enable_nlp_using_external_libraries", "false", "semantic_matching_is_enabled", False),
    ("native_semantic_matching_enabled", "off", "semantic_matching_is_enabled", False),
    ("native_semantic_match_threshold", "high", "get_semantic_match_threshold", ValueError),
    ("native_semantic_matching_enabled", "maybe", "semantic_matching_is_enabled", ValueError),
])
def test_setting_values(settings, key, value, getter, expected):
    settings[key] = value
    if expected is ValueError:
        with pytest.raises(ValueError):
            getattr(rostane, getter)()
    else:
        assert getattr(rostane, getter)() == expected


def test_attribute_term_guard(semantic, settings, dw_log):
    table = attributes(("initial_retail_price", "Initial retail price"), ("description", None),
                       (None, float("nan")))
    for term, tbl in [("   ", table), ("description", None), ("description", table.iloc[0:0])]:
        assert rostane.term_names_a_schema_attribute(term, tbl) is False
    assert dw_log.calls == [] and rostane._attribute_term_cache == {}
    assert rostane.term_names_a_schema_attribute(" Description ", table) is True
    assert rostane.term_names_a_schema_attribute(" Description ", table) is True  # from the cache
    names = ["initial_retail_price", "description", "Initial retail price"]  # column by column
    assert [c for c in semantic_calls(semantic) if c[0] == "best_text_match"] == [
        ("best_text_match", " Description ", names, 85.0)]
    assert dw_log.calls[-1] == (2, "Semantic entity match skipped for:", " Description ",
                                "-- it names the attribute:", "description", "with match_probability:", 100)
    assert len(dw_log.calls) == 2
    assert rostane.term_names_a_schema_attribute("activities", table) is False
    only_names = pd.DataFrame({"ENTITY_ATTR_NAME": ["unit_price"]})
    assert rostane.term_names_a_schema_attribute("unit price", only_names) is True
    settings["native_semantic_entity_match_skipped_for_attribute_terms"] = "false"
    rostane._attribute_term_cache.clear()
    assert rostane.term_names_a_schema_attribute("description", table) is False
    assert rostane._attribute_term_cache == {}


def semantic_calls(library):
    import sys
    return sys.modules["kestrum.modules.nlp.nlp_chat_logic.ostrin"].calls


def test_attribute_term_cache_is_emptied_when_full(semantic):
    rostane._attribute_term_cache.update({("t", i, 0): (False, None, 0) for i in range(4096)})
    rostane.term_names_a_schema_attribute("price", attributes(("price", "Price")))
    assert list(rostane._attribute_term_cache.values()) == [(True, "price", 100)]


@pytest.mark.parametrize("name, label", [
    (None, ""), (float("nan"), ""), (np.float64("nan"), ""), (12, "12"), ("   ", ""),
    ("parent_task_id", "parent task id"), ("PractitionerRole", "practitioner role"),
])
def test_label_text(schema_names, name, label):
    assert rostane._label_text(name) == label


def test_declared_synonyms_by_owner(semantic):
    syn = pd.DataFrame({
        "term": ["PractitionerRole", "practitioner_role", "order", "order", "Customer", "Customer"],
        "synonym": ["clinician role", "Doctor_Role", "purchase", "  ", "Client", "Acme"],
        "keyword_type": ["entity_type", "", "attribute", "entity_type", "entity_type", "entity_type"],
        "source_attribute": [None, None, None, None, None, "company_name"],
    })
    assert rostane._declared_synonyms_by_owner(syn, ["entity_type"]) == {
        "practitionerrole": ["clinician role", "doctor role"], "customer": ["client"]}
    assert rostane._declared_synonyms_by_owner(syn, ["attribute"]) == {
        "practitionerrole": ["doctor role"], "order": ["purchase"]}
    assert rostane._declared_synonyms_by_owner(None, ["attribute"]) == {}



def test_declared_synonyms_are_read_once_while_the_memo_is_set(semantic, monkeypatch):
    """While a query parse has the memo set, a table's labels for the same types are read once; every
    caller gets its own lists. Outside it every call reads the table."""
    syn = pd.DataFrame({"term": ["Customer", "Order"], "synonym": ["Client", "Purchase"],
                        "keyword_type": ["entity_type", "entity_type"]})
    real = rostane._label_text
    labelled = []
    monkeypatch.setattr(rostane, "_label_text", lambda name: labelled.append(name) or real(name))
    expected = {"customer": ["client"], "order": ["purchase"]}
    assert rostane._declared_synonyms_by_owner(syn, ["entity_type"]) == expected
    assert rostane._declared_synonyms_by_owner(syn, ["entity_type"]) == expected and len(labelled) == 4
    token = rostane._declared_synonyms_memo.set({})
    try:
        labelled.clear()
        first = rostane._declared_synonyms_by_owner(syn, ["entity_type"])
        first["customer"].append("changed")
        assert rostane._declared_synonyms_by_owner(syn, ("entity_type",)) == expected and len(labelled) == 2
        assert rostane._declared_synonyms_by_owner(syn, ["attribute"]) == {} and len(labelled) == 2
    finally:
        rostane._declared_synonyms_memo.reset(token)


def test_precompute_schema_embeddings(semantic, settings, dw_log, monkeypatch):
    calls = []
    real = rostane._embed_labels
    monkeypatch.setattr(rostane, "_embed_labels", lambda texts: calls.append(list(texts)) or real(texts))
    rostane.precompute_schema_embeddings(entity_types(("Order", "Order"), ("OrderLine", None)),
                                         attributes(("order", "Pedido"), ("total", "")))
    assert calls == [["order", "order line", "total", "pedido"]]
    assert dw_log.calls[-1][:4] == (1, "Precomputed semantic embeddings for", 4, "schema labels in")
    assert {"order", "pedido"} <= set(oskarn._label_embedding_cache)
    dw_log.calls.clear()
    rostane.precompute_schema_embeddings(None, None)
    rostane.precompute_schema_embeddings(pd.DataFrame({"ENTITY_TYPE_NAME": ["A"]}), None)
    [(relevance, text, error)] = dw_log.calls  # the missing column ends the warm-up, nothing raises
    assert (relevance, text) == (1, "Could not precompute the schema semantic embeddings, they will be computed lazily:")
    assert isinstance(error, KeyError)
    assert len(calls) == 1
    settings["enable_nlp_using_external_libraries"] = "false"
    dw_log.calls.clear()
    rostane.precompute_schema_embeddings(entity_types(("Zed", None)), None)
    assert len(calls) == 1 and dw_log.calls == []


def test_threshold_compares_the_widened_float32(semantic, dw_log):
    below = np.float32(0.65)  # nearest float32 to 0.65, just below it
    above = np.nextafter(below, np.float32(1))
    assert float(below) < 0.65 < float(above)
    semantic.vectors.update({"activities": [1, 0], "below": unit(below), "above": unit(above)})
    got = rostane.find_semantic_entity_type_matches("activities", entity_types(("Below", "below"), ("Above", None)))
    assert [(n, p) for n, _, p in got] == [("Above", 65)] and pd.isna(got[0][1])
    assert rostane._rank_candidates("activities", [("Below", ["below"]), ("Above", ["above"])]) == [
        ("Above", float(above)), ("Below", float(below))]


def test_entity_type_ranking(semantic, dw_log, monkeypatch):
    semantic.vectors.update({"activities": [1, 0], "task": unit(0.9), "job": unit(0.95), "event": unit(0.8),
                             "meeting": unit(0.7), "note": unit(0.66), "tarea": unit(0.9), "chore": unit(0.8449)})
    table = entity_types(("Task", "Tarea"), ("Task", "Other"), ("Event", None), ("Meeting", "meeting"),
                         ("Note", "note"), ("Job", None))
    syn = pd.DataFrame({"term": ["task"], "synonym": ["job"], "keyword_type": ["entity_type"]})
    got = rostane.find_semantic_entity_type_matches("activities", table, syn)
    # A tie keeps table order; the locale name is the first row's (missing ones as pandas stores them).
    assert [(n, p) for n, _, p in got] == [("Task", 95), ("Job", 95), ("Event", 80)] and got[0][1] == "Tarea"
    shown = dw_log.calls[-1]
    assert shown[1:3] == ("Semantic match top candidates for:", "activities") and len(shown[3]) == 3
    assert shown[4:] == ("threshold:", 0.65)
    got = rostane.find_semantic_entity_type_matches("activities", entity_types(("Chore", None), ("Note", None)))
    assert [(n, p) for n, _, p in got] == [("Chore", 84), ("Note", 66)]
    assert dw_log.calls[-1][3][0] == ("Chore", 0.845)



def test_entity_type_labels_are_made_once_while_the_memo_is_set(semantic, dw_log, monkeypatch):
    """While a query parse has the memo set, the labels of a table's entity types are made once for all
    its terms; the rankings are those made without the memo."""
    semantic.vectors.update({"activities": [1, 0], "things": unit(0.7), "task": unit(0.9), "job": unit(0.95),
                             "event": unit(0.8)})
    table = entity_types(("Task", None), ("Event", None))
    syn = pd.DataFrame({"term": ["task"], "synonym": ["job"], "keyword_type": ["entity_type"]})
    real = rostane._label_text
    labelled = []
    monkeypatch.setattr(rostane, "_label_text", lambda name: labelled.append(name) or real(name))
    terms = ["activities", "things"]
    without = [rostane.find_semantic_entity_type_matches(t, table, syn) for t in terms]
    per_call = len(labelled) // len(terms)
    token = rostane._declared_synonyms_memo.set({})
    try:
        labelled.clear()
        within = [rostane.find_semantic_entity_type_matches(t, table, syn) for t in terms]
        assert within == without and without[0] and len(labelled) == per_call + 1  # the second term's own label
    finally:
        rostane._declared_synonyms_memo.reset(token)


def test_attribute_matching(semantic, dw_log):
    semantic.vectors.update({"cost": [1, 0], "price": unit(0.9), "password": [1, 0], "amount": unit(0.7)})
    table = attributes(("price", None), ("password", None), ("price", "Price"), ("amount", None),
                       index=[10, 11, 20, 30])
    assert rostane.find_semantic_attribute_matches("cost", table) == [(10, 90), (20, 90), (30, 70)]


def test_blank_term_and_unavailable_model(semantic, dw_log, monkeypatch):
    calls = []
    monkeypatch.setattr(oskarn, "dw_embed_texts", lambda *a, **k: calls.append(a))
    assert rostane.find_semantic_entity_type_matches("  ", entity_types(("A", None))) == []
    assert rostane.find_semantic_attribute_matches("x", None) == []
    assert rostane._embed_query_term("   ") is None
    assert calls == [] and dw_log.calls == []
    assert rostane.find_semantic_entity_type_matches("task", entity_types(("A", None))) == []  # model gives None
    assert dw_log.calls[-1] == (2, "Semantic match top candidates for:", "task", [], "threshold:", 0.65)


def test_getters_read_the_settings_files(workdir):
    """Through the real settings reader: the packaged file turns the tier on (the installed sentence
    model loads offline); a host file changes a value at the next call."""
    assert rostane.semantic_matching_is_enabled() is True
    (workdir / "dw_config.ini").write_text("[nlp]\nenable_nlp_using_external_libraries = false\n"
                                           "native_semantic_match_max_candidates = 5\n")
    assert rostane.semantic_matching_is_enabled() is False
    assert rostane.get_semantic_match_max_candidates() == 5 and rostane.get_semantic_match_threshold() == 0.65


def test_settings_are_read_once_per_parse_memo(semantic, settings, monkeypatch):
    """While a query parse has the memo set, each setting is read once; the next parse (and any call
    outside one) reads the settings again."""
    reads = []
    obtain = tamberl.dw_obtain_config
    monkeypatch.setattr(tamberl, "dw_obtain_config", lambda: reads.append(1) or obtain())
    getters = [("native_semantic_match_threshold", "0.5", "get_semantic_match_threshold", 0.65, 0.5),
               ("native_semantic_match_max_candidates", "7", "get_semantic_match_max_candidates", 3, 7),
               ("native_semantic_entity_match_attribute_term_threshold", "70",
                "get_semantic_entity_match_attribute_term_threshold", 85.0, 70.0),
               ("native_semantic_entity_match_skipped_for_attribute_terms", "false",
                "semantic_entity_match_skipped_for_attribute_terms", True, False),
               ("native_semantic_matching_enabled", "false", "semantic_matching_is_enabled", True, False)]
    for key, value, getter, before, after in getters:
        settings.pop(key, None)
        token = rostane._declared_synonyms_memo.set({})
        try:
            reads.clear()
            assert getattr(rostane, getter)() == before
            settings[key] = value
            assert getattr(rostane, getter)() == before and len(reads) == 1
        finally:
            rostane._declared_synonyms_memo.reset(token)
        assert getattr(rostane, getter)() == after
        token = rostane._declared_synonyms_memo.set({})
        try:
            assert getattr(rostane, getter)() == after
        finally:
            rostane._declared_synonyms_memo.reset(token)


class CountingFrame(pd.DataFrame):
    """A table that counts the columns read from it."""
    reads = []

    @property
    def _constructor(self):
        return pd.DataFrame

    def __getitem__(self, key):
        CountingFrame.reads.append(key)
        return super().__getitem__(key)


@pytest.mark.parametrize("kept_in", ["_schema_cache", "_answering_schema_cache"])
def test_host_schema_columns_are_read_once_for_the_process(semantic, monkeypatch, kept_in):
    """A schema table grellin keeps (the host's, or a connector's kept for answering) has its columns read
    once for the process, another table's once per parse memo; the answers are those of a plain table, and
    a new schema is read afresh."""
    from kestrum.modules.nlp.nlp_chat_logic import grellin
    monkeypatch.setattr(grellin, "_answering_schema_cache", {})

    def keep(table):
        if kept_in == "_schema_cache":
            monkeypatch.setattr(grellin, "_schema_cache", {"en": (None, table, None)})
        else:
            monkeypatch.setattr(grellin, "_schema_cache", {})
            monkeypatch.setattr(grellin, "_answering_schema_cache", {("shop", "en"): (1e18, (), (None, table, None))})

    rows = [("price", "Price"), ("order_date", None), ("total", "Amount")]
    host = CountingFrame(rows, columns=["ENTITY_ATTR_NAME", "ENTITY_ATTR_NAME_LOCALE"])
    keep(host)
    monkeypatch.setattr(rostane, "_host_schema_columns", {})
    terms = ["price", "amount", "order dates", "customer", "  "]
    plain = [rostane.term_names_a_schema_attribute(t, attributes(*rows)) for t in terms]
    assert plain == [True, True, True, False, False]
    CountingFrame.reads.clear()
    assert [rostane.term_names_a_schema_attribute(t, host) for t in terms] == plain
    assert sorted(CountingFrame.reads) == ["ENTITY_ATTR_NAME", "ENTITY_ATTR_NAME_LOCALE"]
    # A table that is not the host's: read at each call, once while the parse memo is set.
    other = CountingFrame(rows, columns=["ENTITY_ATTR_NAME", "ENTITY_ATTR_NAME_LOCALE"])
    CountingFrame.reads.clear()
    rostane._attribute_term_cache.clear()
    assert [rostane.term_names_a_schema_attribute(t, other) for t in terms[:2]] == plain[:2]
    assert len(CountingFrame.reads) == 4
    token = rostane._declared_synonyms_memo.set({})
    try:
        CountingFrame.reads.clear()
        assert [rostane.term_names_a_schema_attribute(t, other) for t in terms] == plain
        assert len(CountingFrame.reads) == 2
    finally:
        rostane._declared_synonyms_memo.reset(token)
    # A new host schema is a new table: its own columns are read, never the old table's.
    renamed = CountingFrame([("cost", None)], columns=["ENTITY_ATTR_NAME", "ENTITY_ATTR_NAME_LOCALE"])
    keep(renamed)
    assert rostane.term_names_a_schema_attribute("cost", renamed) is True
    assert rostane.term_names_a_schema_attribute("price", renamed) is False


def test_embeddings_are_looked_up_once_per_parse_memo(semantic, dw_log, monkeypatch):
    """While a query parse has the memo set, a term's vector and a label list's matrix are looked up once;
    the rankings are those made without the memo. A replaced embedding function is called every time."""
    semantic.vectors.update({"activities": [1, 0], "things": unit(0.7), "task": unit(0.9), "job": unit(0.95),
                             "event": unit(0.8)})
    table = entity_types(("Task", None), ("Event", None))
    syn = pd.DataFrame({"term": ["task"], "synonym": ["job"], "keyword_type": ["entity_type"]})
    lookups = []
    embed = oskarn.dw_embed_texts
    monkeypatch.setattr(oskarn, "dw_embed_texts",
                        lambda texts, cache="label": lookups.append((list(texts), cache)) or embed(texts, cache))
    terms = ["activities", "things", "activities"]
    without = [rostane.find_semantic_entity_type_matches(t, table, syn) for t in terms]
    assert len(lookups) == 6 and without[0] and without[0] == without[2]
    token = rostane._declared_synonyms_memo.set({})
    try:
        lookups.clear()
        assert [rostane.find_semantic_entity_type_matches(t, table, syn) for t in terms] == without
        assert lookups == [(["activities"], "query"), (["task", "job", "event"], "label"), (["things"], "query")]
        calls = []
        real = rostane._embed_labels
        monkeypatch.setattr(rostane, "_embed_labels", lambda texts: calls.append(list(texts)) or real(texts))
        assert [rostane.find_semantic_entity_type_matches(t, table, syn) for t in terms] == without
        assert len(calls) == 3
    finally:
        rostane._declared_synonyms_memo.reset(token)


def test_synonyms_read_from_file_are_scanned_once_for_the_process(semantic, monkeypatch):
    """The synonyms table grellin keeps for a file is scanned once per keyword types for the process; a new
    table (the file changed) or another label function is scanned afresh; the labels are a plain table's."""
    from kestrum.modules.nlp.nlp_chat_logic import grellin
    data = {"term": ["Customer", "Order", "Order"], "synonym": ["Client", "Purchase", "Sale_Line"],
            "keyword_type": ["entity_type", "entity_type", "attribute"], "interpretation": ["", "", ""]}
    kept = pd.DataFrame(data)
    monkeypatch.setattr(grellin, "_synonyms_cache", {"synonyms_en.csv": (1.0, kept)})
    monkeypatch.setattr(rostane, "_declared_synonyms_cache", {})
    real = rostane._label_text
    labelled = []
    monkeypatch.setattr(rostane, "_label_text", lambda name: labelled.append(name) or real(name))
    for kinds, expected in [(["entity_type"], {"customer": ["client"], "order": ["purchase"]}),
                            (("attribute",), {"order": ["sale line"]})]:
        assert rostane._declared_synonyms_by_owner(pd.DataFrame(data), kinds) == expected
        labelled.clear()
        first = rostane._declared_synonyms_by_owner(kept, kinds)
        assert first == expected and labelled
        scanned = len(labelled)
        first[next(iter(first))].append("changed")
        assert rostane._declared_synonyms_by_owner(kept, list(kinds)) == expected and len(labelled) == scanned
    # Another humaniser makes other labels.
    monkeypatch.setattr(grellin, "_humanize_name", lambda name: "Patron" if name == "Client" else str(name))
    assert rostane._declared_synonyms_by_owner(kept, ["entity_type"]) == {"customer": ["patron"],
                                                                            "order": ["purchase"]}
    # The file changed: grellin keeps a new table, which is the one read.
    changed = pd.DataFrame({"term": ["Customer"], "synonym": ["Buyer"], "keyword_type": ["entity_type"],
                            "interpretation": [""]})
    monkeypatch.setattr(grellin, "_synonyms_cache", {"synonyms_en.csv": (2.0, changed)})
    assert rostane._declared_synonyms_by_owner(changed, ["entity_type"]) == {"customer": ["buyer"]}


def test_attribute_term_guard_within_a_parse_memo_answers_as_outside_and_reads_the_next_parse_anew(
        semantic, settings, dw_log):
    """Within a query parse the attribute names are made once per table: the answers, the cache entries, the
    spelling matches asked and the log lines are those of calls outside a parse; the next parse reads the
    table as it is then."""
    tables = [attributes(("initial_retail_price", "Initial retail price"), ("description", None), (None, math.nan)),
              attributes(("unit_price", "Unit price"), ("name", 12)),
              pd.DataFrame({"ENTITY_ATTR_NAME": ["unit_price", "unit_price"]})]
    terms = [" Description ", "unit price", "activities", "12", "   ", "Name"]

    def ask():
        dw_log.calls.clear()
        semantic_calls(semantic).clear()
        rostane._attribute_term_cache.clear()
        answers = [rostane.term_names_a_schema_attribute(term, table) for term in terms for table in tables]
        asked = [c for c in semantic_calls(semantic) if c[0] == "best_text_match"]
        return answers, list(dw_log.calls), dict(rostane._attribute_term_cache), asked

    outside = ask()
    token = rostane._declared_synonyms_memo.set({})
    try:
        inside = ask()
    finally:
        rostane._declared_synonyms_memo.reset(token)
    assert inside == outside
    assert outside[0].count(True) == 5 and len(outside[3]) == 15  # a blank term asks nothing
    table = attributes(("price", "Price"))
    for renamed, expected in [(None, False), ("description", True)]:
        if renamed:
            table.loc[0, "ENTITY_ATTR_NAME"] = renamed  # between two parses
        token = rostane._declared_synonyms_memo.set({})
        try:
            assert rostane.term_names_a_schema_attribute("description", table) is expected
        finally:
            rostane._declared_synonyms_memo.reset(token)


@pytest.mark.parametrize("term, rows, synonyms", [
    ("activities", [("Task", "Tarea"), ("Task", "Other"), ("Event", "event"), ("Job", "job")],
     pd.DataFrame({"term": ["task"], "synonym": ["chore"], "keyword_type": ["entity_type"]})),
    ("activities", [("Meeting", "meeting"), ("Note", "note"), ("Chore", "chore")], None),
    ("activities", [("Zed", "zed")], None),
    ("   ", [("Task", "task")], None),
    ("activities", [], None),
])
def test_entity_types_from_columns_rank_as_from_their_table(semantic, dw_log, term, rows, synonyms):
    """The table-free entry ranks a table's two columns exactly as the matcher ranks the table."""
    semantic.vectors.update({"activities": [1, 0], "task": unit(0.9), "tarea": unit(0.9), "other": unit(0.3),
                             "chore": unit(0.95), "event": unit(0.8), "job": unit(0.95), "meeting": unit(0.7),
                             "note": unit(0.66), "zed": unit(0.1)})
    names, locales = [r[0] for r in rows], [r[1] for r in rows]
    table = pd.DataFrame({"ENTITY_TYPE_NAME": names, "ENTITY_TYPE_NAME_LOCALE": locales})
    rostane.find_semantic_entity_type_matches(term, table, synonyms)  # the model loaded (its lines logged)
    dw_log.calls.clear()
    expected = rostane.find_semantic_entity_type_matches(term, table, synonyms)
    expected_log = list(dw_log.calls)
    dw_log.calls.clear()
    assert rostane._find_semantic_entity_type_matches_in_columns(term, names, locales, synonyms) == expected
    assert dw_log.calls == expected_log
    assert expected or term.strip() == "" or not rows or rows == [("Zed", "zed")]


@pytest.mark.parametrize("term, rows, index, synonyms", [
    ("cost", [("price", None), ("password", None), ("price", "Price"), ("amount", None)], [10, 11, 20, 30], None),
    ("cost", [("unit_price", "Unit price"), ("fee", None), ("amount", "Amount")], ["a", "b", "c"],
     pd.DataFrame({"term": ["fee"], "synonym": ["charge"], "keyword_type": ["attribute"]})),
    ("cost", [("zed", None)], [0], None),
    ("", [("price", None)], [0], None),
    ("cost", [], [], None),
])
def test_attributes_from_columns_rank_as_from_their_table(semantic, dw_log, term, rows, index, synonyms):
    """The table-free entry ranks the rows' labels, names and locale names exactly as the matcher ranks
    a table of those rows (missing locale names and sensitive names included)."""
    semantic.vectors.update({"cost": [1, 0], "price": unit(0.9), "password": [1, 0], "amount": unit(0.7),
                             "unit price": unit(0.85), "fee": unit(0.5), "charge": unit(0.97), "zed": unit(0.1)})
    table = attributes(*rows, index=index) if rows else attributes(index=index)
    names, locales = table["ENTITY_ATTR_NAME"].tolist(), table["ENTITY_ATTR_NAME_LOCALE"].tolist()
    rostane.find_semantic_attribute_matches(term, table, synonyms)  # the model loaded (its lines logged)
    dw_log.calls.clear()
    expected = rostane.find_semantic_attribute_matches(term, table, synonyms)
    expected_log = list(dw_log.calls)
    dw_log.calls.clear()
    assert rostane._find_semantic_attribute_matches_in_columns(term, list(index), names, locales, synonyms) == expected
    assert dw_log.calls == expected_log


def test_host_entity_type_labels_are_made_once_for_the_process(semantic, dw_log, monkeypatch):
    """The labels of the host schema's entity types (with grellin's synonyms table) are made in the first
    parse only; later parses rank as a plain table does; another humaniser or a new host schema gives
    labels made afresh, never the kept ones."""
    from kestrum.modules.nlp.nlp_chat_logic import grellin
    semantic.vectors.update({"activities": [1, 0], "task": unit(0.9), "job": unit(0.95), "event": unit(0.8),
                             "meeting": unit(0.7), "chore": unit(0.99)})
    rows = [("Task", None), ("Event", "event"), ("Meeting", None)]
    data = {"term": ["Task"], "synonym": ["job"], "keyword_type": ["entity_type"]}
    host, synonyms = entity_types(*rows), pd.DataFrame(data)
    monkeypatch.setattr(grellin, "_schema_cache", {"en": (host, None, None)})
    monkeypatch.setattr(grellin, "_synonyms_cache", {"synonyms_en.csv": (1.0, synonyms)})
    monkeypatch.setattr(rostane, "_entity_type_labels_cache", {})
    real = rostane._label_text
    labelled = []
    monkeypatch.setattr(rostane, "_label_text", lambda name: labelled.append(name) or real(name))

    def in_parse(table, syn):
        token = rostane._declared_synonyms_memo.set({})
        try:
            labelled.clear()
            return rostane.find_semantic_entity_type_matches("activities", table, syn)
        finally:
            rostane._declared_synonyms_memo.reset(token)

    plain = in_parse(entity_types(*rows), pd.DataFrame(data))
    assert [(n, p) for n, _, p in plain] == [("Task", 95), ("Event", 80), ("Meeting", 70)]
    assert in_parse(host, synonyms) == plain and len(labelled) > 1
    got = in_parse(host, synonyms)
    assert got == plain and labelled == ["activities"]  # the term's own label only
    got[0] = None  # the caller's own list
    assert in_parse(host, synonyms) == plain
    # Another humaniser: the labels are made again with it.
    humanize = grellin._humanize_name
    monkeypatch.setattr(grellin, "_humanize_name", lambda name: "Chore" if name == "Meeting" else humanize(name))
    assert [(n, p) for n, _, p in in_parse(host, synonyms)] == [("Meeting", 99), ("Task", 95), ("Event", 80)]
    monkeypatch.setattr(grellin, "_humanize_name", humanize)
    assert in_parse(host, synonyms) == plain
    # A new host schema is a new table: its own labels.
    renamed = entity_types(("Event", None))
    monkeypatch.setattr(grellin, "_schema_cache", {"en": (host, None, None), "fr": (renamed, None, None)})
    assert [(n, p) for n, _, p in in_parse(host, None)] == [("Task", 90), ("Event", 80), ("Meeting", 70)]
    assert [(n, p) for n, _, p in in_parse(renamed, None)] == [("Event", 80)]


def test_label_matrix_is_kept_while_the_label_cache_holds_its_rows(semantic, dw_log, monkeypatch):
    """A later parse ranks with the kept label matrix only while the label cache still holds the rows it was
    stacked from: new rows (the cache emptied, the model's vectors changed) or a replaced embedding entry
    give the ranking a fresh embedding gives."""
    semantic.vectors.update({"activities": [1, 0], "task": unit(0.9), "event": unit(0.8)})
    table = entity_types(("Task", None), ("Event", None))
    monkeypatch.setattr(rostane, "_label_matrix_cache", {})

    def in_parse():
        token = rostane._declared_synonyms_memo.set({})
        try:
            return [(n, p) for n, _, p in rostane.find_semantic_entity_type_matches("activities", table)]
        finally:
            rostane._declared_synonyms_memo.reset(token)
    assert in_parse() == [("Task", 90), ("Event", 80)]
    assert in_parse() == [("Task", 90), ("Event", 80)] and len(rostane._label_matrix_cache) == 1
    semantic.vectors.update({"task": unit(0.7)})
    assert in_parse() == [("Task", 90), ("Event", 80)]  # the label cache keeps the rows it gave
    oskarn._label_embedding_cache.clear()
    assert in_parse() == [("Event", 80), ("Task", 70)]
    assert in_parse() == [("Event", 80), ("Task", 70)]
    embed = oskarn.dw_embed_texts
    monkeypatch.setattr(oskarn, "dw_embed_texts", lambda texts, cache="label": embed(
        ["event" if t == "task" else t for t in texts], cache=cache))
    assert in_parse() == [("Task", 80), ("Event", 80)]


def test_attribute_labels_are_made_once_for_the_process_with_a_kept_synonyms_table(semantic, dw_log, monkeypatch):
    """The rows' labels (with grellin's synonyms table, or none) are made at the first call only; later calls
    rank as a table of those rows does; another humaniser gives labels made afresh; a synonyms table that
    is not grellin's, or a locale name that is no text, is read at each call as before."""
    from kestrum.modules.nlp.nlp_chat_logic import grellin
    semantic.vectors.update({"cost": [1, 0], "unit price": unit(0.85), "fee": unit(0.5), "charge": unit(0.97),
                             "amount": unit(0.7), "password": [1, 0], "tariff": unit(0.99)})
    data = {"term": ["fee"], "synonym": ["charge"], "keyword_type": ["attribute"]}
    kept_synonyms = pd.DataFrame(data)
    monkeypatch.setattr(grellin, "_synonyms_cache", {"synonyms_en.csv": (1.0, kept_synonyms)})
    monkeypatch.setattr(rostane, "_attribute_labels_cache", {})
    real = rostane._label_text
    labelled = []
    monkeypatch.setattr(rostane, "_label_text", lambda name: labelled.append(name) or real(name))
    rows = [("unit_price", "Unit price"), ("password", None), ("fee", None), ("amount", "Amount")]
    index = [10, 11, 12, 13]
    names, locales = [r[0] for r in rows], [r[1] for r in rows]

    def plain():
        return rostane.find_semantic_attribute_matches("cost", attributes(*rows, index=index), pd.DataFrame(data))

    def in_columns(syn, locale_names=locales):
        labelled.clear()
        return rostane._find_semantic_attribute_matches_in_columns("cost", list(index), names, list(locale_names), syn)

    expected = plain()
    assert [p for _, p in expected] == [97, 85, 70]
    for syn in (kept_synonyms, None):
        first = in_columns(syn)
        assert len(labelled) > 2 and first == rostane.find_semantic_attribute_matches(
            "cost", attributes(*rows, index=index), None if syn is None else pd.DataFrame(data))
        assert in_columns(syn) == first and labelled == ["cost"]  # the term's own label only
    assert in_columns(kept_synonyms) == expected and len(rostane._attribute_labels_cache) == 2
    # Another humaniser: the labels are made again with it.
    humanize = grellin._humanize_name
    monkeypatch.setattr(grellin, "_humanize_name", lambda name: "Tariff" if name == "amount" else humanize(name))
    assert [(i, p) for i, p in in_columns(kept_synonyms)] == [(13, 99), (12, 97), (10, 85)]
    assert [(i, p) for i, p in in_columns(kept_synonyms)] == [(13, 99), (12, 97), (10, 85)] and labelled == ["cost"]
    monkeypatch.setattr(grellin, "_humanize_name", humanize)
    assert in_columns(kept_synonyms) == expected
    # Not kept: a synonyms table of the caller's, a locale name that is no text.
    rostane._attribute_labels_cache.clear()
    assert in_columns(pd.DataFrame(data)) == expected and len(labelled) > 2
    assert in_columns(pd.DataFrame(data)) == expected and len(labelled) > 2
    assert in_columns(kept_synonyms, [math.nan if v is None else v for v in locales]) == expected
    assert not rostane._attribute_labels_cache


def reference_ranking(term, owner_labels, matrix, query):
    """The ranking as it was written over np.dot(...).tolist(): each owner's best label, in order of first
    label, best first (a stable sort)."""
    sims = np.dot(matrix, query).tolist()
    best, order, i = {}, [], 0
    for position, (_, labels) in enumerate(owner_labels):
        for _ in labels:
            if position not in best:
                order.append(position)
                best[position] = sims[i]
            elif sims[i] > best[position]:
                best[position] = sims[i]
            i += 1
    ranked = [(owner_labels[p][0], best[p]) for p in order]
    return sorted(ranked, key=lambda pair: -pair[1])


@pytest.mark.parametrize("owner_labels", [
    [("Below", ["below"]), ("Above", ["above"])],
    [("Task", ["task", "job", "tarea"]), ("Event", ["event"]), ("Job", ["job"]), ("Note", ["note", "task"])],
    [("Tie", ["tie a"]), ("Tie too", ["tie b"]), ("Negative", ["opposite"]), ("Free", ["unlisted words"])],
    [("Alone", ["alone"])],
    [(10, ["price", "cost of it"]), (11, ["amount"]), (12, ["price"])],
])
@pytest.mark.parametrize("widen", [False, True])
def test_candidates_rank_as_over_the_listed_products(semantic, dw_log, monkeypatch, owner_labels, widen):
    """The similarities are read from the product's buffer: the same floats, the same order, as reading
    its tolist(); float32 products (the embedding service's) and float64 ones (a replaced embedding)."""
    below = np.float32(0.65)
    semantic.vectors.update({"activities": [1, 0], "below": unit(below), "above": unit(np.nextafter(below, np.float32(1))),
                             "task": unit(0.9), "job": unit(0.95), "tarea": unit(0.9), "event": unit(0.8),
                             "note": unit(0.66), "tie a": unit(0.75), "tie b": unit(0.75), "opposite": [-1, 0.1],
                             "alone": unit(0.123456789), "price": unit(0.9), "amount": unit(0.7)})
    if widen:
        own_labels, own_term = rostane._embed_labels, rostane._embed_query_term
        monkeypatch.setattr(rostane, "_embed_labels", lambda texts: np.asarray(own_labels(texts), dtype=np.float64))
        monkeypatch.setattr(rostane, "_embed_query_term", lambda term: np.asarray(own_term(term), dtype=np.float64))
    flat = [label for _, labels in owner_labels for label in labels]
    matrix, query = rostane._embed_labels(flat), rostane._embed_query_term("activities")
    assert matrix.dtype == (np.float64 if widen else np.float32)
    got = rostane._rank_candidates("activities", owner_labels)
    assert got == reference_ranking("activities", owner_labels, matrix, query)
    assert all(type(sim) is float for _, sim in got)
    # A product that is not a one-dimensional float array is read through its tolist().
    monkeypatch.setattr(rostane, "_embed_labels", lambda texts: [list(map(float, row)) for row in matrix])
    assert rostane._rank_candidates("activities", owner_labels) == reference_ranking(
        "activities", owner_labels, np.asarray(matrix, dtype=np.float64), query)


@pytest.mark.parametrize("sim", [0.665, 0.685, 0.705, 0.715, 0.725, 0.825, 0.875, 0.995, 1.0, 0.65, 0.655,
                                 float(np.float32(0.745)), float(np.float32(0.835)), 0.7450000000000001, 12.345,
                                 -0.125, 0.5 + 2 ** -40])
def test_probabilities_round_as_round_does(semantic, dw_log, sim):
    """A match's probability is round(similarity * 100): the nearest integer, halves to the even one."""
    got = rostane._select_matches("term", [("key", sim)], lambda key: key)
    if sim < 0.65:
        assert got == []
        return
    assert got == [("key", round(sim * 100))] and type(got[0][1]) is int


@pytest.mark.parametrize("sim, error", [(math.nan, ValueError), (math.inf, OverflowError)])
def test_probability_of_no_number_raises_as_round_does(semantic, dw_log, sim, error):
    with pytest.raises(error):
        round(sim * 100)
    with pytest.raises(error):
        rostane._select_matches("term", [("key", sim)], lambda key: key)


def test_host_schema_attribute_names_are_made_once_for_the_process(semantic, dw_log, monkeypatch):
    """The attribute-term guard's names of a host schema table are made once for the process (kept beside its
    columns): the answers are those of a plain copy, in a parse memo or not, and a new host schema (or a
    store emptied when full) is read afresh."""
    from kestrum.modules.nlp.nlp_chat_logic import grellin
    monkeypatch.setattr(rostane, "_host_schema_columns", {})
    terms = ["price", "amount", "order dates", "customer", "cost", "Initial retail price", "  "]
    hosts = [[("price", "Price"), ("order_date", None), ("total", "Amount")],
             [("cost", None), ("initial_retail_price", "Initial retail price"), (None, math.nan)],
             [("price", "Price"), ("price", "Price")]]
    for rows in hosts:
        host = attributes(*rows)
        monkeypatch.setattr(grellin, "_schema_cache", {"en": (None, host, None)})
        rostane._attribute_term_cache.clear()
        plain = [rostane.term_names_a_schema_attribute(t, attributes(*rows)) for t in terms]
        for memo in (None, {}, {}):
            rostane._attribute_term_cache.clear()
            token = rostane._declared_synonyms_memo.set(memo)
            try:
                assert [rostane.term_names_a_schema_attribute(t, host) for t in terms] == plain
            finally:
                rostane._declared_synonyms_memo.reset(token)
            assert not any(k[0] == "attribute names" for k in memo or {})  # kept for the process instead
        kept = [v for k, v in rostane._host_schema_columns.items() if k[0] == "attribute names"]
        assert any(v[0] is host for v in kept)
    # Full: emptied first, the names made again.
    monkeypatch.setattr(rostane, "_host_schema_columns", {(i, "x"): None for i in range(256)})
    assert rostane.term_names_a_schema_attribute("price", host) is True
    assert not any(k[1] == "x" for k in rostane._host_schema_columns)
    assert [k[0] for k in rostane._host_schema_columns].count("attribute names") == 1


@pytest.mark.parametrize("kept_row", [
    None,  # not in the query cache yet: encoded through the entry
    "own",  # the row the entry put there
    np.asarray([0.6, 0.8] + [0] * 6, dtype=np.float64),  # rows the entry would stack as they are
    np.asarray([[0.6, 0.8] + [0] * 6], dtype=np.float32),
    np.asarray([0.6, 0.1, 0.8, 0.1] + [0] * 12, dtype=np.float32)[::2],
    [0.6, 0.8] + [0] * 6,
    np.asarray([0.6, 0.8], dtype=np.float32),  # one the entry cannot multiply either
])
def test_term_vector_from_the_query_cache_ranks_as_through_the_entry(semantic, dw_log, monkeypatch, kept_row):
    """The ranking reads the term's row from the query cache while the embedding functions are the module's
    own; whatever the cache holds for the term, the ranking is the one through the embedding entry."""
    semantic.vectors.update({"activities": [1, 0], "task": unit(0.9), "event": unit(0.8), "note": [0.6, 0.8]})
    owners = [("Task", ["task"]), ("Event", ["event"]), ("Note", ["note"])]
    rostane._rank_candidates("warm", owners)
    if kept_row is not None and not isinstance(kept_row, str):
        oskarn._query_embedding_cache["activities"] = kept_row
    elif kept_row == "own":
        rostane._embed_query_term("activities")
    own_term = rostane._embed_query_term
    with monkeypatch.context() as m:
        m.setattr(rostane, "_embed_query_term", lambda term: own_term(term))
        try:
            expected = rostane._rank_candidates("activities", owners)
        except Exception as error:  # a row the entry cannot stack or multiply
            expected = type(error)
    if kept_row is not None and not isinstance(kept_row, str):
        oskarn._query_embedding_cache["activities"] = kept_row
    try:
        got = rostane._rank_candidates("activities", owners)
    except Exception as error:
        got = type(error)
    assert got == expected
    # A replaced embedding entry is called for the term.
    oskarn._query_embedding_cache.pop("activities", None)
    rostane._embed_query_term("activities")
    calls = []
    entry = oskarn.dw_embed_texts
    monkeypatch.setattr(oskarn, "dw_embed_texts", lambda texts, cache="label": calls.append(cache) or entry(texts, cache=cache))
    rostane._rank_candidates("activities", owners)
    assert "query" in calls


class _ShadowedParser(configparser.ConfigParser):
    """A parser whose reads go through its own method: the getters read it through that method."""

    def getfloat(self, section, option, **kwargs):
        return super().getfloat(section, option, **kwargs) * 2


def _read_through_library(cfg, getter):
    """What a getter reads, through the settings object's own methods."""
    key, read, fallback = {
        "get_semantic_match_threshold": ("native_semantic_match_threshold", "getfloat", 0.65),
        "get_semantic_match_max_candidates": ("native_semantic_match_max_candidates", "getint", 3),
        "semantic_entity_match_skipped_for_attribute_terms":
            ("native_semantic_entity_match_skipped_for_attribute_terms", "getboolean", True),
    }[getter]
    value = getattr(cfg, read)("nlp", key, fallback=fallback)
    return max(value, 1) if read == "getint" else value


@pytest.mark.parametrize("getter, text", [
    ("get_semantic_match_threshold", "0.7"), ("get_semantic_match_threshold", " 1e-1 "),
    ("get_semantic_match_threshold", "nan"), ("get_semantic_match_threshold", "1_0.5"),
    ("get_semantic_match_threshold", "high"), ("get_semantic_match_threshold", ""),
    ("get_semantic_match_max_candidates", "7"), ("get_semantic_match_max_candidates", " 0012 "),
    ("get_semantic_match_max_candidates", "1_0"), ("get_semantic_match_max_candidates", "2.0"),
    ("get_semantic_match_max_candidates", "0x10"), ("get_semantic_match_max_candidates", "\u0661\u0662"),
    ("semantic_entity_match_skipped_for_attribute_terms", "No"),
    ("semantic_entity_match_skipped_for_attribute_terms", "ON"),
    ("semantic_entity_match_skipped_for_attribute_terms", "1"),
    ("semantic_entity_match_skipped_for_attribute_terms", "maybe"),
    ("semantic_entity_match_skipped_for_attribute_terms", None),
])
@pytest.mark.parametrize("layout", ["section", "defaults", "default section only", "no section",
                                    "shadowed method", "no value"])
def test_setting_reads_give_what_the_settings_object_gives(monkeypatch, getter, text, layout):
    key = {"get_semantic_match_threshold": "native_semantic_match_threshold",
           "get_semantic_match_max_candidates": "native_semantic_match_max_candidates",
           "semantic_entity_match_skipped_for_attribute_terms":
               "native_semantic_entity_match_skipped_for_attribute_terms"}[getter]
    parser_type = _ShadowedParser if layout == "shadowed method" else configparser.ConfigParser
    cfg = parser_type(interpolation=None, allow_no_value=True)
    if text is not None and layout in ("section", "shadowed method", "no value"):
        cfg.read_dict({"nlp": {key: text}})
    elif layout == "defaults":
        cfg.read_dict({"DEFAULT": {key: text}, "nlp": {}})
    elif layout == "default section only":
        cfg.read_dict({"DEFAULT": {key: text}})
    if layout == "no value":
        cfg.read_string(f"[nlp]\n{key}\n")
    monkeypatch.setattr(tamberl, "dw_obtain_config", lambda: cfg)
    try:
        expected = _read_through_library(cfg, getter)
    except Exception as error:  # the getter raises the same error
        with pytest.raises(type(error)) as raised:
            getattr(rostane, getter)()
        assert str(raised.value) == str(error)
        return
    got = getattr(rostane, getter)()
    assert type(got) is type(expected)
    assert got == expected or (got != got and expected != expected)


def test_setting_reads_follow_a_replaced_library_read(settings, monkeypatch):
    settings["native_semantic_match_threshold"] = "0.5"
    monkeypatch.setattr(configparser.RawConfigParser, "getfloat",
                        lambda self, section, option, **kwargs: 0.25)
    assert rostane.get_semantic_match_threshold() == 0.25
    monkeypatch.setattr(configparser.RawConfigParser, "BOOLEAN_STATES", {"on": False})
    settings["native_semantic_entity_match_skipped_for_attribute_terms"] = "on"
    assert rostane.semantic_entity_match_skipped_for_attribute_terms() is False


def test_a_parse_reads_its_settings_from_one_settings_object(settings, monkeypatch):
    reads = []
    obtain = tamberl.dw_obtain_config
    monkeypatch.setattr(tamberl, "dw_obtain_config", lambda: reads.append("first") or obtain())
    settings["native_semantic_match_threshold"] = "0.5"
    settings["native_semantic_match_max_candidates"] = "4"
    token = rostane._declared_synonyms_memo.set({})
    try:
        assert rostane.semantic_matching_is_enabled() is True
        assert rostane.get_semantic_match_threshold() == 0.5
        assert reads == ["first"]
        # A dw_obtain_config bound meanwhile is asked at once, and its object serves the parse from then on.
        settings["native_semantic_match_max_candidates"] = "6"
        monkeypatch.setattr(tamberl, "dw_obtain_config", lambda: reads.append("second") or obtain())
        assert rostane.get_semantic_match_max_candidates() == 6
        assert rostane.semantic_entity_match_skipped_for_attribute_terms() is True
        assert reads == ["first", "second"]
    finally:
        rostane._declared_synonyms_memo.reset(token)
    assert rostane.get_semantic_match_threshold() == 0.5 and reads == ["first", "second", "second"]
