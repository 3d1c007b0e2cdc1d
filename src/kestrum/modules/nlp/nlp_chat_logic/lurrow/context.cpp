// Building the colloquial context of one sentence piece: its matches, the replaced text the parser
// reads instead of the typed one, and the SVO structures of the terms' interpretations.
#include "lurrow.hpp"

#include "kestrum/native/interned_text.hpp"
#include "kestrum/native/py_bridge.hpp"
#include "kestrum/native/spacy_calls.hpp"

namespace kestrum::lurrow {

namespace {

py::list parse_interpretation_into_SVO_structures(const py::object& interpretation, const py::object& nlp) {
    py::object transform = py::module_::import(kVinskModule).attr(KS("transform_sentence_corpus_into_SVO_structure"));
    py::object document = nlp(interpretation);
    py::object result = transform(nlp, py::list(), "", document, "Sentence", "", 0, "");
    return py::list(result[py::int_(0)]);
}

py::object build_sentence_context(const py::object& sentence_text, const py::object& synonyms_df,
                                  const py::object& nlp, const py::object& parse_interpretations) {
    py::module_ self = self_module();
    py::list definitions = self.attr(KS("colloquial_term_rows"))(synonyms_df);
    if (definitions.empty() || sentence_text.is_none() || !PyObject_IsTrue(sentence_text.ptr())) return py::none();

    py::list matches;
    try {
        // The term search reads no entities: while it is the module's own, the parse leaves out the entity
        // recognizers when that changes nothing else of the document.
        py::object search = self.attr(KS("find_colloquial_term_matches"));
        py::object document =
            is_own_term_search(search) &&
                    native::switch_on(PyModule_GetDict(self.ptr()), KS("_term_search_without_entities").ptr(), true)
                ? native::call_without_entity_recognizers(nlp, sentence_text)
                : py::object(nlp(sentence_text));
        matches = py::list(search(document, definitions, nlp));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;  // interrupts and exits go on
        py::object error = e.value();
        log(1, "Colloquial terms could not be looked for in:", sentence_text, error);
        return py::none();
    } catch (const std::exception& e) {
        log(1, "Colloquial terms could not be looked for in:", sentence_text, py::str(e.what()));
        return py::none();
    }
    if (matches.empty()) return py::none();

    py::object replaced = self.attr(KS("replace_matches_in_text"))(sentence_text, matches);
    py::object context = state("ColloquialSentenceContext")(py::arg("sentence_text") = sentence_text,
                                                            py::arg("matches") = matches,
                                                            py::arg("replaced_text") = replaced);
    int parse = PyObject_IsTrue(parse_interpretations.ptr());
    if (parse < 0) throw py::error_already_set();
    if (parse) {
        py::list structures = context.attr(KS("SVO_structures"));
        for (py::handle match : matches) {
            py::object interpretation = match.attr(KS("interpretation"));
            try {
                py::object parsed = self.attr(KS("parse_interpretation_into_SVO_structures"))(interpretation, nlp);
                for (py::handle structure : parsed) structures.append(structure);
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_Exception)) throw;  // interrupts and exits go on
                py::object error = e.value();
                log(1, "The interpretation of colloquial term", match.attr(KS("synonym")), "could not be parsed:",
                    interpretation, error);
            } catch (const std::exception& e) {
                log(1, "The interpretation of colloquial term", match.attr(KS("synonym")), "could not be parsed:",
                    interpretation, py::str(e.what()));
            }
        }
    }

    log(1, "Colloquial terms found in:", sentence_text);
    for (py::handle match : matches)
        log(1, "   ", py::repr(match.attr(KS("matched_text"))), "->", py::repr(match.attr(KS("replacement_text"))),
            "interpreted as:", match.attr(KS("interpretation")));
    return context;
}

}  // namespace

void bind_context(py::module_& m) {
    // False parses the sentence the terms are looked for in with every pipe, the entity recognizers too (the
    // matches are tested equal to it).
    m.attr(KS("_term_search_without_entities")) = true;
    m.def("parse_interpretation_into_SVO_structures", &parse_interpretation_into_SVO_structures,
          py::arg("interpretation"), py::arg("nlp"),
          "The SVO sub-sentences of an interpretation, parsed as written (no colloquial terms looked for).");
    m.def("build_sentence_context", &build_sentence_context, py::arg("sentence_text"), py::arg("synonyms_df"),
          py::arg("nlp"), py::arg("parse_interpretations") = true,
          "The colloquial context of a sentence piece, or None when it holds no term or the lookup failed.");
}

}  // namespace kestrum::lurrow
