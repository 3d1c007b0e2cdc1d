// The glue the API-tool administration handlers share (request checks, HTTP errors, the outbound
// check and the capped body read), and the registration of the handlers of routes 67 to 83.
#include "api_tools_admin.hpp"

#include "chat_endpoints.hpp"
#include "kestrum/native/py_bridge.hpp"
#include "pelmar.hpp"

namespace kestrum::pelmar::api_tools {

// PyObject_IsTrue can run Python code and returns -1 with an exception set when that fails. The
// exception must be thrown here, or it would stay pending and surface in some later call.
bool truthy(py::handle value) {
    const int r = PyObject_IsTrue(value.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

bool is_text(py::handle value) { return PyUnicode_Check(value.ptr()); }

std::string utf8(py::handle value) {
    // A value that is not text goes through str() first, so 5 gives "5" and None gives "None".
    py::str text = is_text(value) ? py::reinterpret_borrow<py::str>(value) : py::str(value);
    Py_ssize_t n = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &n);
    if (data == nullptr) {
        // Lone surrogates (json.loads lets "\ud800" through): their text with replacements.
        PyErr_Clear();
        py::object bytes = text.attr("encode")("utf-8", "replace");
        return std::string(py::bytes(bytes));
    }
    // The length is passed along so that text with a NUL character inside is kept whole.
    return std::string(data, static_cast<std::size_t>(n));
}

// Unlike dict.get, this accepts any object and returns the fallback for one that is not a dict. A
// key present with None gives None, not the fallback; use has() to tell an absent key from a null
// one.
py::object get(py::handle mapping, const char* key, py::object fallback) {
    if (!PyDict_Check(mapping.ptr())) return fallback;
    PyObject* v = PyDict_GetItemString(mapping.ptr(), key);
    // PyDict_GetItemString returns a borrowed reference, so a new one is taken; stealing it would
    // drop a reference the dict owns.
    return v == nullptr ? fallback : py::reinterpret_borrow<py::object>(v);
}

bool has(py::handle mapping, const char* key) {
    return PyDict_Check(mapping.ptr()) && PyDict_GetItemString(mapping.ptr(), key) != nullptr;
}

// Callers count on this not returning: the shape checks below go on to use the value right after
// it.
void http_error(int status, const std::string& detail) { chat::http_error(status, detail); }
void http_error_object(int status, const py::object& detail) { chat::http_error(status, detail); }

bool is_http_exception(const py::error_already_set& e) {
    return e.matches(native::import_attr("fastapi", "HTTPException"));
}

// Reads detail unconditionally, so test the error with is_http_exception first.
py::object http_detail(const py::error_already_set& e) { return e.value().attr("detail"); }

py::object pelmar_attr(const char* name) { return chat::attr(name); }
py::object module_constant(const char* name) { return chat::attr(name); }

// An absent field passes, and so does a body that is not a dict, because has() is false for both.
// A null passes only with null_allowed; a number gives a 400.
void require_text(py::handle body, const char* field, bool null_allowed) {
    if (!has(body, field)) return;
    py::object value = get(body, field);
    if (is_text(value) || (null_allowed && value.is_none())) return;
    http_error(400, std::string(field) + " must be text");
}

void require_parameters_shape(py::handle value, const char* field) {
    const std::string message = std::string(field) +
                                " must be an object whose path, query and body members are lists of parameter objects";
    if (!PyDict_Check(value.ptr())) http_error(400, message);
    // Each part may be absent or null. {"path": [{}], "query": null} passes, while {"path": {}}
    // and {"path": ["id"]} give a 400. The members inside a parameter object are not looked at.
    for (const char* part : {"path", "query", "body"}) {
        py::object items = get(value, part);
        if (items.is_none()) continue;
        if (!PyList_Check(items.ptr())) http_error(400, message);
        for (py::handle item : items)
            if (!PyDict_Check(item.ptr())) http_error(400, message);
    }
}

// Accepts True and False themselves; 1 and 0 are refused, which truthy() would not do.
bool is_json_bool(py::handle value) { return PyBool_Check(value.ptr()); }

py::list text_list(py::handle items) {
    py::list out;
    for (py::handle item : items) out.append(py::str(item));
    return out;
}

// None means that no origin was refused, or that the URL was not one to ask about: it did not
// parse, is not http or https, or has no host. Anything else is the answer of the origin check.
py::object refused_origin(const py::object& url) {
    py::object parsed;
    try {
        parsed = native::import_name("httpx", "URL")(url);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return py::none();  // the client refuses it in its own words; nothing can be sent
    }
    const std::string scheme = utf8(parsed.attr("scheme"));
    if ((scheme != "http" && scheme != "https") || !truthy(parsed.attr("host"))) return py::none();
    return native::import_attr(kFennick, "_refused_outbound_origin")(url);
}

long long max_download_bytes() {
    return native::import_attr(kFennick, "_max_download_bytes")().cast<long long>();
}

// Returns None once the body passes the cap, else the bytes. With a cap of 10, chunks of 6 and 4
// are returned and chunks of 6 and 5 give None. An empty body gives empty bytes, so compare with
// None and don't test for truth. iter_bytes yields decoded content, so a compressed body counts at
// its unpacked size. Closing the response is left to the caller.
py::object read_capped(const py::object& response, long long cap) {
    py::list chunks;
    long long total = 0;
    for (py::handle chunk : py::iter(response.attr("iter_bytes")())) {
        total += static_cast<long long>(PyBytes_GET_SIZE(chunk.ptr()));
        // Tested before the chunk is kept, so the chunks held never add up to more than the cap.
        if (total > cap) return py::none();
        chunks.append(chunk);
    }
    return py::bytes("").attr("join")(chunks);
}

namespace {

// Records built with the C API and interned keys (discovery builds a few per URL).
void put(PyObject* d, const char* key, PyObject* value) {
    // Takes over the caller's reference to value. Null means that the call creating it failed with
    // an exception set, so callers can pass a result straight in without checking it.
    if (value == nullptr) throw py::error_already_set();
    const int r = PyDict_SetItem(d, native::interned(key).ptr(), value);
    // PyDict_SetItem takes its own reference, so ours is dropped, and before the result is tested,
    // so that a failure doesn't leak it.
    Py_DECREF(value);
    if (r < 0) throw py::error_already_set();
}

// Returns a new reference for put() to consume. Bytes that are not valid UTF-8, as
// percent-decoding can produce, become replacement characters and don't raise.
PyObject* text(const std::string& s) { return PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace"); }

py::object path_param_record(const PathParam& p) {
    py::object d = py::reinterpret_steal<py::object>(PyDict_New());
    if (!d) throw py::error_already_set();
    put(d.ptr(), "name", text(p.name));
    put(d.ptr(), "type", text(p.type));
    // put() releases what it is given, so the shared True object needs a reference of its own
    // here.
    put(d.ptr(), "required", Py_NewRef(Py_True));
    put(d.ptr(), "description", text("Path parameter: " + p.base));
    return d;
}

// A query parameter is recorded as optional, with the value seen in the URL as its default. The
// default is stored as text whatever the type says: page=2 gives "2".
py::object query_param_record(const QueryParam& p) {
    py::object d = py::reinterpret_steal<py::object>(PyDict_New());
    if (!d) throw py::error_already_set();
    put(d.ptr(), "name", text(p.name));
    put(d.ptr(), "type", text(p.type));
    put(d.ptr(), "required", Py_NewRef(Py_False));
    put(d.ptr(), "description", text("Query parameter: " + p.name));
    put(d.ptr(), "default", text(p.value));
    return d;
}

}  // namespace

}  // namespace kestrum::pelmar::api_tools

namespace kestrum::pelmar {

void bind_api_tools_admin(py::module_& m) {
    using namespace api_tools;
    m.attr("_API_TOOL_TEST_TIMEOUT_SECONDS") = 30.0;
    m.attr("_API_DISCOVERY_TIMEOUT_SECONDS") = 10.0;

    m.def(
        "_classify_segment",
        [](const std::string& segment) {
            SegmentClass c = classify_segment(segment);
            return py::make_tuple(c.base.empty() ? py::object(py::none()) : py::object(py::str(c.base)), c.type);
        },
        py::arg("segment"),
        "(base name or None, type) of one decoded path segment: ('id', 'integer'), ('uuid', 'string'), "
        "('date', 'string'), ('id', 'string') or (None, '') for a literal segment.");
    m.def(
        "_analyze_url_for_params",
        [](py::object parsed) {
            const std::string path = utf8(parsed.attr("path")), query = utf8(parsed.attr("query"));
            const UrlAnalysis a = analyze_url(path, query);  // microseconds: the GIL is kept
            py::list path_params, query_params;
            for (const PathParam& p : a.path_params) path_params.append(path_param_record(p));
            for (const QueryParam& q : a.query_params) query_params.append(query_param_record(q));
            return py::make_tuple(path_params, a.template_path, query_params);
        },
        py::arg("parsed"),
        "(path parameters, templated path, query parameters) of a split URL (its .path and .query).");
    m.def(
        "_first_matching_path_key",
        [](py::list keys, const std::string& endpoint_path, std::size_t start) -> py::object {
            std::vector<std::string> texts;
            texts.reserve(py::len(keys));
            // The keys are copied to C++ strings first, because Python objects must not be touched
            // once the GIL is released. A key that is not text still takes a slot, so that an
            // index in texts is also the index in keys.
            for (py::handle k : keys) texts.push_back(is_text(k) ? utf8(k) : std::string("\x01"));
            // The size stands for "not found". A start at or past the end skips the loop and gives
            // None as well.
            std::size_t found = texts.size();
            {
                // The block ends before the return, which creates Python objects and needs the GIL
                // back.
                py::gil_scoped_release released;
                for (std::size_t i = start; i < texts.size(); ++i)
                    if (path_key_matches(texts[i], endpoint_path)) {
                        found = i;
                        break;
                    }
            }
            return found == texts.size() ? py::object(py::none()) : py::object(py::int_(found));
        },
        py::arg("keys"), py::arg("endpoint_path"), py::arg("start") = 0,
        "The index of the first OpenAPI path key from `start` that names the endpoint path, or None.");

    bind_live_test(m);
    bind_registry_admin(m);
    bind_candidates_admin(m);
    bind_discovery_admin(m);
}

}  // namespace kestrum::pelmar
