// What the other answering methods and the answer card make of the current piece's colloquial
// terms: a meaning note for LLM methods, the replaced text for the deterministic matchers, and the
// interpretations block of the back of card.
#include "lurrow.hpp"
#include "kestrum/native/interned_text.hpp"

namespace kestrum::lurrow {

namespace {

using Values = std::vector<std::pair<std::u32string, std::u32string>>;

// Both sides are lowered before the substring test, so a term "ASAP" is found in "reply asap", and
// "art" is found in "start". Without a current context, or with a None or empty text, the list
// comes back empty. Matches keep the context's order.
py::list context_matches_in(const py::object& text) {
    py::list found;
    py::object context = current_sentence_context();
    if (context.is_none() || text.is_none() || !PyObject_IsTrue(text.ptr())) return found;
    py::str lowered = lower(text);
    for (py::handle match : context.attr(KS("matches"))) {
        py::str matched = lower(match.attr(KS("matched_text")));
        // PyUnicode_Contains has three outcomes: 1, 0, and -1 with a Python exception set. The
        // negative case must be thrown before the value is read as a yes or no.
        int contains = PyUnicode_Contains(lowered.ptr(), matched.ptr());
        if (contains < 0) throw py::error_already_set();
        if (contains) found.append(match);
    }
    return found;
}

py::str compose_meaning_note(const py::object& matches) {
    std::u32string note;
    bool first = true;
    for (py::handle match : matches) {
        // The constant template goes to translate and the values are filled in afterwards, so the
        // looked-up message doesn't depend on the term.
        std::u32string message = to_u32(translate("(where '{term}' means: {interpretation})"));
        Values values{{U"term", to_u32(match.attr(KS("matched_text")))},
                      {U"interpretation", to_u32(strip(match.attr(KS("interpretation"))))}};
        // The space goes before each part but the first, so two matches give "(where ...) (where
        // ...)" with no space at either end, and no matches give an empty note.
        if (!first) note += U' ';
        note += fill_placeholders(message, values);
        first = false;
    }
    return from_u32(note);
}

// The helpers are looked up on the module at call time, so an entry replaced there takes effect
// here. With no match the caller gets its own text object back.
py::object text_for_llm(const py::object& text) {
    py::list matches = self_module().attr(KS("_context_matches_in"))(text);
    if (matches.empty()) return text;
    py::str note = self_module().attr(KS("compose_meaning_note"))(matches);
    // Trailing whitespace is cut first, so "Send it asap \n" is followed by exactly one space and
    // then the note.
    return py::str(text.attr(KS("rstrip"))()) + py::str(" ") + note;
}

// The passes run in match order, each on the result of the one before, so a later term can also
// match inside an earlier replacement.
py::object text_for_deterministic_methods(const py::object& text) {
    py::list matches = self_module().attr(KS("_context_matches_in"))(text);
    if (matches.empty()) return text;
    py::module_ re = py::module_::import("re");
    py::object result = text;
    for (py::handle match : matches) {
        // Escaping makes a term such as "c++" match as plain characters, and IGNORECASE fits the
        // case-insensitive lookup that selected the match.
        py::object pattern = re.attr(KS("compile"))(re.attr(KS("escape"))(match.attr(KS("matched_text"))), re.attr(KS("IGNORECASE")));
        // A function replacement keeps the replacement literal (no backslash or group expansion).
        py::object replacement = match.attr(KS("replacement_text"));
        // The capture by value holds a reference to the replacement for as long as the callback
        // exists; the match object that sub passes in is ignored.
        py::cpp_function literal([replacement](const py::object&) { return replacement; });
        result = pattern.attr(KS("sub"))(literal, result);
    }
    return result;
}

// None stands for the current sentence context. The result is empty when there is no context, or
// when it has neither matches nor unapplied delimits.
py::str render_interpretations_html(const py::object& sentence_context) {
    py::object context = sentence_context.is_none() ? current_sentence_context() : sentence_context;
    if (context.is_none()) return py::str("");
    py::list matches(context.attr(KS("matches")));
    py::list unapplied(context.attr(KS("unapplied_delimit_texts")));
    if (matches.empty() && unapplied.empty()) return py::str("");

    // The marker has to be part of the block, because add_interpretations_to_support_content looks
    // for it to tell whether content already carries one.
    std::u32string html = to_u32(state("INTERPRETATIONS_HTML_MARKER"));
    for (py::handle match : matches) {
        std::u32string message = to_u32(translate("Interpreted '{term}' as \"{interpretation}\""));
        Values values{{U"term", to_u32(match.attr(KS("matched_text")))},
                      {U"interpretation", to_u32(strip(match.attr(KS("interpretation"))))}};
        // Escaping comes after filling, so the term and the interpretation go through html_escape
        // together with the message, while the paragraph tags stay as markup.
        html += U"<p>" + html_escape(fill_placeholders(message, values)) + U"</p>";
    }
    if (!unapplied.empty()) {
        std::u32string joined;
        bool first = true;
        for (py::handle text : unapplied) {
            if (!first) joined += U"; ";
            joined += to_u32(py::str(text));
            first = false;
        }
        std::u32string message = to_u32(
            translate("These delimits could not be combined with this sentence and were not applied: {delimits}"));
        html += U"<p>" + html_escape(fill_placeholders(message, {{U"delimits", joined}})) + U"</p>";
    }
    return from_u32(html);
}

// A second call on its own result finds the marker and returns the content unchanged. With an
// empty block, None stays None; with a block to add, None counts as empty text.
py::object add_interpretations_to_support_content(const py::object& support_content) {
    py::str block = self_module().attr(KS("render_interpretations_html"))();
    if (py::len(block) == 0) return support_content;
    py::str content = support_content.is_none() ? py::str("") : py::str(support_content);
    py::str marker = state("INTERPRETATIONS_HTML_MARKER");
    int contains = PyUnicode_Contains(content.ptr(), marker.ptr());
    if (contains < 0) throw py::error_already_set();
    if (contains) return support_content;
    return block + content;
}

}  // namespace

// The functions above reach each other through these Python names, so renaming a binding here also
// means changing the lookups.
void bind_texts(py::module_& m) {
    m.def("_context_matches_in", &context_matches_in, py::arg("text"),
          "The current context's matches whose words occur in `text` (case-insensitive substring).");
    m.def("compose_meaning_note", &compose_meaning_note, py::arg("matches"),
          "The note that states what each matched term means.");
    m.def("text_for_llm", &text_for_llm, py::arg("text"), "The text with the meaning note of its terms appended.");
    m.def("text_for_deterministic_methods", &text_for_deterministic_methods, py::arg("text"),
          "The text with each current term replaced by its replacement text.");
    m.def("render_interpretations_html", &render_interpretations_html, py::arg("sentence_context") = py::none(),
          "The back-of-card block: how each term was interpreted and which delimits were not applied.");
    m.def("add_interpretations_to_support_content", &add_interpretations_to_support_content,
          py::arg("support_content"), "The support content with the interpretations block in front, once.");
}

}  // namespace kestrum::lurrow
