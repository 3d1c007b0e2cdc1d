// Sentence intents: the intent text the deterministic matchers compare, the split of a sentence that
// asks for several things into one sentence per intent, and that split applied to a list of sentences
// (sentences with a stored answer kept whole). The walks run in intent_core over a parse snapshot;
// only the action lead-in test calls back, into the schema matcher's keyword lookup.
#include <algorithm>
#include <chrono>
#include <optional>

#include "intent_core.hpp"
#include "kestrum/native/spacy_calls.hpp"
#include "kestrum/native/svo_snapshot.hpp"
#include "vinsk.hpp"
#include "kestrum/native/interned_text.hpp"

namespace kestrum::vinsk {

namespace {

const char* const kOstrin = "kestrum.modules.nlp.nlp_chat_logic.ostrin";
const char* const kLeadInAction = "perform";

bool is_nonempty_text(const py::object& value) { return py::isinstance<py::str>(value) && py::len(value) > 0; }

py::list action_keyword_types() {
    py::list types;
    types.append("action_to_execute");
    return types;
}

// Whether the word stands for the action: the synonyms table's action_to_execute keywords found in it.
// The lookup function is read from its module at each call.
bool word_resolves_to_action(const py::str& word, const py::object& action, const py::object& locale,
                             const py::object& synonyms_df, const py::object& ostrin, const py::list& types) {
    py::tuple found = ostrin.attr(KS("identify_keywords"))(locale, word, py::arg("include_keyword_types") = types,
                                                       py::arg("synonyms_df") = synonyms_df);
    py::object names = found[0];
    if (names.is_none()) return false;
    for (py::handle name : names.attr(KS("split"))(" "))
        if (py::bool_(py::reinterpret_borrow<py::object>(name).equal(action))) return true;
    return false;
}

bool resolves_to_action(const py::object& token, const py::object& action, const py::object& locale,
                        const py::object& synonyms_df) {
    if (action.is_none() || !py::bool_(action)) return false;
    if (!py::bool_(py::object(token.attr(KS("pos_"))).equal(py::str("VERB")))) return false;
    return word_resolves_to_action(token.attr(KS("text")), action, locale, synonyms_df, imported(kOstrin),
                                   action_keyword_types());
}

// The lead-in test of one call over a snapshot: tokens by position, the lookup only for VERB tokens.
intent::LeadInTest lead_in_test(const svo::ParseSnapshot& snap, py::object action, py::object locale,
                                py::object synonyms_df) {
    const bool known = !action.is_none() && py::bool_(action);
    py::object ostrin = imported(kOstrin);
    py::list types = action_keyword_types();
    return [&snap, known, action, locale, synonyms_df, ostrin, types](int i) {
        if (!known) return false;
        const svo::TokenSnapshot& t = snap.tokens[static_cast<size_t>(i)];
        if (t.pos != "VERB") return false;
        // The walks of long documents run without the GIL; a lookup takes it back.
        std::optional<py::gil_scoped_acquire> gil;
        if (!PyGILState_Check()) gil.emplace();
        return word_resolves_to_action(py::str(t.text.data(), t.text.size()), action, locale, synonyms_df, ostrin,
                                       types);
    };
}

// The schema matcher's keyword scope for the lookups of one walk (the synonyms table and the settings do
// not change while it runs), held until the object is dropped; None when the action is unknown (no lookup)
// or `_intent_keyword_scope` is False (each lookup then reads the settings and the dictionary anew).
py::object walk_keyword_scope(const py::object& action) {
    if (action.is_none() || !py::bool_(action)) return py::none();
    if (!native::switch_on(PyModule_GetDict(self_module().ptr()), KS("_intent_keyword_scope").ptr(), true))
        return py::none();
    return imported(kOstrin).attr(KS("_KeywordScope"))();
}

py::object pipeline_for(const py::object& nlp_pipeline, const py::object& locale) {
    if (!nlp_pipeline.is_none()) return nlp_pipeline;
    return state("_loaded_nlp_pipeline")(locale);
}

py::object identify_sentence_intent_text(const py::object& sentence_text, const py::object& action,
                                         const py::object& locale, const py::object& synonyms_df,
                                         const py::object& nlp_pipeline) {
    if (!is_nonempty_text(sentence_text)) return sentence_text;
    py::object pipeline = pipeline_for(nlp_pipeline, locale);
    if (pipeline.is_none()) {
        log(1, "Sentence intent: no spaCy pipeline loaded for locale '" + std::string(py::str(locale)) +
                   "'; using the whole sentence.");
        return sentence_text;
    }
    // The intent walk reads no entities and the document is not kept: the entity recognizers are left
    // out when that changes nothing else of it.
    py::object sanitized = state("sanitize_sentence_for_parsing")(sentence_text);
    py::object doc =
        native::switch_on(PyModule_GetDict(self_module().ptr()), KS("_intent_parse_without_entities").ptr(), true)
            ? native::call_without_entity_recognizers(pipeline, sanitized)
            : py::object(pipeline(sanitized));
    svo::ParseSnapshot snap = svo::snapshot_document(doc);
    intent::LeadInTest is_lead_in = lead_in_test(snap, action, locale, synonyms_df);
    intent::IntentText found;
    {
        py::object scope = walk_keyword_scope(action);
        {
            svo::LongWorkRelease release(snap);
            found = intent::identify_intent_text(snap, is_lead_in);
        }
    }
    if (found.root < 0) return sentence_text;
    const std::string root_text(snap.tokens[static_cast<size_t>(found.root)].text);
    if (found.intent_verb < 0) {
        log(1, "Sentence intent: the lead-in '" + root_text + "' has no intent verb below it; using the whole sentence.");
        return sentence_text;
    }
    const std::string verb_text(snap.tokens[static_cast<size_t>(found.intent_verb)].text);
    log_colored("BLUE", "\U0001F3AF Sentence intent: '" + found.text + "' (intent verb '" + verb_text +
                            "', parse ROOT '" + root_text + "')");
    return py::str(found.text);
}

py::object split_sentence_into_intent_sentences(const py::object& sentence_text, const py::object& locale,
                                                const py::object& synonyms_df, const py::object& nlp_pipeline) {
    py::list whole;
    whole.append(sentence_text);
    if (!is_nonempty_text(sentence_text)) return whole;
    py::object pipeline = pipeline_for(nlp_pipeline, locale);
    if (pipeline.is_none()) return whole;
    py::object sanitized = state("sanitize_sentence_for_parsing")(sentence_text);
    // The whole parse, entities too: the entry's own parse of the same text takes this document.
    py::object doc = parse_with_token_texts_reparse(pipeline, sanitized);
    keep_sentence_parse(pipeline, sanitized, doc);
    py::ssize_t sentences = 0;
    for (py::handle sentence : doc.attr(KS("sents"))) {
        (void)sentence;
        if (++sentences > 1) break;
    }
    if (sentences != 1) return whole;
    svo::ParseSnapshot snap = svo::snapshot_document(doc);
    intent::LeadInTest is_lead_in = lead_in_test(snap, py::str(kLeadInAction), locale, synonyms_df);
    std::optional<std::vector<std::string>> split;
    {
        py::object scope = walk_keyword_scope(py::str(kLeadInAction));
        {
            svo::LongWorkRelease release(snap);
            split = intent::split_into_intent_sentences(snap, is_lead_in);
        }
    }
    if (!split) return whole;
    py::list out;
    for (const std::string& s : *split) out.append(py::str(s));
    if (py::object to = log_to(1))
        to(1, "\u2702\uFE0F Split into " + std::to_string(split->size()) + " intent sentences: " + std::string(py::repr(out)),
           py::arg("text_color") = "BLUE");
    return out;
}

bool has_visible_text(const py::object& value) {
    return !value.is_none() && py::len(value.attr(KS("strip"))()) > 0;
}

py::object split_sentences_by_intent(const py::object& self, const py::object& entity, const py::object& sentence_texts,
                                     const py::object& redis_db, const py::object& schema_entity_attributes,
                                     const py::object& use_db_query) {
    py::object config = call_settings();
    const py::object split_by_default = py::bool_(true);
    if (!py::bool_(boolean_setting(config, KS("nlp"), KS("split_sentences_by_intent"), &split_by_default)))
        return sentence_texts;
    py::list out;
    py::object pipeline = py::none(), locale = py::none(), synonyms = py::none();
    bool loaded = false;
    for (py::handle item : sentence_texts) {
        py::object text = py::reinterpret_borrow<py::object>(item);
        if (py::bool_(use_db_query)) {
            py::list dialects;
            dialects.append("SQL");
            dialects.append("ORM SQL");
            py::object answer = state("obtain_existing_db_query_for_sentence")(self, entity, text,
                                                                             py::arg("db_query_dialect") = dialects);
            if (!answer.is_none() && (has_visible_text(answer.attr(KS("db_query_string"))) ||
                                      has_visible_text(answer.attr(KS("nl_answer_content_json"))))) {
                out.append(text);
                continue;
            }
        }
        if (!loaded) {
            py::tuple set_up = state("initialize_nlp")(entity, redis_db, schema_entity_attributes, false);
            pipeline = set_up[0];
            locale = set_up[1];
            synonyms = imported("kestrum.modules.nlp.nlp_chat_logic.grellin")
                           .attr(KS("initialize_synonyms"))(locale, redis_db, py::arg("cache_synonyms") = true);
            keep_synonyms_table(locale, redis_db, synonyms);
            loaded = true;
        }
        for (py::handle part : state("split_sentence_into_intent_sentences")(text, locale, synonyms,
                                                                             py::arg("nlp_pipeline") = pipeline))
            out.append(part);
    }
    return out;
}

// A token's snapshot and position, for the helpers called with tokens from Python.
struct TokenView {
    py::object doc;
    svo::ParseSnapshot snap;
    int i;
    explicit TokenView(const py::object& token)
        : doc(svo::document_of(token)), snap(svo::snapshot_document(doc)), i(svo::token_position(token)) {}
};

// The walks alone over one exported document, repeated: (split or None, intent text or None, seconds per
// repeat). For measuring the walks apart from the parse and the export.
py::tuple time_intent_walks(const py::object& doc, const py::object& locale, const py::object& synonyms_df,
                            int repeat) {
    svo::ParseSnapshot snap = svo::snapshot_document(doc);
    intent::LeadInTest split_lead_in = lead_in_test(snap, py::str(kLeadInAction), locale, synonyms_df);
    std::optional<std::vector<std::string>> split;
    intent::IntentText found;
    auto start = std::chrono::steady_clock::now();
    for (int k = 0; k < repeat; ++k) {
        {
            py::object scope = walk_keyword_scope(py::str(kLeadInAction));
            split = intent::split_into_intent_sentences(snap, split_lead_in);
        }
        py::object scope = walk_keyword_scope(py::str(kLeadInAction));
        found = intent::identify_intent_text(snap, split_lead_in);
    }
    std::chrono::duration<double> spent = std::chrono::steady_clock::now() - start;
    py::object split_out = py::none();
    if (split) {
        py::list l;
        for (const std::string& s : *split) l.append(py::str(s));
        split_out = l;
    }
    py::object text_out = found.intent_verb < 0 ? py::object(py::none()) : py::object(py::str(found.text));
    return py::make_tuple(split_out, text_out, spent.count() / std::max(repeat, 1));
}

}  // namespace

void bind_intents(py::module_& m) {
    // False parses the intent text's sentence with every pipe, the entity recognizers too (the intent texts
    // are tested equal to it).
    m.attr(KS("_intent_parse_without_entities")) = true;
    // False makes each lead-in lookup of a walk outside a keyword scope.
    m.attr(KS("_intent_keyword_scope")) = true;
    m.def("_time_intent_walks", &time_intent_walks, py::arg("doc"), py::arg("locale"), py::arg("synonyms_df"),
          py::arg("repeat"), "(split or None, intent text or None, seconds per repeat) of the walks on one parse.");
    m.attr(KS("LEAD_IN_ACTION")) = kLeadInAction;
    auto labels = [](std::initializer_list<const char*> names) {
        py::list out;
        for (const char* n : names) out.append(n);
        return out;
    };
    m.attr(KS("INTENT_STEP_DEPS")) = labels({"conj", "dep", "parataxis"});
    m.attr(KS("INTENT_OBJECT_DEPS")) = labels({"dobj", "obj"});
    m.attr(KS("INTENT_CLAUSE_DEPS")) = labels({"relcl", "acl:relcl", "acl", "advcl", "ccomp", "xcomp", "csubj"});
    m.attr(KS("INTENT_NOT_CONTEXT_DEPS")) = labels({"nsubj", "nsubjpass", "expl", "aux", "auxpass", "neg", "punct", "cc"});

    m.def("_resolves_to_action", &resolves_to_action, py::arg("token"), py::arg("action_to_execute"), py::arg("locale"),
          py::arg("synonyms_df"), "Whether the token is a verb that the synonyms table resolves to the action.");
    m.def(
        "_is_base_form_or_imperative_verb",
        [](const py::object& token) {
            TokenView v(token);
            return intent::is_base_form_or_imperative_verb(v.snap.tokens[static_cast<size_t>(v.i)]);
        },
        py::arg("token"), "Whether the token is a verb in its base form or in the imperative.");
    m.def(
        "_intent_verb_of",
        [](const py::object& root, const py::object& is_action_lead_in) -> py::object {
            TokenView v(root);
            int found = intent::intent_verb_of(v.snap, v.i, [&](int i) {
                return py::bool_(is_action_lead_in(v.doc[py::int_(i)])).cast<bool>();
            });
            if (found < 0) return py::none();
            return v.doc[py::int_(found)];
        },
        py::arg("root"), py::arg("is_action_lead_in"),
        "The ROOT, or when it is a lead-in the first base-form or imperative verb below it that is none; None.");
    m.def("identify_sentence_intent_text", &identify_sentence_intent_text, py::arg("sentence_text"),
          py::arg("action_to_execute"), py::arg("locale"), py::arg("synonyms_df") = py::none(),
          py::arg("nlp_pipeline") = py::none(),
          "The intent verb with what depends on it, less relative clauses, lead-ins and punctuation; the "
          "sentence itself when that cannot be found.");
    m.def("split_sentence_into_intent_sentences", &split_sentence_into_intent_sentences, py::arg("sentence_text"),
          py::arg("locale"), py::arg("synonyms_df") = py::none(), py::arg("nlp_pipeline") = py::none(),
          "One sentence per intent, each with the sentence's context words in front; [sentence_text] when it "
          "states one intent or cannot be split.");
    m.def("split_sentences_by_intent", &split_sentences_by_intent, py::arg("self"), py::arg("entity"),
          py::arg("sentence_texts"), py::arg("redis_db"), py::arg("schema_entity_attributes"),
          py::arg("use_db_query_in_nlp_if_available"),
          "The sentence texts with every sentence that has no stored answer split by intent (when the setting "
          "split_sentences_by_intent is on; else the same list).");
}

}  // namespace kestrum::vinsk
