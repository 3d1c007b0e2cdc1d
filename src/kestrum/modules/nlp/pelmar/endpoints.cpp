// Endpoint objects: callables that FastAPI reads through their `__signature__`, `__name__` and
// `__doc__`. An endpoint whose handler has not been registered yet answers 501 naming the handler.
#include <pybind11/eval.h>

#include <limits>
#include <utility>
#include <vector>

#include "chat_endpoints.hpp"
#include "kestrum/native/key_ranges.hpp"
#include "kestrum/native/py_bridge.hpp"
#include "pelmar.hpp"

namespace kestrum::pelmar {

namespace {

// The integer parameters of a route whose values are checked before its handler runs.
struct IntegerParams {
    std::vector<std::pair<std::string, std::string>> keys;     // path: (parameter, record model)
    std::vector<std::pair<std::string, std::string>> numbers;  // query: (parameter, name in the URL)
};

class Endpoint {
public:
    Endpoint(std::string name, py::object implementation, IntegerParams integers = {})
        : name_(std::move(name)), implementation_(std::move(implementation)), integers_(std::move(integers)) {}

    py::object call(const py::args& args, const py::kwargs& kwargs) const {
        if (implementation_.is_none()) not_implemented();
        check_integers(kwargs);
        return implementation_(*args, **kwargs);
    }

    bool pending() const { return implementation_.is_none(); }
    const std::string& name() const { return name_; }
    const py::object& implementation() const { return implementation_; }
    void set_implementation(py::object implementation) { implementation_ = std::move(implementation); }

private:
    [[noreturn]] void not_implemented() const {
        py::object http_exception = py::module_::import("fastapi").attr("HTTPException");
        py::object error = http_exception(501, "Not implemented yet: " + name_);
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
        throw py::error_already_set();
    }

    // A number in the query beyond 64 bits is refused as FastAPI refuses a value outside declared
    // bounds (422); a record key beyond its key column's range on the database names no record (404).
    void check_integers(const py::kwargs& kwargs) const {
        if (integers_.keys.empty() && integers_.numbers.empty()) return;
        for (const auto& [parameter, url_name] : integers_.numbers) {
            PyObject* value = PyDict_GetItemString(kwargs.ptr(), parameter.c_str());
            if (value == nullptr || !PyLong_Check(value) || PyBool_Check(value)) continue;
            int overflow = 0;
            PyLong_AsLongLongAndOverflow(value, &overflow);
            if (overflow != 0) out_of_range(url_name, py::reinterpret_borrow<py::object>(value), overflow > 0);
        }
        for (const auto& [parameter, record] : integers_.keys) {
            PyObject* value = PyDict_GetItemString(kwargs.ptr(), parameter.c_str());
            if (value == nullptr || !PyLong_Check(value) || PyBool_Check(value)) continue;
            py::object model = chat::record_model(record.c_str());
            PyObject* session = PyDict_GetItemString(kwargs.ptr(), "session");
            py::object dialect =
                kestrum::native::session_dialect(session ? py::handle(session) : py::handle(Py_None), model);
            if (!kestrum::native::fits_record_key(model, value, dialect)) chat::http_error(404, record + " not found");
        }
    }

    [[noreturn]] static void out_of_range(const std::string& url_name, const py::object& value, bool above) {
        py::object bound = above ? py::object(py::int_(std::numeric_limits<long long>::max()))
                                 : py::object(py::int_(std::numeric_limits<long long>::min()));
        py::dict context;
        context[above ? "le" : "ge"] = bound;
        py::dict detail;
        detail["type"] = above ? "less_than_equal" : "greater_than_equal";
        detail["loc"] = py::make_tuple("query", url_name);
        detail["msg"] = py::str(std::string("Input should be ") + (above ? "less" : "greater") +
                                " than or equal to " + py::str(bound).cast<std::string>());
        detail["input"] = py::str(value);
        detail["ctx"] = context;
        py::list errors;
        errors.append(detail);
        py::object validation_error =
            py::module_::import("fastapi.exceptions").attr("RequestValidationError")(errors);
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(validation_error.ptr())), validation_error.ptr());
        throw py::error_already_set();
    }

    std::string name_;
    py::object implementation_;
    IntegerParams integers_;
};

// The coroutine function FastAPI runs on its event loop for an asynchronous route; it hands the
// call to the endpoint object and awaits what that returns when it is awaitable.
constexpr const char* kAsyncShim = R"PY(
async def {name}(*args, **kwargs):
    result = _endpoint(*args, **kwargs)
    if _isawaitable(result):
        result = await result
    return result
)PY";

}  // namespace

void bind_endpoints(py::module_& m) {
    py::class_<Endpoint>(m, "_Endpoint", py::dynamic_attr(),
                         "A route handler declared by its signature; pending until its implementation is registered.")
        .def(py::init<std::string, py::object>(), py::arg("name"), py::arg("implementation") = py::none())
        .def("__call__", &Endpoint::call)
        .def_property_readonly("pending", &Endpoint::pending)
        .def_property_readonly("implementation", &Endpoint::implementation)
        .def("__repr__", [](const Endpoint& e) {
            return "<endpoint " + e.name() + (e.pending() ? " (pending)>" : ">");
        });

    // The endpoint objects by handler name (the module attribute of an asynchronous handler is its
    // coroutine function; its endpoint object is here).
    m.attr("_ENDPOINTS") = py::dict();

    m.def(
        "_register_handler",
        [m](const std::string& name, py::object implementation) {
            py::dict endpoints = m.attr("_ENDPOINTS");
            if (!endpoints.contains(name)) {
                PyErr_SetObject(PyExc_KeyError, py::str(name).ptr());
                throw py::error_already_set();
            }
            if (!implementation.is_none() && !PyCallable_Check(implementation.ptr())) {
                kestrum::native::raise_python(PyExc_TypeError, "the implementation of " + name + " must be callable");
            }
            endpoints[py::str(name)].cast<Endpoint&>().set_implementation(std::move(implementation));
        },
        py::arg("name"), py::arg("implementation"),
        "Registers the implementation of a declared handler (None puts it back to pending).");

    m.def(
        "_pending_handlers",
        [m]() {
            py::list names;
            py::dict endpoints = m.attr("_ENDPOINTS");
            for (const Route& r : route_table()) {
                py::str name(std::string(r.handler));
                if (endpoints.contains(name) && endpoints[name].cast<Endpoint&>().pending()) names.append(name);
            }
            return names;
        },
        "The handlers, in route order, whose implementation has not landed yet (they answer 501).");
}

// Makes the handler object of one route: an endpoint object, or for an asynchronous route a
// coroutine function wrapping one. Both carry the signature, name and documentation text.
py::object make_handler(py::module_& m, const Route& r, const py::object& signature) {
    const std::string name(r.handler);
    const std::string module_name = kestrum::native::module_name(m);
    IntegerParams integers;
    for (const Param& p : r.params) {
        if (p.type != Type::integer) continue;
        if (p.kind == Kind::path) integers.keys.emplace_back(std::string(p.name), std::string(p.record));
        if (p.kind == Kind::query)
            integers.numbers.emplace_back(std::string(p.name), std::string(p.alias.empty() ? p.name : p.alias));
    }
    py::object endpoint = py::cast(Endpoint(name, py::none(), std::move(integers)));
    py::object doc = py::str(std::string(r.description));
    endpoint.attr("__name__") = name;
    endpoint.attr("__qualname__") = name;
    endpoint.attr("__module__") = module_name;
    endpoint.attr("__doc__") = doc;
    endpoint.attr("__signature__") = signature;
    py::dict(m.attr("_ENDPOINTS"))[py::str(name)] = endpoint;
    if (!r.is_async) return endpoint;

    py::dict scope;
    scope["__name__"] = module_name;
    scope["_endpoint"] = endpoint;
    scope["_isawaitable"] = py::module_::import("inspect").attr("isawaitable");
    std::string source(kAsyncShim);
    source.replace(source.find("{name}"), 6, name);
    py::exec(py::str(source), scope);
    py::object shim = scope[py::str(name)];
    shim.attr("__qualname__") = name;
    shim.attr("__doc__") = doc;
    shim.attr("__signature__") = signature;
    return shim;
}

}  // namespace kestrum::pelmar
