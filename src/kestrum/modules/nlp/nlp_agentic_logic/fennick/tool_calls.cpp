// Running an API tool: the HTTP call to its endpoint (names mapped back, path values put into the
// URL template, query and body split, the service token on calls to the application itself) and the
// call of a built-in utility. Every failure comes back as marker text; nothing raises. The check of
// outbound addresses lives here too, for every fetch of an outside address.
#include <cstdio>
#include <string>
#include <vector>

#include "kestrum/native/py_bridge.hpp"
#include "tool_list.hpp"

namespace kestrum::fennick::tools {

namespace {

constexpr const char* kDefaultSelfBase = "http://127.0.0.1:8000";
constexpr long long kDefaultMaxBytes = 10LL * 1024 * 1024;

py::object config() {
    return native::import_name("kestrum.modules.nlp.platform.tamberl", "dw_obtain_config")();
}

std::string utf8(py::handle text) {
    Py_ssize_t n = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &n);
    if (!data) throw py::error_already_set();
    return std::string(data, static_cast<size_t>(n));
}

bool is_unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
           c == '-' || c == '~';
}

// A name character of a placeholder: a letter or digit (any script) or "_".
bool name_char(char32_t c) {
    if (c == U'_') return true;
    if (c < 128) return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9');
    return Py_UNICODE_ISALNUM(static_cast<Py_UCS4>(c));
}

}  // namespace

std::string percent_encode_segment(const std::string& bytes) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    out.reserve(bytes.size());
    for (unsigned char c : bytes) {
        if (is_unreserved(c)) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

std::u32string fill_placeholders(const std::u32string& url, const std::vector<std::pair<std::u32string, std::u32string>>& values) {
    std::u32string out;
    out.reserve(url.size());
    size_t i = 0;
    while (i < url.size()) {
        if (url[i] == U'{') {
            size_t j = i + 1;
            while (j < url.size() && name_char(url[j])) ++j;
            if (j > i + 1 && j < url.size() && url[j] == U'}') {
                std::u32string name = url.substr(i + 1, j - i - 1);
                const std::u32string* found = nullptr;
                for (const auto& [key, value] : values)
                    if (key == name) found = &value;
                if (found) {
                    out += *found;
                    i = j + 1;
                    continue;
                }
                out += url.substr(i, j + 1 - i);
                i = j + 1;
                continue;
            }
        }
        out.push_back(url[i]);
        ++i;
    }
    return out;
}

std::string origin_text(const std::string& scheme, const std::string& host, long long port) {
    std::string s = scheme;
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string h = host;
    for (char& c : h) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (port < 0) port = s == "https" ? 443 : s == "http" ? 80 : -1;
    bool ipv6 = h.find(':') != std::string::npos;
    std::string out = s + "://" + (ipv6 ? "[" + h + "]" : h);
    if (port >= 0) out += ":" + std::to_string(port);
    return out;
}

std::vector<std::string> split_list(const std::string& text) {
    std::vector<std::string> items;
    std::string cur;
    for (char c : text) {
        if (c == ',' || c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            if (!cur.empty()) items.push_back(cur);
            cur.clear();
        } else {
            cur.push_back(c);
        }
    }
    if (!cur.empty()) items.push_back(cur);
    return items;
}

// The origin (scheme://host:port, default ports filled, user info left out) of an httpx.URL or URL text.
std::string url_origin(py::handle url) {
    py::object parsed = native::import_name("httpx", "URL")(url);
    py::object port = parsed.attr("port");
    return origin_text(utf8(parsed.attr("scheme")), utf8(parsed.attr("host")),
                       port.is_none() ? -1 : port.cast<long long>());
}

namespace {

// True when the URL carries user info ("user:password@" before the host).
bool has_user_info(py::handle url) {
    py::object parsed = native::import_name("httpx", "URL")(url);
    return truthy(parsed.attr("userinfo"));
}

}  // namespace

py::str self_base_url() {
    py::dict kwargs;
    kwargs["fallback"] = kDefaultSelfBase;
    py::object value = config().attr("get")("nlp", "api_tools_self_base_url", **kwargs);
    std::string text = value.is_none() ? "" : utf8(py::str(value));
    size_t a = text.find_first_not_of(" \t");
    size_t b = text.find_last_not_of(" \t");
    text = a == std::string::npos ? "" : text.substr(a, b - a + 1);
    return py::str(text.empty() ? kDefaultSelfBase : text);
}

long long max_download_bytes() {
    py::dict kwargs;
    kwargs["fallback"] = kDefaultMaxBytes;
    long long n = config().attr("getint")("nlp", "api_tools_max_download_bytes", **kwargs).cast<long long>();
    return n > 0 ? n : kDefaultMaxBytes;
}

py::object refused_outbound_origin(py::object url) {
    std::string origin = url_origin(url);
    if (origin == url_origin(self_base_url())) return py::none();
    py::dict kwargs;
    kwargs["fallback"] = "";
    py::object listed = config().attr("get")("nlp", "api_tools_outbound_allow_list", **kwargs);
    for (const std::string& item : split_list(listed.is_none() ? "" : utf8(py::str(listed)))) {
        std::string allowed;
        try {
            allowed = url_origin(py::str(item));
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            continue;
        }
        if (allowed == origin) return py::none();
    }
    return py::str(origin);
}

namespace {

struct HttpCall {
    py::str method;
    py::str url_template;
    py::str base;
    py::list path_params;
    py::list query_params;
    py::dict name_map;
    double timeout_seconds;
    bool self_call;
};

py::str error_of(const py::error_already_set& e) {
    try {
        return py::str(e.value());
    } catch (...) {
        return py::str("unknown error");
    }
}

py::str call_failed(const HttpCall& call, py::handle url, py::handle reason) {
    return py::str(py::str("[TOOL_ERROR] Error calling {} {}: {}").format(call.method, url, reason));
}

bool same_text(py::handle a, const char* b) {
    return PyUnicode_Check(a.ptr()) && PyUnicode_CompareWithASCIIString(a.ptr(), b) == 0;
}

// The body of a streamed response, at most `cap` bytes; None when it is longer.
py::object read_capped(py::handle response, long long cap) {
    py::list chunks;
    long long total = 0;
    for (py::handle chunk : py::iter(response.attr("iter_bytes")())) {
        total += static_cast<long long>(PyBytes_GET_SIZE(chunk.ptr()));
        if (total > cap) return py::none();
        chunks.append(chunk);
    }
    return py::bytes("").attr("join")(chunks);
}

// Closes a client or response when the scope ends, whichever way.
class Closing {
public:
    explicit Closing(py::object target) : target_(std::move(target)) {}
    ~Closing() {
        try {
            target_.attr("close")();
        } catch (py::error_already_set& e) {
            e.discard_as_unraisable(__func__);
        } catch (...) {
        }
    }
    Closing(const Closing&) = delete;
    Closing& operator=(const Closing&) = delete;

private:
    py::object target_;
};

py::str execute(const HttpCall& call, py::kwargs kwargs) {
    py::object url = call.base + call.url_template;
    try {
        // Names: each argument under its registry name.
        py::dict args;
        for (auto item : kwargs) {
            py::object key = py::reinterpret_borrow<py::object>(item.first);
            py::object mapped = call.name_map.attr("get")(key, key);
            args[mapped] = item.second;
        }
        // Path values into the template.
        std::vector<std::pair<std::u32string, std::u32string>> kept;
        for (py::handle param : call.path_params) {
            py::object name = param.attr("__getitem__")("name");
            if (!args.contains(name)) continue;
            py::object value = py::str(args.attr("pop")(name));
            if (same_text(value, "") || same_text(value, ".") || same_text(value, ".."))
                return call_failed(call, url, py::str("invalid path value for '{}'").format(name));
            std::string encoded = percent_encode_segment(utf8(value));
            kept.emplace_back(code_points(py::str(name)), std::u32string(encoded.begin(), encoded.end()));
        }
        if (!kept.empty()) url = from_code_points(fill_placeholders(code_points(url), kept));
        // Query and body.
        py::set query_names;
        for (py::handle param : call.query_params) query_names.add(param.attr("__getitem__")("name"));
        py::dict query, body;
        for (auto item : args) {
            if (query_names.contains(item.first))
                query[item.first] = item.second;
            else
                body[item.first] = item.second;
        }
        // Where the call goes: the application itself (the only origin that sees the token) or an
        // allowed outside origin. The token follows the address actually requested, never the entry's
        // kind alone: a path can move the host of a self-call ("@other.example/x" after a base without
        // a trailing "/"), and user info in front of a host is refused outright.
        py::object refused = refused_outbound_origin(url);
        if (!refused.is_none())
            return call_failed(call, url, py::str("Outbound address not allowed: {}").format(refused));
        if (has_user_info(url)) return call_failed(call, url, py::str("URL with user info not allowed"));
        py::dict headers;
        if (call.self_call && url_origin(url) == url_origin(self_base_url())) {
            py::object token = state("_get_service_token")();
            if (!token.is_none() && truthy(token)) headers["Authorization"] = py::str("Bearer ") + py::str(token);
        }
        py::dict options;
        if (len(query)) options["params"] = query;
        if (len(headers)) options["headers"] = headers;
        bool bodiless = same_text(call.method, "GET") || same_text(call.method, "DELETE");
        if (!bodiless && len(body)) options["json"] = body;

        long long cap = max_download_bytes();
        py::object client = native::import_name("httpx", "Client")(py::arg("timeout") = call.timeout_seconds);
        Closing close_client(client);
        py::object response = client.attr("send")(client.attr("build_request")(call.method, url, **options),
                                                  py::arg("stream") = true);
        Closing close_response(response);
        py::object raw = read_capped(response, cap);
        if (raw.is_none())
            return call_failed(call, url, py::str("Response body larger than {} bytes").format(py::int_(cap)));
        py::object encoding = response.attr("encoding");
        if (encoding.is_none()) encoding = py::str("utf-8");
        py::object text = raw.attr("decode")(encoding, "replace");
        long status = response.attr("status_code").cast<long>();
        py::object result = status >= 400 ? py::object(py::str("[TOOL_ERROR {}] {}").format(py::int_(status), text)) : text;
        return py::str(result);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return call_failed(call, url, error_of(e));
    } catch (const std::exception& e) {
        return call_failed(call, url, py::str(e.what()));
    }
}

}  // namespace

py::object make_http_executor(py::str method, py::str url_template, py::str base, py::list path_params,
                              py::list query_params, py::dict name_map, double timeout_seconds, bool self_call) {
    auto call = std::make_shared<HttpCall>(HttpCall{method, url_template, base, path_params, query_params, name_map,
                                                    timeout_seconds, self_call});
    return py::cpp_function([call](py::kwargs kwargs) -> py::object { return execute(*call, kwargs); },
                            py::name("_execute"),
                            py::doc("_execute(**kwargs) -> str\nCalls the tool's endpoint; failures as marker text."));
}

py::object make_builtin_executor(py::object executor_fn, py::object tool_key) {
    return py::cpp_function(
        [executor_fn, tool_key](py::kwargs kwargs) -> py::object {
            try {
                return executor_fn(**kwargs);
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_Exception)) throw;
                return py::str("[TOOL_ERROR] Error executing builtin tool '{}': {}").format(tool_key, error_of(e));
            }
        },
        py::name("_builtin_executor"),
        py::doc("_builtin_executor(**kwargs) -> str\nRuns the built-in utility; failures as marker text."));
}

void bind_tool_calls(py::module_& m) {
    m.def("_make_executor", &make_http_executor, py::arg("method"), py::arg("url_template"), py::arg("base"),
          py::arg("_path_params"), py::arg("_query_params"), py::arg("param_name_map"), py::arg("timeout_seconds"),
          py::arg("self_call"), "The HTTP executor of one tool: keyword arguments only, text result, never raises.");
    m.def("_refused_outbound_origin", &refused_outbound_origin, py::arg("url"),
          "None when a URL may be fetched (the application's own origin or one of "
          "nlp.api_tools_outbound_allow_list), else the refused origin as scheme://host:port.");
    m.def("_self_base_url", &self_base_url, "The application's own address for its self-calls (nlp.api_tools_self_base_url).");
    m.def("_max_download_bytes", &max_download_bytes, "The byte cap of a response body or download (nlp.api_tools_max_download_bytes).");
}

}  // namespace kestrum::fennick::tools
