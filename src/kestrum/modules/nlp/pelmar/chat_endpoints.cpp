// The NL Chat and NL Sentence handlers: their helpers, then the handlers of routes 1 to 21
// registered on the endpoints the router declared.
#include "chat_endpoints.hpp"
#include "pelmar.hpp"

namespace kestrum::pelmar {

void bind_chat_endpoints(py::module_& m) {
    chat::set_module(m);
    chat::bind_context(m);
    chat::bind_content(m);
    chat::bind_edits(m);
    chat::bind_suggestions(m);
}

}  // namespace kestrum::pelmar
