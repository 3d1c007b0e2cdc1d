// Cutting a sentence's text into the sentence texts to parse: the rule-based segmenter of the sentence's
// language (or, on request, the pipeline's sentence boundaries), then "What is X?" questions rewritten
// into the imperative "Explain X." that the extraction answers.
#include "vinsk.hpp"
#include "kestrum/native/interned_text.hpp"

namespace kestrum::vinsk {

namespace {

// The segmenter's language: the entity's nl_sentence_language, "en" when it is missing or empty.
py::object segmenter_language(const py::object& entity) {
    // A missing attribute and None both end up as "en", and so does an empty str. Any other value,
    // also one that is not a str, goes to the segmenter unchanged.
    py::object lang = py::getattr(entity, KS("nl_sentence_language"), py::none());
    if (lang.is_none() || (py::isinstance<py::str>(lang) && py::len(lang) == 0)) return py::str("en");
    return lang;
}

// Works on a new list and keeps the order and number of the texts. With the pattern set in
// bind_lines, "What is a neural network?" has the article skipped and "neural network" captured,
// giving "Explain neural network.".
py::list normalize_explain_questions(const py::object& sentence_texts) {
    py::object pattern = state("_WHAT_IS_EXPLAIN_QUESTION_RE");
    py::list out;
    for (py::handle element : sentence_texts) {
        py::object text = py::reinterpret_borrow<py::object>(element);
        // None and empty elements are matched as "", which the pattern cannot match because it
        // needs "what" or "who". They therefore reach the output as they came, None included.
        py::object match = pattern.attr(KS("fullmatch"))(text.is_none() || !py::bool_(text) ? py::str("") : text);
        if (match.is_none()) {
            out.append(text);
            continue;
        }
        py::str asked = match.attr(KS("group"))(1).attr(KS("strip"))();
        out.append(py::str("Explain ") + asked + py::str("."));
    }
    return out;
}

// Without use_nlp only entity and text are read, and locale and nlp are handed back untouched.
// With it the lines are parsed instead, and the returned locale and pipeline are the ones
// initialize_nlp settled on, not the arguments.
py::tuple split_lines_to_parse(const py::object& entity, const py::object& lines, const py::object& text,
                               const py::object& locale, const py::object& nlp, const py::object& include_dbpedia,
                               const py::object& redis_db, const py::object& schema_entity_attributes,
                               bool use_nlp) {
    if (!use_nlp) {
        py::object segmenter = state("pysbd").attr(KS("Segmenter"))(py::arg("language") = segmenter_language(entity),
                                                               py::arg("clean") = true);
        py::object sentences = segmenter.attr(KS("segment"))(text);
        return py::make_tuple(locale, nlp, normalize_explain_questions(sentences));
    }
    // initialize_nlp returns (pipeline, locale), while this function returns (locale, pipeline),
    // so the two must be swapped on the way out.
    py::tuple set_up = state("initialize_nlp")(entity, redis_db, schema_entity_attributes, include_dbpedia);
    py::object pipeline = set_up[0], pipeline_locale = set_up[1];
    py::list collected;
    // The sentences of all lines go into one flat list in reading order, so which line a sentence
    // came from is no longer known afterwards.
    for (py::handle doc : pipeline.attr(KS("pipe"))(lines))
        for (py::handle sentence : doc.attr(KS("sents"))) collected.append(sentence.attr(KS("text")));
    return py::make_tuple(pipeline_locale, pipeline, normalize_explain_questions(collected));
}

}  // namespace

void bind_lines(py::module_& m) {
    py::module_ re = py::module_::import("re");
    // Kept on the module because normalize_explain_questions looks it up there by name on each
    // call. Group 1 must remain the asked-about part, without the article and the question mark.
    m.attr(KS("_WHAT_IS_EXPLAIN_QUESTION_RE")) =
        re.attr(KS("compile"))(R"(\s*(?:what|who)\s+(?:is|are)\s+(?:(?:a|an|the)\s+)?(.+?)\s*\?\s*)",
                           re.attr(KS("IGNORECASE")));
    m.def("_normalize_explain_question_sentences", &normalize_explain_questions, py::arg("sentence_texts"),
          "A new list in which every \"What/Who is/are [a|an|the] X?\" text becomes \"Explain X.\".");
    m.def("split_lines_to_parse", &split_lines_to_parse, py::arg("entity"), py::arg("doc_lines_to_parse_text_list"),
          py::arg("doc_to_parse_text"), py::arg("locale"), py::arg("nlp"), py::arg("include_dbpedia"),
          py::arg("redis_db"), py::arg("schema_entity_attributes"),
          py::arg("split_sentence_texts_to_parse_using_nlp") = false,
          "(locale, pipeline, sentence texts): the text cut by the segmenter of the entity's language, or the "
          "lines by the pipeline's sentence boundaries when the flag is set.");
}

}  // namespace kestrum::vinsk
