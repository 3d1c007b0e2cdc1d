#include "kestrum/native/frame_text.hpp"

#include "kestrum/native/interned_text.hpp"

#include <sys/ioctl.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kestrum::native {

namespace {

// What the rendering needs of pandas, read once pandas is loaded: its types, and its own DataFrame
// methods (a replaced __repr__, __str__ or to_string leaves every frame to str()).
struct Pandas {
    PyTypeObject* frame = nullptr;
    PyTypeObject* index = nullptr;
    PyTypeObject* range_index = nullptr;
    PyTypeObject* string_array = nullptr;
    PyTypeObject* ndarray = nullptr;
    PyObject* own_repr = nullptr;
    PyObject* own_to_string = nullptr;
    PyObject* object_str = nullptr;
    PyObject* options = nullptr;       // pandas' option store: {"display": {...}, ...}
    PyObject* repr_params = nullptr;   // get_dataframe_repr_params
    PyObject* format_dict = nullptr;   // the namespaces DataFrame.__repr__ reads them through
    PyObject* console_dict = nullptr;
    PyObject* console_size = nullptr;  // get_console_size
    PyObject* terminal_size = nullptr;  // shutil.get_terminal_size, as pandas' formatter calls it
    PyObject* os_module = nullptr;
    PyObject* os_terminal_size = nullptr;  // os.get_terminal_size, which shutil's asks
    bool usable = false;
};

bool named(PyObject* function, const char* module, const char* qualname) {
    py::handle f(function);
    if (!f || !py::hasattr(f, KS("__module__")) || !py::hasattr(f, KS("__qualname__"))) return false;
    py::object m = f.attr(KS("__module__")), q = f.attr(KS("__qualname__"));
    return PyUnicode_Check(m.ptr()) && PyUnicode_Check(q.ptr()) && PyUnicode_CompareWithASCIIString(m.ptr(), module) == 0 &&
           PyUnicode_CompareWithASCIIString(q.ptr(), qualname) == 0;
}

PyObject* kept(py::object value) { return value.release().ptr(); }  // held for the process

// pandas as loaded in this process, or null while it is not (no frame exists then).
const Pandas* loaded_pandas() {
    static Pandas* known = nullptr;
    if (known) return known->usable ? known : nullptr;
    PyObject* modules = PyImport_GetModuleDict();
    PyObject* pandas = modules ? PyDict_GetItemWithError(modules, KS("pandas").ptr()) : nullptr;
    if (!pandas) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return nullptr;
    }
    if (module_initializing(pandas)) return nullptr;  // asked again once it has loaded
    auto* p = new Pandas();  // lives with the process
    try {
        py::module_ pd = py::module_::import("pandas");
        p->frame = reinterpret_cast<PyTypeObject*>(kept(pd.attr(KS("DataFrame"))));
        p->index = reinterpret_cast<PyTypeObject*>(kept(pd.attr(KS("Index"))));
        p->range_index = reinterpret_cast<PyTypeObject*>(kept(pd.attr(KS("RangeIndex"))));
        p->string_array = reinterpret_cast<PyTypeObject*>(kept(pd.attr(KS("arrays")).attr(KS("StringArray"))));
        p->ndarray = reinterpret_cast<PyTypeObject*>(kept(py::module_::import("numpy").attr(KS("ndarray"))));
        p->own_repr = _PyType_Lookup(p->frame, KS("__repr__").ptr());
        p->own_to_string = _PyType_Lookup(p->frame, KS("to_string").ptr());
        p->object_str = _PyType_Lookup(&PyBaseObject_Type, KS("__str__").ptr());
        Py_XINCREF(p->own_repr);
        Py_XINCREF(p->own_to_string);
        Py_XINCREF(p->object_str);
        p->options = kept(py::module_::import("pandas._config.config").attr(KS("_global_config")));
        py::module_ format = py::module_::import("pandas.io.formats.format");
        py::module_ console = py::module_::import("pandas.io.formats.console");
        p->repr_params = kept(format.attr(KS("get_dataframe_repr_params")));
        p->console_size = kept(console.attr(KS("get_console_size")));
        p->format_dict = kept(format.attr(KS("__dict__")));
        p->console_dict = kept(console.attr(KS("__dict__")));
        p->terminal_size = kept(py::module_::import("shutil").attr(KS("get_terminal_size")));
        p->os_module = kept(py::module_::import("os"));
        p->os_terminal_size = kept(py::module_::import("os").attr(KS("get_terminal_size")));
        p->usable = PyType_Check(reinterpret_cast<PyObject*>(p->frame)) && PyDict_Check(p->options) &&
                    named(p->own_repr, "pandas.core.frame", "DataFrame.__repr__") &&
                    named(p->own_to_string, "pandas.core.frame", "DataFrame.to_string") &&
                    named(p->repr_params, "pandas.io.formats.format", "get_dataframe_repr_params") &&
                    named(p->console_size, "pandas.io.formats.console", "get_console_size");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        p->usable = false;
    }
    known = p;
    return p->usable ? p : nullptr;
}

// The pandas frame `value` when it is one str() renders with pandas' own methods, else null.
const Pandas* own_frame(py::handle value) {
    const Pandas* p = loaded_pandas();
    if (!p || Py_TYPE(value.ptr()) != p->frame) return nullptr;
    if (_PyType_Lookup(p->frame, KS("__repr__").ptr()) != p->own_repr ||
        _PyType_Lookup(p->frame, KS("to_string").ptr()) != p->own_to_string ||
        _PyType_Lookup(p->frame, KS("__str__").ptr()) != p->object_str)
        return nullptr;
    return p;
}

// A display option's value (borrowed), or null when it is not set as expected.
PyObject* display_option(const Pandas& p, const char* name) {
    PyObject* display = PyDict_GetItemWithError(p.options, KS("display").ptr());
    PyObject* value = display && PyDict_Check(display) ? PyDict_GetItemString(display, name) : nullptr;
    if (!value && PyErr_Occurred()) PyErr_Clear();
    return value;
}

bool option_is(const Pandas& p, const char* name, const char* text) {
    PyObject* value = display_option(p, name);
    return value && PyUnicode_Check(value) && PyUnicode_CompareWithASCIIString(value, text) == 0;
}

// A whole number option: its value, -1 for None, -2 for anything else.
long long count_option(PyObject* value) {
    if (!value) return -2;
    if (value == Py_None) return -1;
    if (!PyLong_CheckExact(value)) return -2;
    const long long v = PyLong_AsLongLong(value);
    if (v == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return -2;
    }
    return v < 0 ? -2 : v;
}

// A text's UTF-8 and its length in characters (pandas pads by characters while the display's east Asian
// width is off); false for a text that has no UTF-8 form.
struct Cell {
    std::string_view utf8;
    Py_ssize_t width = 0;
};

bool cell_of(PyObject* text, Cell& cell) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text, &size);
    if (!data) {
        PyErr_Clear();
        return false;
    }
    cell.utf8 = std::string_view(data, std::size_t(size));
    cell.width = PyUnicode_GET_LENGTH(text);
    return true;
}

// pandas escapes tabs and line ends in cells and labels: such texts are left to it.
bool escapes_nothing(std::string_view text) { return text.find_first_of("\t\r\n") == std::string_view::npos; }

void pad(std::string& out, Py_ssize_t n) {
    if (n > 0) out.append(std::size_t(n), ' ');
}

// The items of `values.tolist()` when each is an exact text (borrowed from the list kept in `hold`).
bool exact_texts(const py::object& values, py::object& hold, std::vector<PyObject*>& texts) {
    hold = values.attr(KS("tolist"))();
    if (!PyList_CheckExact(hold.ptr())) return false;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(hold.ptr()); ++i) {
        PyObject* text = PyList_GET_ITEM(hold.ptr(), i);
        if (!PyUnicode_CheckExact(text)) return false;
        texts.push_back(text);
    }
    return true;
}

// The column labels of a frame as texts (borrowed from the list kept in `hold`), or false.
bool text_labels(py::handle frame, const Pandas& p, py::object& hold, std::vector<PyObject*>& labels) {
    py::object columns = frame.attr(KS("columns"));
    if (Py_TYPE(columns.ptr()) != p.index || !columns.attr(KS("name")).is_none()) return false;
    return exact_texts(columns, hold, labels);
}

// A whole number written in an environment variable as int() reads it, or 0 (shutil's reading of
// COLUMNS): from os.environ's own store, without the KeyError of a variable not set. -1 when that store
// is not the usual one.
long long environ_number(const Pandas& p, const char* name) {
    py::object environ = py::getattr(py::handle(p.os_module), KS("environ"), py::none());
    py::object data = py::getattr(environ, KS("_data"), py::none());
    if (!PyDict_CheckExact(data.ptr())) return -1;
    py::bytes key(name);
    PyObject* value = PyDict_GetItemWithError(data.ptr(), key.ptr());  // borrowed
    if (!value) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return 0;
    }
    if (!PyBytes_Check(value)) return -1;
    py::object text = py::reinterpret_steal<py::object>(
        PyUnicode_DecodeFSDefaultAndSize(PyBytes_AS_STRING(value), PyBytes_GET_SIZE(value)));
    if (!text) throw py::error_already_set();
    PyObject* number = PyLong_FromUnicodeObject(text.ptr(), 10);
    if (!number) {
        if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw py::error_already_set();
        PyErr_Clear();
        return 0;
    }
    const long long v = PyLong_AsLongLong(number);
    Py_DECREF(number);
    if (v == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return 0;  // past a long long: not a width any check here reaches
    }
    return v;
}

// The terminal's width as pandas' formatter reads it: shutil.get_terminal_size()'s columns (COLUMNS when
// above 0, else the width of sys.__stdout__'s terminal when above 0, else 80), read here while that and
// os.get_terminal_size are the standard library's own; else the function is asked. -1 when unreadable.
long long terminal_columns(const Pandas& p) {
    PyObject* function = PyDict_GetItemString(p.format_dict, "get_terminal_size");
    if (!function) function = p.terminal_size;
    const bool own = function == p.terminal_size &&
                     PyDict_GetItemString(PyModule_GetDict(p.os_module), "get_terminal_size") == p.os_terminal_size;
    const long long columns = own ? environ_number(p, "COLUMNS") : -1;
    if (own && columns > 0) return columns;
    if (own && columns == 0) {
        PyObject* out = PySys_GetObject("__stdout__");  // borrowed
        if (!out || out == Py_None) return 80;
        PyObject* fd = PyObject_CallMethod(out, "fileno", nullptr);
        if (!fd) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError) && !PyErr_ExceptionMatches(PyExc_ValueError) &&
                !PyErr_ExceptionMatches(PyExc_OSError))
                throw py::error_already_set();
            PyErr_Clear();
            return 80;
        }
        const long descriptor = PyLong_Check(fd) ? PyLong_AsLong(fd) : -1;
        Py_DECREF(fd);
        if (descriptor < 0 || descriptor > INT32_MAX) {
            PyErr_Clear();
            return -1;  // left to the function, which meets the same value
        }
        struct winsize size {};
        if (ioctl(int(descriptor), TIOCGWINSZ, &size) != 0) return 80;
        return size.ws_col > 0 ? size.ws_col : 80;
    }
    py::object size = py::reinterpret_steal<py::object>(PyObject_CallNoArgs(function));
    if (!size) throw py::error_already_set();
    return py::cast<long long>(size[py::int_(0)]);
}

// What DataFrame.__repr__ hands to_string (pandas' get_dataframe_repr_params), with the terminal's
// width where max_columns 0 fits the columns to it; `ok` is false for a value read otherwise than expected.
struct ReprParams {
    long long max_rows = -2, max_cols = -2, max_colwidth = -2, line_width = -2, terminal_width = -1;
    bool all_dimensions = false;  // show_dimensions True: the shape follows every frame's text
    bool ok = false;
};

ReprParams repr_params(const Pandas& p) {
    ReprParams r;
    // While pandas' own functions are in place and display.width is set, they read these options: the
    // console's size comes into it only for a width of 0 (then pandas is asked).
    PyObject* width = display_option(p, "width");
    const long long width_value = count_option(width);
    PyObject* asked = PyDict_GetItemString(p.format_dict, "get_dataframe_repr_params");  // as __repr__ calls it
    if (!asked) asked = p.repr_params;
    const bool own = asked == p.repr_params &&
                     PyDict_GetItemString(p.console_dict, "get_console_size") == p.console_size;
    py::object params;  // the function's answer, when it is asked
    if (!own || width_value <= 0) {
        params = py::reinterpret_steal<py::object>(PyObject_CallNoArgs(asked));
        if (!params) throw py::error_already_set();
        if (!PyDict_Check(params.ptr())) return r;
    }
    // A parameter (borrowed): from pandas' answer by its name there, else from the option it reads.
    auto value = [&](const char* param, const char* option) {
        return params ? PyDict_GetItemString(params.ptr(), param) : display_option(p, option);
    };
    r.max_rows = count_option(value("max_rows", "max_rows"));
    r.max_cols = count_option(value("max_cols", "max_columns"));
    r.max_colwidth = count_option(value("max_colwidth", "max_colwidth"));
    if (params) {
        r.line_width = count_option(value("line_width", nullptr));
    } else {
        PyObject* expand = display_option(p, "expand_frame_repr");
        if (expand != Py_True && expand != Py_False) return r;
        r.line_width = expand == Py_True ? width_value : -1;
    }
    PyObject* dimensions = value("show_dimensions", "show_dimensions");
    if (!dimensions) return r;
    r.all_dimensions = dimensions == Py_True;
    if (r.max_rows == -2 || r.max_cols == -2 || r.max_colwidth == -2 || r.line_width == -2) return r;
    if (r.max_cols == 0) {
        r.terminal_width = terminal_columns(p);
        if (r.terminal_width < 0) return r;
    }
    r.ok = true;
    return r;
}

// Whether pandas leaves columns out: past max_columns or, when that is 0, past the terminal's width.
bool columns_cut(const ReprParams& r, long long columns) {
    if (r.max_cols == 0) return columns > r.terminal_width;
    return r.max_cols > 0 && columns > r.max_cols;
}

// "Empty DataFrame\nColumns: [...]\nIndex: []" for these labels, as pandas' pprint_thing writes a flat
// index of texts (each as it is, "..." past display.max_seq_items items, items at nesting level 1).
py::object no_rows_text(const Pandas& p, const std::vector<PyObject*>& labels) {
    if (!option_is(p, "large_repr", "truncate")) return py::object();
    const long long depth = count_option(display_option(p, "pprint_nest_depth"));
    const long long items = count_option(display_option(p, "max_seq_items"));
    if (PyErr_Occurred()) throw py::error_already_set();
    if (depth < 1 || items == -2) return py::object();
    if (items > 0 && static_cast<long long>(labels.size()) > items) return py::object();
    // The frame's shape follows when pandas shows it: always, or when columns are left out.
    const ReprParams params = repr_params(p);
    if (!params.ok || params.all_dimensions || columns_cut(params, static_cast<long long>(labels.size())))
        return py::object();
    std::string out = "Empty DataFrame\nColumns: [";
    for (std::size_t i = 0; i < labels.size(); ++i) {
        Cell c;
        if (!cell_of(labels[i], c)) return py::object();
        if (i) out += ", ";
        out += c.utf8;
    }
    out += "]\nIndex: []";
    return py::str(out.data(), out.size());
}

// The values of one column as exact texts (borrowed from the list kept in `hold`), or false: an object
// array or pandas' own text array (Python storage) holding no missing value.
bool text_column(py::handle frame, Py_ssize_t i, const Pandas& p, py::object& hold, std::vector<PyObject*>& cells) {
    py::object values = frame.attr(KS("_get_column_array"))(i);
    if (Py_TYPE(values.ptr()) == p.string_array) {
        values = values.attr(KS("_ndarray"));
    } else if (Py_TYPE(values.ptr()) == p.ndarray) {
        py::object kind = values.attr(KS("dtype")).attr(KS("kind"));
        if (!PyUnicode_Check(kind.ptr()) || PyUnicode_CompareWithASCIIString(kind.ptr(), "O") != 0) return false;
    } else {
        return false;
    }
    if (Py_TYPE(values.ptr()) != p.ndarray) return false;
    return exact_texts(values, hold, cells);
}

// Whether an index is a flat one (pandas' Index or RangeIndex): one of no rows prints as "[]".
bool flat_index(const py::object& index, const Pandas& p) {
    return Py_TYPE(index.ptr()) == p.index || Py_TYPE(index.ptr()) == p.range_index;
}

// Whether pandas' multi-line join keeps these columns on one line: its _binify of the column widths
// within the line width left once the index is placed.
bool one_line(const std::vector<Py_ssize_t>& widths, long long line_width) {
    long long current = 0;
    for (std::size_t i = 0; i < widths.size(); ++i) {
        current += widths[i] + 1;
        const bool last = i + 1 == widths.size();
        if (i > 0 && current + (last ? 1 : 2) > line_width) return false;
    }
    return true;
}

py::object rows_text(py::handle frame, const py::object& index, const Pandas& p, const std::vector<PyObject*>& labels,
                     Py_ssize_t rows) {
    if (labels.empty()) return py::object();
    if (!option_is(p, "large_repr", "truncate") || !option_is(p, "colheader_justify", "right")) return py::object();
    {
        PyObject* unicode = display_option(p, "unicode");
        if (!unicode || !PyDict_Check(unicode)) return py::object();
        PyObject* east_asian = PyDict_GetItemString(unicode, "east_asian_width");
        if (east_asian != Py_False) return py::object();
    }
    // The range index 0, 1, ... without a name.
    if (Py_TYPE(index.ptr()) != p.range_index || !index.attr(KS("name")).is_none()) return py::object();
    if (py::cast<long long>(index.attr(KS("start"))) != 0 || py::cast<long long>(index.attr(KS("step"))) != 1)
        return py::object();
    const auto columns = static_cast<long long>(labels.size());
    const ReprParams params = repr_params(p);
    if (!params.ok || params.all_dimensions) return py::object();
    // Nothing is left out: not a row past max_rows (0 fits the terminal's height), nor a column.
    if (params.max_rows == 0 || (params.max_rows > 0 && rows > params.max_rows) || columns_cut(params, columns))
        return py::object();
    // Each column: its label, then each cell after a space, right-aligned to the widest of them; a cell
    // or label past max_colwidth would be cut, and is left to pandas.
    std::vector<py::object> holds(labels.size());
    std::vector<std::vector<Cell>> cells(labels.size());
    std::vector<Cell> headers(labels.size());
    std::vector<Py_ssize_t> widths(labels.size());
    for (std::size_t c = 0; c < labels.size(); ++c) {
        if (!cell_of(labels[c], headers[c]) || !escapes_nothing(headers[c].utf8)) return py::object();
        // pandas trims the labels' leading spaces where they all have some.
        if (headers[c].width > 0 && Py_UNICODE_ISSPACE(PyUnicode_READ_CHAR(labels[c], 0))) return py::object();
        std::vector<PyObject*> texts;
        if (!text_column(frame, Py_ssize_t(c), p, holds[c], texts) || Py_ssize_t(texts.size()) != rows)
            return py::object();
        Py_ssize_t widest = headers[c].width;
        cells[c].resize(texts.size());
        for (std::size_t r = 0; r < texts.size(); ++r) {
            if (!cell_of(texts[r], cells[c][r]) || !escapes_nothing(cells[c][r].utf8)) return py::object();
            widest = std::max(widest, cells[c][r].width + 1);
        }
        if (params.max_colwidth >= 0 && widest > params.max_colwidth) return py::object();
        widths[c] = widest;
    }
    const std::string last_row = std::to_string(rows - 1);
    const auto index_width = static_cast<Py_ssize_t>(last_row.size());
    // The line width holds every column on one line: pandas would wrap them otherwise.
    if (params.line_width >= 0) {
        if (params.max_cols == 0) {
            long long total = index_width + columns;
            for (Py_ssize_t w : widths) total += w;
            if (total - params.terminal_width + 1 > 0) return py::object();
        } else if (!one_line(widths, params.line_width - index_width - 1)) {
            return py::object();
        }
    }
    std::string out;
    pad(out, index_width);
    for (std::size_t c = 0; c < labels.size(); ++c) {
        out += ' ';
        pad(out, widths[c] - headers[c].width);
        out += headers[c].utf8;
    }
    for (Py_ssize_t r = 0; r < rows; ++r) {
        out += '\n';
        const std::string label = std::to_string(r);
        out += label;
        pad(out, index_width - Py_ssize_t(label.size()));
        for (std::size_t c = 0; c < labels.size(); ++c) {
            out += ' ';
            const Cell& cell = cells[c][std::size_t(r)];
            pad(out, widths[c] - cell.width);
            out += cell.utf8;
        }
    }
    return py::str(out.data(), out.size());
}

// What `make` gives; a null object when it raises an ordinary error (str() then renders the frame, and
// meets the same failure there).
template <class Make>
py::object guarded(Make&& make) {
    try {
        return make();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return py::object();
    }
}

}  // namespace

py::object frame_text(py::handle value) {
    if (!value || PyUnicode_CheckExact(value.ptr()) || PyLong_CheckExact(value.ptr())) return py::object();
    const Pandas* p = own_frame(value);
    if (!p) return py::object();
    return guarded([&] {
        py::object hold;
        std::vector<PyObject*> labels;
        if (!text_labels(value, *p, hold, labels)) return py::object();
        py::object index = value.attr(KS("index"));
        const Py_ssize_t rows = PyObject_Length(index.ptr());
        if (rows < 0) throw py::error_already_set();
        if (rows > 0) return rows_text(value, index, *p, labels, rows);
        return flat_index(index, *p) ? no_rows_text(*p, labels) : py::object();
    });
}

py::object no_rows_frame_text(py::handle frame) {
    const Pandas* p = own_frame(frame);
    if (!p) return py::object();
    return guarded([&] {
        // frame.iloc[[]] keeps the columns and the kind of index (of no rows).
        if (!flat_index(frame.attr(KS("index")), *p)) return py::object();
        py::object hold;
        std::vector<PyObject*> labels;
        if (!text_labels(frame, *p, hold, labels)) return py::object();
        return no_rows_text(*p, labels);
    });
}

}  // namespace kestrum::native
