#pragma once
// Shared pieces of the agents' tools and the LLM answering methods: the connectors a chat's scope
// allows, the tool decorator's module, and small readers of the settings and the log.
#include <string>

#include "quavel.hpp"
#include "kestrum/native/interned_text.hpp"

namespace kestrum::quavel {

inline constexpr const char* kWendle = "kestrum.modules.nlp.nlp_chat_logic.wendle";
inline constexpr const char* kNodrin = "kestrum.modules.nlp.nlp_agentic_logic.nodrin";
inline constexpr const char* kToolClasses = "kestrum.modules.nlp.nlp_chat_logic.nlp_agent_tool_classes";
inline constexpr const char* kFennick = "kestrum.modules.nlp.nlp_agentic_logic.fennick";
inline constexpr const char* kArvell = "kestrum.modules.nlp.nlp_agentic_logic.arvell";
inline constexpr const char* kOstrinMod = "kestrum.modules.nlp.nlp_chat_logic.ostrin";

// A neighbour's function as this module's dict holds it (a test or host may replace it there), else
// looked up now in the deliverable it comes from.
py::object dep(const char* name);

// The candidate connectors in search order (dw_get_db_connectors_plus_app_own_db(calling_class, [])),
// kept to the host database and the connectors whose eid is in `db_connector_eids` when that is not None.
py::list scoped_connectors(const py::object& calling_class, const py::object& db_connector_eids);

// The connector a tool's database name stands for. Without a scope: dw_obtain_db_connector's lookup.
// With one: the first allowed connector whose database_name or database_alias equals the name exactly,
// else the host database's connector (for an empty name or "local_app_db" as well).
py::object connector_for_name(const py::object& calling_class, const py::object& database_name,
                              const py::object& db_connector_eids);

// The settings object and its boolean read without a fallback (the reader's error when missing).
py::object settings();
bool setting_flag(const char* section, const char* key);

// The text form of a value (str()).
std::string text_of(const py::handle& value);

void bind_agent_records_tool(py::module_& m);
void bind_humanize(py::module_& m);
void bind_database_names(py::module_& m);
void bind_result_html(py::module_& m);
void bind_native_query(py::module_& m);
void bind_query_tools(py::module_& m);
void bind_tool_factories(py::module_& m);
void bind_user_tools(py::module_& m);
void bind_direct_llm(py::module_& m);
void bind_sql_chain(py::module_& m);
void bind_documents(py::module_& m);
void bind_pandasai(py::module_& m);

// The Markdown table of a result's display copy, else the frame's plain text (no index either way).
std::string result_markdown(const py::object& df);

// A C++ function as a method of a class made at load (bound to the instance as a Python function is).
inline py::object as_method(const py::cpp_function& f) {
    PyObject* method = PyInstanceMethod_New(f.ptr());
    if (method == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(method);
}

// Runs `body` inside the context manager `cm` (its __enter__ value passed in), as a with statement.
template <class Body>
void with_block(const py::object& cm, Body&& body) {
    py::object entered = cm.attr(KS("__enter__"))();
    try {
        body(entered);
    } catch (py::error_already_set& e) {
        py::object type = e.type() ? py::reinterpret_borrow<py::object>(e.type()) : py::object(py::none());
        py::object value = e.value() ? py::reinterpret_borrow<py::object>(e.value()) : py::object(py::none());
        py::object trace = e.trace() ? py::reinterpret_borrow<py::object>(e.trace()) : py::object(py::none());
        py::object suppressed = cm.attr(KS("__exit__"))(type, value, trace);
        if (truthy(suppressed)) return;
        throw;
    }
    cm.attr(KS("__exit__"))(py::none(), py::none(), py::none());
}

}  // namespace kestrum::quavel
