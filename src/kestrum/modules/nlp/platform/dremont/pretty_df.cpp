// Categorical colour codes and the DataFrame formatter: is_light_color, get_contrast_color,
// color_df_categorical_background, color_df_categorical_text, dw_humanize_column_name, dw_pretty_df.
#include <pybind11/numpy.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <unordered_map>

#include "kestrum/native/interned_text.hpp"
#include "kestrum/native/py_bridge.hpp"
#include "figure_json.hpp"
#include "toolkit.hpp"

namespace kestrum::dremont::toolkit {

namespace {

// ---- colours (plain C++) -------------------------------------------------------------------------------

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Light when the HLS lightness (max + min) / 2 of the components is above one half, that is when the
// largest plus the smallest byte exceeds 255. Leading '#' characters are skipped; the first six digits
// after them are read. Returns false with `ok` false for a text that does not carry six hex digits.
bool light_color(std::string_view hex, bool& ok) {
    size_t i = 0;
    while (i < hex.size() && hex[i] == '#') ++i;
    ok = false;
    if (hex.size() - i < 6) return false;
    int comp[3];
    for (int k = 0; k < 3; ++k) {
        const int hi = hex_digit(hex[i + 2 * k]), lo = hex_digit(hex[i + 2 * k + 1]);
        if (hi < 0 || lo < 0) return false;
        comp[k] = hi * 16 + lo;
    }
    ok = true;
    const int mx = std::max({comp[0], comp[1], comp[2]});
    const int mn = std::min({comp[0], comp[1], comp[2]});
    return mx + mn > 255;
}

std::string color_code(Py_hash_t h) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%06llx",
                  static_cast<unsigned long long>(static_cast<uint64_t>(h) & 0xFFFFFFull));
    return buf;
}

bool is_light_color_py(const py::object& hex_color) {
    if (!py::isinstance<py::str>(hex_color)) {
        PyErr_Format(PyExc_TypeError, "hex_color must be a str, not %s", Py_TYPE(hex_color.ptr())->tp_name);
        throw py::error_already_set();
    }
    const std::string text = utf8(hex_color);
    bool ok = false;
    const bool light = light_color(text, ok);
    if (!ok) throw py::value_error("invalid hex colour " + py::repr(hex_color).cast<std::string>() +
                                   ": six hexadecimal digits are needed after the leading '#'");
    return light;
}

const char* contrast_color_py(const py::object& hex_color) { return is_light_color_py(hex_color) ? "black" : "white"; }

// ---- the colourers -----------------------------------------------------------------------------------------

enum class ColumnKind { Mapping, Categorical, Numeric };

ColumnKind classify(const py::object& series, const py::list& values) {
    if (!values.empty()) {
        static const auto* mapping = new py::object(py::module_::import("collections.abc").attr(KS("Mapping")));
        const int r = PyObject_IsInstance(values[0].ptr(), mapping->ptr());
        if (r < 0) throw py::error_already_set();
        if (r == 1) return ColumnKind::Mapping;
    }
    py::object is_numeric = py::module_::import("pandas.api.types").attr(KS("is_numeric_dtype"));
    return py::cast<bool>(is_numeric(series.attr(KS("dtype")))) ? ColumnKind::Numeric : ColumnKind::Categorical;
}

py::list color_values(const py::list& values, ColumnKind kind, bool background);

// One style text per cell: `background` selects the background colourer.
py::list color_column(const py::object& series, bool background) {
    py::list values = series.attr(KS("tolist"))();
    return color_values(values, classify(series, values), background);
}

py::list color_values(const py::list& values, ColumnKind kind, bool background) {
    py::list out;
    if (kind == ColumnKind::Numeric) {
        for (size_t i = 0; i < values.size(); ++i) out.append(py::str(""));
        return out;
    }
    const bool mapping = kind == ColumnKind::Mapping;
    // Distinct keys to their finished declaration, in one pass.
    py::dict declarations;
    for (py::handle cell : values) {
        py::object key = mapping ? py::object(py::str(cell)) : py::reinterpret_borrow<py::object>(cell);
        PyObject* found = PyDict_GetItemWithError(declarations.ptr(), key.ptr());
        if (!found && PyErr_Occurred()) throw py::error_already_set();
        if (found) {
            out.append(py::reinterpret_borrow<py::object>(found));
            continue;
        }
        const Py_hash_t h = PyObject_Hash(key.ptr());
        if (h == -1 && PyErr_Occurred()) throw py::error_already_set();
        const std::string code = color_code(h);
        std::string text;
        if (background) {
            bool ok = false;
            const bool light = light_color(code, ok);
            text = "background-color: #" + code + "; color: " + (light ? "black" : "white");
        } else {
            text = "color: #" + code + (mapping ? ";" : "");
        }
        py::str decl(text);
        if (PyDict_SetItem(declarations.ptr(), key.ptr(), decl.ptr()) < 0) throw py::error_already_set();
        out.append(decl);
    }
    return out;
}

// ---- column names ---------------------------------------------------------------------------------------------

py::object humanize_column_name(const py::object& column_name) {
    py::str name = py::str(column_name);
    const std::string text = utf8(name);
    const bool identifier = text.find('_') != std::string::npos || text.find('-') != std::string::npos ||
                            (py::cast<bool>(name.attr(KS("isalpha"))()) && py::cast<bool>(name.attr(KS("isupper"))()));
    py::object humanised = name;
    if (identifier) {
        py::object pretty = py::module_::import("kestrum.modules.nlp.platform.tamberl").attr(KS("dw_pretty_df_column_names"));
        py::list one;
        one.append(name);
        humanised = pretty(one)[py::int_(0)];
    }
    std::vector<py::object> candidates{name};
    if (!humanised.equal(name)) candidates.push_back(humanised);
    for (const py::object& candidate : candidates) {
        py::object translated = translate(candidate);
        if (PyObject_IsTrue(translated.ptr()) == 1 && !translated.equal(candidate)) return translated;
    }
    return humanised;
}

// Python's round(x, 2) over a floating-point column: the decimal nearest to the exact binary value,
// ties to even (2.675 gives 2.67, 0.125 gives 0.12). The column keeps its dtype; missing values stay.
double round2(double x) {
    if (!std::isfinite(x)) return x;
    char buf[512];
    std::snprintf(buf, sizeof buf, "%.2f", x);
    return std::strtod(buf, nullptr);
}

// None when the column is float64 and rounding changes none of its values (the column stays as it is).
py::object round_two_decimals(const py::object& column) {
    py::module_ np = py::module_::import("numpy");
    py::array_t<double> values = column.attr(KS("to_numpy"))(py::arg("dtype") = "float64", py::arg("na_value") = np.attr(KS("nan")));
    std::vector<double> data(values.data(), values.data() + values.size());
    bool changed = false;
    {
        py::gil_scoped_release nogil;
        for (double& x : data) {
            const double r = round2(x);
            if (!(r == x || (std::isnan(r) && std::isnan(x)))) changed = true;
            x = r;
        }
    }
    py::object dtype = column.attr(KS("dtype"));
    const bool float64 = dtype.equal(np.attr(KS("dtype"))("float64"));
    if (!changed && float64) return py::none();
    py::array_t<double> rounded(static_cast<py::ssize_t>(data.size()), data.data());
    py::object series = py::module_::import("pandas").attr(KS("Series"))(rounded, py::arg("index") = column.attr(KS("index")),
                                                                     py::arg("name") = column.attr(KS("name")));
    // A float64 column is float64 already (astype would only copy it).
    if (float64) return series;
    return series.attr(KS("astype"))(dtype);
}

// ---- the formatter -----------------------------------------------------------------------------------------------

py::list table_styles(bool first_group) {
    auto rule = [](const char* selector, py::object props) {
        py::dict d;
        d["selector"] = selector;
        d["props"] = props;
        return d;
    };
    py::list rules;
    if (first_group) {
        py::list hover;
        hover.append(py::make_tuple("background-color", "#ffffb3"));
        rules.append(rule("td:hover", hover));
        rules.append(rule(".index_name",
                          py::str("font:helvetica; font-style: italic; background-color: #509EE333; color: #006E80; "
                                  "font-weight:normal; align:left ")));
        rules.append(rule("th:not(.index_name)",
                          py::str("background-color: #509EE333; color: #27537A; border-left: 10px solid transparent; "
                                  "text-align: left")));
    } else {
        rules.append(rule("th.rblank", py::str("background-color: transparent")));
        rules.append(rule("td", py::str("padding-left: 5px; padding-right: 5px; text-align: left; "
                                        "background-color: transparent")));
        rules.append(rule("th.row_heading", py::str("background-color: #F9FFFF;")));
    }
    return rules;
}

// A styler that escapes every cell, heading and row label, with floats as "{:,.2f}".
py::object make_styler(const py::object& table) {
    py::object styler_cls = py::module_::import("pandas.io.formats.style").attr(KS("Styler"));
    py::object styler = styler_cls(table, py::arg("escape") = "html");
    styler = styler.attr(KS("format_index"))(py::arg("escape") = "html", py::arg("axis") = 0);
    styler = styler.attr(KS("format_index"))(py::arg("escape") = "html", py::arg("axis") = 1);
    py::object is_float = py::module_::import("pandas.api.types").attr(KS("is_float_dtype"));
    py::list float_positions;
    py::object dtypes = table.attr(KS("dtypes"));
    const size_t n = py::len(dtypes);
    for (size_t i = 0; i < n; ++i)
        if (py::cast<bool>(is_float(dtypes.attr(KS("iloc"))[py::int_(i)]))) float_positions.append(i);
    if (!float_positions.empty()) {
        py::object labels = table.attr(KS("columns"))[float_positions];
        py::object slice = py::module_::import("pandas").attr(KS("IndexSlice"))[py::make_tuple(py::slice(py::none(), py::none(), py::none()), labels)];
        styler = styler.attr(KS("format"))("{:,.2f}", py::arg("subset") = slice, py::arg("escape") = "html");
    }
    return styler;
}

// ---- the styled table written directly ----------------------------------------------------------------
//
// The default styling (table styles, text colour codes, no bars) of a flat, uniquely labelled table is
// written here in one pass, byte for byte what the Styler's HTML template gives for it. Anything else
// (hierarchical or named axes, other Styler options, unusual colour declarations) goes through the Styler.

bool text_space(char32_t c) { return c == ' ' || (c >= 0x09 && c <= 0x0d) || (c >= 0x1c && c <= 0x1f); }

std::string_view strip_ascii(std::string_view s) {
    while (!s.empty() && text_space(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && text_space(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

using CssPairs = std::vector<std::pair<std::string, std::string>>;

// "a: b; c: d" as (property, value) pairs, split as the Styler splits a declaration text. False for a
// text the Styler would refuse or that is not plain ASCII.
bool css_pairs(std::string_view text, CssPairs& out) {
    for (unsigned char c : text)
        if (c >= 0x80) return false;
    if (!text.empty() && text.find(':') == std::string_view::npos) return false;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find(';', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view part = text.substr(start, end - start);
        if (!strip_ascii(part).empty()) {
            const size_t colon = part.find(':');
            std::string_view key = colon == std::string_view::npos ? part : part.substr(0, colon);
            std::string_view value = colon == std::string_view::npos ? std::string_view() : part.substr(colon + 1);
            out.emplace_back(std::string(strip_ascii(key)), std::string(strip_ascii(value)));
        }
        start = end + 1;
    }
    return true;
}

// pandas' option store as get_option reads it: a registered option that is not deprecated is the value
// under its dotted name in the nested store. Read there while pandas' get_option is its own; through
// get_option otherwise (or for any other name).
// An option's dotted name and its parts as interned texts, made once per name.
struct OptionKey {
    PyObject* name = nullptr;
    std::vector<PyObject*> parts;
};

const OptionKey& option_key(const char* key) {
    static auto* keys = new std::unordered_map<std::string, OptionKey>();  // one per name spelled in the code
    auto found = keys->find(key);
    if (found != keys->end()) return found->second;
    OptionKey made;
    made.name = PyUnicode_InternFromString(key);
    if (!made.name) throw py::error_already_set();
    std::string_view rest(key);
    while (true) {
        const size_t dot = rest.find('.');
        const std::string part(rest.substr(0, dot));
        PyObject* text = PyUnicode_InternFromString(part.c_str());
        if (!text) throw py::error_already_set();
        made.parts.push_back(text);
        if (dot == std::string_view::npos) break;
        rest.remove_prefix(dot + 1);
    }
    return keys->emplace(key, std::move(made)).first->second;
}

py::object pandas_option(const py::module_& pd, const char* key) {
    static PyObject* config = [] {
        try {
            return py::module_::import("pandas._config.config").release().ptr();
        } catch (py::error_already_set&) {
            return static_cast<PyObject*>(nullptr);
        }
    }();
    py::object get = pd.attr(KS("get_option"));
    if (!config) return get(key);
    PyObject* globals = PyModule_GetDict(config);
    PyObject* own_get = PyDict_GetItemWithError(globals, KS("get_option").ptr());
    PyObject* registered = own_get ? PyDict_GetItemWithError(globals, KS("_registered_options").ptr()) : nullptr;
    PyObject* deprecated = registered ? PyDict_GetItemWithError(globals, KS("_deprecated_options").ptr()) : nullptr;
    PyObject* store = deprecated ? PyDict_GetItemWithError(globals, KS("_global_config").ptr()) : nullptr;
    if (PyErr_Occurred()) throw py::error_already_set();
    if (own_get != get.ptr() || !registered || !deprecated || !store || !PyDict_CheckExact(registered) ||
        !PyDict_CheckExact(deprecated) || !PyDict_CheckExact(store))
        return get(key);
    const OptionKey& name = option_key(key);
    if (PyDict_GetItemWithError(registered, name.name) == nullptr || PyDict_GetItemWithError(deprecated, name.name)) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return get(key);
    }
    PyObject* cursor = store;
    for (PyObject* part : name.parts) {
        if (!PyDict_CheckExact(cursor)) return get(key);
        cursor = PyDict_GetItemWithError(cursor, part);
        if (!cursor) {
            if (PyErr_Occurred()) throw py::error_already_set();
            return get(key);
        }
    }
    return py::reinterpret_borrow<py::object>(cursor);
}

// pd.set_option("display.float_format", "{:,.2f}".format), as the formatter sets it before it writes a
// table. Left as it is when the option holds such a formatter already (the format method of an equal
// text), has no callback and pandas' set_option is its own: setting it again would change nothing but
// which of two equal formatters it holds.
void set_two_decimals_float_format(const py::module_& pd) {
    static const char* const kFormat = "{:,.2f}";
    py::object formatter = py::str(kFormat).attr(KS("format"));
    try {
        py::module_ config = kestrum::native::loaded_module_by_key(KS("pandas._config.config"), "pandas._config.config");
        PyObject* globals = PyModule_GetDict(config.ptr());
        PyObject* registered = PyDict_GetItemString(globals, "_registered_options");
        py::object set = pd.attr(KS("set_option"));
        if (registered && PyDict_CheckExact(registered) && PyDict_GetItemString(globals, "set_option") == set.ptr()) {
            PyObject* option = PyDict_GetItem(registered, KS("display.float_format").ptr());
            py::object current = pandas_option(pd, "display.float_format");
            if (option && py::getattr(py::handle(option), "cb", py::str("")).is_none() &&
                PyCFunction_Check(current.ptr()) && PyCFunction_Check(formatter.ptr())) {
                PyObject* self = PyCFunction_GET_SELF(current.ptr());
                if (self && PyUnicode_CheckExact(self) && PyUnicode_CompareWithASCIIString(self, kFormat) == 0 &&
                    PyCFunction_GET_FUNCTION(current.ptr()) == PyCFunction_GET_FUNCTION(formatter.ptr()) &&
                    PyCFunction_GET_FLAGS(current.ptr()) == PyCFunction_GET_FLAGS(formatter.ptr()))
                    return;
            }
        }
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ImportError)) throw;
    }
    pd.attr(KS("set_option"))("display.float_format", formatter);
}

// The Styler's options this writer reproduces are their defaults; `max_elements` is read out.
bool styler_defaults(const py::module_& pd, long long& max_elements) {
    auto get = [&](const char* key) { return pandas_option(pd, key); };
    for (const char* name : {"styler.format.na_rep", "styler.format.thousands", "styler.format.formatter",
                             "styler.format.escape", "styler.render.max_rows", "styler.render.max_columns"})
        if (!get(name).is_none()) return false;
    if (!get("styler.format.precision").equal(py::int_(6))) return false;
    if (!get("styler.format.decimal").equal(py::str("."))) return false;
    if (!get("styler.html.mathjax").is(py::bool_(true))) return false;
    py::object limit = get("styler.render.max_elements");
    if (!PyLong_Check(limit.ptr())) return false;
    max_elements = limit.cast<long long>();
    return true;
}

// markupsafe's escape as it loaded: its function, the inner escape and the Markup class it calls.
struct KnownEscape {
    PyObject* escape = nullptr;
    PyObject* inner = nullptr;
    PyObject* markup = nullptr;
};

const KnownEscape& known_escape() {
    static const KnownEscape* known = [] {
        auto* k = new KnownEscape();  // never destroyed: it holds Python objects
        try {
            py::module_ markupsafe = py::module_::import("markupsafe");
            PyObject* globals = PyModule_GetDict(markupsafe.ptr());
            PyObject* escape = PyDict_GetItemString(globals, "escape");
            PyObject* inner = PyDict_GetItemString(globals, "_escape_inner");
            PyObject* markup = PyDict_GetItemString(globals, "Markup");
            if (escape && inner && markup && PyFunction_Check(escape)) {
                Py_INCREF(escape);
                Py_INCREF(inner);
                Py_INCREF(markup);
                *k = KnownEscape{escape, inner, markup};
            }
        } catch (py::error_already_set&) {
            PyErr_Clear();
        }
        return k;
    }();
    return *known;
}

// Whether `escape` is markupsafe's escape as it loaded, calling what it called then: it then gives an
// exact text as the text with &, >, <, ' and " written as &amp;, &gt;, &lt;, &#39; and &#34;.
bool plain_text_escape(const py::handle& escape) {
    const KnownEscape& k = known_escape();
    if (!k.escape || escape.ptr() != k.escape) return false;
    PyObject* markupsafe = kestrum::native::module_if_loaded(KS("markupsafe"));
    if (!markupsafe) return false;
    PyObject* globals = PyModule_GetDict(markupsafe);
    return PyDict_GetItemWithError(globals, KS("_escape_inner").ptr()) == k.inner &&
           PyDict_GetItemWithError(globals, KS("Markup").ptr()) == k.markup &&
           PyFunction_GET_GLOBALS(k.escape) == globals;
}

void append_escaped(std::string& out, std::string_view text) {
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '>': out += "&gt;"; break;
            case '<': out += "&lt;"; break;
            case '\'': out += "&#39;"; break;
            case '"': out += "&#34;"; break;
            default: out += c;
        }
    }
}

struct CellText {
    py::object escape;        // the Styler's HTML escape
    py::object np_floating, np_complex;
    bool plain_escape = false;  // `escape` is markupsafe's own (see plain_text_escape)

    // A cell, row label or column label as the Styler shows it: text escaped, other floats with six
    // decimals, anything else as str() gives it; `two_decimals` for the cells of a floating-point column.
    std::string operator()(py::handle value, bool two_decimals) const {
        py::object v = py::reinterpret_borrow<py::object>(value);
        if (PyUnicode_Check(v.ptr())) v = escape(v);
        PyObject* shown = nullptr;
        if (two_decimals) {
            shown = PyObject_Format(v.ptr(), py::str(",.2f").ptr());
        } else if (PyFloat_Check(v.ptr()) || PyComplex_Check(v.ptr()) ||
                   PyObject_IsInstance(v.ptr(), np_floating.ptr()) == 1 ||
                   PyObject_IsInstance(v.ptr(), np_complex.ptr()) == 1) {
            shown = PyObject_Format(v.ptr(), py::str(".6f").ptr());
        } else {
            if (PyErr_Occurred()) throw py::error_already_set();
            shown = PyObject_Str(v.ptr());
        }
        if (shown == nullptr) throw py::error_already_set();
        py::object text = py::reinterpret_steal<py::object>(shown);
        if (!PyUnicode_Check(text.ptr())) text = py::str(text);
        return utf8(text);
    }

    // The same text appended to `out` (its UTF-8 read from the str where the str holds it).
    void append(std::string& out, py::handle value, bool two_decimals) const {
        if (plain_escape && !two_decimals && PyUnicode_CheckExact(value.ptr())) {
            Py_ssize_t size = 0;
            const char* data = PyUnicode_AsUTF8AndSize(value.ptr(), &size);
            if (data != nullptr) {
                append_escaped(out, std::string_view(data, static_cast<std::size_t>(size)));
                return;
            }
            PyErr_Clear();  // lone surrogates: escaped as below
        }
        py::object v = py::reinterpret_borrow<py::object>(value);
        if (PyUnicode_Check(v.ptr())) v = escape(v);
        PyObject* shown = nullptr;
        if (two_decimals) {
            shown = PyObject_Format(v.ptr(), two_decimals_spec().ptr());
        } else if (PyFloat_Check(v.ptr()) || PyComplex_Check(v.ptr()) ||
                   PyObject_IsInstance(v.ptr(), np_floating.ptr()) == 1 ||
                   PyObject_IsInstance(v.ptr(), np_complex.ptr()) == 1) {
            shown = PyObject_Format(v.ptr(), six_decimals_spec().ptr());
        } else {
            if (PyErr_Occurred()) throw py::error_already_set();
            shown = PyObject_Str(v.ptr());
        }
        if (shown == nullptr) throw py::error_already_set();
        py::object text = py::reinterpret_steal<py::object>(shown);
        if (!PyUnicode_Check(text.ptr())) text = py::str(text);
        Py_ssize_t size = 0;
        const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
        if (data == nullptr) {
            PyErr_Clear();  // lone surrogates: written through as utf8() writes them
            out += utf8(text);
            return;
        }
        out.append(data, static_cast<std::size_t>(size));
    }

private:
    static const py::str& two_decimals_spec() {
        static auto* spec = new py::str(",.2f");
        return *spec;
    }
    static const py::str& six_decimals_spec() {
        static auto* spec = new py::str(".6f");
        return *spec;
    }
};

CellText cell_text(const py::module_& render, const py::module_& np) {
    CellText shown{render.attr(KS("escape_html")), np.attr(KS("floating")), np.attr(KS("complexfloating"))};
    shown.plain_escape = kestrum::native::switch_on(PyModule_GetDict(self_module().ptr()), KS("_plain_cell_escape").ptr(), true) &&
                         plain_text_escape(shown.escape);
    return shown;
}

constexpr const char* kDefaultTableCss =
    " td:hover {\n  background-color: #ffffb3;\n}\n"
    "#T_@ .index_name {\n  font: helvetica;\n  font-style: italic;\n  background-color: #509EE333;\n"
    "  color: #006E80;\n  font-weight: normal;\n  align: left;\n}\n"
    "#T_@ th:not(.index_name) {\n  background-color: #509EE333;\n  color: #27537A;\n"
    "  border-left: 10px solid transparent;\n  text-align: left;\n}\n"
    "#T_@ th.rblank {\n  background-color: transparent;\n}\n"
    "#T_@ td {\n  padding-left: 5px;\n  padding-right: 5px;\n  text-align: left;\n"
    "  background-color: transparent;\n}\n"
    "#T_@ th.row_heading {\n  background-color: #F9FFFF;\n}\n";

// The parts of a flat table the direct writer reads: column and row labels, the cells of each column as
// iterating it gives them, their colour declarations, and which columns are floating-point.
struct FlatTable {
    py::list labels, row_labels;
    std::vector<py::list> cells;
    std::vector<std::vector<CssPairs>> css;
    std::vector<bool> float_column;
};

// Reads the colour declarations of one column into the table; false for one the writer cannot show.
bool add_declarations(FlatTable& t, size_t j, const py::object& declared, size_t nrows) {
    if (!py::isinstance<py::list>(declared) || py::len(declared) != nrows) return false;
    py::list decl = declared;
    for (size_t i = 0; i < nrows; ++i) {
        py::handle d = decl[i];
        if (!PyUnicode_Check(d.ptr())) return false;
        if (!css_pairs(utf8(d), t.css[j][i])) return false;
    }
    return true;
}

py::object write_styled_html(const FlatTable& t);
py::object write_styled_html_in_parts(const FlatTable& t);

// The HTML of the default styling with text colour codes, or None when the table or the settings need
// the Styler itself.
py::object direct_styled_html(const py::object& table, const py::module_& pd) {
    long long max_elements = 0;
    if (!styler_defaults(pd, max_elements)) return py::none();
    py::object index = table.attr(KS("index")), columns = table.attr(KS("columns"));
    py::object multi = pd.attr(KS("MultiIndex"));
    if (py::isinstance(index, multi) || py::isinstance(columns, multi)) return py::none();
    if (!index.attr(KS("name")).is_none() || !columns.attr(KS("name")).is_none()) return py::none();
    if (!py::cast<bool>(index.attr(KS("is_unique"))) || !py::cast<bool>(columns.attr(KS("is_unique")))) return py::none();
    const size_t nrows = py::len(index), ncols = py::len(columns);
    if (ncols == 0 || static_cast<long long>(nrows * ncols) > max_elements) return py::none();

    FlatTable t;
    t.css.assign(ncols, std::vector<CssPairs>(nrows));
    // Colour declarations per cell, from the module's colourer as the Styler would apply it per column.
    py::object colourer = self_module().attr(KS("color_df_categorical_text"));
    // The cells as iterating each column gives them (as the Styler reads its rows).
    py::iterator items = table.attr(KS("items"))().attr(KS("__iter__"))();
    for (size_t j = 0; j < ncols; ++j, ++items) {
        if (items == py::iterator::sentinel()) return py::none();
        py::object series = py::reinterpret_borrow<py::tuple>(*items)[1];
        t.cells.emplace_back(series);
        if (py::len(t.cells.back()) != nrows) return py::none();
        if (!add_declarations(t, j, colourer(series), nrows)) return py::none();
    }

    py::object is_float = py::module_::import("pandas.api.types").attr(KS("is_float_dtype"));
    t.float_column.resize(ncols);
    py::list dtypes = table.attr(KS("dtypes")).attr(KS("tolist"))();
    if (py::len(dtypes) != ncols) return py::none();
    for (size_t j = 0; j < ncols; ++j) t.float_column[j] = py::cast<bool>(is_float(dtypes[j]));
    t.labels = columns.attr(KS("tolist"))();
    t.row_labels = index.attr(KS("tolist"))();
    return write_styled_html(t);
}

// The Styler's HTML of a flat table, written in one pass into one buffer: the cells first (their rules
// found by their declarations' text), then the style block and the table around them.
py::object write_styled_html(const FlatTable& t) {
    if (!kestrum::native::switch_on(PyModule_GetDict(self_module().ptr()), KS("_styled_html_one_pass").ptr(), true))
        return write_styled_html_in_parts(t);
    const size_t ncols = t.cells.size(), nrows = py::len(t.row_labels);
    py::module_ render =
        kestrum::native::loaded_module_by_key(KS("pandas.io.formats.style_render"), "pandas.io.formats.style_render");
    py::module_ np = kestrum::native::loaded_module_by_key(KS("numpy"), "numpy");
    const CellText shown = cell_text(render, np);

    const std::string uuid = figure::uuid4_hex(render.attr(KS("uuid4"))).substr(0, 5);
    const std::string id = "T_" + uuid;

    std::string table;
    table.reserve(256 + ncols * 96 + nrows * (96 + ncols * 80));
    table += "<table id=\"";
    table += id;
    table += "\">\n  <thead>\n    <tr>\n      <th class=\"blank level0\" >&nbsp;</th>\n";
    const py::list& labels = t.labels;
    for (size_t j = 0; j < ncols; ++j) {
        const std::string c = std::to_string(j);
        table += "      <th id=\"";
        table += id;
        table += "_level0_col";
        table += c;
        table += "\" class=\"col_heading level0 col";
        table += c;
        table += "\" >";
        shown.append(table, labels[j], false);
        table += "</th>\n";
    }
    table += "    </tr>\n  </thead>\n  <tbody>\n";

    // Equal declarations share one rule, in the order the cells first use them.
    std::vector<std::pair<const CssPairs*, std::string>> rules;
    std::unordered_map<std::string, size_t> rule_of;  // the declarations' text -> their rule
    std::string declared;
    const py::list& row_labels = t.row_labels;
    for (size_t i = 0; i < nrows; ++i) {
        const std::string r = std::to_string(i);
        table += "    <tr>\n      <th id=\"";
        table += id;
        table += "_level0_row";
        table += r;
        table += "\" class=\"row_heading level0 row";
        table += r;
        table += "\" >";
        shown.append(table, row_labels[i], false);
        table += "</th>\n";
        for (size_t j = 0; j < ncols; ++j) {
            const std::string c = std::to_string(j);
            const CssPairs& props = t.css[j][i];
            if (!props.empty()) {
                declared.clear();
                for (const auto& [key, value] : props) {
                    declared += std::to_string(key.size());
                    declared += ':';
                    declared += key;
                    declared += std::to_string(value.size());
                    declared += ':';
                    declared += value;
                }
                auto [it, fresh] = rule_of.emplace(declared, rules.size());
                std::string* selectors;
                if (fresh) {
                    rules.emplace_back(&props, "#");
                    selectors = &rules.back().second;
                } else {
                    selectors = &rules[it->second].second;
                    *selectors += ", #";
                }
                *selectors += id;
                *selectors += "_row";
                *selectors += r;
                *selectors += "_col";
                *selectors += c;
            }
            table += "      <td id=\"";
            table += id;
            table += "_row";
            table += r;
            table += "_col";
            table += c;
            table += "\" class=\"data row";
            table += r;
            table += " col";
            table += c;
            table += "\" >";
            shown.append(table, t.cells[j][i], t.float_column[j]);
            table += "</td>\n";
        }
        table += "    </tr>\n";
    }
    table += "  </tbody>\n</table>\n";

    std::string out;
    out.reserve(table.size() + 1024 + rules.size() * 128);
    out += "<style type=\"text/css\">\n#";
    out += id;
    for (const char* p = kDefaultTableCss; *p; ++p) {
        if (*p == '@') out += uuid;
        else out += *p;
    }
    for (const auto& [props, selectors] : rules) {
        out += selectors;
        out += " {\n";
        for (const auto& [key, value] : *props) {
            out += "  ";
            out += key;
            out += ": ";
            out += value;
            out += ";\n";
        }
        out += "}\n";
    }
    out += "</style>\n";
    out += table;
    return to_str(out);
}

// The same HTML built from the parts of each line (the writer before the one-pass one).
py::object write_styled_html_in_parts(const FlatTable& t) {
    const size_t ncols = t.cells.size(), nrows = py::len(t.row_labels);
    py::module_ render = py::module_::import("pandas.io.formats.style_render");
    py::module_ np = py::module_::import("numpy");
    const CellText shown{render.attr(KS("escape_html")), np.attr(KS("floating")), np.attr(KS("complexfloating"))};
    const std::vector<bool>& float_column = t.float_column;
    const std::vector<std::vector<CssPairs>>& css = t.css;
    const std::vector<py::list>& cells = t.cells;

    const std::string uuid = utf8(render.attr(KS("uuid4"))().attr(KS("hex"))).substr(0, 5);
    const std::string id = "T_" + uuid;

    std::string head = "  <thead>\n    <tr>\n      <th class=\"blank level0\" >&nbsp;</th>\n";
    const py::list& labels = t.labels;
    for (size_t j = 0; j < ncols; ++j) {
        const std::string c = std::to_string(j);
        head += "      <th id=\"" + id + "_level0_col" + c + "\" class=\"col_heading level0 col" + c + "\" >" +
                shown(labels[j], false) + "</th>\n";
    }
    head += "    </tr>\n  </thead>\n";

    // Equal declarations share one rule, in the order the cells first use them.
    std::vector<std::pair<const CssPairs*, std::string>> rules;
    std::string body = "  <tbody>\n";
    const py::list& row_labels = t.row_labels;
    for (size_t i = 0; i < nrows; ++i) {
        const std::string r = std::to_string(i);
        body += "    <tr>\n      <th id=\"" + id + "_level0_row" + r + "\" class=\"row_heading level0 row" + r + "\" >" +
                shown(row_labels[i], false) + "</th>\n";
        for (size_t j = 0; j < ncols; ++j) {
            const std::string cell = "row" + r + "_col" + std::to_string(j);
            const CssPairs& props = css[j][i];
            if (!props.empty()) {
                auto it = std::find_if(rules.begin(), rules.end(), [&](const auto& rule) { return *rule.first == props; });
                if (it == rules.end()) rules.emplace_back(&props, "#" + id + "_" + cell);
                else it->second += ", #" + id + "_" + cell;
            }
            body += "      <td id=\"" + id + "_" + cell + "\" class=\"data row" + r + " col" + std::to_string(j) + "\" >" +
                    shown(cells[j][i], float_column[j]) + "</td>\n";
        }
        body += "    </tr>\n";
    }
    body += "  </tbody>\n";

    std::string out = "<style type=\"text/css\">\n#" + id;
    for (const char* p = kDefaultTableCss; *p; ++p) {
        if (*p == '@') out += uuid;
        else out += *p;
    }
    for (const auto& [props, selectors] : rules) {
        out += selectors + " {\n";
        for (const auto& [key, value] : *props) out += "  " + key + ": " + value + ";\n";
        out += "}\n";
    }
    out += "</style>\n<table id=\"" + id + "\">\n" + head + body + "</table>\n";
    return to_str(out);
}

bool requested(const py::object& styles, const char* option) {
    const int r = PySequence_Contains(styles.ptr(), py::str(option).ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

py::object plain_rendering(const py::object& work, const py::object& output_format, bool keep_index) {
    if (output_format.equal(py::str("HTML"))) return work.attr(KS("to_html"))(py::arg("index") = keep_index);
    return work.attr(KS("to_markdown"))(py::arg("index") = keep_index);
}

py::object pretty_df(const py::object& df_to_format, const py::object& include_bars_on_columns, bool format_decimals,
                     bool show_bars, const py::object& bars_color, bool remove_duplicate_columns,
                     const py::object& df_styles_to_apply, const py::object& output_format, bool keep_index,
                     bool reformat_column_names, const py::object& view_obj) {
    py::module_ pd = kestrum::native::loaded_module_by_key(KS("pandas"), "pandas");
    if (!py::isinstance(df_to_format, pd.attr(KS("DataFrame")))) {
        PyErr_Format(PyExc_TypeError, "dw_pretty_df expects a DataFrame, not %s", Py_TYPE(df_to_format.ptr())->tp_name);
        throw py::error_already_set();
    }
    // 1. The working table is always a copy: the caller's table is published elsewhere unchanged.
    py::object work;
    if (remove_duplicate_columns && !py::cast<bool>(df_to_format.attr(KS("columns")).attr(KS("is_unique")))) {
        py::object keep = df_to_format.attr(KS("columns")).attr(KS("duplicated"))().attr(KS("__invert__"))();
        work = df_to_format.attr(KS("loc"))[py::make_tuple(py::slice(py::none(), py::none(), py::none()), keep)].attr(KS("copy"))();
    } else {
        work = df_to_format.attr(KS("copy"))();
    }
    // 2. Display names.
    if (reformat_column_names) {
        if (!view_obj.is_none()) {
            py::object tr = view_obj.attr(KS("_cw")).attr(KS("_"));
            for (py::handle label : py::list(work.attr(KS("columns")))) {
                py::dict mapping;
                mapping[label] = tr(label);
                work = work.attr(KS("rename"))(py::arg("columns") = mapping);
            }
        } else {
            py::list names;
            for (py::handle label : py::list(work.attr(KS("columns"))))
                names.append(humanize_column_name(py::reinterpret_borrow<py::object>(label)));
            work.attr(KS("columns")) = names;
        }
    }
    // 3. Two decimals on floating-point columns (half to even).
    if (format_decimals) {
        py::object is_float = py::module_::import("pandas.api.types").attr(KS("is_float_dtype"));
        py::list dtypes = work.attr(KS("dtypes")).attr(KS("tolist"))();
        const size_t n = py::len(dtypes);
        for (size_t i = 0; i < n; ++i) {
            if (!py::cast<bool>(is_float(dtypes[i]))) continue;
            py::object column = work.attr(KS("iloc"))[py::make_tuple(py::slice(py::none(), py::none(), py::none()), i)];
            py::object rounded = round_two_decimals(column);
            if (!rounded.is_none()) work.attr(KS("isetitem"))(i, rounded);
        }
    }
    // 4. The table to style.
    py::object to_style = work.attr(KS("copy"))();
    try {
        py::object styled = py::none();
        const bool with_bars_styles = requested(df_styles_to_apply, "pretty_df_with_bars");
        if (with_bars_styles) {
            set_two_decimals_float_format(pd);
            py::object bars = include_bars_on_columns;
            if (py::len(bars) == 0 && show_bars) {
                // Exactly NumPy int64 and float64: nullable, boolean and other widths get none.
                py::object np_dtype = py::module_::import("numpy").attr(KS("dtype"));
                py::object int64 = np_dtype("int64"), float64 = np_dtype("float64");
                py::list picked;
                py::object columns = to_style.attr(KS("columns")), dtypes = to_style.attr(KS("dtypes"));
                const size_t n = py::len(columns);
                for (size_t i = 0; i < n; ++i) {
                    py::object dt = dtypes.attr(KS("iloc"))[py::int_(i)];
                    if (py::isinstance(dt, np_dtype) && (dt.equal(int64) || dt.equal(float64)))
                        picked.append(columns[py::int_(i)]);
                }
                bars = picked;
            }
            // The default look (no bars, text colour codes only) is written directly when it can be.
            if (py::len(bars) == 0 && output_format.equal(py::str("HTML")) &&
                requested(df_styles_to_apply, "color_code_categorical_columns_text") &&
                !requested(df_styles_to_apply, "color_code_categorical_columns_background") &&
                kestrum::native::switch_on(PyModule_GetDict(self_module().ptr()), KS("_pretty_df_direct").ptr(), true)) {
                py::object html = direct_styled_html(to_style, pd);
                if (!html.is_none()) return html;
            }
            styled = make_styler(to_style);
            if (py::len(bars) > 0)
                styled = styled.attr(KS("bar"))(py::arg("subset") = py::list(bars), py::arg("color") = bars_color);
            styled = styled.attr(KS("set_table_styles"))(table_styles(true));
            styled = styled.attr(KS("set_table_styles"))(table_styles(false), py::arg("overwrite") = false);
        }
        py::module_ self = self_module();
        if (requested(df_styles_to_apply, "color_code_categorical_columns_background")) {
            if (styled.is_none()) styled = make_styler(to_style);
            styled = styled.attr(KS("apply"))(self.attr(KS("color_df_categorical_background")));
        }
        if (requested(df_styles_to_apply, "color_code_categorical_columns_text")) {
            if (styled.is_none()) styled = make_styler(to_style);
            styled = styled.attr(KS("apply"))(self.attr(KS("color_df_categorical_text")));
        }
        if (output_format.equal(py::str("HTML"))) {
            if (!styled.is_none()) return styled.attr(KS("to_html"))();
            return plain_rendering(work, output_format, keep_index);
        }
        return plain_rendering(work, output_format, keep_index);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
    return plain_rendering(work, output_format, keep_index);
}

// The module's own text colourer: a replaced one is read through the table's columns instead.
PyObject* g_color_text = nullptr;

// How the table pandas builds from a column's values shows and colours them, when that is certain: all
// floats (a float64 column), all texts, all dicts (colour codes of their texts), or all plain objects
// (no number, text, date, missing value, container or array: an object column of themselves).
enum class ListKind { Floats, Texts, Dicts, Objects, Unknown };

// hasattr(v, name): an object of a type read through the generic attribute lookup, with no instance
// dict, has exactly the attributes its type's MRO holds, so a name none of them holds is told missing
// without the lookup making and clearing an AttributeError; anything else is asked.
bool has_attribute(PyObject* v, PyObject* name) {
    PyTypeObject* type = Py_TYPE(v);
    if (type->tp_getattro == PyObject_GenericGetAttr && type->tp_dictoffset == 0 &&
        _PyType_Lookup(type, name) == nullptr)
        return false;
    const int r = PyObject_HasAttr(v, name);
    return r == 1;
}

// The last type whose objects plain_object told by their type alone: the type and its version tag then,
// the ABCs' cache token then (abc.get_cache_token, changed by any registration) and the answer. Its objects
// are told by their type while it is read through the generic attribute lookup with no instance dict and
// __class__ is object's own and the type holds none of the array attributes: their isinstance answers
// and attributes are then those of the type.
struct PlainTypeAnswer {
    PyObject* type = nullptr;  // held
    unsigned int version = 0;
    PyObject* abc_token = nullptr;  // held
    bool plain = false;
};

PlainTypeAnswer g_plain_type;

bool told_by_type(PyTypeObject* type) {
    static PyObject* object_class = _PyType_Lookup(&PyBaseObject_Type, KS("__class__").ptr());
    return object_class && type->tp_getattro == PyObject_GenericGetAttr && type->tp_dictoffset == 0 &&
           _PyType_Lookup(type, KS("__class__").ptr()) == object_class &&
           _PyType_Lookup(type, KS("__array__").ptr()) == nullptr &&
           _PyType_Lookup(type, KS("__array_interface__").ptr()) == nullptr &&
           _PyType_Lookup(type, KS("__array_struct__").ptr()) == nullptr &&
           PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG);
}

py::object abc_cache_token() {
    static PyObject* get = py::object(py::module_::import("abc").attr(KS("get_cache_token"))).release().ptr();
    PyObject* token = PyObject_CallNoArgs(get);
    if (!token) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(token);
}

bool plain_object(PyObject* v);

bool plain_object_kept(PyObject* v) {
    PyTypeObject* type = Py_TYPE(v);
    static PyObject* na = py::object(py::module_::import("pandas").attr(KS("NA"))).release().ptr();
    static PyObject* nat = py::object(py::module_::import("pandas").attr(KS("NaT"))).release().ptr();
    if (v == na || v == nat || !told_by_type(type) ||
        !kestrum::native::switch_on(PyModule_GetDict(self_module().ptr()), KS("_plain_cell_types_kept").ptr(), true))
        return plain_object(v);
    const unsigned int version = type->tp_version_tag;
    py::object token = abc_cache_token();
    if (g_plain_type.type == reinterpret_cast<PyObject*>(type) && g_plain_type.version == version) {
        const int same = PyObject_RichCompareBool(token.ptr(), g_plain_type.abc_token, Py_EQ);
        if (same < 0) throw py::error_already_set();
        if (same == 1) return g_plain_type.plain;
    }
    const bool plain = plain_object(v);
    if (PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG) && type->tp_version_tag == version &&
        abc_cache_token().equal(token)) {
        Py_INCREF(type);
        Py_XDECREF(g_plain_type.type);
        Py_XDECREF(g_plain_type.abc_token);
        g_plain_type = PlainTypeAnswer{reinterpret_cast<PyObject*>(type), version, token.release().ptr(), plain};
    }
    return plain;
}

bool plain_object(PyObject* v) {
    static const auto* excluded = [] {
        py::module_ pd = kestrum::native::loaded_module_by_key(KS("pandas"), "pandas");
        py::module_ dt = py::module_::import("datetime");
        return new py::tuple(py::make_tuple(
            py::module_::import("numbers").attr(KS("Number")), dt.attr(KS("date")), dt.attr(KS("time")), dt.attr(KS("timedelta")),
            py::module_::import("numpy").attr(KS("generic")), py::module_::import("decimal").attr(KS("Decimal")),
            pd.attr(KS("Period")), pd.attr(KS("Interval")), py::module_::import("collections.abc").attr(KS("Mapping")),
            py::module_::import("collections.abc").attr(KS("Iterable"))));
    }();
    static const auto* missing = new py::tuple(py::make_tuple(py::module_::import("pandas").attr(KS("NA")),
                                                              py::module_::import("pandas").attr(KS("NaT"))));
    if (v == Py_None || PyUnicode_Check(v) || PyBytes_Check(v) || PyByteArray_Check(v) || PyLong_Check(v) ||
        PyFloat_Check(v) || PyComplex_Check(v) || PySequence_Check(v) || Py_TYPE(v)->tp_iter != nullptr)
        return false;
    for (py::handle m : *missing)
        if (v == m.ptr()) return false;
    const int r = PyObject_IsInstance(v, excluded->ptr());
    if (r < 0) throw py::error_already_set();
    if (r == 1) return false;
    for (PyObject* name : {KS("__array__").ptr(), KS("__array_interface__").ptr(), KS("__array_struct__").ptr()})
        if (has_attribute(v, name)) return false;
    return true;
}

ListKind list_kind(const py::list& values) {
    if (values.empty()) return ListKind::Unknown;
    auto all = [&](auto&& test) {
        for (py::handle v : values)
            if (!test(v.ptr())) return false;
        return true;
    };
    if (all([](PyObject* v) { return PyFloat_CheckExact(v) != 0; })) return ListKind::Floats;
    if (all([](PyObject* v) { return PyUnicode_CheckExact(v) != 0; })) return ListKind::Texts;
    if (all([](PyObject* v) { return PyDict_CheckExact(v) != 0; })) return ListKind::Dicts;
    if (all(plain_object_kept)) return ListKind::Objects;
    return ListKind::Unknown;
}

// dw_pretty_df(pandas.DataFrame(dict(zip(labels, columns)), index=pandas.Index(row_labels))) with every
// argument at its default, for distinct text labels, distinct int row labels and columns of one kind
// each (see ListKind), without making the table: the same HTML and the same display option set. None
// when that is not certain (other values, a replaced colourer, Styler options off their defaults): the
// caller then makes the table and formats it.
py::object pretty_columns_html(const py::list& labels, const py::list& row_labels, const py::list& columns) {
    if (!kestrum::native::switch_on(PyModule_GetDict(self_module().ptr()), KS("_pretty_df_direct").ptr(), true))
        return py::none();
    if (py::object(self_module().attr(KS("color_df_categorical_text"))).ptr() != g_color_text) return py::none();
    const size_t ncols = py::len(labels), nrows = py::len(row_labels);
    if (ncols == 0 || nrows == 0 || py::len(columns) != ncols) return py::none();
    py::set seen_labels, seen_rows;
    for (py::handle l : labels) {
        if (!PyUnicode_CheckExact(l.ptr()) || seen_labels.contains(l)) return py::none();
        seen_labels.add(l);
    }
    for (py::handle r : row_labels) {
        if (!PyLong_CheckExact(r.ptr()) || seen_rows.contains(r)) return py::none();
        seen_rows.add(r);
    }
    FlatTable t;
    t.labels = labels;
    t.row_labels = row_labels;
    t.css.assign(ncols, std::vector<CssPairs>(nrows));
    t.float_column.resize(ncols);
    std::vector<ListKind> kinds(ncols);
    for (size_t j = 0; j < ncols; ++j) {
        py::handle column = columns[j];
        if (!PyList_CheckExact(column.ptr()) || py::len(column) != nrows) return py::none();
        kinds[j] = list_kind(py::reinterpret_borrow<py::list>(column));
        if (kinds[j] == ListKind::Unknown) return py::none();
    }
    py::module_ pd = kestrum::native::loaded_module_by_key(KS("pandas"), "pandas");
    // As the formatter does before it writes the table.
    set_two_decimals_float_format(pd);
    long long max_elements = 0;
    if (!styler_defaults(pd, max_elements)) return py::none();
    if (static_cast<long long>(nrows * ncols) > max_elements) return py::none();
    for (size_t j = 0; j < ncols; ++j) {
        py::list values = py::reinterpret_borrow<py::list>(columns[j]);
        if (kinds[j] == ListKind::Floats) {
            // Two decimals, half to even, as the formatter rounds a floating-point column.
            py::list rounded;
            for (py::handle v : values) {
                const double x = PyFloat_AS_DOUBLE(v.ptr());
                const double r = round2(x);
                rounded.append(r == x || (std::isnan(r) && std::isnan(x)) ? py::reinterpret_borrow<py::object>(v)
                                                                          : py::object(py::float_(r)));
            }
            t.cells.push_back(rounded);
            t.float_column[j] = true;
        } else {
            t.cells.push_back(values);
        }
        const ColumnKind kind = kinds[j] == ListKind::Floats  ? ColumnKind::Numeric
                                : kinds[j] == ListKind::Dicts ? ColumnKind::Mapping
                                                              : ColumnKind::Categorical;
        if (!add_declarations(t, j, color_values(values, kind, false), nrows)) return py::none();
    }
    return write_styled_html(t);
}

// dw_pretty_df of a table of these distinct text labels with no rows (an unnamed index), every argument at
// its default, without making the table: the same HTML and the same display option set. None when that
// is not certain (a replaced colourer, Styler options off their defaults, the direct writer off).
py::object pretty_empty_html(const py::list& labels) {
    if (!kestrum::native::switch_on(PyModule_GetDict(self_module().ptr()), KS("_pretty_df_direct").ptr(), true))
        return py::none();
    if (py::object(self_module().attr(KS("color_df_categorical_text"))).ptr() != g_color_text) return py::none();
    const size_t ncols = py::len(labels);
    if (ncols == 0) return py::none();
    py::set seen;
    for (py::handle l : labels) {
        if (!PyUnicode_CheckExact(l.ptr()) || seen.contains(l)) return py::none();
        seen.add(l);
    }
    py::module_ pd = kestrum::native::loaded_module_by_key(KS("pandas"), "pandas");
    // As the formatter does before it writes the table.
    set_two_decimals_float_format(pd);
    long long max_elements = 0;
    if (!styler_defaults(pd, max_elements)) return py::none();
    FlatTable t;
    t.labels = labels;
    t.css.assign(ncols, std::vector<CssPairs>());
    t.float_column.assign(ncols, false);
    t.cells.assign(ncols, py::list());
    return write_styled_html(t);
}

}  // namespace

void bind_pretty_df(py::module_& m) {
    // False sends every styled table through the Styler (the direct writer is checked against it).
    m.attr(KS("_pretty_df_direct")) = true;
    // False: the direct writer builds its HTML from the parts of each line (the same HTML).
    m.attr(KS("_styled_html_one_pass")) = true;
    // False has markupsafe's escape write every text of the direct writer's cells and labels (the
    // escape written here is checked against it).
    m.attr(KS("_plain_cell_escape")) = true;
    // False tells every cell of no particular kind by its own checks (the answer kept for the last type
    // whose objects are told by their type is checked against them).
    m.attr(KS("_plain_cell_types_kept")) = true;
    m.def("is_light_color", &is_light_color_py, py::arg("hex_color"),
          "Whether a '#rrggbb' colour is light (HLS lightness above one half).");
    m.def("get_contrast_color", &contrast_color_py, py::arg("hex_color"),
          "'black' on a light colour, 'white' on a dark one.");
    m.def("color_df_categorical_background", [](const py::object& series) { return color_column(series, true); },
          py::arg("series"), "Background colour declarations per cell of a non-numeric column, with contrasting text.");
    m.def("color_df_categorical_text", [](const py::object& series) { return color_column(series, false); },
          py::arg("series"), "Text colour declarations per cell of a non-numeric column.");
    m.def("dw_humanize_column_name", &humanize_column_name, py::arg("column_name"),
          "The display name of a column label: its translation, else readable words.");
    m.def("dw_pretty_df", &pretty_df, py::arg("df_to_format"), py::arg("include_bars_on_columns") = py::tuple(),
          py::arg("format_decimals") = true, py::arg("show_bars") = false, py::arg("bars_color") = "WhiteSmoke",
          py::arg("remove_duplicate_columns") = true,
          py::arg("df_styles_to_apply") = py::make_tuple("pretty_df_with_bars", "color_code_categorical_columns_text"),
          py::arg("output_format") = "HTML", py::arg("keep_index") = false, py::arg("reformat_column_names") = false,
          py::arg("view_obj") = py::none(),
          "A result table as styled HTML (table styles, bars, colour codes) or Markdown; the plain table when styling fails.");
    g_color_text = py::object(m.attr(KS("color_df_categorical_text"))).release().ptr();
    m.def("_pretty_columns_html", &pretty_columns_html, py::arg("labels"), py::arg("row_labels"), py::arg("columns"),
          "dw_pretty_df's default HTML of the table of these columns (one list of values per label) and row "
          "labels, without making the table; None when that is not certain.");
    m.def("_pretty_empty_html", &pretty_empty_html, py::arg("labels"),
          "dw_pretty_df's default HTML of a table of these labels with no rows, without making the table; "
          "None when that is not certain.");
}

}  // namespace kestrum::dremont::toolkit
