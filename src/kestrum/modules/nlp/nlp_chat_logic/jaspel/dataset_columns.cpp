// The dataset-name columns of NL Answers: their guard and the stamp of the consumed and published
// dataset names (JSON arrays in the standard encoder's default form).
#include "jaspel.hpp"

#include "kestrum/native/column_guard.hpp"
#include "kestrum/native/own_session.hpp"
#include "kestrum/native/interned_text.hpp"

namespace kestrum::jaspel {

namespace {

// The guard gets its flag, its retry time and its column table as attribute names of this module,
// and bind_dataset_columns creates those attributes. Both places must spell them alike, and a
// further column belongs in the table set there, not here.
void ensure_dataset_columns() {
    native::run_column_guard(native::ColumnGuard{
        kModuleName, "_dataset_columns_ensured", "_dataset_columns_retry_at",
        "⚠️ Could not ensure dataset-registry columns: ",
        {{"dw_nlanswer", "_NLANSWER_DATASET_COLUMNS", "🧱 Added NLAnswer dataset-registry columns: "}}});
}

// Unlike truthy(), a value whose truth test raises counts as present, so a numpy array of several
// names is still stamped instead of ending the call with an error.
bool present(py::handle value) {
    int r = PyObject_IsTrue(value.ptr());
    if (r < 0) {
        PyErr_Clear();
        return true;
    }
    return r == 1;
}

void stamp_nlanswer_datasets(py::object nlanswer_eid, py::object published_dataset_names,
                             py::object consumed_dataset_names) {
    bool any_published = !published_dataset_names.is_none() && present(published_dataset_names);
    bool any_consumed = !consumed_dataset_names.is_none() && present(consumed_dataset_names);
    // This comes before the column guard, so a call with nothing to write does not reach the
    // database code. An eid of 0 counts as missing, and an empty list leaves its column as it is
    // instead of clearing it.
    if (nlanswer_eid.is_none() || !present(nlanswer_eid) || (!any_published && !any_consumed)) return;
    ensure_dataset_columns();
    // Built outside the main try because both the success line and the failure lines use it. An
    // eid whose str() raises is shown by its type, for example <Foo>.
    std::string eid_text;
    try {
        eid_text = text_of(nlanswer_eid);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        eid_text = std::string("<") + Py_TYPE(nlanswer_eid.ptr())->tp_name + ">";
    }
    try {
        py::object dumps = py::module_::import("json").attr(KS("dumps"));
        // Holds just the columns that have names, so stamping consumed names later does not
        // overwrite published ones. py::list lets tuples and sets through json, which refuses a
        // set: ("a", "b") is stored as ["a", "b"].
        py::dict values;
        if (any_published) values["published_dataset_names"] = dumps(py::list(published_dataset_names));
        if (any_consumed) values["consumed_dataset_names"] = dumps(py::list(consumed_dataset_names));
        py::object model = py::module_::import("kestrum.modules.nlp.models").attr(KS("NLAnswer"));
        py::object update = py::module_::import("corvane_framework.orm").attr(KS("update"));
        // An eid given as the text "12" becomes 12 here, while one that is no number raises and
        // ends in the warning below.
        PyObject* eid = PyNumber_Long(nlanswer_eid.ptr());
        if (eid == nullptr) throw py::error_already_set();
        py::object eid_int = py::reinterpret_steal<py::object>(eid);
        // The result object of == is passed to where() as it is. PyObject_RichCompareBool would
        // reduce it to true or false and lose a condition built by the model attribute.
        PyObject* condition = PyObject_RichCompare(model.attr(KS("eid")).ptr(), eid_int.ptr(), Py_EQ);
        if (condition == nullptr) throw py::error_already_set();
        py::object statement =
            update(model).attr(KS("where"))(py::reinterpret_steal<py::object>(condition)).attr(KS("values"))(**values);
        if (native::run_update_in_own_session(statement)) {
            log_line(2, "NamedDatasetRegistry: stamped dataset names on NLAnswer " + eid_text);
        } else {
            log_line(1, "⚠️ Could not stamp dataset names on NLAnswer " + eid_text + ": the update did not run", "YELLOW");
        }
    } catch (py::error_already_set& e) {
        // Ordinary errors become a warning so that a failed stamp does not break the answer.
        // KeyboardInterrupt and SystemExit are no Exception subclasses and go on to the caller.
        if (!e.matches(PyExc_Exception)) throw;
        log_line(1, "⚠️ Could not stamp dataset names on NLAnswer " + eid_text + ": " + error_text(e), "YELLOW");
    }
}

}  // namespace

void bind_dataset_columns(py::module_& m) {
    // TEXT: the name lists have no natural bound, and a VARCHAR needs one on MySQL/MariaDB.
    py::dict columns;
    columns["dw_published_dataset_names"] = "TEXT";
    columns["dw_consumed_dataset_names"] = "TEXT";
    m.attr(KS("_NLANSWER_DATASET_COLUMNS")) = columns;
    m.attr(KS("_dataset_columns_ensured")) = false;
    m.attr(KS("_dataset_columns_retry_at")) = 0.0;
    m.def("ensure_dataset_columns", &ensure_dataset_columns,
          "Adds the missing dataset-name columns to dw_nlanswer (done once both are present).");
    m.def("stamp_nlanswer_datasets", &stamp_nlanswer_datasets, py::arg("nlanswer_eid"), py::kw_only(),
          py::arg("published_dataset_names") = py::none(), py::arg("consumed_dataset_names") = py::none(),
          "Writes the non-empty dataset-name lists (JSON arrays) onto an NL Answer.");
}

}  // namespace kestrum::jaspel
