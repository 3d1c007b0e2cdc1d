// The common shape of every sentence answer: the question as an italic quote, the answer, and the
// collapsible answer-support sections; the question header of a calling view; display accessors.
#include <string>

#include "kestrum/native/py_bridge.hpp"
#include "sorvik.hpp"
#include "kestrum/native/interned_text.hpp"

namespace kestrum::sorvik {

namespace {

constexpr const char* kQuoteOpen = "<p style=\"color: var(--dw-text-link, #B45309); margin:0 0 6px;\"><i>";
constexpr const char* kQuoteClose = "</i></p>";

// The Mapping class is looked up once and its reference kept for good. Testing against it accepts
// other mappings besides dict.
bool is_mapping(const py::handle& value) {
    static PyObject* mapping_abc = nullptr;
    if (!mapping_abc) mapping_abc = py::object(py::module_::import("collections.abc").attr(KS("Mapping"))).release().ptr();
    int r = PyObject_IsInstance(value.ptr(), mapping_abc);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// str(value) as a Python text: a text itself, anything else through str().
py::object text_of(const py::handle& value) {
    // Subclasses of str pass this check too, and the same object is returned without a copy.
    if (PyUnicode_Check(value.ptr())) return py::reinterpret_borrow<py::object>(value);
    PyObject* text = PyObject_Str(value.ptr());
    if (text == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(text);
}

bool contains_text(const py::object& text, const char* part) {
    Py_ssize_t at = PyUnicode_Find(text.ptr(), py::str(part).ptr(), 0, PY_SSIZE_T_MAX, 1);
    // PyUnicode_Find tells two failures apart: -1 means not found, -2 means a Python error is set.
    if (at == -2) throw py::error_already_set();
    return at >= 0;
}

// Whether the toggle's two spellings ("Show / Hide detailed results", "Show/Hide detailed results")
// occur, in one pass over the text: each place of their common end "Hide detailed results" is checked
// for either start just before it.
bool has_toggle_text(const py::object& text) {
    static PyObject* const tail = kestrum::native::interned("Hide detailed results").ptr();
    static PyObject* const spaced = kestrum::native::interned("Show / ").ptr();
    static PyObject* const joined_start = kestrum::native::interned("Show/").ptr();
    const Py_ssize_t n = PyUnicode_GET_LENGTH(text.ptr());
    for (Py_ssize_t from = 0; from < n;) {
        Py_ssize_t at = PyUnicode_Find(text.ptr(), tail, from, PY_SSIZE_T_MAX, 1);
        if (at == -2) throw py::error_already_set();
        if (at < 0) return false;
        for (PyObject* start : {spaced, joined_start}) {
            // Direction 1 asks whether the text up to the hit ends with the start. In "Show/Hide
            // detailed results" the common end is found at 5 and the five characters before it are
            // "Show/", so it matches.
            Py_ssize_t hit = PyUnicode_Tailmatch(text.ptr(), start, 0, at, 1);
            if (hit < 0) throw py::error_already_set();
            if (hit == 1) return true;
        }
        // Neither start stood before this hit, so the search resumes one character further and
        // cannot find the same place again.
        from = at + 1;
    }
    return false;
}

// The switch is read from the namespace on each call, so a changed value takes effect at the next
// one. A missing name counts as off.
bool switch_on(const char* name) {
    PyObject* value = PyDict_GetItemString(namespace_dict().ptr(), name);
    if (value == nullptr) return false;
    int on = PyObject_IsTrue(value);
    if (on < 0) throw py::error_already_set();
    return on == 1;
}

// Searched in the text as it is: an answer's HTML can be large, and is not copied for the search.
bool own_results_toggle(const py::object& html) {
    if (html.is_none() || !truthy(html)) return false;
    py::object text = text_of(html);
    // `_results_toggle_one_pass` false: each spelling looked for over the whole text in turn.
    if (switch_on("_results_toggle_one_pass")) return has_toggle_text(text);
    // Both ways give the same result; this one may scan the whole text twice.
    return contains_text(text, "Show / Hide detailed results") || contains_text(text, "Show/Hide detailed results");
}

// Wraps one body in a collapsible section that starts closed. Header and footer receive the same
// render flag and belong together around the body. The body is inserted as it is, so it must
// already be HTML.
void append_support_block(py::list& out, const py::object& body, const py::object& render) {
    py::object make_header = bound("render_results_details_header");
    py::object header = call_with_keywords(make_header, {py::none()},
                                           {{"details_bar_text", tr("Show / Hide answer support:")},
                                            {"render_dw_commands_results", render},
                                            {"shown_by_default", py::bool_(false)},
                                            {"background_color", py::str("var(--dw-bg-tertiary, WhiteSmoke)")}});
    py::object make_footer = bound("render_results_details_footer");
    py::object footer = call_with_keywords(make_footer, {py::none()}, {{"render_dw_commands_results", render}});
    out.append(py::str("<div><br>"));
    out.append(text_of(header));
    out.append(py::str("<p>"));
    out.append(text_of(body));
    out.append(py::str("</p>"));
    out.append(text_of(footer));
    out.append(py::str("</div>"));
}

// The question is plain text and is escaped here, unlike the answer and support bodies, which go
// out as HTML.
py::str quote_of(const py::object& text) {
    std::string quote = kQuoteOpen;
    html_escape_append(quote, str_utf8(text));
    quote += kQuoteClose;
    return to_py(quote);
}

// The pieces joined by Python: the view content and an answer (often large) are copied once.
py::str joined(const py::list& pieces) { return py::str("").attr(KS("join"))(pieces); }

// A question equal to the whole sentence is not quoted again. The comparison is exact, so a
// difference in case or spacing counts as another question.
bool text_differs(const py::object& text, const py::object& complete) {
    return !text.equal(complete);
}

// The view content comes first in each case. A text adds at most a quote, a mapping adds a card's
// question, answer and support, and any other content adds nothing.
py::str compose(py::object content, py::object view_content, py::object show, py::object render,
                py::object complete) {
    py::list out;
    out.append(text_of(view_content));
    if (PyUnicode_Check(content.ptr())) {
        // The show flag governs only this case; the question of a card is quoted without regard to
        // it.
        if (truthy(show) && py::len(content) > 0 && text_differs(content, complete)) out.append(quote_of(content));
        return joined(out);
    }
    if (!is_mapping(content)) return joined(out);
    py::object get = content.attr(KS("get"));
    py::object answer = get("answer_view_content", py::str(""));
    // An answer with its own results toggle already carries its question quote, so a second one is
    // left out below.
    bool wrapped = own_results_toggle(answer);
    if (content.contains("sentence_ask_text") && !wrapped) {
        py::object question = content[py::str("sentence_ask_text")];
        if (truthy(question) && text_differs(question, complete)) out.append(quote_of(question));
    }
    if (content.contains("answer_view_content") && truthy(answer)) {
        out.append(py::str("<div>"));
        out.append(text_of(answer));
        out.append(py::str("</div>"));
    }
    // The steps come before the final result, and an entry that is absent or empty gets no
    // section.
    for (const char* key : {"steps_view_content", "final_step_result"}) {
        if (!content.contains(key)) continue;
        py::object body = content[py::str(key)];
        if (truthy(body)) append_support_block(out, body, render);
    }
    return joined(out);
}

// Composes a quote with no view content before it and writes it through the view's w. When the
// sub-question equals the entity's nl_sentence the composed text is empty and nothing is written.
void render_results_header(py::object self, py::object entity, py::object sentence_text, py::object render) {
    try {
        py::object complete = attr_or(entity, "nl_sentence", py::str(""));
        if (!truthy(render)) return;
        py::str html = compose(sentence_text, py::str(""), py::bool_(true), py::bool_(true), complete);
        if (py::len(html) > 0) self.attr(KS("w"))(html);
    } catch (py::error_already_set& e) {
        // A failing header must not stop the view around it, so ordinary exceptions end here.
        // KeyboardInterrupt and SystemExit still pass.
        if (!e.matches(PyExc_Exception)) throw;
    }
}

// The order of the names is the order of preference. None and empty values are skipped, and the
// first filled one is returned as text; None means that no name had a value.
py::object first_filled(const py::object& entity, std::initializer_list<const char*> names) {
    for (const char* name : names) {
        py::object value = attr_or(entity, name, py::none());
        if (!value.is_none() && truthy(value)) return py::str(value);
    }
    return py::none();
}

py::str display_name(py::object entity) {
    py::object value = first_filled(entity, {"nl_sentence_name", "nl_answer_name", "nl_sentence"});
    if (!value.is_none()) return value;
    py::object eid = attr_or(entity, "eid", py::none());
    // attr_or gives None both for a missing eid and for one that is None, so has_attr tells them
    // apart. Only an entity without the attribute gets the bare prefix.
    if (eid.is_none() && !has_attr(entity, "eid")) return py::str("entity_");
    return to_py("entity_" + str_utf8(eid));
}

// Falls back to the question text when neither description is filled, and to an empty text when
// that is missing too.
py::str display_description(py::object entity) {
    py::object value = first_filled(entity, {"nl_sentence_description", "nl_answer_description", "nl_sentence"});
    return value.is_none() ? py::str("") : py::str(value);
}

py::str display_sentence(py::object entity) {
    py::object value = first_filled(entity, {"nl_sentence"});
    return value.is_none() ? py::str("") : py::str(value);
}

// The array must hold five arguments in the order of compose's parameters, with defaults already
// filled in. The pointers are borrowed, so each argument takes its own reference for the call.
py::object compose_entry(PyObject* const* a) {
    auto arg = [&](size_t i) { return py::reinterpret_borrow<py::object>(a[i]); };
    return compose(arg(0), arg(1), arg(2), arg(3), arg(4));
}

}  // namespace

void bind_answer_view(py::module_& m) {
    // Sets the one-pass search as the default; own_results_toggle looks the name up again on each
    // call.
    m.attr(KS("_results_toggle_one_pass")) = true;
    m.def("compose_view_content_for_nl_sentence", &compose, py::arg("content_to_render"), py::arg("view_content") = "",
          py::arg("show_view_content_for_nl_sentence") = true, py::arg("render_dw_commands_results") = true,
          py::arg("complete_nl_ask_sentence_text") = "",
          "The view content extended by a question quote (text) or by a card's question, answer and support.");
    // The card renderer calls it for each card with two of its five parameters by keyword.
    define_own_entry(m, "compose_view_content_for_nl_sentence", "_compose_entry_direct", 5, &compose_entry);
    m.def("render_results_header", &render_results_header, py::arg("self"), py::arg("entity"), py::arg("sentence_text"),
          py::arg("render_dw_commands_results") = true,
          "Writes the quote of a sub-question that differs from the whole sentence; never fails.");
    m.def("_entity_display_name", &display_name, py::arg("entity"), "A display name of a sentence or an answer.");
    m.def("_entity_display_description", &display_description, py::arg("entity"),
          "A display description of a sentence or an answer.");
    m.def("_entity_display_sentence", &display_sentence, py::arg("entity"), "The question text of a sentence, or \"\".");
    m.def("_answer_already_has_own_results_toggle", &own_results_toggle, py::arg("html"),
          "Whether an answer's HTML already carries its question quote and detailed-results toggle.");
}

}  // namespace kestrum::sorvik
