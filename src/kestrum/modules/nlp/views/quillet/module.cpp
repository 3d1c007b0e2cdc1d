// quillet: the show pages of NL Chats and NL Sentences, each sentence answered through the answering
// pipeline (reached when a page is rendered), a failing sentence shown as an error card.
#include "kestrum/native/py_bridge.hpp"
#include "quillet.hpp"

PYBIND11_MODULE(quillet, m) {
    kestrum::native::module_init([&] {
        m.doc() = "Show-page HTML of NL Chats and NL Sentences: editable fields, answers, error cards, streaming.";
        kestrum::quillet::set_module(m);
        // The host's log and translation functions, read from here at each call.
        m.attr("dw_log") = kestrum::native::import_name("kestrum.modules.nlp.platform.tamberl", "dw_log");
        m.attr("_") = kestrum::native::import_name("kestrum.modules.nlp.platform.orrin", "_");
        kestrum::quillet::bind_html(m);
        kestrum::quillet::bind_driver(m);
        kestrum::quillet::bind_sentence(m);
        kestrum::quillet::bind_answer_slots(m);
    });
}
