// The consent and bookkeeping row of the usage reporter: one per installation, made on first use.
// Database failures reach the caller unchanged; nothing here takes a lock.
#include <pybind11/pybind11.h>

#include "kestrum/native/py_bridge.hpp"

namespace kestrum::onboarding {

namespace py = pybind11;

namespace {

constexpr const char* kModels = "kestrum.modules.usage.models";

py::object usage_reporting() { return native::import_attr(kModels, "UsageReporting"); }

void ensure_table(py::object engine) {
    usage_reporting().attr("__table__").attr("create")(py::arg("bind") = engine, py::arg("checkfirst") = true);
}

py::object get_state(py::object session) {
    py::object model = usage_reporting();
    py::object select = native::import_attr("corvane_framework.orm", "select");
    py::object row = session.attr("exec")(select(model)).attr("first")();
    if (!row.is_none()) return row;
    row = model();
    session.attr("add")(row);
    session.attr("commit")();
    session.attr("refresh")(row);
    return row;
}

py::object utc_now_naive() {
    py::module_ datetime = native::loaded_module("datetime");
    py::object utc = datetime.attr("timezone").attr("utc");
    return datetime.attr("datetime").attr("now")(utc).attr("replace")(py::arg("tzinfo") = py::none());
}

py::object set_consent(py::object session, py::object consent) {
    if (!PyBool_Check(consent.ptr())) {
        std::string kind = py::str(py::type::of(consent).attr("__name__"));
        native::raise_python(PyExc_TypeError, "consent must be a bool, not " + kind);
    }
    py::object row = get_state(session);
    row.attr("consent") = consent;
    row.attr("decided_at") = utc_now_naive();
    session.attr("add")(row);
    session.attr("commit")();
    session.attr("refresh")(row);
    return row;
}

}  // namespace

void bind_consent(py::module_& m) {
    m.def("ensure_table", &ensure_table, py::arg("engine"),
          "Creates the consent table on the engine when it does not exist; existing rows are left alone.");
    m.def("get_state", &get_state, py::arg("session"),
          "The consent and bookkeeping row: the first the database returns, else a new one (committed).");
    m.def("set_consent", &set_consent, py::arg("session"), py::arg("consent"),
          "Records the user's decision (a bool) and its time in UTC; the bookkeeping is left as it is.");
}

}  // namespace kestrum::onboarding
