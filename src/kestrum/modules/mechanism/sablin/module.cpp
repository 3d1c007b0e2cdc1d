/*
 * Builds the Python module and supplies the helpers that the other sources of the namespace share.
 * Loading first puts the ORM entry points, the log function and the model classes on the module as
 * attributes, then registers the functions source by source. At run time state() fetches those
 * attributes from the loaded module again at each call, so a replaced one takes effect at the next
 * use. The remaining helpers turn Python C API error returns into C++ exceptions, delay the making
 * of log text and wrap a block of writes in a savepoint.
 */
#include "sablin.hpp"

#include "kestrum/native/host_log.hpp"
#include "kestrum/native/py_bridge.hpp"

namespace kestrum::sablin {

py::object state(const char* name) { return native::loaded_module(kModuleName).attr(native::interned(name)); }

void log_line(int relevance, const std::function<std::string()>& render) {
    py::object log = state("dw_log");
    // Asked before render() runs, since rendering may call str() on ORM objects; a dropped line
    // costs none of that.
    if (native::host_log_drops(log, relevance)) return;
    log(relevance, py::str(render()));
}

void log_text(int relevance, const std::string& text) {
    // Capturing text by reference holds because log_line runs the lambda, if at all, before it
    // returns.
    log_line(relevance, [&] { return text; });
}

void log_blank() { log_text(1, ""); }

void log_separator() { log_text(1, std::string(76, '_')); }

std::string text_of(py::handle value) { return py::str(value).cast<std::string>(); }

bool truthy(py::handle value) {
    int r = PyObject_IsTrue(value.ptr());
    // -1 means that the object's own truth test raised. Without this check the error would stay
    // pending and the value would count as false.
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

bool has_attribute(py::handle value, const char* name) {
    PyObject* found = nullptr;
    // Returns 1 when found, 0 when missing with the AttributeError already cleared, and -1 for
    // another error. A found value is a new reference, hence the release below.
    int r = _PyObject_LookupAttr(value.ptr(), native::interned(name).ptr(), &found);
    if (r < 0) throw py::error_already_set();
    Py_XDECREF(found);
    return r == 1;
}

py::object attr_or_none(py::handle value, const char* name) {
    PyObject* found = nullptr;
    if (_PyObject_LookupAttr(value.ptr(), native::interned(name).ptr(), &found) < 0) throw py::error_already_set();
    if (found == nullptr) return py::none();
    // The lookup already handed over a new reference, so it is stolen; borrowing it would leak one
    // count per call.
    return py::reinterpret_steal<py::object>(found);
}

bool is_ordinary(const py::error_already_set& e) { return e.matches(PyExc_Exception); }

std::string error_text(const py::error_already_set& e) { return text_of(e.value()); }

py::object sentence_label(const py::object& sentence) {
    for (const char* field : {"nl_sentence_name", "nl_sentence"}) {
        py::object value = attr_or_none(sentence, field);
        if (truthy(value)) return value;
    }
    return py::str(sentence);
}

void in_savepoint(const py::object& session, const std::function<void()>& body) {
    py::object nested = session.attr("begin_nested")();
    nested.attr("__enter__")();
    try {
        body();
    } catch (py::error_already_set& e) {
        // As a `with session.begin_nested():` block: the savepoint is rolled back, the error goes on.
        py::object type = e.type(), value = e.value(), trace = e.trace();
        // The caught exception object holds the Python error, so the interpreter's error state is
        // clear and __exit__ can be called. Its return value is ignored: the error is thrown on in
        // any case.
        nested.attr("__exit__")(type, value, trace);
        throw;
    } catch (...) {
        // A C++ exception has no Python type, value and trace to give to __exit__, so the
        // savepoint is rolled back directly.
        nested.attr("rollback")();
        throw;
    }
    // Stands outside the try, so an error raised while releasing does not lead to a second
    // __exit__.
    nested.attr("__exit__")(py::none(), py::none(), py::none());
}

}  // namespace kestrum::sablin

PYBIND11_MODULE(sablin, m) {
    kestrum::native::module_init([&] {
        namespace py = pybind11;
        using kestrum::native::import_name;
        m.doc() = "The mechanism repository: Mechanism runs over the answering pipeline and their results.";
        // Set before any function is registered; if one of these imports fails, loading the module
        // fails too.
        m.attr("Session") = import_name("corvane_framework.orm", "Session");
        m.attr("select") = import_name("corvane_framework.orm", "select");
        m.attr("dw_execute_orm") = import_name("corvane_framework.utils.tamberl", "dw_execute_orm");
        m.attr("dw_log") = import_name("corvane_framework.utils.dremont", "dw_log");
        for (const char* model : {"Mechanism", "MechanismResult", "results_in", "mechanism_is_defined_using",
                                  "mechanism_result_contains_entity"}) {
            m.attr(model) = import_name("kestrum.modules.mechanism.models", model);
        }
        kestrum::sablin::bind_sentences(m);
        kestrum::sablin::bind_alert_run(m);
        kestrum::sablin::bind_entity_instances(m);
        kestrum::sablin::bind_schema_helpers(m);
        kestrum::sablin::bind_dataset_helpers(m);
        kestrum::sablin::bind_result_helpers(m);
    });
}
