// The catalogue file, read anew on every call: its candidates in file order as fresh mappings, filtered
// by a search text, a category and a source type; lookup by key; the sorted categories.
#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "dunmere.hpp"
#include "kestrum/native/fuzzy.hpp"
#include "kestrum/native/py_bridge.hpp"
#include "kestrum/native/interned_text.hpp"

namespace kestrum::dunmere {

namespace {

using native::interned;
constexpr const char* kCatalogueName = "pre_configured_dunmere.json";

std::string text_of(py::handle v) { return py::str(v).cast<std::string>(); }

void log(int relevance, const std::string& line) { state("dw_log")(relevance, line); }

// A member's value when it is text, else nothing (an absent or non-text member reads as empty).
bool member_text(py::handle candidate, const char* key, std::u32string& out) {
    PyObject* v = PyDict_GetItemWithError(candidate.ptr(), interned(key).ptr());
    if (v == nullptr) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return false;
    }
    if (!PyUnicode_Check(v)) return false;
    Py_UCS4* units = PyUnicode_AsUCS4Copy(v);
    if (units == nullptr) throw py::error_already_set();
    out.assign(reinterpret_cast<char32_t*>(units), static_cast<size_t>(PyUnicode_GET_LENGTH(v)));
    PyMem_Free(units);
    return true;
}

std::u32string u32_of(py::handle text) {
    std::u32string out;
    Py_UCS4* units = PyUnicode_AsUCS4Copy(text.ptr());
    if (units == nullptr) throw py::error_already_set();
    out.assign(reinterpret_cast<char32_t*>(units), static_cast<size_t>(PyUnicode_GET_LENGTH(text.ptr())));
    PyMem_Free(units);
    return out;
}

std::string shipped_catalog_path() {
    py::module_ os_path = native::loaded_module("os.path");
    py::object here = os_path.attr(KS("realpath"))(native::loaded_module(kModuleName).attr(KS("__file__")));
    py::object nlp = os_path.attr(KS("dirname"))(os_path.attr(KS("dirname"))(here));
    return text_of(os_path.attr(KS("join"))(nlp, "config", kCatalogueName));
}

py::list load_shipped_candidates() {
    py::object path = state("_shipped_catalog_path")();
    py::module_ os_path = native::loaded_module("os.path");
    if (!py::cast<bool>(os_path.attr(KS("exists"))(path))) {
        log(1, "dunmere: shipped catalog not found at " + text_of(path));
        return py::list();
    }
    py::object document;
    try {
        py::dict kw;
        kw["encoding"] = "utf-8";
        py::object handle = native::loaded_module("builtins").attr(KS("open"))(path, "r", **kw);
        py::object text;
        try {
            text = handle.attr(KS("read"))();
        } catch (...) {
            handle.attr(KS("close"))();
            throw;
        }
        handle.attr(KS("close"))();
        document = native::import_name("json", "loads")(text);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError) && !e.matches(PyExc_ValueError)) throw;
        log(1, "dunmere: failed to parse shipped catalog: " + text_of(e.value()));
        return py::list();
    }
    // A file of another shape reads as an unreadable one; entries that are no objects are left out.
    if (!PyDict_Check(document.ptr())) {
        log(1, "dunmere: failed to parse shipped catalog: the top level is not an object");
        return py::list();
    }
    PyObject* found = PyDict_GetItemWithError(document.ptr(), KS("candidates").ptr());
    if (found == nullptr && PyErr_Occurred()) throw py::error_already_set();
    py::list candidates;
    if (found != nullptr) {
        if (!PyList_Check(found)) {
            log(1, "dunmere: failed to parse shipped catalog: 'candidates' is not an array");
            return py::list();
        }
        for (py::handle c : py::reinterpret_borrow<py::list>(found))
            if (PyDict_Check(c.ptr())) candidates.append(c);
    }
    log(0, "dunmere: loaded " + std::to_string(py::len(candidates)) + " candidates from shipped catalog");
    return candidates;
}

bool equals_member(py::handle candidate, const char* key, const std::u32string& wanted) {
    std::u32string value;
    return member_text(candidate, key, value) && value == wanted;
}

py::list load_candidates(py::object search, py::object category, py::object source_type) {
    py::list all = state("load_shipped_candidates")();
    auto given = [](const py::object& v) { return !v.is_none() && PyUnicode_Check(v.ptr()) && py::len(v) > 0; };
    const bool by_search = given(search), by_category = given(category), by_source = given(source_type);
    const std::u32string needle = by_search ? native::fuzzy::py_lower(u32_of(search)) : std::u32string();
    const std::u32string want_category = by_category ? u32_of(category) : std::u32string();
    const std::u32string want_source = by_source ? u32_of(source_type) : std::u32string();
    py::list kept;
    for (py::handle c : all) {
        if (by_search) {
            bool hit = false;
            for (const char* key : {"tool_key", "summary", "description"}) {
                std::u32string value;
                if (member_text(c, key, value) &&
                    native::fuzzy::py_lower(value).find(needle) != std::u32string::npos) {
                    hit = true;
                    break;
                }
            }
            if (!hit) continue;
        }
        if (by_category && !equals_member(c, "category", want_category)) continue;
        if (by_source && !equals_member(c, "source_type", want_source)) continue;
        kept.append(c);
    }
    return kept;
}

py::object get_candidate(py::object tool_key) {
    py::list all = state("load_shipped_candidates")();
    for (py::handle c : all) {
        PyObject* v = PyDict_GetItemWithError(c.ptr(), KS("tool_key").ptr());
        if (v == nullptr) {
            if (PyErr_Occurred()) throw py::error_already_set();
            continue;
        }
        // The same key: same type and equal (no case folding, no 1 == True).
        if (Py_TYPE(v) != Py_TYPE(tool_key.ptr())) continue;
        int r = PyObject_RichCompareBool(v, tool_key.ptr(), Py_EQ);
        if (r < 0) throw py::error_already_set();
        if (r) return py::reinterpret_borrow<py::object>(c);
    }
    return py::none();
}

py::list get_candidate_categories() {
    py::list all = state("load_shipped_candidates")();
    std::set<std::u32string> seen;
    for (py::handle c : all) {
        std::u32string value;
        if (member_text(c, "category", value) && !value.empty()) seen.insert(value);
    }
    py::list out;
    for (const std::u32string& v : seen) {  // code-point order, as sorted() orders text
        py::object s = py::reinterpret_steal<py::object>(
            PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, v.data(), static_cast<Py_ssize_t>(v.size())));
        if (!s) throw py::error_already_set();
        out.append(s);
    }
    return out;
}

void bind_candidate_type(py::module_& m) {
    py::module_ typing = py::module_::import("typing");
    py::object builtins = native::loaded_module("builtins");
    py::object str = builtins.attr(KS("str")), boolean = builtins.attr(KS("bool")), any = typing.attr(KS("Any"));
    py::object list_of_str = builtins.attr(KS("list")).attr(KS("__class_getitem__"))(str);
    py::object dict_of = builtins.attr(KS("dict")).attr(KS("__class_getitem__"))(py::make_tuple(str, any));
    py::object list_of_any = builtins.attr(KS("list")).attr(KS("__class_getitem__"))(any);
    py::dict fields;
    fields["tool_key"] = typing.attr(KS("Required"))[str];
    for (const char* k : {"summary", "description", "category", "source_type", "http_method", "path", "base_url",
                          "module"})
        fields[k] = str;
    fields["requires_configuration"] = boolean;
    fields["allowed_roles"] = list_of_str;
    fields["parameters"] = dict_of;
    fields["request_body"] = any;
    fields["response_type"] = str;
    fields["output_fields"] = list_of_any;
    fields["auth"] = any;
    fields["executor"] = str;
    fields["return_direct"] = boolean;
    py::dict kw;
    kw["total"] = false;
    py::object type = typing.attr(KS("TypedDict"))("CandidateApiTool", fields, **kw);
    type.attr(KS("__module__")) = kModuleName;
    type.attr(KS("__doc__")) = "One candidate of the shipped catalogue, keyed by tool_key; every other member optional.";
    m.attr(KS("CandidateApiTool")) = type;
}

}  // namespace

void bind_catalogue(py::module_& m) {
    bind_candidate_type(m);
    m.def("_shipped_catalog_path", &shipped_catalog_path,
          "The catalogue's absolute path: config/pre_configured_dunmere.json of the package's modules/nlp folder.");
    m.def("load_shipped_candidates", &load_shipped_candidates,
          "The whole catalogue, fresh mappings in file order; empty (one log line) when the file is missing, "
          "unreadable or not of the catalogue's shape.");
    m.def("load_candidates", &load_candidates, py::arg("search") = py::none(),
          py::arg("category") = py::none(), py::arg("source_type") = py::none(),
          "The candidates passing every given filter (an empty text filters nothing): a case-blind substring of "
          "tool_key, summary or description; category and source_type equal exactly.");
    m.def("get_candidate", &get_candidate, py::arg("tool_key"),
          "The first candidate whose tool_key equals the key exactly, or None.");
    m.def("get_candidate_categories", &get_candidate_categories,
          "The distinct non-empty text categories, sorted by code point.");
}

}  // namespace kestrum::dunmere
