#include "kestrum/native/entity_titles.hpp"

#include <algorithm>
#include <cctype>
#include <string>
#include <utility>
#include <vector>

#include "kestrum/native/py_bridge.hpp"

namespace kestrum::native {

namespace {

PyObject* steal_or_throw(PyObject* made) {
    if (made == nullptr) throw py::error_already_set();
    return made;
}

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

// One title of a default-titled row (key, title columns...) as corvane_framework.models._titles_of_rows
// gives it: str() of the first value that is neither None nor "", else "<name> #<key>"; None when any of
// it raises an Exception.
py::object default_title(PyObject* row, const py::object& name, const py::object& blank) {
    try {
        const Py_ssize_t n = PyTuple_GET_SIZE(row);
        for (Py_ssize_t i = 1; i < n; ++i) {
            PyObject* value = PyTuple_GET_ITEM(row, i);
            int is_blank = PySequence_Contains(blank.ptr(), value);
            if (is_blank < 0) throw py::error_already_set();
            if (!is_blank) return py::reinterpret_steal<py::object>(steal_or_throw(PyObject_Str(value)));
        }
        py::str empty("");
        py::object head = py::reinterpret_steal<py::object>(steal_or_throw(PyObject_Format(name.ptr(), empty.ptr())));
        py::object key = py::reinterpret_steal<py::object>(steal_or_throw(PyObject_Format(PyTuple_GET_ITEM(row, 0), empty.ptr())));
        py::str sep(" #");
        return py::reinterpret_steal<py::object>(steal_or_throw(PyUnicode_Concat(
            py::reinterpret_steal<py::object>(steal_or_throw(PyUnicode_Concat(head.ptr(), sep.ptr()))).ptr(), key.ptr())));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return py::none();
    }
}

// Titles the rows of corvane_framework.models._plain_title_read (rows, own, name) as its _titles_of_rows
// does, calling take(key, title) for each; false (nothing taken) when a row is not a plain tuple of the
// size the titling unpacks, which _titles_of_rows then titles itself.
bool take_titles_of_rows(const py::handle& read, const std::function<void(const py::object&, const py::object&)>& take) {
    if (!PyTuple_CheckExact(read.ptr()) || PyTuple_GET_SIZE(read.ptr()) != 3) return false;
    PyObject* rows = PyTuple_GET_ITEM(read.ptr(), 0);
    if (!PyList_CheckExact(rows)) return false;
    int own = PyObject_IsTrue(PyTuple_GET_ITEM(read.ptr(), 1));
    if (own < 0) throw py::error_already_set();
    const Py_ssize_t n = PyList_GET_SIZE(rows);
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* row = PyList_GET_ITEM(rows, i);
        if (!PyTuple_CheckExact(row) || PyTuple_GET_SIZE(row) < 1 || (own && PyTuple_GET_SIZE(row) != 2)) return false;
    }
    py::object name = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(read.ptr(), 2));
    py::object blank = py::make_tuple(py::none(), py::str(""));
    py::list held = py::reinterpret_borrow<py::list>(rows);  // the rows stay alive while titled
    // Every title first, then the takes: a title that raises takes none, as with the titles' list.
    std::vector<std::pair<py::object, py::object>> titles;
    titles.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (i >= PyList_GET_SIZE(held.ptr())) break;
        py::object row_held = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(held.ptr(), i));
        PyObject* row = row_held.ptr();  // a tuple, checked above
        py::object key = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(row, 0));
        py::object title;
        if (own) {
            PyObject* value = PyTuple_GET_ITEM(row, 1);
            title = value == Py_None ? py::object(py::none())
                                     : py::reinterpret_steal<py::object>(steal_or_throw(PyObject_Str(value)));
        } else {
            title = default_title(row, name, blank);
        }
        titles.emplace_back(std::move(key), std::move(title));
    }
    for (const auto& [key, title] : titles) take(key, title);
    return true;
}

}  // namespace

bool session_can_wait(const py::object& session_class, const py::object& engine) {
    struct Loaded {
        PyTypeObject* base = nullptr;
        PyObject* init = nullptr;
        PyObject* get_bind = nullptr;
        PyObject* engine_class = nullptr;
    };
    static Loaded loaded = [] {
        Loaded l;
        py::module_ sa = py::module_::import("sqlalchemy");
        py::object base = sa.attr("orm").attr("Session");
        l.base = reinterpret_cast<PyTypeObject*>(base.release().ptr());
        l.init = _PyType_Lookup(l.base, interned("__init__").ptr());
        l.get_bind = _PyType_Lookup(l.base, interned("get_bind").ptr());
        Py_XINCREF(l.init);
        Py_XINCREF(l.get_bind);
        l.engine_class = py::object(sa.attr("engine").attr("Engine")).release().ptr();
        return l;
    }();
    if (loaded.init == nullptr || loaded.get_bind == nullptr) return false;
    if (!PyType_Check(session_class.ptr()) ||
        Py_TYPE(session_class.ptr()) != Py_TYPE(reinterpret_cast<PyObject*>(loaded.base)))
        return false;
    auto* cls = reinterpret_cast<PyTypeObject*>(session_class.ptr());
    return PyType_IsSubtype(cls, loaded.base) &&
           Py_TYPE(engine.ptr()) == reinterpret_cast<PyTypeObject*>(loaded.engine_class) &&
           cls->tp_new == loaded.base->tp_new && _PyType_Lookup(cls, interned("__init__").ptr()) == loaded.init &&
           _PyType_Lookup(cls, interned("get_bind").ptr()) == loaded.get_bind;
}

void load_titles_by_key(const py::object& session, const py::object& model, const py::list& keys,
                        const std::function<py::object(const py::object&)>& title_of,
                        const std::function<void(const py::object&, const py::object&)>& take) {
    load_titles_by_key([&]() { return session; }, py::none(), model, keys, title_of, take);
}

void load_titles_by_key(const std::function<py::object()>& session_of, const py::object& waiting,
                        const py::object& model, const py::list& keys,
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
    // While the host's title functions are its own, its rows are titled here, without the pairs of
    // titles made and read again.
    py::module_ host_models = loaded_module("corvane_framework.models");
    const bool own_titling = plain_titles.is(py::getattr(host_models, "_own_load_plain_titles", py::none())) &&
                             py::getattr(host_models, "_titles_of_rows", py::none())
                                 .is(py::getattr(host_models, "_own_titles_of_rows", py::none()));
    std::string parameter;
    py::object object_query = py::none();  // built when a chunk first needs the objects themselves
    bool query_built = false;
    constexpr Py_ssize_t kChunk = 500;
    for (Py_ssize_t from = 0; from < n; from += kChunk) {
        py::object chunk = keys[py::slice(from, std::min(n, from + kChunk), 1)];
        py::object titles;
        if (own_titling) {
            py::object read = py::none();
            bool read_waiting = false;
            if (!waiting.is_none()) {
                py::object reader = py::getattr(host_models, "_plain_title_read_waiting", py::none());
                if (!reader.is_none() && py::getattr(host_models, "_plain_title_read", py::none())
                                             .is(py::getattr(host_models, "_own_plain_title_read", py::none()))) {
                    read = reader(waiting[py::int_(0)], waiting[py::int_(1)], model, chunk);
                    read_waiting = !read.is_none();
                }
            }
            if (!read_waiting) read = host_models.attr("_plain_title_read")(session_of(), model, chunk);
            if (read.is_none()) {
                titles = py::none();
            } else if (take_titles_of_rows(read, take)) {
                continue;
            } else {
                titles = host_models.attr("_titles_of_rows")(*read);
            }
        } else {
            titles = plain_titles(session_of(), model, chunk);
        }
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
            result = session_of().attr("execute")(select(model).attr("where")(pk.attr("in_")(chunk)));
        } else {
            py::dict values;
            values[py::str(parameter)] = chunk;
            result = session_of().attr("execute")(object_query, values);
        }
        for (py::handle obj : result.attr("scalars")().attr("all")()) {
            py::object loaded = py::reinterpret_borrow<py::object>(obj);
            take(loaded.attr(key_attribute), title_of(loaded));
        }
    }
}

}  // namespace kestrum::native
