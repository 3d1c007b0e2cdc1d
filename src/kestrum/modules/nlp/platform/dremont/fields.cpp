// Bindings of the cell functions and the readers of result-row fields: anchors, object ids in
// links, image addresses, captions, a row's object id and file-record tests.
#include <cmath>

#include "cells.hpp"
#include "text.hpp"
#include "kestrum/native/interned_text.hpp"

namespace kestrum::dremont {

namespace {

using cells::row_value;

py::object compile_field_pattern(const char* pattern, bool ignore_case) {
    py::module_ re = py::module_::import("re");
    return re.attr(KS("compile"))(py::str(pattern), ignore_case ? re.attr(KS("IGNORECASE")) : py::int_(0));
}

struct Patterns {
    py::object link_shapes[4];
    py::object file_content;
    py::object image_extension;
    py::object whole_number;
};

// Compiled on the first call and kept for the life of the process; the object is never deleted, so
// no Python references are dropped at exit.
const Patterns& field_patterns() {
    static Patterns* p = [] {
        auto* q = new Patterns();
        // Each shape wants a separator or the end after the digits: "/show/12?x" gives 12, while
        // "/show/12abc" does not match. The admin shape is needed because "details" stands between
        // "file" and the number there, which the plain file shape does not accept.
        q->link_shapes[0] = compile_field_pattern(R"re(/show/(\d+)(?:[/?#]|$))re", true);
        q->link_shapes[1] = compile_field_pattern(R"re(/file/(\d+)/content(?:[/?#]|$))re", true);
        q->link_shapes[2] = compile_field_pattern(R"re(/file/(\d+)(?:[/?#]|$))re", true);
        q->link_shapes[3] = compile_field_pattern(R"re(/admin/file/details/(\d+)(?:[/?#]|$))re", true);
        q->file_content = compile_field_pattern(R"re(/file/\d+/content(?:[/?#]|$))re", true);
        // A query or fragment may follow the extension, so "a.PNG?v=2" counts as an image.
        q->image_extension = compile_field_pattern(R"re(\.(png|jpg|jpeg|gif|webp|bmp|svg)(?:[?#].*)?$)re", true);
        // Used with fullmatch, so the whole text must fit: "12" and "12.0" do, "12.5" does not.
        q->whole_number = compile_field_pattern(R"re(\d+(\.0+)?)re", false);
        return q;
    }();
    return *p;
}

bool searches(const py::object& pattern, const py::object& text) { return !pattern.attr(KS("search"))(text).is_none(); }

py::str py_text(const std::string& s) { return to_py(s); }

py::object none_or_text(const std::string& s) { return s.empty() ? py::object(py::none()) : py::object(to_py(s)); }

}  // namespace

// The address browsers reach this application under, without a trailing slash; the empty text
// (root-relative paths) unless `[views] public_base_url` is set.
std::string public_base_url() {
    py::object config = state("dw_obtain_config")();
    std::string value;
    try {
        value = str_utf8(config[py::str("views")][py::str("public_base_url")]);
    } catch (py::error_already_set& e) {
        // Only a missing section or key means "not set"; other errors, such as one from a broken
        // configuration object, are passed on.
        if (!e.matches(PyExc_KeyError) && !e.matches(PyExc_LookupError)) throw;
        return std::string();
    }
    // Stripping comes first, since blanks at the end would hide the slashes from the loop.
    // Dropping them all lets normalize_gallery_image_url() append a path that starts with "/"
    // without doubling it.
    value = text::strip(value);
    while (!value.empty() && value.back() == '/') value.pop_back();
    return value;
}

// Tries the link shapes in order and returns the first number that converts. An href that fits
// none of them gives None.
py::object parse_primary_id_from_href(py::handle href) {
    py::str t = py_text(cells::text_or_empty(href));
    for (const auto& shape : field_patterns().link_shapes) {
        py::object m = shape.attr(KS("search"))(t);
        if (m.is_none()) continue;
        py::object group = m.attr(KS("group"))(1);
        if (!truthy(group)) continue;
        // The result is a Python int, so an id wider than 64 bits keeps its value. A failed
        // conversion leaves an error set, which must be cleared before the next shape makes
        // further Python calls.
        PyObject* n = PyLong_FromUnicodeObject(group.ptr(), 10);
        if (!n) {
            PyErr_Clear();
            continue;
        }
        return py::reinterpret_steal<py::object>(n);
    }
    return py::none();
}

// An anchor whose href points at file content offers that href. Other values are judged by their
// stripped text, which must end in an image extension or be a file-content address. The text is
// returned as found; normalize_gallery_image_url() does the prefixing.
py::object extract_image_url_candidate(py::handle value) {
    if (value.is_none()) return py::none();
    if (cells::looks_like_anchor_html(value)) {
        py::tuple meta = cells::extract_anchor_meta(value);
        if (!meta[0].is_none() && truthy(meta[0]) && searches(field_patterns().file_content, meta[0])) return meta[0];
    }
    py::str t = py_text(text::strip(str_utf8(value)));
    if (searches(field_patterns().image_extension, t) || searches(field_patterns().file_content, t)) return t;
    return py::none();
}

py::object normalize_gallery_image_url(py::handle url) {
    if (url.is_none() || !truthy(url)) return py::none();
    std::string t = text::strip(str_utf8(url));
    if (t.empty()) return py::none();
    // Complete addresses and inline data are returned without the base. The comparison is
    // case-sensitive and runs on the stripped text.
    if (t.rfind("http://", 0) == 0 || t.rfind("https://", 0) == 0 || t.rfind("data:", 0) == 0) return py_text(t);
    // With no base configured the path stays root-relative; with base B, "/file/5/content" becomes
    // B followed by that path. A path without a leading slash is returned as it stands.
    if (t[0] == '/') return py_text(public_base_url() + t);
    return py_text(t);
}

// For an anchor the label is the answer, even when it is None. Other texts are refused if they are
// addresses, file-content links or bare numbers, which say nothing as a caption: "42" and "42.0"
// give None, while "Report 42" is kept.
py::object extract_text_label_candidate(py::handle value) {
    if (value.is_none()) return py::none();
    if (cells::looks_like_anchor_html(value)) return py::tuple(cells::extract_anchor_meta(value))[1];
    std::string t = text::strip(str_utf8(value));
    if (t.empty() || t.rfind("http://", 0) == 0 || t.rfind("https://", 0) == 0) return py::none();
    py::str pt = py_text(t);
    if (searches(field_patterns().file_content, pt)) return py::none();
    if (!field_patterns().whole_number.attr(KS("fullmatch"))(pt).is_none()) return py::none();
    return pt;
}

// Looks at the well-known keys first, in the order listed, and scans the columns only when none of
// them holds a usable id. A row with `eid` 7 and a link to object 9 therefore gives 7.
py::object extract_row_eid_candidate(py::handle row, py::handle sql_columns) {
    py::object missing = py::none();
    for (const char* key : {"file_eid", "eid", "id"}) {
        py::str k(key);
        // Ellipsis stands for "key absent", so that a key whose value is None is still told apart
        // from one that does not exist.
        py::object sentinel = py::module_::import("builtins").attr(KS("Ellipsis"));
        py::object v = row_value(row, k, sentinel);
        if (v.is(sentinel)) continue;
        py::object eid = cells::coerce_eid(v);
        if (!eid.is_none()) return eid;
    }
    // Column order decides here: the first column that yields an id wins. Within a column the link
    // target is tried before the value itself is read as an id.
    py::iterator it = py::iter(sql_columns);
    for (py::handle name : it) {
        py::object v = row_value(row, name, missing);
        if (v.is_none()) continue;
        py::tuple meta = cells::extract_anchor_meta(v);
        if (!meta[0].is_none() && truthy(meta[0])) {
            py::object id = parse_primary_id_from_href(meta[0]);
            if (!id.is_none()) return id;
        }
        py::object eid = cells::coerce_eid(v);
        if (!eid.is_none()) return eid;
    }
    return py::none();
}

// A `data_format` starting with "image/" settles it; only otherwise is the file name consulted.
// The part after the last dot is lower-cased first, so "scan.final.PNG" is looked up as "png", and
// a name without a dot is not an image.
bool is_image_record_like(py::handle row) {
    py::object none = py::none();
    std::string format = cells::lower(cells::text_or_empty(row_value(row, py::str("data_format"), none)));
    if (format.rfind("image/", 0) == 0) return true;
    std::string name = cells::text_or_empty(row_value(row, py::str("data_name"), none));
    auto dot = name.rfind('.');
    if (dot == std::string::npos) return false;
    py::str extension = to_py(cells::lower(name.substr(dot + 1)));
    return PySequence_Contains(state("_IMAGE_EXTENSIONS").ptr(), extension.ptr()) == 1;
}

bool record_has_data_like(py::handle row) {
    py::object sentinel = py::module_::import("builtins").attr(KS("Ellipsis"));
    py::object present = row_value(row, py::str("data_present"), sentinel);
    // Only the object False says that there is no content; a missing key, None or 0 leaves the
    // decision to the size.
    if (present.ptr() == Py_False) return false;
    py::object size = row_value(row, py::str("data_size"), sentinel);
    // An unknown size counts as content, and so does one that cannot be read as a number below.
    // Only a readable size of zero or less gives false: the text "0" is converted to 0.0 and does
    // so.
    if (size.is(sentinel) || size.is_none()) return true;
    PyObject* f = PyNumber_Float(size.ptr());
    if (!f) {
        if (!PyErr_ExceptionMatches(PyExc_ValueError) && !PyErr_ExceptionMatches(PyExc_TypeError) &&
            !PyErr_ExceptionMatches(PyExc_OverflowError))
            throw py::error_already_set();
        PyErr_Clear();
        return true;
    }
    double d = PyFloat_AS_DOUBLE(f);
    Py_DECREF(f);
    return d > 0;
}

// For each column counts the filled cells and those that parse as numbers, and keeps the largest
// magnitude: -12 and 5 give 12. Columns that do not qualify are left out of the dict.
py::dict identify_numeric_column_max_abs(py::handle sql_columns, py::handle sql_rows) {
    py::dict result;
    py::list columns(py::reinterpret_borrow<py::object>(sql_columns));
    // The rows are walked once per column, so another iterable is read into a list first; a
    // generator would be used up after the first column.
    py::list rows(py::reinterpret_borrow<py::object>(sql_rows));
    py::object none = py::none();
    for (py::handle column : columns) {
        size_t non_empty = 0, numbers = 0;
        double max_abs = 0;
        for (py::handle row : rows) {
            py::object v = row_value(row, column, none);
            // None and the empty text count neither for nor against a column, so gaps do not push
            // it below the threshold.
            if (v.is_none() || (PyUnicode_Check(v.ptr()) && PyUnicode_GET_LENGTH(v.ptr()) == 0)) continue;
            ++non_empty;
            auto d = cells::try_parse_numeric_value(v);
            if (!d) continue;
            if (numbers == 0 || std::fabs(*d) > max_abs) max_abs = std::fabs(*d);
            ++numbers;
        }
        if (non_empty == 0 || numbers == 0) continue;
        // The limit itself passes: 4 numbers in 5 filled cells is 0.8 and qualifies, 3 in 4 is
        // 0.75 and does not. The check above keeps a zero count out of the division.
        if (static_cast<double>(numbers) / static_cast<double>(non_empty) < 0.8) continue;
        result[column] = max_abs;
    }
    return result;
}

void bind_fields(py::module_& m) {
    cells::warm_up();
    // Called for its effect: the patterns are compiled at load, so a pattern that fails to compile
    // stops the import and not a later rendering.
    field_patterns();
    m.def("_looks_like_anchor_html", [](py::handle v) { return cells::looks_like_anchor_html(v); }, py::arg("value"),
          "True for a text that, stripped and lower-cased, starts with \"<a \".");
    m.def("_render_cell_html", [](py::handle v) { return to_py(cells::render_cell_html(v)); }, py::arg("value"),
          "Cell HTML: escaped text; the engine's own links unchanged; other anchors re-written safely.");
    // The type test comes first, so a value that is not a str gives False and never reaches
    // utf8(), which expects one.
    m.def("_looks_like_markdown", [](py::handle v) { return PyUnicode_Check(v.ptr()) && text::looks_like_markdown(utf8(v)); },
          py::arg("value"), "True for a text with a Markdown block or inline mark.");
    m.def("_render_markdown_cell_html", [](py::handle v) { return to_py(cells::render_markdown_cell_html(v)); },
          py::arg("value"), "Cell HTML with Markdown texts rendered (raw HTML off, unsafe link targets replaced).");
    m.attr(KS("_safe_html_memo")) = py::dict();
    m.def("_dw_markdown_to_safe_html", &cells::markdown_to_safe_html_text,
          py::arg("text"),
          "HTML of a Markdown text: sane lists, line breaks, fenced code; raw HTML shown as text, unsafe link "
          "targets replaced by \"#\".");
    // The test is on whether a number was found, not on its value, so a cell of 0 comes back as
    // 0.0 and not as None.
    m.def("_try_parse_numeric_value", [](py::handle v) -> py::object {
              auto d = cells::try_parse_numeric_value(v);
              return d ? py::object(py::float_(*d)) : py::object(py::none());
          }, py::arg("value"), "A finite float read from a cell, or None.");
    m.def("_identify_numeric_column_max_abs", &identify_numeric_column_max_abs, py::arg("sql_columns"),
          py::arg("sql_rows"), "Numeric columns (at least 80 % numbers) and the largest absolute value of each.");
    m.def("_extract_text_from_html", [](py::handle v) { return to_py(cells::extract_text_from_html(v)); },
          py::arg("value"), "Plain text of a cell: tags removed, references decoded, stripped.");
    m.def("_extract_anchor_meta", [](py::handle v) { return cells::extract_anchor_meta(v); }, py::arg("value"),
          "(href, label) of an anchor cell, or (None, None).");
    m.def("_parse_primary_id_from_href", &parse_primary_id_from_href, py::arg("href"),
          "The object id in a show, file-content, file or admin file link, or None.");
    m.def("_extract_image_url_candidate", &extract_image_url_candidate, py::arg("value"),
          "The image address a cell offers, or None.");
    m.def("_normalize_gallery_image_url", &normalize_gallery_image_url, py::arg("url"),
          "The image address for the browser, or None.");
    m.def("_extract_text_label_candidate", &extract_text_label_candidate, py::arg("value"),
          "The caption a cell offers, or None.");
    m.def("_extract_row_eid_candidate", &extract_row_eid_candidate, py::arg("row"), py::arg("sql_columns"),
          "The object id a row refers to, or None.");
    m.def("_is_image_record_like_dynamic_resource", [](py::handle r) { return is_image_record_like(r); },
          py::arg("row"), "True for a file row of an image.");
    m.def("_record_has_data_like_dynamic_resource", [](py::handle r) { return record_has_data_like(r); },
          py::arg("row"), "True for a file row with content.");
    m.def("_coerce_eid", [](py::handle v) { return cells::coerce_eid(v); }, py::arg("raw_value"),
          "The integer eid of a cell value, or None (booleans are no eids).");
}

}  // namespace kestrum::dremont
