// One rephrasing, in the native parser's sentence shape, of a sentence the parser gave up on, a guard
// against looping replies, and the keep / add / replace block that offers it.
#include <string>
#include <unordered_map>
#include <vector>

#include "kelvane.hpp"
#include "kestrum/native/py_bridge.hpp"

namespace kestrum::kelvane {

using namespace pybind11::literals;

namespace {

// Upper bound on the names listed in the prompt; the list itself may be longer.
constexpr Py_ssize_t kMaxModelNames = 30;

// Runs of white space (Python's str.split()) over the text's code points.
std::vector<std::u32string> split_words(PyObject* text) {
    std::vector<std::u32string> words;
    // Reading through kind and data gives one whole code point per index, whatever width Python
    // chose to store the string in.
    const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
    const int kind = PyUnicode_KIND(text);
    const void* data = PyUnicode_DATA(text);
    std::u32string word;
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (Py_UNICODE_ISSPACE(c)) {
            if (!word.empty()) words.push_back(std::move(word));
            // A moved-from string has an unspecified value, so it must be cleared before the next
            // word is collected.
            word.clear();
        } else {
            word.push_back(c);
        }
    }
    // Text that does not end in white space still has its last word pending here.
    if (!word.empty()) words.push_back(std::move(word));
    return words;
}

// Reports text that is too long or that repeats one run of words too often. With 4-word phrases
// and 2 repeats allowed, "a b c d" written three times in a row is caught: the windows at words 0,
// 4 and 8 are equal, and the third raises the count to 3.
bool is_degenerate_repetition(const py::str& text, long long max_chars, long long phrase_words, long long max_repeats) {
    // Length is counted in code points, and the limit itself is still allowed: with 300, a text of
    // 300 goes on to the phrase check and one of 301 does not.
    if (static_cast<long long>(PyUnicode_GET_LENGTH(text.ptr())) > max_chars) return true;
    std::vector<std::u32string> words = split_words(text.ptr());
    const long long n = static_cast<long long>(words.size());
    // Text shorter than one phrase has no window to count, and a negative phrase length is turned
    // away before the window arithmetic.
    if (phrase_words < 0 || n < phrase_words) return false;
    std::unordered_map<std::u32string, long long> seen;
    // Windows move one word at a time and may overlap, so one word written six times already gives
    // three equal 4-word phrases.
    for (long long i = 0; i + phrase_words <= n; ++i) {
        std::u32string key;
        for (long long j = i; j < i + phrase_words; ++j) {
            key += words[static_cast<size_t>(j)];
            key.push_back(U'\0');  // words hold no NUL after a split, so the join is unambiguous
        }
        if (++seen[key] > max_repeats) return true;
    }
    return false;
}

// Gives None when the setting is off, no LLM is available, or the reply fails, is empty or is
// repetitive. Errors outside the two try blocks, such as one raised while loading the vocabulary,
// reach the caller.
py::object generate_native_syntax_alternative(const py::object& sentence_text, const py::object& /*svo*/,
                                              const py::object& schema_entity_types, const py::object& locale) {
    py::object config = settings();
    if (!setting_bool(config, "enable_kelvane_fallback", true)) return py::none();
    py::object pair = own("_llm_and_availability")();
    py::object llm = pair[py::int_(0)];
    // The pair holds the LLM and a flag for its availability; both must hold, since the flag alone
    // does not prove there is an object to call.
    if (!truthy(pair[py::int_(1)]) || llm.is_none()) return py::none();
    // The one resolved locale drives the model labels, the vocabulary and the language name, so
    // these parts of the prompt agree.
    py::object resolved = own("_resolve_suggestion_locale")(locale);

    std::vector<std::string> model_names;
    // Model names only enrich the prompt, so an ordinary failure here costs the names and not the
    // whole suggestion.
    try {
        // The None test must come first, because the default argument is None and has no columns
        // to look in.
        if (!schema_entity_types.is_none() &&
            truthy(schema_entity_types.attr("columns").attr("__contains__")("ENTITY_TYPE_NAME"))) {
            py::object column = schema_entity_types[py::str("ENTITY_TYPE_NAME")];
            py::list values = column.attr("dropna")().attr("unique")().attr("tolist")();
            py::object label = own("_display_label");
            for (py::handle value : values) {
                model_names.push_back(text_of(label(value, "is_model"_a = true, "locale"_a = resolved)));
            }
        }
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;  // interrupts and exits go on
        // A failure halfway through the loop leaves some names behind; clearing them drops the
        // whole section from the prompt rather than showing a partial list.
        model_names.clear();
    }
    const std::string language = language_name(resolved);
    const std::string vocabulary = text_of(own("_load_synonym_vocabulary")(resolved));
    const std::string reference = text_of(own("native_syntax_reference_snippet")());

    std::string prompt = reference + "\n\n";
    if (!vocabulary.empty()) prompt += vocabulary + "\n\n";
    prompt += "A user asked: \"" + text_of(sentence_text) +
              "\"\nThis sentence could NOT be answered by the native method above, so it will be answered by an "
              "LLM/agent instead.\n";
    if (!model_names.empty()) {
        prompt += "Available models in this application's schema: ";
        // With 45 names the first 30 are listed, in the order the column gave them.
        const size_t shown = std::min(model_names.size(), static_cast<size_t>(kMaxModelNames));
        for (size_t i = 0; i < shown; ++i) {
            if (i) prompt += ", ";
            prompt += model_names[i];
        }
        prompt += "\n";
    }
    // The reply is not parsed, only trimmed, so anything the LLM adds around the sentence would
    // end up in the suggestion. That is why the prompt asks for the bare sentence.
    prompt += "Rephrase the user's question as a single alternative sentence that follows the native syntax "
              "guidelines above as closely as possible, preserving the original intent. Write it in " +
              language +
              ", regardless of the language of the original question. Return ONLY the rephrased sentence -- no "
              "quotes, no prose, no explanation.";

    try {
        py::object raw = timed_invoke(llm, prompt);
        // A None or empty reply becomes an empty string, so the trimming below works and the empty
        // check returns None.
        py::object text = (raw.is_none() || !truthy(raw)) ? py::str("") : raw;
        // White space goes first, so that quotes followed by a line break stand at the very end
        // when the second strip looks for them.
        py::str cleaned = text.attr("strip")().attr("strip")("\"");
        // Only the text is passed, so the limits are the defaults set in bind_alternative: 300
        // characters, 4-word phrases, 2 repeats.
        if (PyUnicode_GET_LENGTH(cleaned.ptr()) > 0 && truthy(own("_is_degenerate_repetition")(cleaned))) {
            log1([] { return std::string("kelvane.generate_native_syntax_alternative: discarded degenerate/repetitive LLM output"); });
            return py::none();
        }
        if (PyUnicode_GET_LENGTH(cleaned.ptr()) == 0) return py::none();
        return std::move(cleaned);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        std::string message = error_text(e);
        log1([message] { return "kelvane.generate_native_syntax_alternative: LLM call failed: " + message; });
        return py::none();
    }
}

// Builds the block as one string. Every value put into the markup, translated labels included,
// passes through html.escape first.
py::str render_native_syntax_alternative_html(const py::object& sentence_eid, const py::object& alternative_text) {
    py::object escape = native::import_name("html", "escape");
    // html.escape works on strings, so a numeric id is converted before it. Quotes are escaped as
    // well because the id and the text are placed inside double-quoted attributes.
    auto escaped = [&](const py::object& value) { return text_of(escape(py::str(value), "quote"_a = true)); };
    py::object translate = own("_");
    auto label = [&](const char* english) { return escaped(translate(english)); };
    // The same escaped text serves twice below, as an attribute value and as visible text.
    const std::string safe = escaped(alternative_text);
    const std::string eid = escaped(sentence_eid);
    // The buttons have no handler of their own. Each is told apart by its data-alt-action value,
    // which stays untranslated while the visible label follows the locale.
    std::string out = "<div class=\"dw-native-alt-suggestion\" data-sentence-eid=\"" + eid + "\" data-alt-text=\"" +
                      safe +
                      "\" style=\"margin-top:8px;padding:8px 12px;border:1px dashed #91caff;border-radius:8px;"
                      "background:#f0f7ff;font-size:13px;\"><span>" +
                      label("A native-syntax phrasing of your question:") + "</span> <i>" + safe +
                      "</i><br><button type=\"button\" data-alt-action=\"keep\" "
                      "style=\"margin-top:6px;margin-right:6px;\">" +
                      label("Keep") +
                      "</button><button type=\"button\" data-alt-action=\"add\" style=\"margin-right:6px;\">" +
                      label("Add as new sentence") + "</button><button type=\"button\" data-alt-action=\"replace\">" +
                      label("Replace with this sentence") + "</button></div>";
    return py::str(out);
}

}  // namespace

void bind_alternative(py::module_& m) {
    m.def("generate_native_syntax_alternative", &generate_native_syntax_alternative, py::arg("sentence_text"),
          py::arg("SVO_sub_sentences_structures_in_a_sentence") = py::none(),
          py::arg("schema_entity_types") = py::none(), py::arg("locale") = py::none());
    // These defaults also govern the check inside generate_native_syntax_alternative, which calls
    // this binding through the module's namespace.
    m.def("_is_degenerate_repetition", &is_degenerate_repetition, py::arg("text"), py::arg("max_chars") = 300,
          py::arg("phrase_words") = 4, py::arg("max_repeats") = 2);
    m.def("render_native_syntax_alternative_html", &render_native_syntax_alternative_html, py::arg("sentence_eid"),
          py::arg("alternative_text"));
}

}  // namespace kestrum::kelvane
