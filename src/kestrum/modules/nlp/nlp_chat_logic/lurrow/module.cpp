#include "lurrow.hpp"

#include "kestrum/native/py_bridge.hpp"

namespace py = pybind11;

PYBIND11_MODULE(lurrow, m) {
    kestrum::native::module_init([&] {
        m.doc() = "Colloquial terms: records, sentence context, matching, replacement and the texts "
                  "that explain them to the other answering methods, and the check of their definitions.";
        // The only names bound from other modules at load; everything else is imported when used.
        m.attr("dw_log") = py::module_::import("kestrum.modules.nlp.platform.tamberl").attr("dw_log");
        m.attr("_") = py::module_::import("kestrum.modules.nlp.platform.orrin").attr("_");
        kestrum::lurrow::bind_records(m);
        kestrum::lurrow::bind_rows(m);
        kestrum::lurrow::bind_matching(m);
        kestrum::lurrow::bind_context(m);
        kestrum::lurrow::bind_texts(m);
        kestrum::lurrow::bind_definition_check(m);
    });
}
