#include "kestrum/native/entity_titles.hpp"

#include <algorithm>

#include "kestrum/native/py_bridge.hpp"

namespace kestrum::native {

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
    constexpr Py_ssize_t kChunk = 500;
    for (Py_ssize_t from = 0; from < n; from += kChunk) {
        py::object chunk = keys[py::slice(from, std::min(n, from + kChunk), 1)];
        py::object titles = plain_titles(session, model, chunk);
        if (!titles.is_none()) {
            for (py::handle pair : titles)
                take(py::reinterpret_borrow<py::object>(pair[py::int_(0)]),
                     py::reinterpret_borrow<py::object>(pair[py::int_(1)]));
            continue;
        }
        py::object statement = select(model).attr("where")(pk.attr("in_")(chunk));
        for (py::handle obj : session.attr("execute")(statement).attr("scalars")().attr("all")()) {
            py::object loaded = py::reinterpret_borrow<py::object>(obj);
            take(loaded.attr(key_attribute), title_of(loaded));
        }
    }
}

}  // namespace kestrum::native
