// DW_Rset: the record in which every executed command comes back (rows, their DataFrame, the
// command text, the count of rows fetched or affected).
//
// It is an ordinary Python class (base: object only), built here with type() so that attribute
// access, copy/deepcopy, pickling and subclassing behave exactly as for a class written in Python;
// its methods are C++ functions bound as instance methods. Other feature files add methods to the
// same class object (get_entity).
#include "tamberl.hpp"
#include "kestrum/native/interned_text.hpp"

#include <pybind11/eval.h>

namespace kestrum::tamberl {

namespace {

constexpr const char* kNotIterable = "The result set (rset) is not iterable or has not been initialized.";

void rset_init(py::object self, py::object rset, py::object rset_df, py::object query_command,
               py::object rows_affected_or_fetched) {
    py::setattr(self, KS("rset"), rset);
    if (rset_df.is_none()) rset_df = LOADED_MODULE("pandas").attr(KS("DataFrame"))(rset);
    py::setattr(self, KS("rset_df"), rset_df);
    py::setattr(self, KS("query_command"), query_command);
    py::setattr(self, KS("rowcount"), rows_affected_or_fetched);
    if (py::hasattr(rset, KS("description"))) py::setattr(self, KS("description"), rset.attr(KS("description")));
}

py::object rset_len(py::object self) { return self.attr(KS("rowcount")); }

py::object rset_iter(py::object self) {
    py::object rows = self.attr(KS("rset"));
    if (rows.is_none()) throw py::value_error(kNotIterable);
    return py::reinterpret_steal<py::object>([&] {
        PyObject* it = PyObject_GetIter(rows.ptr());
        if (!it) throw py::error_already_set();
        return it;
    }());
}

py::object rset_getitem(py::object self, py::object key) {
    py::object rows = self.attr(KS("rset"));
    PyObject* item = PyObject_GetItem(rows.ptr(), key.ptr());
    if (!item) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(item);
}

py::object rset_str(py::object self) { return py::str(self.attr(KS("rset"))); }

py::object rset_count(py::object self) { return self.attr(KS("rowcount")); }

py::object rset_printable_query_command(py::object self) { return self.attr(KS("query_command")); }

py::object rset_printable_rql(py::object self) { return self.attr(KS("printable_query_command"))(); }

}  // namespace

void bind_rset(pybind11::module_& m) {
    py::module_ builtins = LOADED_MODULE("builtins");
    py::dict ns;
    ns["__module__"] = py::str(kModuleName);
    ns["__qualname__"] = py::str("DW_Rset");
    ns["__doc__"] = py::str(
        "The result set of an executed command: the rows as received (rset), a DataFrame of them "
        "(rset_df), the command text (query_command), the number of rows fetched or affected "
        "(rowcount) and, when the rows object carries one, its column description.");
    ns["rset"] = py::none();
    ns["rset_df"] = py::none();
    py::dict annotations;
    annotations["description"] = builtins.attr(KS("list"));
    annotations["rowcount"] = builtins.attr(KS("int"));
    annotations["query_command"] = builtins.attr(KS("str"));
    ns["__annotations__"] = annotations;
    py::object cls = builtins.attr(KS("type"))("DW_Rset", py::make_tuple(builtins.attr(KS("object"))), ns);

    auto method = [&](const char* name, auto&& fn, auto&&... extra) {
        py::setattr(cls, name, py::cpp_function(std::forward<decltype(fn)>(fn), py::name(name), py::is_method(cls),
                                                std::forward<decltype(extra)>(extra)...));
    };
    // pybind11 treats any function named __init__ as a constructor of a pybind11 type, so the
    // constructor is a small Python shim (which also gives it a real signature) over the C++ body.
    py::dict shim_globals;
    shim_globals["__builtins__"] = builtins;
    shim_globals["__name__"] = py::str(kModuleName);
    shim_globals["_dw_rset_init"] = py::cpp_function(&rset_init, py::name("_dw_rset_init"));
    py::exec(R"(
def __init__(self, rset, rset_df=None, query_command="", rows_affected_or_fetched=0):
    _dw_rset_init(self, rset, rset_df, query_command, rows_affected_or_fetched)
)",
             shim_globals);
    py::object init = shim_globals["__init__"];
    init.attr(KS("__qualname__")) = py::str("DW_Rset.__init__");
    py::setattr(cls, KS("__init__"), init);
    method("__len__", &rset_len);
    method("__iter__", &rset_iter);
    method("__getitem__", &rset_getitem, py::arg("key"));
    method("__str__", &rset_str);
    method("count", &rset_count, py::doc("The number of rows fetched or affected."));
    method("printable_query_command", &rset_printable_query_command,
           py::doc("The command text, unchanged."));
    method("printable_rql", &rset_printable_rql,
           py::doc("The command text; kept for older callers (use printable_query_command)."));
    m.attr(KS("DW_Rset")) = cls;
}

}  // namespace kestrum::tamberl
