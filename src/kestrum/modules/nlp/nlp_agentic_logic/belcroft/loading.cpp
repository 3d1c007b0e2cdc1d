// Getting an OpenAPI or Swagger document: downloaded from a URL (redirects followed here, hop by hop, each to
// an allowed origin; the body read up to a cap) or decoded from an uploaded file, then read as JSON or else
// YAML. Only a mapping with a top-level `openapi` or `swagger` key counts as a document.
#include "belcroft.hpp"

#include <string>
#include <vector>

#include "kestrum/native/py_bridge.hpp"
#include "kestrum/native/interned_text.hpp"

namespace kestrum::belcroft {

namespace {

using native::interned;

// httpx applies a single number to connecting, reading, writing and waiting for a pooled
// connection separately, so this does not bound the whole download.
constexpr double kFetchTimeoutSeconds = 20.0;
constexpr int kMaxRedirects = 20;

py::object error_type(const py::module_& m) { return m.attr(KS("BelcroftError")); }

// Builds the instance itself, so that the warnings travel on the exception along with the message.
// The default argument is evaluated at each call, so errors without warnings do not share one
// list.
[[noreturn]] void raise_belcroft(const py::module_& m, const std::string& message, py::list warnings = py::list()) {
    py::object exc = error_type(m)(message, warnings);
    PyErr_SetObject(error_type(m).ptr(), exc.ptr());
    throw py::error_already_set();
}

// Gives 0 for a scheme it does not know, which origin_of then stores when the URL names no port
// either.
long default_port(const std::string& scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    return 0;
}

// The origin of an httpx.URL as it is sent: user info left out, the scheme's default port filled in.
Origin origin_of(py::handle url) {
    Origin o;
    o.scheme = py::str(url.attr(KS("scheme"))).cast<std::string>();
    o.host = py::str(url.attr(KS("host"))).cast<std::string>();
    // Lowers ASCII letters only and leaves other bytes as they are, independent of the locale.
    for (char& c : o.host)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    py::object port = url.attr(KS("port"));
    // httpx reports None when the URL names no port, so an https address without one gets 443.
    o.port = port.is_none() ? default_port(o.scheme) : port.cast<long>();
    return o;
}

// The outbound policy is fennick's, the one every tool call and discovery follows: the application's own
// address and the allow list's origins, and the byte cap of a download.
constexpr const char* kToolCalls = "kestrum.modules.nlp.nlp_agentic_logic.fennick";

// Raised inside the download for what the client itself does not refuse; worded into the fetch message.
struct FetchRefused {
    std::string reason;
};

// Returns the decoded body of the first response that is not a redirect. Failures leave as
// FetchRefused or as a Python error, and fetch_spec_from_url turns both into BelcroftError.
py::object fetch_text(py::module_& httpx, const std::string& url) {
    py::module_ tool_calls = py::module_::import(kToolCalls);
    py::object refused_origin = tool_calls.attr(KS("_refused_outbound_origin"));
    const long long max_bytes = tool_calls.attr(KS("_max_download_bytes"))().cast<long long>();
    py::dict kwargs;
    kwargs["timeout"] = kFetchTimeoutSeconds;
    // With redirects off, the client hands the next hop back as next_request instead of sending
    // it, which lets the loop check its origin first.
    kwargs["follow_redirects"] = false;
    py::object client = httpx.attr(KS("Client"))(**kwargs);
    // Closes the client on every way out. The destructor may run while a Python error is pending,
    // so it sets that error aside, drops a failure of close itself and puts the error back. It
    // uses the C API because a C++ exception leaving a destructor would end the process.
    struct Closer {
        py::object& c;
        ~Closer() {
            PyObject *t, *v, *tb;
            PyErr_Fetch(&t, &v, &tb);
            PyObject* r = PyObject_CallMethod(c.ptr(), "close", nullptr);
            if (r == nullptr) PyErr_Clear();
            Py_XDECREF(r);
            PyErr_Restore(t, v, tb);
        }
    } closer{client};
    py::object request = client.attr(KS("build_request"))("GET", url);
    for (int hop = 0;; ++hop) {
        Origin target = origin_of(request.attr(KS("url")));
        // Addresses the client cannot send to at all are left to it to refuse, in its own words.
        const bool sendable = (target.scheme == "http" || target.scheme == "https") && !target.host.empty();
        if (sendable) {
            py::object refused = refused_origin(request.attr(KS("url")));
            if (!refused.is_none()) throw FetchRefused{"Outbound address not allowed: " + py::str(refused).cast<std::string>()};
        }
        py::dict send_kwargs;
        // Streaming leaves the body unread when send returns, so the cap below can stop a download
        // partway.
        send_kwargs["stream"] = true;
        py::object response = client.attr(KS("send"))(request, **send_kwargs);
        // Lives inside the loop body, so the response of a redirect is closed at the continue,
        // before the next request goes out. The last response is closed before the client, as
        // locals are destroyed in reverse order.
        struct ResponseCloser {
            py::object& r;
            ~ResponseCloser() {
                PyObject *t, *v, *tb;
                PyErr_Fetch(&t, &v, &tb);
                PyObject* res = PyObject_CallMethod(r.ptr(), "close", nullptr);
                if (res == nullptr) PyErr_Clear();
                Py_XDECREF(res);
                PyErr_Restore(t, v, tb);
            }
        } response_closer{response};
        py::object next = response.attr(KS("next_request"));
        if (!next.is_none()) {
            // Hop counts from 0, so 20 redirects are followed, 21 requests in all, and a redirect
            // in the 21st response is refused.
            if (hop + 1 > kMaxRedirects) throw FetchRefused{"Exceeded maximum allowed redirects."};
            request = next;
            continue;
        }
        // Comes after the redirect branch because httpx raises here for redirect responses too,
        // not just for error statuses.
        response.attr(KS("raise_for_status"))();
        py::list chunks;
        long long total = 0;
        for (py::handle chunk : response.attr(KS("iter_bytes"))()) {
            Py_ssize_t size = PyBytes_Size(chunk.ptr());
            if (size < 0) throw py::error_already_set();
            // iter_bytes yields content already decompressed, so the cap counts the expanded size.
            // A body of exactly max_bytes still passes, and the chunk that goes over is not kept.
            total += size;
            if (total > max_bytes)
                throw FetchRefused{"response body exceeds " + std::to_string(max_bytes) + " bytes"};
            chunks.append(chunk);
        }
        py::object encoding = response.attr(KS("encoding"));
        if (encoding.is_none()) encoding = py::str("utf-8");
        // Bytes that do not fit the encoding become replacement characters here, whereas an upload
        // with invalid UTF-8 is rejected.
        return py::bytes("").attr(KS("join"))(chunks).attr(KS("decode"))(encoding, "replace");
    }
}

}  // namespace

// Returns the document, or None when the text is not an OpenAPI or Swagger mapping. A reason is
// added to warnings just when YAML is missing or fails, so None can come with an empty list.
py::object parse_spec_text(const py::str& text, py::list warnings) {
    py::object document;
    try {
        document = native::import_name("json", "loads")(text);
    } catch (py::error_already_set& e) {
        // JSON syntax errors are a kind of ValueError and lead on to YAML. Anything else, such as
        // a RecursionError, goes to the caller.
        if (!e.matches(PyExc_ValueError)) throw;
        py::object yaml;
        try {
            // Imported only once JSON has failed, so JSON documents can be read on a server
            // without PyYAML.
            yaml = py::module_::import("yaml");
        } catch (py::error_already_set& ie) {
            if (!ie.matches(PyExc_ImportError)) throw;
            warnings.append(py::str("PyYAML is not installed on the server \u2014 cannot parse YAML specs. Install "
                                    "pyyaml or provide a JSON spec."));
            return py::none();
        }
        try {
            document = yaml.attr(KS("safe_load"))(text);
        } catch (py::error_already_set& ye) {
            // Lets KeyboardInterrupt and SystemExit through, as they do not derive from Exception.
            if (!ye.matches(PyExc_Exception)) throw;
            warnings.append(py::str("Failed to parse as YAML: " + py::str(ye.value()).cast<std::string>()));
            return py::none();
        }
    }
    // Plain prose is often valid YAML that loads as a single text, so a page that is no document
    // at all can get this far and end here without a warning.
    if (!PyDict_Check(document.ptr())) return py::none();
    // Presence of the key is enough, whatever its value or version number.
    int a = PyDict_Contains(document.ptr(), KS("openapi").ptr());
    int b = a == 1 ? 1 : PyDict_Contains(document.ptr(), KS("swagger").ptr());
    if (a < 0 || b < 0) throw py::error_already_set();
    return (a == 1 || b == 1) ? document : py::none();
}

void bind_loading(py::module_& m) {
    py::object builtins = native::loaded_module("builtins");
    py::dict ns;
    ns["__module__"] = native::module_name(m);
    ns["__doc__"] =
        "A document that cannot be fetched, decoded or read as OpenAPI/Swagger; `warnings` holds the reader's "
        "reasons, when it gave any.";
    py::object cls = builtins.attr(KS("type"))("BelcroftError", py::make_tuple(builtins.attr(KS("Exception"))), ns);
    // Set after the class exists because is_method needs the class object.
    cls.attr(KS("__init__")) = py::cpp_function(
        [](py::object self, py::object message, py::object warnings) {
            native::loaded_module("builtins").attr(KS("Exception")).attr(KS("__init__"))(self, message);
            // The pybind11 list conversion keeps an existing list as the same object and copies
            // another iterable into a new list.
            self.attr(KS("warnings")) = warnings.is_none() ? py::list() : py::list(warnings);
        },
        py::is_method(cls), py::arg("message"), py::arg("warnings") = py::none());
    // raise_belcroft looks the class up under this name each time it raises, so the attribute has
    // to stay on the module.
    m.attr(KS("BelcroftError")) = cls;

    m.def(
        "_parse_spec_text", [](py::str text, py::list warnings) { return parse_spec_text(text, warnings); },
        py::arg("text"), py::arg("warnings"),
        "The document read from JSON, else YAML; None (a reason on `warnings` when YAML failed) when it is not "
        "an OpenAPI or Swagger mapping.");

    m.def(
        "parse_spec_upload",
        [m](py::bytes content, const std::string& filename) {
            py::object text;
            try {
                text = content.attr(KS("decode"))("utf-8", "strict");
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_UnicodeDecodeError)) throw;
                raise_belcroft(m, "'" + filename + "' is not valid UTF-8 text.");
            }
            // On success this list comes back empty, since parse_spec_text adds to it only on its
            // way to returning None. On failure it goes out on the exception.
            py::list warnings;
            py::object document = parse_spec_text(text, warnings);
            if (document.is_none())
                raise_belcroft(m, "'" + filename + "' is not a parseable JSON or YAML OpenAPI/Swagger document.",
                               warnings);
            return py::make_tuple(document, warnings);
        },
        py::arg("content"), py::arg("filename"), "(document, warnings) of an uploaded file; raises BelcroftError.");

    m.def(
        "fetch_spec_from_url",
        [m](const std::string& url) {
            // Stands outside the try, so a missing httpx surfaces as ImportError and not as a
            // BelcroftError about the URL.
            py::module_ httpx = py::module_::import("httpx");
            py::object text;
            try {
                text = fetch_text(httpx, url);
            } catch (FetchRefused& r) {
                raise_belcroft(m, "Could not fetch spec from '" + url + "': " + r.reason);
            } catch (py::error_already_set& e) {
                // Only the download is worded as a fetch failure. Parsing happens after the try,
                // so its errors do not claim that the URL could not be reached.
                if (!e.matches(PyExc_Exception)) throw;
                raise_belcroft(m, "Could not fetch spec from '" + url + "': " + py::str(e.value()).cast<std::string>());
            }
            py::list warnings;
            py::object document = parse_spec_text(text, warnings);
            if (document.is_none())
                raise_belcroft(m, "Content at '" + url + "' is not a parseable JSON or YAML OpenAPI/Swagger document.",
                               warnings);
            return py::make_tuple(document, warnings);
        },
        py::arg("url"),
        "(document, warnings) downloaded from `url`, each redirect hop checked against the allowed origins and "
        "the body capped; raises BelcroftError.");
}

}  // namespace kestrum::belcroft
