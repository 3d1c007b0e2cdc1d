// Command mutability checks (SQL text, ORM commands, query specifications) and the value tests
// dw_is_float and dw_is_date.
//
// The SQL check reads the words of the command as the section parser cuts them, after comments have
// been removed and string literals and quoted identifiers emptied, so that neither hides a statement
// nor fakes one. Dialects disagree on backslash escapes and on "#" and "--" comments, so the command
// is read both the standard way and the MySQL way, and it counts as mutating when either reading
// finds a data-changing statement.
#include "query_text.hpp"
#include "kestrum/native/interned_text.hpp"

#include <cctype>
#include <cstring>

namespace kestrum::tamberl {

namespace st = native::sql_text;

namespace {

py::tuple answer(bool mutating, const std::string& type) { return py::make_tuple(mutating, py::str(type)); }

st::Mutability sql_mutability(const std::string& command) {
    std::array<st::Words, 2> readings;
    {
        py::gil_scoped_release release;
        for (int mysql = 0; mysql < 2; ++mysql)
            readings[mysql] = st::clause_words(st::blank_literals_and_comments(command, mysql == 1));
    }
    for (auto& words : readings) fill_unicode_upper(words);
    py::gil_scoped_release release;
    for (const auto& words : readings) {
        st::Mutability m = st::keyword_mutability(words);
        if (m.mutating) return m;
    }
    for (const auto& words : readings) {
        st::Mutability m = st::statement_mutability(words);
        if (m.mutating) return m;
    }
    return {};
}

py::tuple executable_command_is_mutable(py::object sql_query_command) {
    const std::string command = text_argument(sql_query_command, "strip");
    // The answer is the text's alone: a command judged before is answered from the module's
    // `_mutability_memo` (command text -> answer), emptied when it holds 256 texts; texts longer than
    // 8192 bytes are not kept. A memo that is not a dict is left alone.
    constexpr Py_ssize_t kMemoLimit = 256;
    constexpr std::size_t kMemoText = 8192;
    py::object memo, key;
    if (command.size() <= kMemoText) {
        if (PyObject* found = PyDict_GetItemString(PyModule_GetDict(self_module().ptr()), "_mutability_memo"))
            if (PyDict_CheckExact(found)) memo = py::reinterpret_borrow<py::object>(found);
    }
    if (memo) {
        key = py::reinterpret_steal<py::object>(
            PyUnicode_DecodeUTF8(command.data(), static_cast<Py_ssize_t>(command.size()), "surrogatepass"));
        if (!key) PyErr_Clear();  // a text that does not read back: judged without the memo
    }
    if (memo && key) {
        PyObject* kept = PyDict_GetItemWithError(memo.ptr(), key.ptr());
        if (kept && PyTuple_CheckExact(kept)) return py::reinterpret_borrow<py::tuple>(kept);
        if (PyErr_Occurred()) throw py::error_already_set();
    }
    const st::Mutability m = sql_mutability(command);
    py::tuple out = answer(m.mutating, m.command_type);
    if (memo && key) {
        if (PyDict_GET_SIZE(memo.ptr()) >= kMemoLimit) PyDict_Clear(memo.ptr());
        if (PyDict_SetItem(memo.ptr(), key.ptr(), out.ptr()) < 0) throw py::error_already_set();
    }
    return out;
}

bool is_model_instance(const py::handle& value, const py::handle& model_base) {
    const int r = PyObject_IsInstance(value.ptr(), model_base.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

py::tuple orm_command_is_mutable(py::object command) {
    py::module_ sa = py::module_::import("sqlalchemy");
    for (const char* name : {"Insert", "Update", "Delete"}) {
        if (is_model_instance(command, sa.attr(name))) {
            std::string type(name);
            for (char& c : type) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            return answer(true, type);
        }
    }
    // A text statement runs whatever SQL it holds: judge it by that SQL.
    if (is_model_instance(command, sa.attr(KS("TextClause")))) {
        const st::Mutability m = sql_mutability(py::str(command).cast<std::string>());
        return answer(m.mutating, m.command_type);
    }
    py::object model_base = py::module_::import("corvane_framework.orm").attr(KS("SQLModel"));
    if (is_model_instance(command, model_base)) return answer(true, "INSERT");
    if (PyList_Check(command.ptr()) || PyTuple_Check(command.ptr())) {
        for (py::handle item : command)
            if (!is_model_instance(item, model_base)) return answer(false, "");
        return answer(true, "INSERT");
    }
    return answer(false, "");
}

py::tuple executable_orm_command_is_mutable(py::object command) {
    if (PyDict_Check(command.ptr())) {
        py::object statement = state("dw_build_orm_query_from_spec")(command);
        if (statement.is_none()) return answer(true, "NON_EXECUTABLE");
        return orm_command_is_mutable(statement);
    }
    return orm_command_is_mutable(command);
}

// Whether an ASCII text holds a character float() never accepts: it reads only digits, a sign, a point,
// an exponent, underscores between digits, "inf", "infinity" and "nan" in any case, and whitespace around.
bool ascii_text_cannot_be_float(PyObject* text) {
    if (!PyUnicode_IS_ASCII(text)) return false;
    const auto* chars = static_cast<const unsigned char*>(PyUnicode_DATA(text));
    const Py_ssize_t length = PyUnicode_GET_LENGTH(text);
    for (Py_ssize_t i = 0; i < length; ++i) {
        const unsigned char c = chars[i];
        if ((c >= '0' && c <= '9') || Py_UNICODE_ISSPACE(c) || std::strchr(".+-_", c)) continue;
        if (std::isalpha(c) && std::strchr("aefinty", std::tolower(c))) continue;
        return true;
    }
    return false;
}

// float(element) succeeds: asked of the C API (what the builtin does), a text that cannot be one answered
// without raising.
bool dw_is_float(py::object element) {
    if (element.is_none()) return false;
    if (PyFloat_CheckExact(element.ptr())) return true;
    if (PyUnicode_CheckExact(element.ptr()) && ascii_text_cannot_be_float(element.ptr())) return false;
    PyObject* number = PyNumber_Float(element.ptr());
    if (number != nullptr) {
        Py_DECREF(number);
        return true;
    }
    if (PyErr_ExceptionMatches(PyExc_ValueError)) {
        PyErr_Clear();
        return false;
    }
    throw py::error_already_set();
}

bool dw_is_date(py::object string, py::object fuzzy) {
    py::object parse = py::module_::import("dateutil.parser").attr(KS("parse"));
    try {
        parse(string, py::arg("fuzzy") = fuzzy);
        return true;
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_ValueError)) return false;
        throw;
    }
}

}  // namespace

void bind_mutability(pybind11::module_& m) {
    m.attr(KS("_mutability_memo")) = py::dict();
    m.def("executable_command_is_mutable", &executable_command_is_mutable, py::arg("sql_query_command"),
          "(mutating, command type) of an SQL or RQL command text.");
    m.def("_orm_command_is_mutable", &orm_command_is_mutable, py::arg("orm_query_command"),
          "(mutating, command type) of an ORM statement, model instance or list of them.");
    m.def("executable_orm_command_is_mutable", &executable_orm_command_is_mutable, py::arg("orm_query_command"),
          "(mutating, command type) of an ORM command or a dictionary query specification; a specification "
          "that yields no statement counts as (True, \"NON_EXECUTABLE\").");
    m.def("dw_is_float", &dw_is_float, py::arg("element"), "Whether the value reads as a floating-point number.");
    m.def("dw_is_date", &dw_is_date, py::arg("string"), py::arg("fuzzy") = false,
          "Whether the text reads as a date for python-dateutil's parser.");
}

}  // namespace kestrum::tamberl
