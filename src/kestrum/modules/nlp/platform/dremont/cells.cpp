// Result cell rendering, numeric reading and the readers of result-row fields.
#include "cells.hpp"

#include <cmath>
#include <vector>

#include "text.hpp"
#include "kestrum/native/interned_text.hpp"

namespace kestrum::dremont::cells {

namespace {

py::object re_compile(const char* pattern, bool ignore_case = false) {
    py::module_ re = py::module_::import("re");
    return re.attr(KS("compile"))(py::str(pattern), ignore_case ? re.attr(KS("IGNORECASE")) : py::int_(0));
}

// Patterns of our own (not module constants), compiled on first use and kept.
py::object& cached(py::object& slot, const char* pattern, bool ignore_case) {
    if (!slot) slot = re_compile(pattern, ignore_case);
    return slot;
}

py::object href_pattern() {
    static py::object* p = new py::object();
    return cached(*p, R"re(href\s*=\s*["']([^"']+)["'])re", true);
}

// An href written without quotes (`<a href=/x/show/5>`), for re-writing such anchors.
py::object unquoted_href_pattern() {
    static py::object* p = new py::object();
    return cached(*p, R"re(href\s*=\s*([^\s"'>]+))re", true);
}

py::object markup_class() {
    static py::object* markup = new py::object(py::module_::import("markupsafe").attr(KS("Markup")));
    return *markup;
}

py::object decimal_class() {
    static py::object* decimal = new py::object(py::module_::import("decimal").attr(KS("Decimal")));
    return *decimal;
}

bool is_str(py::handle v) { return PyUnicode_Check(v.ptr()); }

}  // namespace

py::object row_value(py::handle row, py::handle column, py::handle fallback) {
    if (PyDict_Check(row.ptr())) {
        PyObject* v = PyDict_GetItemWithError(row.ptr(), column.ptr());
        if (v) return py::reinterpret_borrow<py::object>(v);
        if (PyErr_Occurred()) throw py::error_already_set();
        return py::reinterpret_borrow<py::object>(fallback);
    }
    if (!PyMapping_Check(row.ptr()) || PySequence_Check(row.ptr()) || !PyObject_HasAttrString(row.ptr(), "keys")) {
        std::string message = "result rows must be mappings, not " +
                              std::string(Py_TYPE(row.ptr())->tp_name);
        PyErr_SetString(PyExc_TypeError, message.c_str());
        throw py::error_already_set();
    }
    int has = PySequence_Contains(py::reinterpret_borrow<py::object>(row).attr(KS("keys"))().ptr(), column.ptr());
    if (has < 0) throw py::error_already_set();
    if (!has) return py::reinterpret_borrow<py::object>(fallback);
    return py::reinterpret_borrow<py::object>(row)[column];
}

bool looks_like_anchor_html(py::handle value) {
    return is_str(value) && text::looks_like_anchor(utf8(value));
}

bool is_trusted_markup(py::handle value) {
    if (!is_str(value) || PyUnicode_CheckExact(value.ptr())) return false;
    int r = PyObject_IsInstance(value.ptr(), markup_class().ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

std::string text_or_empty(py::handle value) {
    if (is_str(value)) return utf8(value);
    if (value.is_none() || !truthy(value)) return std::string();
    return str_utf8(value);
}

std::string unescape(const std::string& s) {
    if (s.find('&') == std::string::npos) return s;
    return utf8(py::module_::import("html").attr(KS("unescape"))(to_py(s)));
}

std::string lower(const std::string& s) {
    if (text::is_ascii(s)) return text::ascii_lower(s);
    return utf8(to_py(s).attr(KS("lower"))());
}

std::string extract_text_from_html(py::handle value) {
    return text::strip(unescape(text::remove_tags(text_or_empty(value))));
}

py::object extract_anchor_meta(py::handle value) {
    std::string t = text::strip(text_or_empty(value));
    if (!text::looks_like_anchor(t)) return py::make_tuple(py::none(), py::none());
    py::str pt = to_py(t);
    py::object match = href_pattern().attr(KS("search"))(pt);
    py::object href = py::none();
    if (!match.is_none()) href = to_py(text::strip(utf8(match.attr(KS("group"))(1))));
    std::string label = text::strip(unescape(text::remove_tags(t)));
    if (label.empty()) return py::make_tuple(href, href);
    return py::make_tuple(href, to_py(label));
}

bool safe_href(const std::string& href) {
    return truthy(state("_MARKDOWN_SAFE_HREF_PATTERN").attr(KS("match"))(to_py(href)));
}

namespace {

// An anchor-like cell the engine did not write: its label escaped, its target kept only when it
// is a safe one once its character references are decoded.
std::string reemit_anchor(py::handle value) {
    py::tuple meta = extract_anchor_meta(value);
    py::object raw_href = meta[0];
    std::string label = meta[1].is_none() ? std::string() : utf8(meta[1]);
    if (raw_href.is_none()) {
        py::object m = unquoted_href_pattern().attr(KS("search"))(to_py(text::strip(text_or_empty(value))));
        if (!m.is_none()) raw_href = m.attr(KS("group"))(1);
    }
    if (!raw_href.is_none()) {
        std::string href = text::strip(unescape(utf8(raw_href)));
        if (safe_href(href)) return "<a href=\"" + html_escape(href) + "\">" + html_escape(label) + "</a>";
    }
    return html_escape(label);
}

}  // namespace

std::string render_cell_html(py::handle value) {
    if (value.is_none()) return std::string();
    if (looks_like_anchor_html(value)) {
        if (is_trusted_markup(value)) return utf8(value);
        return reemit_anchor(value);
    }
    return html_escape(str_utf8(value));
}

namespace {

// A Markdown converter with sane lists, line breaks and fenced code, and raw HTML switched off.
py::object new_converter() {
    py::module_ markdown_lib = py::module_::import("markdown");
    py::list extensions;
    for (const char* e : {"sane_lists", "nl2br", "fenced_code"}) extensions.append(e);
    py::object md = markdown_lib.attr(KS("Markdown"))(py::arg("extensions") = extensions);
    md.attr(KS("preprocessors")).attr(KS("deregister"))("html_block");
    md.attr(KS("inlinePatterns")).attr(KS("deregister"))("html");
    return md;
}

std::string convert_markdown(const std::string& source) {
    return utf8(new_converter().attr(KS("convert"))(to_py(source)));
}

// Every href="..." whose decoded target is not a safe one becomes href="#"; then links open in a
// new browsing context.
std::string neutralise_links(const std::string& html) {
    std::string out;
    out.reserve(html.size() + 64);
    size_t i = 0;
    while (true) {
        size_t at = html.find("href=\"", i);
        if (at == std::string::npos) break;
        size_t start = at + 6, close = html.find('"', start);
        if (close == std::string::npos) break;
        out.append(html, i, at - i);
        std::string target = text::strip(unescape(html.substr(start, close - start)));
        if (safe_href(target)) out.append(html, at, close + 1 - at);
        else out += "href=\"#\"";
        i = close + 1;
    }
    out.append(html, i, std::string::npos);
    std::string result;
    result.reserve(out.size() + 64);
    const std::string needle = "<a href=";
    size_t j = 0;
    while (true) {
        size_t at = out.find(needle, j);
        if (at == std::string::npos) break;
        result.append(out, j, at - j);
        result += "<a target=\"_blank\" rel=\"noopener noreferrer\" href=";
        j = at + needle.size();
    }
    result.append(out, j, std::string::npos);
    return result;
}

}  // namespace

std::string MarkdownCache::convert(const std::string& source) {
    auto it = converted.find(source);
    if (it != converted.end()) return it->second;
    if (!converter) converter = new_converter();
    else converter.attr(KS("reset"))();
    std::string html = "<div class=\"dw-md\">" + neutralise_links(utf8(converter.attr(KS("convert"))(to_py(source)))) + "</div>";
    converted.emplace(source, html);
    return html;
}

std::string render_markdown_cell_html(py::handle value, MarkdownCache* cache) {
    if (!is_str(value) || looks_like_anchor_html(value)) return render_cell_html(value);
    std::string source = utf8(value);
    if (!text::looks_like_markdown(source)) return render_cell_html(value);
    if (cache) return cache->convert(source);
    return "<div class=\"dw-md\">" + neutralise_links(convert_markdown(source)) + "</div>";
}

std::string render_markdown_cell_html(py::handle value) { return render_markdown_cell_html(value, nullptr); }

std::string markdown_to_safe_html(const std::string& source) {
    // Converters kept for reuse, each reset after its conversion; one is taken off the list (under the
    // GIL) for the length of a conversion, so a thread switch inside it never shares one. A converter
    // whose conversion failed is dropped.
    static std::vector<py::object>* idle = new std::vector<py::object>();
    py::object converter;
    if (!idle->empty()) {
        converter = std::move(idle->back());
        idle->pop_back();
    } else {
        converter = new_converter();
    }
    std::string html = utf8(converter.attr(KS("convert"))(to_py(source)));
    converter.attr(KS("reset"))();
    if (idle->size() < 8) idle->push_back(std::move(converter));
    return neutralise_links(html);
}

py::str markdown_to_safe_html_text(const py::str& source) {
    // The converter's HTML is the text's alone (the same extensions, reset after each conversion): a
    // text converted before is answered from the module's `_safe_html_memo` (text -> HTML), emptied
    // when it holds kSafeHtmlMemoLimit texts; texts longer than kSafeHtmlMemoText code points are not
    // kept. A memo that is not a dict (a test may set None) is left alone.
    constexpr Py_ssize_t kSafeHtmlMemoLimit = 512, kSafeHtmlMemoText = 4096;
    py::object memo;
    if (PyObject* found = PyDict_GetItemString(PyModule_GetDict(self_module().ptr()), "_safe_html_memo"))
        if (PyDict_CheckExact(found)) memo = py::reinterpret_borrow<py::object>(found);
    const bool keep = memo && PyUnicode_CheckExact(source.ptr()) && PyUnicode_GET_LENGTH(source.ptr()) <= kSafeHtmlMemoText;
    if (keep) {
        PyObject* html = PyDict_GetItemWithError(memo.ptr(), source.ptr());
        if (html) return py::reinterpret_borrow<py::str>(html);
        if (PyErr_Occurred()) throw py::error_already_set();
    }
    py::str html = to_py(markdown_to_safe_html(utf8(source)));
    if (keep) {
        if (PyDict_GET_SIZE(memo.ptr()) >= kSafeHtmlMemoLimit) PyDict_Clear(memo.ptr());
        if (PyDict_SetItem(memo.ptr(), source.ptr(), html.ptr()) < 0) throw py::error_already_set();
    }
    return html;
}

std::optional<double> try_parse_numeric_value(py::handle value) {
    if (value.is_none() || PyBool_Check(value.ptr())) return std::nullopt;
    bool numeric = PyLong_Check(value.ptr()) || PyFloat_Check(value.ptr());
    if (!numeric) {
        int r = PyObject_IsInstance(value.ptr(), decimal_class().ptr());
        if (r < 0) throw py::error_already_set();
        numeric = r == 1;
    }
    if (numeric) {
        double d;
        if (PyFloat_Check(value.ptr())) {
            d = PyFloat_AS_DOUBLE(value.ptr());
        } else {
            d = PyFloat_AsDouble(value.ptr());
            if (d == -1.0 && PyErr_Occurred()) {
                if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw py::error_already_set();
                PyErr_Clear();
                return std::nullopt;
            }
        }
        if (!std::isfinite(d)) return std::nullopt;
        return d;
    }
    if (looks_like_anchor_html(value)) return std::nullopt;
    return numeric_text_value(str_utf8(value));
}

// The number a value's text reads as (try_parse_numeric_value once the value is known to be no number and
// no anchor): thousands separators, currency and percent signs dropped, parentheses read as a minus.
std::optional<double> numeric_text_value(const std::string& text) {
    std::string t = text::strip(text);
    if (t.empty()) return std::nullopt;
    std::string cleaned;
    cleaned.reserve(t.size());
    for (char c : t)
        if (c != ',' && c != '$' && c != '%') cleaned += c;
    if (cleaned.size() >= 2 && cleaned.front() == '(' && cleaned.back() == ')')
        cleaned = "-" + cleaned.substr(1, cleaned.size() - 2);
    else if (cleaned == "()")
        cleaned = "-";
    std::optional<double> d;
    if (text::is_ascii(cleaned)) {
        d = text::parse_ascii_float(cleaned);
    } else {
        PyObject* f = PyFloat_FromString(to_py(cleaned).ptr());
        if (!f) {
            PyErr_Clear();
            return std::nullopt;
        }
        d = PyFloat_AS_DOUBLE(f);
        Py_DECREF(f);
    }
    if (!d || !std::isfinite(*d)) return std::nullopt;
    return d;
}

py::object coerce_eid(py::handle raw_value) {
    if (raw_value.is_none() || PyBool_Check(raw_value.ptr())) return py::none();
    if (PyLong_Check(raw_value.ptr())) {
        if (PyLong_CheckExact(raw_value.ptr())) return py::reinterpret_borrow<py::object>(raw_value);
        return py::reinterpret_steal<py::object>(PyNumber_Long(raw_value.ptr()));
    }
    std::string t = text::strip(str_utf8(raw_value));
    if (t.empty()) return py::none();
    // Python's str.isdigit() also takes other decimal digits; int() reads them the same way.
    std::u32string cps = text::decode(t);
    size_t i = 0;
    while (i < cps.size() && text::is_decimal(cps[i])) ++i;
    std::u32string digits;
    if (i == cps.size()) {
        digits = cps;
    } else if (i > 0 && cps[i] == U'.' && i + 1 < cps.size()) {
        size_t j = i + 1;
        while (j < cps.size() && cps[j] == U'0') ++j;
        if (j != cps.size()) return py::none();
        digits = cps.substr(0, i);
    } else {
        return py::none();
    }
    PyObject* n = PyLong_FromUnicodeObject(to_py(text::encode(digits)).ptr(), 10);
    if (!n) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(n);
}

void warm_up() {
    // Everything kept in function statics is made while the module loads: a first use on two
    // threads at once would otherwise wait on the static's guard while holding the GIL.
    href_pattern();
    unquoted_href_pattern();
    markup_class();
    decimal_class();
}

Cell prepare(py::handle value, MarkdownCache* cache) {
    Cell cell;
    if (is_str(value)) {
        std::string s = utf8(value);
        if (text::looks_like_anchor(s)) {
            cell.html = is_trusted_markup(value) ? s : reemit_anchor(value);
        } else {
            cell.html = text::looks_like_markdown(s) ? render_markdown_cell_html(value, cache) : html_escape(s);
            // A plain str is no number type and its str() is itself: its text, read once, is parsed.
            cell.number = PyUnicode_CheckExact(value.ptr()) ? numeric_text_value(s) : try_parse_numeric_value(value);
        }
        cell.plain = text::strip(unescape(text::remove_tags(s)));
    } else if (value.is_none()) {
        // nothing to show
    } else {
        std::string s = str_utf8(value);
        cell.html = html_escape(s);
        cell.plain = truthy(value) ? text::strip(unescape(text::remove_tags(s))) : std::string();
        cell.number = try_parse_numeric_value(value);
    }
    cell.plain_lower = lower(cell.plain);
    return cell;
}

}  // namespace kestrum::dremont::cells
