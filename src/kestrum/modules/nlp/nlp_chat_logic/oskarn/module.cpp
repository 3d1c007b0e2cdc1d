/*
 * Builds the Python module by storing numpy, the log function and the clock as attributes and then
 * binding each feature, with the scorers ahead of the combiner, which reads their functions while
 * it binds.
 */
#include "oskarn.hpp"

#include "kestrum/native/py_bridge.hpp"

namespace py = pybind11;

PYBIND11_MODULE(oskarn, m) {
    kestrum::native::module_init([&] {
        m.doc() = "Text similarity: sentence embeddings, text scorers, ranked matches, sentence document context.";
        m.attr(KS("np")) = py::module_::import("numpy");
        m.attr(KS("dw_log")) = py::module_::import("kestrum.modules.nlp.platform.dremont").attr(KS("dw_log"));
        m.attr(KS("monotonic")) = py::module_::import("time").attr(KS("monotonic"));
        kestrum::oskarn::bind_embeddings(m);
        kestrum::oskarn::bind_scorers(m);
        kestrum::oskarn::bind_combiner(m);
        kestrum::oskarn::bind_sentence_doc(m);
    });
}
