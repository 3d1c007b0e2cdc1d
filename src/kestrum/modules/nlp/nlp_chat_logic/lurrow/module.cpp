/*
 * Builds the Python module by importing the logger and the translation function and then letting
 * each feature file add its own names. All of them share this one module object. Functions look up
 * names such as ColloquialTermMatch in its dict when called, so replacing an attribute there takes
 * effect.
 */
#include "lurrow.hpp"

#include "kestrum/native/py_bridge.hpp"
#include "kestrum/native/interned_text.hpp"

namespace py = pybind11;

PYBIND11_MODULE(lurrow, m) {
    kestrum::native::module_init([&] {
        m.doc() = "Colloquial terms: records, sentence context, matching, replacement and the texts "
                  "that explain them to the other answering methods, and the check of their definitions.";
        // The only names bound from other modules at load; everything else is imported when used.
        m.attr(KS("dw_log")) = py::module_::import("kestrum.modules.nlp.platform.tamberl").attr(KS("dw_log"));
        m.attr(KS("_")) = py::module_::import("kestrum.modules.nlp.platform.orrin").attr(KS("_"));
        kestrum::lurrow::bind_records(m);
        kestrum::lurrow::bind_rows(m);
        kestrum::lurrow::bind_matching(m);
        kestrum::lurrow::bind_context(m);
        kestrum::lurrow::bind_texts(m);
        kestrum::lurrow::bind_definition_check(m);
    });
}
