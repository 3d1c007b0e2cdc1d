// GET /dbquery/{item_id}/convert: loads the NL Answer in a session of its own (on the engine the host
// has at the time of the request), converts its stored RQL and answers {"html": report}.
#include "brastel.hpp"
#include "kestrum/native/key_ranges.hpp"
#include "kestrum/native/py_bridge.hpp"

namespace kestrum::brastel {

namespace {

using namespace pybind11::literals;

// Raises by instance: the exception object is built in Python, set as the pending error, then
// picked up by error_already_set. That constructor fetches the pending error, so PyErr_SetObject
// has to come first.
[[noreturn]] void http_error(int status, py::object detail) {
    py::object error = self_module().attr("HTTPException")(status, detail);
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
    throw py::error_already_set();
}

py::object dbquery_converter_view(py::object item_id, py::object conversion_method) {
    py::module_ m = self_module();
    py::object engine = m.attr("db").attr("engine");
    py::object session = m.attr("Session")(engine);
    try {
        // An id beyond the key column's range names no NL Answer (the driver would fail on it).
        py::object model = m.attr("NLAnswer");
        py::object record = native::fits_record_key(model, item_id, native::session_dialect(session, model))
                                ? session.attr("get")(model, item_id)
                                : py::object(py::none());
        // Thrown inside the outer try, so the 404 also passes through the catch-all below, which
        // closes the session. An id out of range and an id without a row give the same answer.
        if (record.is_none()) http_error(404, py::str("NLAnswer not found"));
        py::object result;
        try {
            result = m.attr("convert_rql_to_sql_query")(record, "session"_a = session,
                                                         "conversion_method"_a = conversion_method);
        } catch (py::error_already_set& e) {
            // Matches subclasses of ValueError too. Any other Python error leaves unchanged and
            // does not become a 400.
            if (!e.matches(PyExc_ValueError)) throw;
            // The message is turned into a string of its own before the rollback. http_error then
            // throws from within this handler, and the outer catch closes the session.
            py::object message = py::str(e.value());
            session.attr("rollback")();
            http_error(400, message);
        }
        py::dict out;
        // Only element 1 of the result reaches the client; it is read while the session is still
        // open.
        out["html"] = result[py::int_(1)];
        session.attr("close")();
        return out;
    } catch (...) {
        // The session ends on every path; what was not committed is dropped.
        try {
            // An error from close() is swallowed here so that the rethrow below still carries the
            // error that ended the request.
            session.attr("close")();
        } catch (py::error_already_set&) {
        }
        throw;
    }
}

// Callable object that stands in for a Python function. Its C++ signature is just args and kwargs,
// so the parameter names and types a caller may inspect come from the __signature__ set in
// bind_route.
class Endpoint {
public:
    py::object call(const py::args& args, const py::kwargs& kwargs) const {
        // A keyword wins over a position. call(7) gives item_id 7 and the default method, while
        // call(7, "nlp conversion") takes the method from args[1]. A null object marks a missing
        // id and becomes a TypeError.
        py::object item_id = kwargs.contains("item_id") ? py::object(kwargs["item_id"])
                             : args.size() > 0        ? py::object(args[0])
                                                      : py::object();
        if (!item_id) throw py::type_error("dbquery_converter_view() missing required argument: 'item_id'");
        // This default serves direct Python calls; the signature built in bind_route states the
        // same text for FastAPI. Change both together.
        py::object method = kwargs.contains("conversion_method") ? py::object(kwargs["conversion_method"])
                            : args.size() > 1                    ? py::object(args[1])
                                                                 : py::object(py::str("direct syntax conversion"));
        return dbquery_converter_view(item_id, method);
    }
};

}  // namespace

// Expects the module to hold Depends, require_admin and router already, since they are read here.
void bind_route(py::module_& m) {
    // dynamic_attr gives the instances a __dict__; without it the attribute assignments on the
    // endpoint below would fail.
    py::class_<Endpoint>(m, "_Endpoint", py::dynamic_attr(), "A route handler that FastAPI reads through its signature.")
        .def("__call__", &Endpoint::call);

    py::module_ inspect = py::module_::import("inspect");
    py::object parameter = inspect.attr("Parameter");
    py::object positional = parameter.attr("POSITIONAL_OR_KEYWORD");
    py::object builtins = py::module_::import("builtins");
    py::list parameters;
    // The name must equal the {item_id} placeholder of the path for FastAPI to treat it as a path
    // parameter. conversion_method is not in the path and has a default, so it becomes an optional
    // query parameter.
    parameters.append(parameter("item_id", positional, "annotation"_a = builtins.attr("int")));
    parameters.append(parameter("conversion_method", positional, "default"_a = "direct syntax conversion",
                                "annotation"_a = builtins.attr("str")));
    py::object signature = inspect.attr("Signature")(parameters);

    py::object endpoint = py::cast(Endpoint());
    const std::string module_name = native::module_name(m);
    endpoint.attr("__name__") = "dbquery_converter_view";
    endpoint.attr("__qualname__") = "dbquery_converter_view";
    endpoint.attr("__module__") = module_name;
    endpoint.attr("__doc__") = "Converts the RQL stored in an NL Answer and answers the HTML report.";
    endpoint.attr("__signature__") = signature;
    m.attr("dbquery_converter_view") = endpoint;

    py::list tags;
    tags.append("custom");
    py::list dependencies;
    dependencies.append(m.attr("Depends")(m.attr("require_admin")));
    // The statuses the handler answers besides its report, for the API document.
    py::dict responses;
    // Documentation only: these entries describe the statuses and do not produce them, so they
    // need to be kept in step with the http_error calls and the admin dependency.
    const std::pair<int, const char*> answers[] = {
        {400, "The conversion method is not one of 'direct syntax conversion' and 'nlp conversion', or the stored "
              "RQL could not be converted."},
        {403, "The Admin role is required."},
        {404, "No NL Answer has this eid."},
    };
    for (const auto& [status, description] : answers) {
        py::dict answer;
        answer["description"] = description;
        responses[py::int_(status)] = answer;
    }
    m.attr("router").attr("add_api_route")("/dbquery/{item_id}/convert", endpoint, "methods"_a = py::make_tuple("GET"),
                                            "tags"_a = tags, "dependencies"_a = dependencies,
                                            "responses"_a = responses);
}

}  // namespace kestrum::brastel
