// The live test of an API tool: one real request built from the console's definition of the tool (a
// mutating method only when the caller confirms it with a JSON true), the application's own address
// carrying the acting user's service token, every other address only when the outbound check allows
// it, and a report of what came back. Also the configuration gate and the mutation notes.
#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include "api_tools_admin.hpp"
#include "kestrum/native/py_bridge.hpp"

namespace kestrum::pelmar::api_tools {

namespace {

constexpr std::size_t kBodyTextLimit = 50000;

bool given(py::handle value) { return truthy(value); }

py::object mutation_note(const std::string& method) {
    if (method == "POST") return py::str("A POST request was sent \u2014 data may have been created.");
    if (method == "PUT") return py::str("A PUT request was sent \u2014 data may have been replaced.");
    if (method == "PATCH") return py::str("A PATCH request was sent \u2014 data may have been updated.");
    if (method == "DELETE") return py::str("A DELETE request was sent \u2014 data may have been removed.");
    return py::none();
}

bool supported_method(const std::string& method) {
    return method == "GET" || method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
}

// The application's own address for calls without a base URL: the configured self address with the
// API prefix, ending in "/".
std::string own_address() {
    std::string base = utf8(native::import_attr(kFennick, "_self_base_url")());
    py::object prefix = native::loaded_module("os").attr("environ").attr("get")("KESTRUM_API_PREFIX", "/api");
    std::string trimmed_prefix = utf8(py::str(prefix).attr("strip")("/"));
    std::string out = rstrip_slashes(base);
    if (!trimmed_prefix.empty()) {
        const std::string tail = "/" + trimmed_prefix;
        if (out.size() < tail.size() || out.compare(out.size() - tail.size(), tail.size(), tail) != 0) out += tail;
    }
    return out + "/";
}

py::str normalised(py::handle body, const char* field) {
    py::object value = get(body, field);
    if (value.is_none()) return py::str("");
    return py::str(value).attr("strip")();
}

long long rounded_ms(double seconds) { return static_cast<long long>(std::nearbyint(seconds * 1000.0)); }

py::dict empty_form(const char* status) {
    py::dict d;
    d["status"] = status;
    d["http_status"] = py::none();
    d["headers"] = py::dict();
    d["body"] = "";
    d["body_parsed"] = py::none();
    return d;
}

py::str timeout_text(const py::object& seconds) {
    return py::str("Request timed out after {:g}s").format(seconds);
}

py::object parse_json(const py::object& text) {
    try {
        py::dict kwargs;
        // NaN and the infinities are no JSON values (the answer could not be sent with them).
        kwargs["parse_constant"] = py::cpp_function([](py::object constant) -> py::object {
            throw py::value_error("not a JSON value: " + utf8(constant));
        });
        return native::import_attr("json", "loads")(text, **kwargs);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return py::none();
    }
}

py::object decode_body(const py::object& raw, const py::object& response) {
    py::object charset = response.attr("charset_encoding");
    std::string encoding = charset.is_none() ? "utf-8" : utf8(charset);
    try {
        return raw.attr("decode")(encoding, "replace");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_LookupError)) throw;
        return raw.attr("decode")("utf-8", "replace");
    }
}

// Closes a client or response when the scope ends, whichever way.
class Closing {
public:
    explicit Closing(py::object target) : target_(std::move(target)) {}
    ~Closing() {
        PyObject *t, *v, *tb;
        PyErr_Fetch(&t, &v, &tb);
        PyObject* r = PyObject_CallMethod(target_.ptr(), "close", nullptr);
        if (r == nullptr) PyErr_Clear();
        Py_XDECREF(r);
        PyErr_Restore(t, v, tb);
    }
    Closing(const Closing&) = delete;
    Closing& operator=(const Closing&) = delete;

private:
    py::object target_;
};

// The parameters' test values: (name, text) pairs of the elements whose name and default are given.
std::vector<std::pair<py::object, py::str>> given_values(py::handle parameters, const char* part) {
    std::vector<std::pair<py::object, py::str>> out;
    py::object items = get(parameters, part);
    if (items.is_none()) return out;
    for (py::handle item : items) {
        py::object name = get(item, "name", py::str("")), value = get(item, "default", py::str(""));
        if (given(name) && given(value)) out.emplace_back(name, py::str(value));
    }
    return out;
}

py::dict test_api_tool(py::dict body) {
    require_text(body, "http_method", true);
    require_text(body, "path", true);
    require_text(body, "base_url", true);
    py::object parameters = get(body, "parameters");
    if (!parameters.is_none()) require_parameters_shape(parameters);

    py::object method_value = get(body, "http_method");
    const std::string method =
        (method_value.is_none() || !truthy(method_value)) ? "GET" : utf8(normalised(body, "http_method").attr("upper")());
    const std::string path = utf8(normalised(body, "path"));
    const std::string base = utf8(normalised(body, "base_url"));
    if (path.empty()) http_error(400, "path is required");
    if (!supported_method(method)) http_error(400, "Unsupported HTTP method: " + method);

    const bool self_call = base.empty();
    std::string url = self_call ? own_address() + lstrip_slashes(path) : join_base_and_path(base, path);

    // Only a JSON true confirms a mutating request (the text "false" is no confirmation).
    if (method != "GET" && get(body, "confirm_mutation").ptr() != Py_True) {
        py::dict d = empty_form("warning");
        d["duration_ms"] = 0;
        d["url"] = url;
        d["warning"] = "This is a " + method + " request \u2014 a mutating operation. Confirm to send a live " + method +
                       " to:\n\n" + url;
        return d;
    }

    for (auto& [name, value] : given_values(parameters, "path")) {
        const std::string text = utf8(value);
        if (text == "." || text == "..") http_error(400, "invalid path value for '" + utf8(name) + "'");
        url = replace_placeholder(url, utf8(name), encode_segment(text));
    }
    py::dict query;
    for (auto& [name, value] : given_values(parameters, "query")) query[py::str(name)] = value;

    py::object refused = refused_origin(py::str(url));
    if (!refused.is_none()) http_error(400, "Outbound address not allowed: " + utf8(refused));

    py::module_ httpx;
    try {
        httpx = py::module_::import("httpx");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ImportError)) throw;
        http_error(500, "httpx is required to test API tools");
    }
    py::object timeout = module_constant("_API_TOOL_TEST_TIMEOUT_SECONDS");
    const auto started = std::chrono::steady_clock::now();
    auto elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(); };

    try {
        py::dict options;
        if (len(query)) options["params"] = query;
        // The token goes only to the application itself, never to an address the caller named.
        if (self_call) {
            py::object token = pelmar_attr("_get_test_service_token")();
            if (!token.is_none() && truthy(token)) {
                py::dict headers;
                headers["Authorization"] = py::str("Bearer ") + py::str(token);
                options["headers"] = headers;
            }
        }
        py::object request_body = get(body, "request_body");
        if ((method == "POST" || method == "PUT" || method == "PATCH") && !request_body.is_none())
            options["json"] = request_body;
        py::dict client_options;
        client_options["timeout"] = timeout;
        client_options["follow_redirects"] = false;
        py::object client = httpx.attr("Client")(**client_options);
        py::dict d;
        {
            Closing close_client(client);
            py::object response =
                client.attr("send")(client.attr("build_request")(method, url, **options), py::arg("stream") = true);
            Closing close_response(response);
            py::object raw = read_capped(response, max_download_bytes());
            if (raw.is_none()) {
                PyErr_SetString(PyExc_ValueError,
                                ("response body larger than " + std::to_string(max_download_bytes()) + " bytes").c_str());
                throw py::error_already_set();
            }
            const long status = response.attr("status_code").cast<long>();
            py::object text = decode_body(raw, response);
            py::dict headers(response.attr("headers").attr("items")());
            d["status"] = status < 400 ? "success" : "error";
            d["http_status"] = status;
            d["headers"] = headers;
            d["body"] = text[py::slice(0, static_cast<py::ssize_t>(kBodyTextLimit), 1)];
            d["body_parsed"] = parse_json(text);
        }
        d["duration_ms"] = rounded_ms(elapsed());
        d["warning"] = mutation_note(method);
        d["url"] = url;
        return d;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception) || is_http_exception(e)) throw;
        py::str reason;
        if (e.matches(httpx.attr("ConnectError")))
            reason = py::str("Connection refused");
        else if (e.matches(httpx.attr("TimeoutException")))
            reason = timeout_text(timeout);
        else
            reason = py::str("{}: {}").format(py::type::of(e.value()).attr("__name__"), e.value());
        py::dict d = empty_form("error");
        d["duration_ms"] = rounded_ms(elapsed());
        d["warning"] = py::none();
        d["error"] = reason + py::str(" \u2014 " + url);
        d["url"] = url;
        return d;
    }
}

py::object configuration_gate_error(py::object existing, py::object effective_base_url) {
    if (!given(get(existing, "requires_configuration"))) return py::none();
    py::object placeholder = get(existing, "base_url_placeholder");
    if (!given(placeholder)) return py::none();
    if (!effective_base_url.equal(placeholder) || !is_text(effective_base_url)) return py::none();
    return py::str("This tool requires configuration before it can be enabled. Update 'base_url' away from its "
                   "placeholder value ('" + utf8(placeholder) + "') first.");
}

}  // namespace

void bind_live_test(py::module_& m) {
    m.def("_mutation_note", [](const std::string& method) { return mutation_note(method); }, py::arg("http_method"),
          "The note of a sent POST, PUT, PATCH or DELETE request; None for any other method.");
    m.def(
        "_get_test_service_token", [] { return native::import_attr(kFennick, "_get_service_token")(); },
        "The acting user's short-lived service token for a test request to the application itself (fennick's "
        "_get_service_token), or None.");
    m.def("_configuration_gate_error", &configuration_gate_error, py::arg("existing"), py::arg("effective_base_url"),
          "The refusal text when a tool that requires configuration would be enabled with its placeholder base "
          "URL, else None.");
    m.attr("_register_handler")("test_api_tool", py::cpp_function(&test_api_tool, py::arg("body")));
}

}  // namespace kestrum::pelmar::api_tools
