// The Delimit scope of an NL Chat or NL Sentence, read from the chat's three JSON columns, and the
// DB connectors a stored NL Answer was answered against.
#include "wendle.hpp"

#include "kestrum/native/attr_default.hpp"

#include <string>

namespace kestrum::wendle {

namespace {

constexpr const char* kScopeColumns[] = {"scope_modules", "scope_db_connector_eids", "scope_document_urls"};

struct ScopeValue {
    py::object value;     // None (unrestricted) or a set
    std::string problem;  // why a stored value was not usable; empty when it was (or was empty)
};

// One scope column: absent, empty, malformed or false-like JSON reads as unrestricted; a JSON array
// of plain values (strings, numbers, booleans, null) reads as the set of its elements, JSON types
// kept. Anything else (a number, true, a string, an object, nested arrays) reads as unrestricted too,
// with the reason noted.
ScopeValue load_scope_column(const py::object& raw) {
    if (raw.is_none() || !PyObject_IsTrue(raw.ptr())) return {py::none(), {}};
    py::object parsed;
    try {
        parsed = py::module_::import("json").attr("loads")(raw);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_ValueError) && !e.matches(PyExc_RecursionError)) throw;
        return {py::none(), "malformed JSON (" + py::str(e.value()).cast<std::string>() + ")"};
    }
    if (!PyObject_IsTrue(parsed.ptr())) return {py::none(), {}};
    if (!PyList_Check(parsed.ptr()))
        return {py::none(), std::string("a JSON ") + Py_TYPE(parsed.ptr())->tp_name + " instead of an array"};
    for (py::handle element : parsed) {
        if (PyList_Check(element.ptr()) || PyDict_Check(element.ptr()))
            return {py::none(), "an array holding nested arrays or objects"};
    }
    return {py::set(parsed), {}};
}

py::object load_scope_json(const py::object& raw) { return load_scope_column(raw).value; }

// Whether the error is SQLAlchemy's DetachedInstanceError: a lazy attribute of a record whose session
// has closed.
bool is_detached_error(py::error_already_set& e) {
    PyObject* orm_exc = PyDict_GetItemString(PyImport_GetModuleDict(), "sqlalchemy.orm.exc");
    if (orm_exc == nullptr) return false;
    return e.matches(py::reinterpret_borrow<py::object>(orm_exc).attr("DetachedInstanceError"));
}

// The chats of a record whose own session has closed, read through the engine's own session: the
// record loaded again by its key, its chats loaded whole there, so that they stay readable once that
// session is closed. None when the record has no key to be loaded by.
py::object chats_through_own_session(const py::object& entity) {
    py::object record_state = py::module_::import("sqlalchemy").attr("inspect")(entity);
    py::object identity = record_state.attr("identity");
    if (identity.is_none()) return py::none();
    py::tuple got = py::module_::import("kestrum.modules.nlp.platform.tamberl").attr("_get_session")();
    py::object session = got[0];
    bool created = PyObject_IsTrue(got[1].ptr()) == 1;
    py::list chats;
    try {
        py::object fresh = session.attr("get")(record_state.attr("mapper").attr("class_"), identity);
        if (!fresh.is_none()) {
            for (py::handle chat : fresh.attr("nlchat_parents")) chats.append(chat);
        }
    } catch (py::error_already_set&) {
        if (created) session.attr("close")();
        throw;
    }
    if (created) session.attr("close")();
    return std::move(chats);
}

// The record's chats: its relationship, or for a record whose session has closed, the chats read
// again through the engine's own session; a record that cannot be read again has none (logged).
py::object chats_of(const py::object& entity) {
    try {
        return native::getattr_or(entity, "nlchat_parents", py::none());
    } catch (py::error_already_set& e) {
        if (!is_detached_error(e)) throw;
    }
    py::object chats;
    try {
        chats = chats_through_own_session(entity);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        log(1, "resolve_chat_scope: the chats of a record whose session has closed could not be read again:",
            e.value());
        return py::list();
    }
    if (chats.is_none()) {
        log(1, "resolve_chat_scope: a record whose session has closed and that has no key is taken to have no chat");
        return py::list();
    }
    return chats;
}

py::object resolve_chat_scope(py::object entity) {
    py::object scope_type = state("ChatScope");
    if (entity.is_none()) return scope_type();
    py::object parents = chats_of(entity);
    if (!parents.is_none()) {
        py::object first = py::none();
        for (py::handle chat : parents) {
            first = py::reinterpret_borrow<py::object>(chat);
            break;
        }
        entity = first;
    }
    if (entity.is_none()) return scope_type();
    // hasattr: only a missing attribute means "no scope columns"; a record that cannot be read
    // (a detached ORM row) is an error of the caller, not an open scope.
    py::object missing = py::module_::import("builtins").attr("object")();
    if (native::getattr_or(entity, "scope_modules", missing).is(missing)) return scope_type();

    py::dict fields;
    const char* field_names[] = {"modules", "db_connector_eids", "document_urls"};
    for (int i = 0; i < 3; ++i) {
        ScopeValue loaded = load_scope_column(py::getattr(entity, kScopeColumns[i], py::none()));
        if (!loaded.problem.empty())
            log(1, "resolve_chat_scope: the column", kScopeColumns[i], "of NL Chat",
                native::getattr_or(entity, "eid", py::none()), "is left unrestricted, it holds", loaded.problem);
        fields[field_names[i]] = loaded.value;
    }
    return scope_type(**fields);
}

py::set resolve_nlanswer_db_connector_eids(const py::object& nlanswer) {
    py::set eids;
    py::object eid = py::none();
    auto failed = [&](const py::object& error) {
        log(1, "resolve_nlanswer_db_connector_eids: could not resolve connectors for NLAnswer " +
                   py::str(eid).cast<std::string>() + ":",
            py::str(error));
    };
    try {
        eid = native::getattr_or(nlanswer, "eid", py::none());
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;  // interrupts and exits go on
        failed(e.value());
        return py::set();
    }
    if (eid.is_none()) return eids;
    try {
        py::object engine = py::module_::import("corvane_framework.db").attr("get_engine")();
        py::object link = py::module_::import("kestrum.modules.nlp.models").attr("connects_via_db_connection");
        py::object select = py::module_::import("sqlalchemy").attr("select");
        py::object session = py::module_::import("corvane_framework.orm").attr("Session")(engine);
        py::list values;
        try {
            py::object statement =
                select(link.attr("eid_to")).attr("where")(link.attr("eid_from").attr("__eq__")(eid));
            values = session.attr("execute")(statement).attr("scalars")().attr("all")();
        } catch (...) {
            try {
                session.attr("close")();
            } catch (py::error_already_set&) {
                PyErr_Clear();
            }
            throw;
        }
        session.attr("close")();
        for (py::handle value : values)
            if (!value.is_none()) eids.add(value);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;  // interrupts and exits go on
        failed(e.value());
        return py::set();
    } catch (const std::exception& e) {
        failed(py::str(e.what()));
        return py::set();
    }
    return eids;
}

bool is_empty(const py::object& scope) {
    return scope.attr("modules").is_none() && scope.attr("db_connector_eids").is_none() &&
           scope.attr("document_urls").is_none();
}

}  // namespace

void bind_scope(py::module_& m) {
    py::object field = py::module_::import("dataclasses").attr("field");
    py::object object_t = py::module_::import("builtins").attr("object");
    py::list fields;
    for (const char* name : {"modules", "db_connector_eids", "document_urls"})
        fields.append(py::make_tuple(name, object_t, field(py::arg("default") = py::none())));
    py::dict namespace_;
    namespace_["__module__"] = kModuleName;
    namespace_["__doc__"] =
        "The Delimit scope of a chat: each field None (unrestricted) or the set answering may use.";
    namespace_["is_empty"] = py::module_::import("builtins").attr("property")(
        py::cpp_function(&is_empty, py::name("is_empty"), py::doc("True when no source type is restricted.")));
    py::object scope_type =
        py::module_::import("dataclasses").attr("make_dataclass")("ChatScope", fields, py::arg("namespace") = namespace_);
    scope_type.attr("__module__") = kModuleName;
    m.attr("ChatScope") = scope_type;

    m.def("_load_scope_json", &load_scope_json, py::arg("raw"),
          "One scope column: None (unrestricted) or the set of its JSON array's elements.");
    m.def("resolve_chat_scope", &resolve_chat_scope, py::arg("entity"),
          "The ChatScope of an NL Chat, of an NL Sentence (its first chat's) or of None.");
    m.def("resolve_nlanswer_db_connector_eids", &resolve_nlanswer_db_connector_eids, py::arg("nlanswer"),
          "The eids of the DB connectors a stored NL Answer was answered against (own short session).");
}

}  // namespace kestrum::wendle
