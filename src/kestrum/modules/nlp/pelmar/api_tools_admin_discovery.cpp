// A URL or an OpenAPI document turned into proposed API tools. Single-endpoint discovery reads the URL's
// path and query (plain cores), looks for a published OpenAPI document at four well-known addresses and
// probes the endpoint twice; the document import reads an uploaded or downloaded document through
// belcroft, within size limits, on a worker thread, and falls back to single-endpoint discovery. Every
// outgoing request goes only to an allowed origin; none follows redirects; answers are read up to the cap.
#include <pybind11/eval.h>

#include <array>
#include <string>
#include <utility>
#include <vector>

#include "api_tools_admin.hpp"
#include "kestrum/native/py_bridge.hpp"

namespace kestrum::pelmar::api_tools {

namespace {

// Fills one proposal dict in layers: discover_api_endpoint starts from the URL's own analysis,
// try_openapi_spec refines the same dict in place from a published document, and two live requests
// may then overwrite its method, response type and texts. The document import, discover_spec_work,
// takes an upload or a URL, checks the parsed document's size before its operations are read, and
// calls discover_api_endpoint when a URL yields no document. bind_discovery_admin publishes the
// helpers as module attributes, through which the handlers find them at call time, so they must be
// bound before a request arrives.
constexpr std::array<const char*, 4> kDocumentAddresses{"/openapi.json", "/api/openapi.json", "/docs/openapi.json",
                                                         "/swagger.json"};
// The order of preference when a path item lacks the requested method. The names are lower case
// because that is how OpenAPI spells these keys.
constexpr std::array<const char*, 5> kMethodFallback{"get", "post", "put", "patch", "delete"};
// The document itself is level 1, and only dicts and lists are held to this limit.
constexpr long long kMaxDocumentDepth = 64;
constexpr long long kMaxDocumentNodes = 200000;
// Unlike the two limits above, exceeding this one doesn't refuse the document: the surplus is cut
// off with a warning.
constexpr std::size_t kMaxOperations = 2000;

// A failure of the document walk outside the per-address guard (answered 502).
[[noreturn]] void walk_failure(const std::string& message) {
    PyErr_SetString(PyExc_TypeError, message.c_str());
    throw py::error_already_set();
}

// Returns another reference to the same dict, not a copy. `what` opens the error message, so it
// should name the place in the document.
py::dict as_object(py::handle value, const std::string& what) {
    if (!PyDict_Check(value.ptr())) walk_failure(what + " is not an object");
    return py::reinterpret_borrow<py::dict>(value);
}

py::object new_client(double timeout) {
    py::dict options;
    options["timeout"] = timeout;
    // The origin is checked once, before the first request. Following a redirect could lead to an
    // origin that check never saw.
    options["follow_redirects"] = false;
    return native::import_attr("httpx", "Client")(**options);
}

double probe_timeout() { return module_constant("_API_DISCOVERY_TIMEOUT_SECONDS").cast<double>(); }

// One GET with a client of its own: (response, body bytes or None when over the cap); the response is
// closed before returning.
std::pair<py::object, py::object> fetch(const std::string& url, bool with_body) {
    py::object client = new_client(probe_timeout());
    py::object response, body = py::none();
    try {
        // Streaming leaves the body unread when send returns, so read_capped can stop at the limit
        // instead of loading everything first.
        response = client.attr("send")(client.attr("build_request")("GET", url), py::arg("stream") = true);
        try {
            if (with_body) body = read_capped(response, max_download_bytes());
        } catch (...) {
            // The inner handler closes the response and the outer one the client, so both are
            // released when reading fails, and the original error goes on to the caller.
            response.attr("close")();
            throw;
        }
        response.attr("close")();
    } catch (...) {
        client.attr("close")();
        throw;
    }
    client.attr("close")();
    return {response, body};
}

std::string content_type(const py::object& response) {
    return utf8(response.attr("headers").attr("get")("content-type", ""));
}

py::object decoded(const py::object& raw, const py::object& response) {
    // Uses the charset the response declares, or UTF-8 when there is none. An unknown charset name
    // raises LookupError and also ends in UTF-8; undecodable bytes are replaced, so they raise
    // nothing.
    py::object charset = response.attr("charset_encoding");
    try {
        return raw.attr("decode")(charset.is_none() ? py::str("utf-8") : py::str(charset), "replace");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_LookupError)) throw;
        return raw.attr("decode")("utf-8", "replace");
    }
}

// The first published document: GET at each well-known address, exactly 200, a JSON content type and a
// JSON object with an "openapi" or "swagger" key; None when there is none.
py::object find_document(const std::string& base_url) {
    // The order of the addresses decides when several publish a document. An error at one address,
    // such as a timeout or broken JSON, only moves the search on to the next.
    for (const char* address : kDocumentAddresses) {
        try {
            auto [response, raw] = fetch(base_url + address, true);
            // A body of None means it was longer than the cap, which counts as no document at this
            // address.
            if (response.attr("status_code").cast<long>() != 200 || raw.is_none()) continue;
            if (content_type(response).find("json") == std::string::npos) continue;
            py::object document = native::import_attr("json", "loads")(decoded(raw, response));
            if (!PyDict_Check(document.ptr())) continue;
            if (has(document, "openapi") || has(document, "swagger")) return document;
        } catch (py::error_already_set& e) {
            // KeyboardInterrupt and SystemExit do not derive from Exception, so they still get
            // through here and at the similar guards below.
            if (!e.matches(PyExc_Exception)) throw;
        }
    }
    return py::none();
}

py::str text_or(const py::object& value, const char* fallback) {
    return value.is_none() ? py::str(fallback) : py::str(value);
}

// Edits the caller's dict and returns nothing. With no document, or no matching path with a usable
// operation, it returns before the summary, path or parameters are touched.
void try_openapi_spec(const std::string& base_url, const std::string& endpoint_path, const std::string& http_method,
                      py::dict discovered) {
    py::object document = find_document(base_url);
    if (document.is_none()) return;
    py::object paths = get(document, "paths", py::dict());
    py::dict items = as_object(paths, "the document's 'paths'");
    // The keys of a path item are lower case, while the caller passes the method in upper case.
    py::str requested = py::str(http_method).attr("lower")();

    py::object chosen_key = py::none(), operation = py::none();
    // Goes through the paths in document order and takes the first match with a usable operation,
    // so a literal path wins over a templated one only if it is listed earlier.
    for (auto [key, item_handle] : items) {
        if (!is_text(key)) continue;
        if (!path_key_matches(utf8(key), endpoint_path)) continue;
        // Checked only for a matching key, so a malformed item elsewhere in the document doesn't
        // end the discovery.
        py::dict item = as_object(item_handle, "the path item '" + utf8(key) + "'");
        py::object op = item.attr("get")(requested);
        // When the path lacks the requested method, the first one present in the fallback order is
        // used and the proposal's method follows it: a request for PATCH on a path with only post
        // and delete becomes POST.
        if (op.is_none()) {
            for (const char* method : kMethodFallback) {
                if (!item.contains(method)) continue;
                op = item[method];
                discovered["http_method"] = py::str(method).attr("upper")();
                break;
            }
        }
        // A null or empty operation describes nothing, so the search goes on with the next key.
        if (op.is_none() || !truthy(op)) continue;
        chosen_key = py::reinterpret_borrow<py::object>(key);
        operation = op;
        break;
    }
    if (chosen_key.is_none()) return;
    py::dict op = as_object(operation, "the operation of '" + utf8(chosen_key) + "'");

    py::object summary = get(op, "summary", py::str(""));
    discovered["summary"] = summary;
    // The summary stands in for a missing description.
    discovered["description"] = get(op, "description", summary);
    // The key replaces the address as typed, so "/users/7" becomes the document's own template,
    // such as "/users/{userId}".
    discovered["path"] = chosen_key;

    // These lists replace the ones guessed from the URL, even when the operation declares no
    // parameters.
    py::list path_list, query_list;
    py::object declared = get(op, "parameters", py::list());
    if (!PyList_Check(declared.ptr())) walk_failure("the parameters of '" + utf8(chosen_key) + "' are not a list");
    for (py::handle p_handle : declared) {
        py::dict p = as_object(p_handle, "a parameter of '" + utf8(chosen_key) + "'");
        py::dict schema = as_object(get(p, "schema", py::dict()), "a parameter's schema");
        py::object type = get(schema, "type");
        py::dict entry;
        entry["name"] = get(p, "name", py::str(""));
        // A missing or empty type becomes "string"; any other value is passed on as the document
        // has it.
        entry["type"] = (type.is_none() || !truthy(type)) ? py::object(py::str("string")) : type;
        entry["required"] = get(p, "required", py::bool_(false));
        entry["description"] = get(p, "description", py::str(""));
        py::object in = get(p, "in");
        (is_text(in) && utf8(in) == "path" ? path_list : query_list).append(entry);
    }
    py::dict parameters;
    parameters["path"] = path_list;
    parameters["query"] = query_list;
    discovered["parameters"] = parameters;

    // Only an application/json body with a schema is taken over; otherwise the proposal's
    // request_body stays as it was.
    py::object request_body = get(op, "requestBody");
    if (truthy(request_body)) {
        py::dict rb = as_object(request_body, "the requestBody");
        if (rb.contains("content")) {
            py::dict content = as_object(rb["content"], "the requestBody's content");
            py::object json_entry = get(content, "application/json");
            if (truthy(json_entry) && as_object(json_entry, "the requestBody's JSON entry").contains("schema")) {
                py::dict body;
                body["description"] = get(rb, "description", py::str(""));
                body["schema"] = json_entry["schema"];
                discovered["request_body"] = body;
            }
        }
    }

    // The "200" answer is preferred and "201" is the substitute. The document came through
    // json.loads, so its status keys are texts, never numbers.
    py::dict responses = as_object(get(op, "responses", py::dict()), "the responses");
    py::object answer = get(responses, "200");
    if (!truthy(answer)) answer = get(responses, "201");
    if (truthy(answer)) {
        py::dict r = as_object(answer, "a response");
        py::object content = get(r, "content");
        if (truthy(content)) {
            py::object json_entry = get(as_object(content, "a response's content"), "application/json");
            if (truthy(json_entry) && as_object(json_entry, "a response's JSON entry").contains("schema")) {
                py::dict schema = as_object(json_entry["schema"], "a response schema");
                // A schema without a type counts as an object. An array also names its item type:
                // integer items give "array[integer]", and missing items give "array[object]".
                py::object t = get(schema, "type", py::str("object"));
                if (is_text(t) && utf8(t) == "array") {
                    py::dict items_schema = as_object(get(schema, "items", py::dict()), "a response's items");
                    discovered["response_type"] =
                        py::str("array[") + py::str(get(items_schema, "type", py::str("object"))) + py::str("]");
                } else {
                    discovered["response_type"] = t;
                }
            }
        }
    }
}

py::dict discover_api_endpoint(py::dict body) {
    // null is let through here, so that it gets the same "url is required" answer below as an
    // empty text.
    require_text(body, "url", true);
    require_text(body, "http_method", true);
    py::object url_value = get(body, "url");
    std::string url = url_value.is_none() ? "" : utf8(py::str(url_value).attr("strip")());
    py::object method_value = get(body, "http_method");
    const std::string method = (method_value.is_none() || !truthy(method_value))
                                   ? "GET"
                                   : utf8(py::str(method_value).attr("strip")().attr("upper")());
    if (url.empty()) http_error(400, "url is required");
    if (!supported(method)) http_error(400, "Unsupported HTTP method: " + method);
    // urlsplit would read "host/users" as a path with no host, so a scheme has to be put in front
    // first.
    if (url.find("://") == std::string::npos) url = "http://" + url;

    py::object parts;
    try {
        parts = native::import_attr("urllib.parse", "urlsplit")(url);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        http_error(400, "Invalid URL: " + utf8(py::str(e.value())));
    }
    // The query is left out of both base_url and path, so the probes below are sent without it.
    const std::string base_url = utf8(py::str(parts.attr("scheme")).attr("lower")()) + "://" + utf8(parts.attr("netloc"));
    const std::string raw_path = utf8(parts.attr("path"));
    const std::string path = raw_path.empty() ? "/" : raw_path;

    py::dict proposal;
    proposal["http_method"] = method;
    proposal["path"] = path;
    proposal["base_url"] = base_url;
    proposal["summary"] = "";
    proposal["description"] = "";
    // The proposal holds this same dict, so the lists stored in `parameters` further down show up
    // in the proposal as well.
    py::dict parameters;
    parameters["path"] = py::list();
    parameters["query"] = py::list();
    proposal["parameters"] = parameters;
    proposal["request_body"] = py::none();
    proposal["response_type"] = "object";

    py::tuple analysis = pelmar_attr("_analyze_url_for_params")(parts);
    // The template is taken only if the analysis found a path parameter; a wholly literal path
    // stays as written.
    if (py::len(analysis[0])) {
        proposal["path"] = analysis[1];
        parameters["path"] = analysis[0];
    }
    if (py::len(analysis[2])) parameters["query"] = analysis[2];

    // Without httpx no request can be made, so the proposal from the URL alone is returned, with
    // the method and path as its texts.
    try {
        py::module_::import("httpx");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ImportError)) throw;
        py::str line = py::str(proposal["http_method"]) + py::str(" ") + py::str(proposal["path"]);
        proposal["summary"] = line;
        proposal["description"] = line;
        return proposal;
    }
    // Has to come before the first request. The document addresses and both probes share base_url,
    // so this one check covers their origin.
    py::object refused = refused_origin(py::str(base_url + path));
    if (!refused.is_none()) http_error(400, "Outbound address not allowed: " + utf8(refused));

    try {
        // Passes the concrete path, not the template: path_key_matches needs real segments to set
        // against the document's placeholders.
        pelmar_attr("_try_openapi_spec")(base_url, path, method, proposal);
    } catch (py::error_already_set& e) {
        // An HTTPException already carries its own status and detail, so it passes unchanged.
        if (!e.matches(PyExc_Exception) || is_http_exception(e)) throw;
        http_error(502, "Auto-discovery failed: " + utf8(py::str(e.value())));
    }

    // Uses the path as typed, since a template with braces would not address an existing resource.
    const std::string endpoint = base_url + path;
    try {  // the Allow probe
        auto [response, ignored] = fetch(endpoint, false);
        py::object allow = response.attr("headers").attr("get")("allow");
        if (!allow.is_none() && truthy(allow)) {
            const std::string upper = utf8(py::str(allow).attr("upper")());
            // Only an Allow header that lacks the requested method changes the proposal, which
            // then takes the first method listed: for PATCH and "post, get" the result is POST.
            if (upper.find(method) == std::string::npos) {
                py::list items = py::str(allow).attr("split")(",");
                proposal["http_method"] = py::str(items[0]).attr("strip")().attr("upper")();
            }
        }
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
    try {  // the response probe
        auto [response, raw] = fetch(endpoint, true);
        const long status = response.attr("status_code").cast<long>();
        // A status below 500, a 404 included, is taken as an answer from the endpoint and
        // overwrites the response type and texts, even those from the document. A server error or
        // a body over the cap leaves them as they are.
        if (status < 500 && !raw.is_none()) {
            // Stays "string" when the answer is not JSON or can't be parsed. A parsed list becomes
            // "array", and any other JSON value, even a bare number, becomes "object".
            py::object type = py::str("string");
            if (content_type(response).find("json") != std::string::npos) {
                try {
                    py::object value = native::import_attr("json", "loads")(decoded(raw, response));
                    type = py::str(PyList_Check(value.ptr()) ? "array" : "object");
                } catch (py::error_already_set& e) {
                    if (!e.matches(PyExc_Exception)) throw;
                }
            }
            proposal["response_type"] = type;
            // The path goes in as an argument, so the braces of "/users/{id}" are not read as
            // format fields.
            py::str line = py::str("{} {} \u2014 returns {} (status {})")
                               .format(proposal["http_method"], proposal["path"], type, py::int_(status));
            proposal["description"] = line;
            proposal["summary"] = line;
        }
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
    return proposal;
}

// ---- the document import --------------------------------------------------------------------------

// 400 when a parsed document is nested deeper or holds more values than the import takes (each use
// of a shared value, such as a YAML alias, counts).
void check_document_size(const py::object& document) {
    // An explicit stack replaces recursion, so deep nesting can't exhaust the C++ stack. The
    // pointers are borrowed and stay valid because the document holds the values and nothing
    // changes it during the walk.
    std::vector<std::pair<PyObject*, long long>> stack{{document.ptr(), 1}};
    long long nodes = 0;
    while (!stack.empty()) {
        auto [node, depth] = stack.back();
        stack.pop_back();
        // Counts scalars as well as containers, but not dict keys. Exactly the limit still passes.
        // No value is remembered as visited, so a container that contains itself also ends at one
        // of the two limits.
        if (++nodes > kMaxDocumentNodes)
            http_error(400, "The document is too large: more than " + std::to_string(kMaxDocumentNodes) + " nodes");
        const bool container = PyDict_Check(node) || PyList_Check(node);
        if (!container) continue;
        // Comes after the container test, so a scalar one level below the deepest permitted
        // container is still accepted.
        if (depth > kMaxDocumentDepth)
            http_error(400, "The document is nested too deeply: more than " + std::to_string(kMaxDocumentDepth) +
                                " levels");
        if (PyDict_Check(node)) {
            PyObject *key, *value;
            Py_ssize_t pos = 0;
            while (PyDict_Next(node, &pos, &key, &value)) stack.emplace_back(value, depth + 1);
        } else {
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(node); ++i) stack.emplace_back(PyList_GET_ITEM(node, i), depth + 1);
        }
    }
}

void extend(py::list& into, const py::object& more) {
    for (py::handle item : more) into.append(item);
}

// An upload takes precedence over a URL. An upload that belcroft rejects is answered with 400,
// whereas a URL it can't read as a document falls back to single-endpoint discovery.
py::object discover_spec_work(py::object spec_url, py::object http_method, py::object content, py::object filename) {
    py::list warnings;
    py::object document = py::none();
    py::str hint("");
    py::object belcroft_error = native::import_attr(kBelcroft, "BelcroftError");
    // A URL of nothing but spaces counts as not given.
    const bool url_given = !spec_url.is_none() && truthy(py::str(spec_url).attr("strip")());

    if (!content.is_none()) {
        const long long cap = max_download_bytes();
        // The coroutine reads at most one byte more than the cap, so an oversized upload shows up
        // here without having been read in full.
        if (static_cast<long long>(PyBytes_Size(content.ptr())) > cap)
            http_error(413, "The uploaded file is larger than " + std::to_string(cap) + " bytes");
        const std::string name = (filename.is_none() || !truthy(filename)) ? "uploaded file" : utf8(filename);
        try {
            py::tuple parsed = native::import_attr(kBelcroft, "parse_spec_upload")(content, name);
            document = parsed[0];
            extend(warnings, parsed[1]);
        } catch (py::error_already_set& e) {
            // Only belcroft's own error means a bad document; anything else goes on unchanged.
            if (!e.matches(belcroft_error)) throw;
            http_error(400, utf8(py::str(e.value())));
        }
    } else if (url_given) {
        std::string url = utf8(py::str(spec_url).attr("strip")());
        if (url.find("://") == std::string::npos) url = "https://" + url;
        py::object parts;
        try {
            parts = native::import_attr("urllib.parse", "urlsplit")(url);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_ValueError)) throw;
            http_error(400, "Invalid URL: " + utf8(py::str(e.value())));
        }
        // Only the origin of the given URL is kept and later handed to the operation parser with
        // the document.
        hint = py::str(utf8(parts.attr("scheme")) + "://" + utf8(parts.attr("netloc")));
        try {
            py::tuple fetched = native::import_attr(kBelcroft, "fetch_spec_from_url")(url);
            document = fetched[0];
            extend(warnings, fetched[1]);
        } catch (py::error_already_set& e) {
            if (!e.matches(belcroft_error)) throw;
            // The failure is dropped here because the fallback below tries the same URL as a
            // single endpoint.
            document = py::none();
        }
    } else {
        http_error(400, "Provide spec_url or upload a file");
    }

    py::dict answer;
    if (document.is_none()) {
        // Without a URL there is no endpoint to probe, so the fallback can't help.
        if (!url_given) http_error(400, "The uploaded file is not a parseable OpenAPI/Swagger document.");
        // Built in the shape of a handler request, so that discover_api_endpoint applies its own
        // checks of the method, the URL and the origin.
        py::dict request;
        request["url"] = py::str(spec_url).attr("strip")();
        request["http_method"] = (http_method.is_none() || !truthy(http_method)) ? py::object(py::str("GET")) : http_method;
        py::dict proposal = discover_api_endpoint(request);
        py::object path = get(proposal, "path");
        // discover_api_endpoint sets neither operation_id nor tags, so they are added here; the
        // path serves as the id.
        proposal["operation_id"] = (path.is_none() || !truthy(path)) ? py::object(py::str("")) : path;
        proposal["tags"] = py::list();
        warnings.append(py::str("Not a recognized OpenAPI/Swagger spec \u2014 used single-endpoint heuristic discovery "
                                "instead."));
        py::list operations;
        operations.append(proposal);
        answer["source"] = "heuristic";
        answer["operations"] = operations;
        answer["warnings"] = warnings;
        return answer;
    }

    // Must precede the parser, so that it never works through a document beyond the limits.
    check_document_size(document);
    py::tuple parsed = native::import_attr(kBelcroft, "parse_openapi_operations")(document, hint);
    py::list operations = py::list(parsed[0]);
    extend(warnings, parsed[1]);
    if (static_cast<std::size_t>(py::len(operations)) > kMaxOperations) {
        // Computed before the list is cut, since the next line replaces it: with 2345 operations,
        // 345 are reported as dropped.
        const std::size_t dropped = py::len(operations) - kMaxOperations;
        operations = py::list(operations[py::slice(0, static_cast<py::ssize_t>(kMaxOperations), 1)]);
        warnings.append(py::str("The document has more than " + std::to_string(kMaxOperations) + " operations: only the first " +
                                std::to_string(kMaxOperations) + " were kept and " + std::to_string(dropped) +
                                " were dropped."));
    }
    answer["source"] = "openapi_spec";
    answer["operations"] = operations;
    answer["warnings"] = warnings;
    return answer;
}

// The coroutine of the document import: the upload read on the event loop (at most one byte over the
// cap), the rest of the work on a worker thread.
constexpr const char* kImportFlow = R"PY(
async def _discover_spec_flow(work, spec_url, http_method, file, cap):
    from anyio import to_thread

    content = name = None
    if file is not None:
        content = await file.read(cap + 1)
        name = file.filename
    return await to_thread.run_sync(work, spec_url, http_method, content, name)
)PY";

}  // namespace

void bind_discovery_admin(py::module_& m) {
    // discover_api_endpoint fetches this function by name through pelmar_attr, so the name here
    // and the one there must agree.
    m.def("_try_openapi_spec", &try_openapi_spec, py::arg("base_url"), py::arg("endpoint_path"), py::arg("http_method"),
          py::arg("discovered"),
          "Refines a discovery proposal in place from the service's published OpenAPI document (the first of "
          "/openapi.json, /api/openapi.json, /docs/openapi.json and /swagger.json that is one) when one of its "
          "path keys names the endpoint.");
    py::object reg = m.attr("_register_handler");
    reg("discover_api_endpoint", py::cpp_function(&discover_api_endpoint, py::arg("body")));

    // The dict becomes the coroutine function's globals and lives on with it. `__builtins__` has
    // to be set for the import inside to work, and `__name__` becomes the function's module name.
    py::dict scope;
    scope["__builtins__"] = native::loaded_module("builtins");
    scope["__name__"] = native::module_name(m);
    py::exec(kImportFlow, scope);
    py::object flow = scope["_discover_spec_flow"];
    m.attr("_discover_spec_flow") = flow;
    // A Python callable is needed because the coroutine hands it to a worker thread; its four
    // positional arguments must keep the order used there.
    py::object work = py::cpp_function(&discover_spec_work, py::arg("spec_url"), py::arg("http_method"),
                                       py::arg("content"), py::arg("filename"));
    m.attr("_discover_spec_work") = work;
    // Calling this handler only creates the coroutine; the work starts when the caller awaits it.
    // Both helpers and the byte cap are looked up on each call, not once at binding time.
    reg("discover_api_spec",
        py::cpp_function(
            [m](py::object spec_url, py::object http_method, py::object file) {
                py::module_ self = m;
                return self.attr("_discover_spec_flow")(self.attr("_discover_spec_work"), spec_url, http_method, file,
                                                        py::int_(max_download_bytes()));
            },
            py::arg("spec_url") = py::none(), py::arg("http_method") = py::none(), py::arg("file") = py::none()));
}

}  // namespace kestrum::pelmar::api_tools
