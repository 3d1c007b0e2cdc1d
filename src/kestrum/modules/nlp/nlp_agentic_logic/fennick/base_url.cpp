// The request base URL of the request being served, kept in a context variable by a middleware the
// host installs (the tools' self-calls never use it: they go to the configured own address), and the
// short-lived service token of the acting user for those self-calls.
#include <pybind11/eval.h>

#include "kestrum/native/py_bridge.hpp"
#include "tool_list.hpp"

namespace kestrum::fennick::tools {

namespace {

constexpr int kTokenSeconds = 300;

// The middleware class factory, compiled once: dispatch must be a coroutine, which only Python source
// gives. The context variable is read from the module's dict at each request.
constexpr const char* kMiddlewareSource = R"PY(
def make_middleware(base, namespace):
    class RequestBaseURLMiddleware(base):
        async def dispatch(self, request, call_next):
            variable = namespace["_current_request_base_url"]
            token = variable.set(str(request.base_url).rstrip("/"))
            try:
                return await call_next(request)
            finally:
                variable.reset(token)

    return RequestBaseURLMiddleware
)PY";

py::object middleware_factory() {
    static PyObject* factory = nullptr;
    if (factory == nullptr) {
        py::dict scope;
        scope["__builtins__"] = native::loaded_module("builtins");
        scope["__name__"] = kModuleName;
        py::exec(kMiddlewareSource, scope);
        factory = py::object(scope["make_middleware"]).release().ptr();
    }
    return py::reinterpret_borrow<py::object>(factory);
}

py::object create_base_url_middleware() {
    py::object base = native::import_name("starlette.middleware.base", "BaseHTTPMiddleware");
    native::import_name("starlette.requests", "Request");
    py::object cls = middleware_factory()(base, self_module().attr("__dict__"));
    cls.attr("__module__") = kModuleName;
    cls.attr("__qualname__") = "RequestBaseURLMiddleware";
    return cls;
}

// The service token of the acting user (no user: the service itself, without roles), or None.
py::object get_service_token() {
    try {
        py::object secret = native::loaded_module("os").attr("environ").attr("get")("AUTH_SECRET", "");
        if (secret.is_none() || !truthy(secret)) return py::none();
        py::object user = py::none(), generation = py::none();
        try {
            user = native::import_name("corvane_framework.auth", "current_user")();
            // The acting user's token generation: the host refuses a token without the current one.
            generation = native::import_name("corvane_framework.auth", "current_generation_var").attr("get")();
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_ImportError) && !e.matches(PyExc_AttributeError)) throw;
        }
        py::object subject = py::str("0"), username = py::str("kestrum-service");
        py::list roles;
        if (!user.is_none()) {
            py::object name = user.attr("get")("username");
            if (!name.is_none() && truthy(name)) subject = username = py::str(name);
            py::object granted = user.attr("get")("roles");
            if (!granted.is_none())
                for (py::handle role : py::iter(granted)) roles.append(py::str(role));
        }
        py::module_ dt = native::loaded_module("datetime");
        py::object now = dt.attr("datetime").attr("now")(dt.attr("timezone").attr("utc"));
        py::object expires = now + dt.attr("timedelta")(py::arg("seconds") = kTokenSeconds);
        py::dict claims;
        claims["sub"] = subject;
        claims["username"] = username;
        claims["roles"] = roles;
        claims["exp"] = py::int_(expires.attr("timestamp")());
        if (!user.is_none() && !generation.is_none()) claims["gen"] = generation;
        py::object encode = native::import_name("jwt", "encode");
        py::object token = encode(claims, secret, py::arg("algorithm") = "HS256");
        if (PyBytes_Check(token.ptr())) token = token.attr("decode")("ascii");
        return token;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return py::none();
    }
}

}  // namespace

void bind_base_url(py::module_& m) {
    m.def("create_base_url_middleware", &create_base_url_middleware,
          "A new middleware class keeping each request's base URL (no trailing '/') in _current_request_base_url.");
    m.def("_get_service_token", &get_service_token,
          "A 5-minute HS256 token of the acting user under AUTH_SECRET, or None (no secret, no token library).");
}

}  // namespace kestrum::fennick::tools
