// The records of colloquial terms (one found term, the context of one sentence piece), the module
// constants, and the context-local variable through which the answering methods deep in the call
// chain read the current piece's terms.
#include "lurrow.hpp"
#include "kestrum/native/interned_text.hpp"

#include <vector>

namespace kestrum::lurrow {

namespace {

// Looked up at each use, so the variable can differ between two calls if the module attribute was
// replaced in between.
py::object context_var() { return state("_current_sentence_context_var"); }

// Builds a dataclass whose module is lurrow's.
py::object make_record(const char* name, const char* doc, const py::list& fields) {
    // Module and qualified name have to lead back to the attribute under which bind_records stores
    // the class, because pickle finds classes by them.
    py::dict namespace_;
    namespace_["__module__"] = kModuleName;
    namespace_["__doc__"] = doc;
    py::object cls = py::module_::import("dataclasses").attr(KS("make_dataclass"))(name, fields,
                                                                                 py::arg("namespace") = namespace_);
    // Set again on the finished class, as make_dataclass may put a module name of its own in place
    // of the one from the namespace.
    cls.attr(KS("__module__")) = kModuleName;
    cls.attr(KS("__qualname__")) = name;
    return cls;
}

// The scoped guard of use_sentence_context: sets on entry, resets with its own token on exit.
struct SentenceContextGuard {
    // May be None, which hides an outer context for the length of the block.
    py::object context;
    // One token for each entry not yet left, the latest at the back, so the same guard can be
    // entered again inside its own block.
    std::vector<py::object> tokens;
};

// Returns the context, so a with statement can bind it by "as".
py::object guard_enter(SentenceContextGuard& guard) {
    guard.tokens.push_back(context_var().attr(KS("set"))(guard.context));
    return guard.context;
}

// Undoes the latest entry still open. An exit without an entry does nothing.
bool guard_exit(SentenceContextGuard& guard, const py::object&, const py::object&, const py::object&) {
    if (guard.tokens.empty()) return false;
    // Taken off the stack before the reset, because a token can be used only once; if the reset
    // raises, it is not tried again.
    py::object token = std::move(guard.tokens.back());
    guard.tokens.pop_back();
    // The token knows its variable: the reset works on the variable that was set.
    token.attr(KS("var")).attr(KS("reset"))(token);
    return false;  // an exception from the block passes on unchanged
}

// Callers may add to or reorder the returned list without changing the context, but the structures
// in it are the same objects.
py::list current_colloquial_SVO_structures() {
    py::object context = current_sentence_context();
    if (context.is_none()) return py::list();
    // A new list (py::list of a list would share it).
    PyObject* copied = PySequence_List(context.attr(KS("SVO_structures")).ptr());
    if (copied == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::list>(copied);
}

// Skips None and empty texts and those already noted, and keeps the order of arrival. With "last
// year" noted, the input "last year", "", "in Berlin" adds only "in Berlin".
void note_unapplied_delimit_texts(const py::object& delimit_texts) {
    py::object context = current_sentence_context();
    if (context.is_none()) return;  // the sequence is not read
    // For a list this is the context's own list, not a copy, so the appends below are seen by
    // whoever reads the context later.
    py::list noted = context.attr(KS("unapplied_delimit_texts"));
    for (py::handle text : delimit_texts) {
        if (text.is_none() || !PyObject_IsTrue(text.ptr())) continue;
        int present = PySequence_Contains(noted.ptr(), text.ptr());
        if (present < 0) throw py::error_already_set();
        if (!present) noted.append(text);
    }
}

}  // namespace

// Gives None where nothing was set. The value belongs to the execution context: what one asyncio
// task sets is not seen by its sibling tasks.
py::object current_sentence_context() { return context_var().attr(KS("get"))(); }

void bind_records(py::module_& m) {
    m.attr(KS("COLLOQUIAL_TERM_KEYWORD_TYPE")) = "colloquial_term";
    m.attr(KS("INTERPRETATIONS_HTML_MARKER")) = "<!--dw-colloquial-interpretations-->";
    m.attr(KS("COLLOQUIAL_PREVIEW_SAMPLE_ROWS")) = 5;

    py::module_ builtins = py::module_::import("builtins");
    py::object str_t = builtins.attr(KS("str")), int_t = builtins.attr(KS("int")), list_t = builtins.attr(KS("list"));
    py::object field = py::module_::import("dataclasses").attr(KS("field"));

    // The order of these fields is the order of the constructor arguments, and
    // find_colloquial_term_matches passes them by position. A field moved here has to move there
    // too.
    py::list match_fields;
    for (const char* name : {"term", "synonym", "interpretation", "matched_text", "replacement_text"})
        match_fields.append(py::make_tuple(name, str_t));
    match_fields.append(py::make_tuple("start_char", int_t));
    match_fields.append(py::make_tuple("end_char", int_t));
    m.attr(KS("ColloquialTermMatch")) =
        make_record("ColloquialTermMatch", "One colloquial term found in a sentence piece.", match_fields);

    // The sentence text has no default and has to stay first, since dataclasses refuse a field
    // without a default after one that has it.
    py::list context_fields;
    context_fields.append(py::make_tuple("sentence_text", str_t));
    // The factory makes a new list for each context, so notes and matches of one sentence piece do
    // not show up in another.
    context_fields.append(py::make_tuple("matches", list_t, field(py::arg("default_factory") = list_t)));
    context_fields.append(py::make_tuple("replaced_text", str_t, field(py::arg("default") = "")));
    context_fields.append(py::make_tuple("SVO_structures", list_t, field(py::arg("default_factory") = list_t)));
    context_fields.append(
        py::make_tuple("unapplied_delimit_texts", list_t, field(py::arg("default_factory") = list_t)));
    m.attr(KS("ColloquialSentenceContext")) = make_record(
        "ColloquialSentenceContext", "The colloquial terms of the sentence piece being answered.", context_fields);

    // The default makes get return None before any set; without it, get would raise LookupError.
    m.attr(KS("_current_sentence_context_var")) = py::module_::import("contextvars").attr(KS("ContextVar"))(
        "dw_colloquial_sentence_context", py::arg("default") = py::none());

    py::class_<SentenceContextGuard>(m, "_SentenceContextGuard",
                                     "Makes a sentence context current for one block.")
        .def("__enter__", &guard_enter)
        .def("__exit__", &guard_exit);

    m.def("current_sentence_context", &current_sentence_context,
          "The colloquial context current in the caller's execution context, or None.");
    // The call only builds the guard. The context becomes current when the with block is entered,
    // so calling this without "with" changes nothing.
    m.def(
        "use_sentence_context",
        [](py::object sentence_context) { return SentenceContextGuard{std::move(sentence_context), {}}; },
        py::arg("sentence_context"),
        "A guard for one block: makes `sentence_context` (or None) current and restores the value "
        "current before, also when the block raises.");
    // For callers that cannot use a block. The context stays current until the returned token is
    // handed to reset_sentence_context, so the token has to be kept.
    m.def(
        "set_sentence_context",
        [](const py::object& sentence_context) { return context_var().attr(KS("set"))(sentence_context); },
        py::arg("sentence_context"), "Makes `sentence_context` (or None) current; returns the reset token.");
    // ContextVar accepts a token once, and only in the execution context in which it was made;
    // otherwise it raises. With nested sets, the latest token has to be reset first to step back
    // through the values in turn.
    m.def(
        "reset_sentence_context",
        [](const py::object& token) { context_var().attr(KS("reset"))(token); },
        py::arg("token"), "Restores the value that was current before the set that returned `token`.");
    m.def("current_colloquial_SVO_structures", &current_colloquial_SVO_structures,
          "A new list of the current context's SVO structures (empty without a context).");
    m.def("note_unapplied_delimit_texts", &note_unapplied_delimit_texts, py::arg("delimit_texts"),
          "Notes on the current context the chat delimit texts its query could not be combined with.");
}

}  // namespace kestrum::lurrow
