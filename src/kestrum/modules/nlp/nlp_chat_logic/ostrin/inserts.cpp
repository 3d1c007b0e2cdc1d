// The RQL INSERT command that creates one entity of a schema entity type, related to existing entities
// named by their ids.
#include "kestrum/native/py_bridge.hpp"
#include "ostrin.hpp"

namespace kestrum::ostrin {

namespace {

std::string utf8_str_of(py::handle v) { return py::cast<std::string>(py::str(v)); }
// Python's upper also raises accented letters, which a byte-wise conversion of the UTF-8 text
// would miss.
std::string upper_of(py::handle v) { return py::cast<std::string>(py::str(v).attr(KS("upper"))()); }

// The entity ids of a cell: integers (NumPy's included), never bools.
std::vector<std::string> entity_ids(py::handle cell) {
    std::vector<std::string> ids;
    // A text is iterable too, and would otherwise be walked character by character.
    if (cell.is_none() || PyUnicode_Check(cell.ptr())) return ids;
    static PyObject* integral = [] {
        // The attribute is a temporary that drops its reference at the end of the statement, so
        // the type is given one of its own to stay valid for the life of the process.
        PyObject* t = py::module_::import("numbers").attr(KS("Integral")).ptr();
        Py_INCREF(t);
        return t;
    }();
    static PyObject* numpy_bool = [] {
        PyObject* t = py::module_::import("numpy").attr(KS("bool_")).ptr();
        Py_INCREF(t);
        return t;
    }();
    py::object iterable = py::reinterpret_borrow<py::object>(cell);
    // A single value that cannot be iterated, such as a NaN cell, counts as no ids.
    if (!py::hasattr(iterable, KS("__iter__"))) return ids;
    for (py::handle v : iterable) {
        // Python's bool is a subclass of int, so True would otherwise pass as entity 1.
        if (PyBool_Check(v.ptr()) || PyObject_IsInstance(v.ptr(), numpy_bool) == 1) continue;
        int r = PyObject_IsInstance(v.ptr(), integral);
        if (r < 0) throw py::error_already_set();
        if (r == 1) ids.push_back(utf8_str_of(py::module_::import("builtins").attr(KS("int"))(v)));
    }
    return ids;
}

// Builds the command from the relation rows that have ids. For an Invoice with a "to" row named
// customer, object type Customer and ids 12 and 15, it declares INVOICE, relates it by "INVOICE
// customer CUSTOMER", and restricts CUSTOMER to its type and to "eid IN (12,15)".
py::str compose_insert(py::object element, py::object relations, py::object command_type) {
    py::object t = element.attr(KS("schema_entity_type_name"));
    std::string T = utf8_str_of(t), V = upper_of(t);
    // The column must already be there, so values_for_relations has to run on the table first.
    py::list values = relations[py::str("VALUES_TO_INSERT")].attr(KS("tolist"))();
    // fulfilled and ids run in parallel: with ids in rows 0 and 2 only, fulfilled is 0, 2 and
    // ids[1] belongs to row 2.
    std::vector<std::size_t> fulfilled;
    std::vector<std::vector<std::string>> ids;
    for (std::size_t i = 0; i < py::len(values); ++i) {
        auto row_ids = entity_ids(values[i]);
        if (!row_ids.empty()) {
            fulfilled.push_back(i);
            ids.push_back(std::move(row_ids));
        }
    }
    // A command type other than the exact text RQL gives an empty text, not an error.
    if (!PyUnicode_Check(command_type.ptr()) || py::cast<std::string>(command_type) != "RQL") return py::str("");
    py::list names, subjects, objects, directions;
    if (!fulfilled.empty()) {
        names = relations[py::str("ENTITY_RELATION_NAME")].attr(KS("tolist"))();
        subjects = relations[py::str("SUBJECT_ENTITY_TYPE_NAME")].attr(KS("tolist"))();
        objects = relations[py::str("OBJECT_ENTITY_TYPE_NAME")].attr(KS("tolist"))();
        directions = relations[py::str("RELATION_DIRECTION")].attr(KS("tolist"))();
    }
    std::string related, where = "\n\n WHERE ";
    for (std::size_t k = 0; k < fulfilled.size(); ++k) {
        std::size_t i = fulfilled[k];
        py::object direction = directions[i];
        bool to = PyUnicode_Check(direction.ptr()) && py::cast<std::string>(direction) == "to";
        bool from = PyUnicode_Check(direction.ptr()) && py::cast<std::string>(direction) == "from";
        related += k == 0 ? "\n " : "\n  , ";
        // The new entity's variable stands before the relation name for "to" and after it for
        // "from", as RQL writes subject, relation, object.
        if (to) related += V + " " + utf8_str_of(names[i]) + " " + upper_of(objects[i]);
        else if (from) related += upper_of(subjects[i]) + " " + utf8_str_of(names[i]) + " " + V;
        py::object n = to ? py::object(objects[i]) : py::object(subjects[i]);
        std::string U = upper_of(n);
        where += k == 0 ? "\n\n " : "\n\n  , ";
        where += U + " " + " is " + utf8_str_of(n) + "\n  , " + U + " " + " eid IN " + "(";
        // The ids are digits made by entity_ids, so they are joined without quotes: 3, 8 and 21
        // become "3,8,21".
        for (std::size_t j = 0; j < ids[k].size(); ++j) where += (j ? "," : "") + ids[k][j];
        where += ")";
    }
    related += "\n";
    where += "\n";
    return py::str("INSERT " + T + " " + V + " :" + related + where);
}

}  // namespace

void bind_inserts(py::module_& m) {
    using py::arg;
    // The default dialect is read once, while binding, so its name must be defined before this
    // runs; a later change reaches the composer only when the caller passes the type.
    define("compose_executable_insert_command",
           py::cpp_function(&compose_insert, py::name("compose_executable_insert_command"), py::scope(m),
                            arg("schema_SO_to_insert"), arg("required_possible_relations"),
                            arg("sentence_executable_command_type") = name("native_data_access_dialect")));
}

}  // namespace kestrum::ostrin
