#include "kestrum/native/entity_titles.hpp"

#include <algorithm>
#include <cctype>
#include <string>

#include "kestrum/native/py_bridge.hpp"

namespace kestrum::native {

namespace {

bool plain_name(const std::string& name) {
    if (name.empty() || std::isdigit(static_cast<unsigned char>(name[0]))) return false;
    return std::all_of(name.begin(), name.end(),
                       [](char c) { return c == '_' || std::isalnum(static_cast<unsigned char>(c)); });
}

// `select(model).where(key IN (...))` with the keys bound at run time through the expanding parameter,
// named and typed as the one a literal list of keys makes: the SQL sent and its parameters are those of
// the query built afresh for each chunk. Built once per model and key column (a few dozen at most);
// none when the key column's name is not a plain one (the query is then built afresh).
py::object objects_query(const py::object& select, const py::object& model, const py::object& pk,
                         std::string& parameter) {
    static auto* kept = new py::dict();  // model -> (key column, statement, parameter name)
    PyObject* hit = PyDict_GetItemWithError(kept->ptr(), model.ptr());
    if (hit) {
        py::tuple entry = py::reinterpret_borrow<py::tuple>(hit);
        if (py::object(entry[0]).is(pk)) {
            parameter = py::str(entry[2]).cast<std::string>();
            return entry[1];
        }
    } else if (PyErr_Occurred()) {
        throw py::error_already_set();
    }
    py::object column_key = pk.attr("key");
    if (!PyUnicode_Check(column_key.ptr())) return py::none();
    std::string name = column_key.cast<std::string>() + "_1";
    if (!plain_name(name)) return py::none();
    py::object bind = py::module_::import("sqlalchemy").attr("bindparam")(
        py::str(name), py::arg("expanding") = true, py::arg("type_") = pk.attr("type"));
    py::object statement = select(model).attr("where")(pk.attr("in_")(bind));
    if (py::len(*kept) >= 64) kept->clear();
    (*kept)[model] = py::make_tuple(pk, statement, py::str(name));
    parameter = name;
    return statement;
}

}  // namespace

void load_titles_by_key(const py::object& session, const py::object& model, const py::list& keys,
                        const std::function<py::object(const py::object&)>& title_of,
                        const std::function<void(const py::object&, const py::object&)>& take) {
    const Py_ssize_t n = static_cast<Py_ssize_t>(py::len(keys));
    if (n == 0) return;
    py::module_ sqlalchemy = py::module_::import("sqlalchemy");
    py::object mapper = sqlalchemy.attr("inspect")(model);
    py::object pk = mapper.attr("primary_key");
    if (py::len(pk) != 1) return;
    pk = pk[py::int_(0)];
    // The key is read from the attribute mapped to the key column: the value the mapper's own reading
    // gives for a freshly loaded object, at a fraction of its cost.
    py::str key_attribute = mapper.attr("get_property_by_column")(pk).attr("key");
    py::object select = sqlalchemy.attr("select");
    py::object plain_titles = import_name("corvane_framework.models", "load_plain_titles");
    std::string parameter;
    py::object object_query = py::none();  // built when a chunk first needs the objects themselves
    bool query_built = false;
    constexpr Py_ssize_t kChunk = 500;
    for (Py_ssize_t from = 0; from < n; from += kChunk) {
        py::object chunk = keys[py::slice(from, std::min(n, from + kChunk), 1)];
        py::object titles = plain_titles(session, model, chunk);
        if (titles.is_none() && !query_built) {
            object_query = objects_query(select, model, pk, parameter);
            query_built = true;
        }
        if (!titles.is_none()) {
            for (py::handle pair : titles)
                take(py::reinterpret_borrow<py::object>(pair[py::int_(0)]),
                     py::reinterpret_borrow<py::object>(pair[py::int_(1)]));
            continue;
        }
        py::object result;
        if (object_query.is_none()) {
            result = session.attr("execute")(select(model).attr("where")(pk.attr("in_")(chunk)));
        } else {
            py::dict values;
            values[py::str(parameter)] = chunk;
            result = session.attr("execute")(object_query, values);
        }
        for (py::handle obj : result.attr("scalars")().attr("all")()) {
            py::object loaded = py::reinterpret_borrow<py::object>(obj);
            take(loaded.attr(key_attribute), title_of(loaded));
        }
    }
}

}  // namespace kestrum::native
