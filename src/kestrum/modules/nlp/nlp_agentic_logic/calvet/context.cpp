// The per-request answering context (asking user, answer retries, remembered sentence
// parameters) and the banner every answering method writes when it is tried on a sentence.
#include "calvet.hpp"
#include "kestrum/native/interned_text.hpp"

namespace kestrum::calvet {

namespace {

const std::string kRule(84, '_');

bool is_mapping(py::handle value) {
    if (PyDict_Check(value.ptr())) return true;
    static py::handle mapping_abc = py::object(loaded_module("collections.abc").attr(KS("Mapping"))).release();
    int r = PyObject_IsInstance(value.ptr(), mapping_abc.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// The text form of a present, non-empty name part, or the empty text.
std::string name_part(py::handle value) {
    if (value.is_none()) return "";
    return text_of(value);
}

py::object get_current_answer_retries() {
    try {
        py::object value = state("_current_answer_retries").attr(KS("get"))();
        py::object as_int = py::reinterpret_steal<py::object>(PyNumber_Long(value.ptr()));
        if (!as_int) throw py::error_already_set();
        return as_int;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return py::int_(0);
    }
}

void set_current_answer_retries(py::object retries) {
    try {
        py::object as_int = loaded_module("builtins").attr(KS("int"))(retries);
        state("_current_answer_retries").attr(KS("set"))(as_int);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
}

py::dict summarize_sentence_parameters(py::object attributes_values) {
    py::dict summary;
    if (!truthy(attributes_values)) return summary;
    for (py::handle item : py::iter(attributes_values)) {
        if (!is_mapping(item)) continue;
        std::string subject = name_part(item.attr(KS("get"))("schema_attribute_subject_name"));
        std::string attribute = name_part(item.attr(KS("get"))("schema_attribute_name"));
        std::string name = subject;
        if (!attribute.empty()) name = name.empty() ? attribute : name + " " + attribute;
        py::object value = item.attr(KS("get"))("schema_attribute_value");
        if (PyList_Check(value.ptr())) {
            py::list texts;
            for (py::handle v : value) texts.append(py::str(v));
            value = py::str(" ").attr(KS("join"))(texts);
        }
        if (name.empty()) continue;
        py::str key(name);
        if (summary.contains(key)) {
            py::object stored = summary[key];
            int differs = PyObject_RichCompareBool(stored.ptr(), value.ptr(), Py_NE);
            if (differs < 0) throw py::error_already_set();
            if (differs == 1) {
                py::list values;
                if (PyList_Check(stored.ptr())) {
                    values = py::reinterpret_borrow<py::list>(stored);
                } else {
                    values.append(stored);
                }
                values.append(value);
                summary[key] = values;
            }
        } else {
            summary[key] = value;
        }
    }
    return summary;
}

void remember_sentence_parameters(py::object sentence_text, py::object attributes_values) {
    py::dict record;
    bool present = truthy(sentence_text);
    record["sentence_text"] = present ? py::str(sentence_text).attr(KS("lower"))() : py::str("");
    record["parameters"] = summarize_sentence_parameters(attributes_values);
    state("_sentence_parameters").attr(KS("set"))(record);
}

void log_answering_method_attempt(py::object method, py::object sentence_text, py::object parameters) {
    py::object labels = state("_METHOD_ATTEMPT_LABELS");
    py::object label = labels.attr(KS("get"))(method);
    if (label.is_none()) label = method;
    if (parameters.is_none()) {
        py::object record = state("_sentence_parameters").attr(KS("get"))();
        py::str probe = sentence_text.is_none() ? py::str("") : py::str(py::str(sentence_text).attr(KS("lower"))().attr(KS("strip"))());
        if (!record.is_none() && py::len(probe) > 0) {
            py::object remembered = record.attr(KS("get"))("sentence_text", "");
            py::str remembered_text = remembered.is_none() ? py::str("") : py::str(remembered);
            bool inside = PySequence_Contains(remembered_text.ptr(), probe.ptr()) == 1 ||
                          PySequence_Contains(probe.ptr(), remembered_text.ptr()) == 1;
            if (inside) parameters = record.attr(KS("get"))("parameters");
        }
    }
    log_line(1, kRule);
    log_lazy(1, [label, sentence_text] { return "🔍 " + text_of(label) + " Input: '" + text_of(sentence_text) + "'"; },
             "BLUE");
    if (!parameters.is_none())
        log_lazy(1, [parameters] { return "   Parameters: " + text_of(parameters); }, "BLUE");
    log_line(1, kRule);
}

}  // namespace

py::object current_answer_retries() { return get_current_answer_retries(); }

void bind_context(py::module_& m) {
    py::object context_var = loaded_module("contextvars").attr(KS("ContextVar"));
    m.attr(KS("_current_request_user")) = context_var("nlp_request_user", py::arg("default") = py::none());
    m.attr(KS("_current_answer_retries")) = context_var("nlp_answer_retries", py::arg("default") = 0);
    m.attr(KS("_sentence_parameters")) = context_var("kestrum_sentence_parameters", py::arg("default") = py::none());

    m.def("get_current_answer_retries", &get_current_answer_retries,
          "The too-low-confidence retries before the answer being built, in this context (0 when unset).");
    m.def("set_current_answer_retries", &set_current_answer_retries, py::arg("retries"),
          "Sets the answer retries of this context to int(retries); a value without an integer form is ignored.");
    m.def("summarize_sentence_parameters", &summarize_sentence_parameters, py::arg("attributes_values"),
          "The parameter summary of attribute-value records: '<Subject> <attribute>' -> value.");
    m.def("remember_sentence_parameters", &remember_sentence_parameters, py::arg("sentence_text"),
          py::arg("attributes_values"), "Remembers a sentence's parameter summary in this context, for the banner.");
    m.def("log_answering_method_attempt", &log_answering_method_attempt, py::arg("method"), py::arg("sentence_text"),
          py::arg("parameters") = py::none(), "Writes the attempt banner of an answering method tried on a sentence.");
}

}  // namespace kestrum::calvet
