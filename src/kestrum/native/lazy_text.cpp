#include "kestrum/native/lazy_text.hpp"
#include "kestrum/native/interned_text.hpp"

#include <pybind11/gil_safe_call_once.h>

#include <utility>

namespace kestrum::native {

namespace {

struct LazyText {
    std::function<std::string()> render;
};

// The type is local to each extension module that links this library (each registers its own copy,
// on first use, in a module object of its own).
py::object lazy_text_type() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> storage;
    return storage
        .call_once_and_store_result([] {
            py::object scope = py::module_::import("types").attr(KS("ModuleType"))("kestrum_log_text");
            py::class_<LazyText> type(scope, "LogText", py::module_local());
            type.def("__str__", [](const LazyText& text) { return text.render(); });
            type.def("__repr__", [](const LazyText& text) { return py::repr(py::str(text.render())); });
            return py::object(type);
        })
        .get_stored();
}

}  // namespace

py::object lazy_text(std::function<std::string()> render) {
    lazy_text_type();
    return py::cast(LazyText{std::move(render)});
}

}  // namespace kestrum::native
