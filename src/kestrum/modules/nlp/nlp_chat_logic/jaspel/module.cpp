/*
 * Loads the extension module and gives the sibling sources their shared helpers. Importing it
 * first puts the names borrowed from other modules into the module dict, then lets each bind
 * function add its own functions, classes and tables. At run time state() reads that dict anew on
 * each call, so logging, translation and the registry check use whatever the module holds at that
 * moment, including a replaced attribute.
 */
#include "jaspel.hpp"

#include "kestrum/native/module_glue.hpp"
#include "kestrum/native/py_bridge.hpp"
#include "kestrum/native/interned_text.hpp"

namespace kestrum::jaspel {

// The module as importing it gives it (its sys.modules entry once loaded).
py::module_ self_module() { return native::loaded_module(kModuleName); }

py::object state(const char* name) { return self_module().attr(::kestrum::native::interned(name)); }

void log_line(int relevance, const std::string& text, const char* colour) {
    native::glue::log_line(state("dw_log"), relevance, text, colour);
}

void log_lazy(int relevance, std::function<std::string()> render, const char* colour) {
    native::glue::log_lazy(state("dw_log"), relevance, std::move(render), colour);
}

py::object tr(const char* text) { return state("_")(text); }

// A negative result means that Python raised, and that error is passed on instead of being read as
// "no". A tuple of classes works as the type too.
bool is_instance(py::handle value, py::handle type) {
    int r = PyObject_IsInstance(value.ptr(), type.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

bool is_registry(py::handle value) { return is_instance(value, state("NamedDatasetRegistry")); }

// Raises where the value has no single truth, as a DataFrame does, so frames must be tested by
// length or None instead.
bool truthy(py::handle value) {
    int r = PyObject_IsTrue(value.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

}  // namespace kestrum::jaspel

PYBIND11_MODULE(jaspel, m) {
    kestrum::native::module_init([&] {
        m.doc() = "The named dataset registry of a chat, its summaries, publishing, set operations and stamps.";
        // The only names bound from other modules at load; everything else is imported when used.
        pybind11::module_ tamberl = pybind11::module_::import("kestrum.modules.nlp.platform.tamberl");
        // The C++ code finds these again through state(), so each must stay under this exact name.
        // One that is missing in the source module makes the import fail at once.
        for (const char* name : {"dw_log", "dw_obtain_config", "dw_obtain_model_by_name",
                                 "_parse_entity_type_from_column", "_coerce_eid_value"}) {
            m.attr(name) = tamberl.attr(name);
        }
        m.attr(KS("_")) = pybind11::module_::import("kestrum.modules.nlp.platform.orrin").attr(KS("_"));
        m.attr(KS("pd")) = pybind11::module_::import("pandas");
        kestrum::jaspel::bind_registry(m);
        kestrum::jaspel::bind_summary(m);
        kestrum::jaspel::bind_access(m);
        kestrum::jaspel::bind_publishing(m);
        kestrum::jaspel::bind_setops(m);
        kestrum::jaspel::bind_dataset_columns(m);
    });
}
