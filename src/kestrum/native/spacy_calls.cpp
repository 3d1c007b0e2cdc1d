/*
 * Calls a pipeline with its trailing entity recognizers disabled. The classes are looked up only
 * in modules already loaded, then the pipe list is scanned backwards, first over classifiers and
 * then over recognizers. Whenever a check does not hold, the name list stays empty and the call is
 * made without a disable argument.
 */
#include "kestrum/native/spacy_calls.hpp"

#include "kestrum/native/interned_text.hpp"
#include "kestrum/native/py_bridge.hpp"

namespace kestrum::native {

namespace {

// The class `name` of a loaded module (borrowed: the module holds it), or nullptr.
PyObject* loaded_class(py::handle module_key, const char* name) {
    PyObject* module = module_if_loaded(module_key);
    if (module == nullptr) return nullptr;
    PyObject* found = PyObject_GetAttrString(module, name);
    if (found == nullptr) {
        PyErr_Clear();
        return nullptr;
    }
    Py_DECREF(found);
    return PyType_Check(found) ? found : nullptr;
}

}  // namespace

py::list entity_recognizers_to_leave_out(const py::object& pipeline) {
    py::list out;
    PyObject* language = loaded_class(KS("spacy.language"), "Language");
    PyObject* recognizer = loaded_class(KS("spacy.pipeline"), "EntityRecognizer");
    if (language == nullptr || recognizer == nullptr) return out;
    const int is_pipeline = PyObject_IsInstance(pipeline.ptr(), language);
    if (is_pipeline < 0) throw py::error_already_set();
    if (!is_pipeline) return out;
    // May be null when that module is not loaded; the recognizers must then be the very last
    // pipes.
    PyObject* classifier = loaded_class(KS("classy_classification"), "ClassyClassifier");
    py::object pipes_object = pipeline.attr(KS("pipeline"));
    if (!PyList_Check(pipes_object.ptr())) return out;  // spaCy hands a frozen list
    py::list pipes = py::reinterpret_borrow<py::list>(pipes_object);
    const py::ssize_t size = PyList_GET_SIZE(pipes.ptr());
    // Every entry is checked to be a two-item tuple first, because type_of and the final loop read
    // the items with unchecked macros.
    for (py::ssize_t i = 0; i < size; ++i) {
        PyObject* pair = PyList_GET_ITEM(pipes.ptr(), i);
        if (!PyTuple_CheckExact(pair) || PyTuple_GET_SIZE(pair) != 2) return out;
    }
    auto type_of = [&](py::ssize_t i) {
        // The exact type is compared, so a subclass of either class stops the scan.
        return reinterpret_cast<PyObject*>(Py_TYPE(PyTuple_GET_ITEM(PyList_GET_ITEM(pipes.ptr(), i), 1)));
    };
    // The pipes to leave out are [start, end). For tagger, recognizer, classifier, end goes from 3
    // to 2 and start from 2 to 1, which gives the recognizer's name; with the tagger last, both
    // stay 3 and nothing is left out.
    py::ssize_t end = size;
    while (end > 0 && classifier != nullptr && type_of(end - 1) == classifier) --end;
    py::ssize_t start = end;
    while (start > 0 && type_of(start - 1) == recognizer) --start;
    if (start == end) return out;
    for (py::ssize_t i = start; i < end; ++i) out.append(py::handle(PyTuple_GET_ITEM(PyList_GET_ITEM(pipes.ptr(), i), 0)));
    return out;
}

py::object call_without_entity_recognizers(const py::object& pipeline, const py::object& text) {
    py::list names = entity_recognizers_to_leave_out(pipeline);
    if (!py::len(names)) return pipeline(text);
    return pipeline(text, py::arg("disable") = names);
}

}  // namespace kestrum::native
