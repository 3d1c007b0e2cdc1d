// Glue the two drivers share: the module's own names, the records, the host session, the settings,
// the agent tools, the confidence demotion after a failed answer.
#include <vector>

#include "kestrum/native/attr_default.hpp"
#include "kestrum/native/py_bridge.hpp"
#include "quillet.hpp"

namespace kestrum::quillet {

using namespace pybind11::literals;

namespace {

py::module_* g_module = nullptr;  // quillet itself; lives as long as the interpreter
std::string g_models_module;

constexpr const char* kPipeline = "kestrum.modules.nlp.nlp_chat_logic.quavel";

}  // namespace

void set_module(py::module_& m) {
    g_module = new py::module_(m);
    std::string name = kestrum::native::module_name(m);  // <package>.views.quillet
    std::string package = name.substr(0, name.rfind('.'));
    package = package.substr(0, package.rfind('.'));
    g_models_module = package + ".models";
}

py::module_& module_ref() { return *g_module; }

py::object state(const char* name) { return g_module->attr(name); }

py::object models(const char* name) { return kestrum::native::import_attr(g_models_module.c_str(), name); }

py::object pipeline() {
    // sys.modules first (no trip through the import machinery per sentence), else the import.
    static PyObject* const name = PyUnicode_InternFromString(kPipeline);  // made once, kept
    if (name == nullptr) throw py::error_already_set();
    PyObject* loaded = PyImport_GetModule(name);
    if (loaded != nullptr && !kestrum::native::module_initializing(loaded)) return py::reinterpret_steal<py::object>(loaded);
    Py_XDECREF(loaded);
    if (PyErr_Occurred()) throw py::error_already_set();
    return py::module_::import(kPipeline);
}

std::string text_of(const py::handle& value) {
    if (value.is_none()) return {};
    return py::cast<std::string>(py::str(value));
}

namespace {

// The mapped attributes (class attributes of SQLAlchemy's instrumented type) whose loaded value
// SQLAlchemy itself returns straight from the record's __dict__; they are kept alive here.
std::vector<std::pair<PyObject*, PyObject*>>& populated_attributes() {  // (attribute, name read)
    static auto* seen = new std::vector<std::pair<PyObject*, PyObject*>>();
    return *seen;
}

bool reads_from_dict(PyObject* descriptor, PyObject* name) {
    static PyObject* instrumented = [] {
        PyObject* module = PyImport_ImportModule("sqlalchemy.orm.attributes");
        PyObject* type = module ? PyObject_GetAttrString(module, "InstrumentedAttribute") : nullptr;
        Py_XDECREF(module);
        if (type == nullptr) PyErr_Clear();
        return type;  // kept; nullptr: never taken as one
    }();
    if (instrumented == nullptr || reinterpret_cast<PyObject*>(Py_TYPE(descriptor)) != instrumented) return false;
    auto& seen = populated_attributes();
    for (const auto& [d, n] : seen) {
        if (d == descriptor && n == name) return true;
    }
    // The value is stored under the attribute's key: taken only where that is the name read.
    PyObject* key = PyObject_GetAttrString(descriptor, "key");
    const int same = key ? PyObject_RichCompareBool(key, name, Py_EQ) : -1;
    Py_XDECREF(key);
    if (same != 1) {
        PyErr_Clear();
        return false;
    }
    PyObject* impl = PyObject_GetAttrString(descriptor, "impl");
    PyObject* flag = impl ? PyObject_GetAttrString(impl, "supports_population") : nullptr;
    Py_XDECREF(impl);
    if (flag == nullptr) {
        PyErr_Clear();
        return false;
    }
    const int yes = PyObject_IsTrue(flag);
    Py_DECREF(flag);
    if (yes != 1) {
        PyErr_Clear();
        return false;
    }
    if (seen.size() < 256) seen.emplace_back(Py_NewRef(descriptor), Py_NewRef(name));
    return true;
}

}  // namespace

// getattr(record, name, None), with the value of a loaded mapped column taken from where
// SQLAlchemy's own attribute takes it (the record's __dict__); anything else goes through getattr.
py::object record_attr(const py::handle& record, const char* name) {
    PyTypeObject* type = Py_TYPE(record.ptr());
    if (type->tp_getattro == PyObject_GenericGetAttr) {
        py::object key = py::reinterpret_steal<py::object>(PyUnicode_InternFromString(name));
        if (!key) throw py::error_already_set();
        PyObject* descriptor = _PyType_Lookup(type, key.ptr());  // borrowed
        if (descriptor != nullptr && reads_from_dict(descriptor, key.ptr())) {
            PyObject** dict = _PyObject_GetDictPtr(record.ptr());
            if (dict != nullptr && *dict != nullptr) {
                PyObject* value = PyDict_GetItemWithError(*dict, key.ptr());  // borrowed
                if (value != nullptr) return py::reinterpret_borrow<py::object>(value);
                if (PyErr_Occurred()) throw py::error_already_set();
            }
        }
    }
    return kestrum::native::getattr_or(record, name, py::none());
}

std::string eid_text(const py::handle& record) { return text_of(record_attr(record, "eid")); }

std::string field_text(const py::handle& record, const char* name) {
    py::object value = record_attr(record, name);
    if (value.is_none() || !PyObject_IsTrue(value.ptr())) return {};
    return text_of(value);
}

py::object eq(const py::handle& a, const py::handle& b) {
    return py::reinterpret_steal<py::object>(PyObject_RichCompare(a.ptr(), b.ptr(), Py_EQ));
}

py::object lt(const py::handle& a, const py::handle& b) {
    PyObject* r = PyObject_RichCompare(a.ptr(), b.ptr(), Py_LT);
    if (r == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

py::object open_session() {
    py::object session_type = kestrum::native::import_attr("corvane_framework.orm", "Session");
    py::object engine = kestrum::native::import_attr("kestrum.modules.nlp.platform.db", "get_engine")();
    return session_type(engine, "expire_on_commit"_a = false);
}

namespace {

// The statement of a chat's sentences, built once per pair of record classes with the chat's eid as a
// named parameter: SQLAlchemy then reuses its cache key and compiled form on every chat shown.
struct ChatSentencesStatement {
    PyObject* sentence = nullptr;  // the classes it was built for (owned references)
    PyObject* link = nullptr;
    PyObject* statement = nullptr;
};

py::object chat_sentences_statement(const py::object& sentence, const py::object& link) {
    static ChatSentencesStatement* cached = new ChatSentencesStatement();
    if (cached->statement != nullptr && cached->sentence == sentence.ptr() && cached->link == link.ptr()) {
        return py::reinterpret_borrow<py::object>(cached->statement);
    }
    py::object select = kestrum::native::import_attr("sqlalchemy", "select");
    py::object param = kestrum::native::import_attr("sqlalchemy", "bindparam")("dw_nl_chat_eid");
    py::object statement = select(sentence)
                               .attr("join")(link, eq(link.attr("eid_to"), sentence.attr("eid")))
                               .attr("where")(eq(link.attr("eid_from"), param))
                               .attr("order_by")(sentence.attr("eid"));
    Py_XDECREF(cached->sentence);
    Py_XDECREF(cached->link);
    Py_XDECREF(cached->statement);
    cached->sentence = sentence.inc_ref().ptr();
    cached->link = link.inc_ref().ptr();
    cached->statement = statement.inc_ref().ptr();
    return statement;
}

}  // namespace

py::list chat_sentences(const py::object& session, const py::object& chat_eid, const py::object& below) {
    py::object sentence = models("NLSentence");
    py::object link = models("has_nl_sentence");
    if (below.is_none()) {
        py::dict params;
        params["dw_nl_chat_eid"] = chat_eid;
        return py::list(session.attr("execute")(chat_sentences_statement(sentence, link), params)
                            .attr("scalars")()
                            .attr("all")());
    }
    py::object select = kestrum::native::import_attr("sqlalchemy", "select");
    py::object statement = select(sentence)
                               .attr("join")(link, eq(link.attr("eid_to"), sentence.attr("eid")))
                               .attr("where")(eq(link.attr("eid_from"), chat_eid));
    if (!below.is_none()) statement = statement.attr("where")(lt(sentence.attr("eid"), below));
    statement = statement.attr("order_by")(sentence.attr("eid"));
    return py::list(session.attr("execute")(statement).attr("scalars")().attr("all")());
}

AnsweringSettings read_answering_settings(const py::object& config) {
    AnsweringSettings s;
    s.default_database_name = config[py::str("nlp")][py::str("default_database_name")];
    return s;
}

bool read_agent_switch(const py::object& config) {
    const bool planner = PyObject_IsTrue(
        config.attr("getboolean")("nlp", "use_agentic_planner_and_deterministic_executor").ptr());
    const bool workflow = PyObject_IsTrue(config.attr("getboolean")("nlp", "use_workflow_agent").ptr());
    return planner || workflow;
}

py::object build_agent_tools(const py::object& record, const py::object& registry) {
    py::object quavel;
    try {
        quavel = pipeline();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ImportError)) throw;
    }
    if (!quavel || !py::hasattr(quavel, "create_agent_tools")) {
        state("dw_log")(1, "create_agent_tools is not available yet: the sentences are answered without agent tools");
        return py::none();
    }
    return quavel.attr("create_agent_tools")(record, "LLM_VuvedEdizIrid"_a = registry, "entity"_a = record);
}

std::string translate(const char* english) { return py::cast<std::string>(py::str(state("_")(english))); }

std::string editable_row(const py::handle& record, bool compact) {
    return fields_row_html(eid_text(record), field_text(record, "nl_sentence"), field_text(record, "nl_asks_sentence"),
                           compact);
}

namespace {

void demote_in(const py::object& session, const py::object& eid) {
    py::object select = kestrum::native::import_attr("sqlalchemy", "select");
    py::object link = models("is_interpreted_as");
    py::object statement = select(link)
                               .attr("where")(eq(link.attr("eid_from"), py::int_(eid)))
                               .attr("order_by")(link.attr("eid_to").attr("desc")());
    py::object newest = session.attr("execute")(statement).attr("scalars")().attr("first")();
    if (newest.is_none()) return;
    py::object answer = session.attr("get")(models("NLAnswer"), newest.attr("eid_to"));
    if (answer.is_none()) return;
    py::object confidence = answer.attr("answer_confidence");
    if (confidence.is_none() || !PyObject_IsTrue(confidence.ptr())) return;
    answer.attr("answer_confidence") = 0.0;
    session.attr("add")(answer);
    session.attr("commit")();
}

}  // namespace

void demote_confidence(const py::object& eid, const py::object& session) {
    if (eid.is_none() || !PyObject_IsTrue(eid.ptr())) return;
    try {
        if (!session.is_none()) {
            demote_in(session, eid);
            return;
        }
        py::object session_type = kestrum::native::import_attr("corvane_framework.orm", "Session");
        py::object own = session_type(kestrum::native::import_attr("kestrum.modules.nlp.platform.db", "get_engine")());
        try {
            demote_in(own, eid);
        } catch (...) {
            own.attr("close")();
            throw;
        }
        own.attr("close")();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        state("dw_log")(1, "Failed to demote confidence for failed NLSentence", eid, ":", e.value());
    }
}

}  // namespace kestrum::quillet
