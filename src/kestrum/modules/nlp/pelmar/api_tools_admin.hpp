#pragma once
// The API-tool administration handlers (registry listing, editing, creation, deletion, bulk switching,
// refresh, the candidate catalogue, the live tool test, single-endpoint discovery and the OpenAPI
// document import) and the plain cores they share. The registry itself, its lock and its writer belong
// to fennick; the catalogue to dunmere; the document reading to belcroft: all reached at call time.
#include <pybind11/pybind11.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrum::pelmar::api_tools {

namespace py = pybind11;

// ---- plain cores (no Python objects; safe without the GIL) ---------------------------------------

// The slice [begin, end) of n records that `_start` and `_end` select (negative values count from the end).
struct Window {
    std::size_t begin = 0;
    std::size_t end = 0;
};
Window page_window(long long start, long long end, std::size_t n);

// `base` when `taken` says it is free, else the first free of base_2, base_3, ...
std::string next_free_key(const std::string& base, const std::function<bool(const std::string&)>& taken);

// base.rstrip("/") + "/" + path.lstrip("/").
std::string join_base_and_path(std::string_view base, std::string_view path);
std::string rstrip_slashes(std::string_view text);
std::string lstrip_slashes(std::string_view text);

// Every "{name}" in `text` replaced by `value`.
std::string replace_placeholder(std::string_view text, std::string_view name, std::string_view value);

// A value percent-encoded as one path segment (unreserved characters kept).
std::string encode_segment(std::string_view value);

// urllib.parse.unquote(text) (UTF-8, invalid sequences replaced as CPython replaces them).
std::string unquote(std::string_view text);

// A segment's classification: base name ("" for a literal segment) and type.
struct SegmentClass {
    std::string base;
    std::string type;
};
SegmentClass classify_segment(std::string_view decoded);

// Whether the (Unicode) text matches the discovery's numeric pattern ^-?\d+(\.\d+)?$ (re.match).
bool numeric_text(std::string_view text);

struct PathParam {
    std::string name;
    std::string type;
    std::string base;
};
struct QueryParam {
    std::string name;
    std::string type;
    std::string value;
};
struct UrlAnalysis {
    std::vector<PathParam> path_params;
    std::string template_path;
    std::vector<QueryParam> query_params;
};
// The path and query analysis of a split URL (its path as written and its query string).
UrlAnalysis analyze_url(std::string_view path, std::string_view query);

// Whether an OpenAPI path key names the endpoint path (exact, brace-free, or placeholders standing for
// one segment with the key's literal parts matched literally and the whole path covered).
bool path_key_matches(std::string_view key, std::string_view endpoint_path);

// ---- glue shared by the handler files ------------------------------------------------------------

inline constexpr const char* kFennick = "kestrum.modules.nlp.nlp_agentic_logic.fennick";
inline constexpr const char* kDunmere = "kestrum.modules.nlp.nlp_agentic_logic.dunmere";
inline constexpr const char* kBelcroft = "kestrum.modules.nlp.nlp_agentic_logic.belcroft";
inline constexpr const char* kBrokenRegistry =
    "api_tools_registry.json cannot be read or parsed; nothing was changed";

bool truthy(py::handle value);
bool is_text(py::handle value);
std::string utf8(py::handle text);  // str(value) as UTF-8
py::object get(py::handle mapping, const char* key, py::object fallback = py::none());
bool has(py::handle mapping, const char* key);
[[noreturn]] void http_error(int status, const std::string& detail);
[[noreturn]] void http_error_object(int status, const py::object& detail);
// Whether a caught error is fastapi's HTTPException; its detail.
bool is_http_exception(const py::error_already_set& e);
py::object http_detail(const py::error_already_set& e);
py::object pelmar_attr(const char* name);
py::object module_constant(const char* name);

// Checks of request values shared by the handlers (400 naming the field).
void require_text(py::handle body, const char* field, bool null_allowed = false);
void require_parameters_shape(py::handle value, const char* field = "parameters");
bool is_json_bool(py::handle value);
py::list text_list(py::handle items);  // a new list of str() of each item

// The refused origin of an outbound URL (None: allowed), through fennick's one check; URLs the client
// cannot send anywhere (no http/https scheme or no host) are left to the client to refuse.
py::object refused_origin(const py::object& url);
// The byte cap of downloads and answers (fennick's setting reader).
long long max_download_bytes();
// A streamed response's body, at most `cap` bytes; None when it is longer.
py::object read_capped(const py::object& response, long long cap);

void bind_registry_admin(py::module_& m);
void bind_candidates_admin(py::module_& m);
void bind_live_test(py::module_& m);
void bind_discovery_admin(py::module_& m);

}  // namespace kestrum::pelmar::api_tools

namespace kestrum::pelmar {
// The API-tool administration handlers of routes 67 to 83 (after the routes are declared).
void bind_api_tools_admin(pybind11::module_& m);
inline bool supported(const std::string& method) {
    return method == "GET" || method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
}

}  // namespace kestrum::pelmar
