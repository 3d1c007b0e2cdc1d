// After every attempt: the sentence's dataset lake written as CSV files, and the parse summary log.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <random>
#include <utility>
#include <optional>
#include <string_view>

#include <cmath>
#include <string>
#include <vector>

#include "quavel.hpp"
#include "kestrum/native/interned_text.hpp"

namespace kestrum::quavel {

namespace {

const std::string kRule84(84, '_');

bool allowed_file_char(Py_UCS4 c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
           c == '-';
}

// File names keep [A-Za-z0-9_.-]; every other character becomes "_", and so does a leading dot.
py::object safe_file_name(const py::object& name) {
    py::str text(name);
    std::u32string out;
    Py_ssize_t n = PyUnicode_GetLength(text.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 c = PyUnicode_ReadChar(text.ptr(), i);
        out.push_back(allowed_file_char(c) ? c : U'_');
    }
    if (!out.empty() && out.front() == U'.') out.front() = U'_';
    std::string utf8;
    for (char32_t c : out) utf8.push_back(static_cast<char>(c));  // ASCII only by construction
    return py::str(utf8);
}

// The entity's first non-empty name, description or text without ASCII punctuation, spaces as "_",
// at most 80 characters; "entity_<eid>" when it has none.
py::object description_of(const py::object& entity) {
    for (const char* field :
         {"nl_sentence_name", "nl_sentence_description", "nl_answer_name", "nl_answer_description", "nl_sentence"}) {
        py::object value = attr_or_none(entity, field);
        if (value.is_none() || !truthy(value)) continue;
        py::object punctuation = loaded_module("string").attr(KS("punctuation"));
        py::object table = py::str("").attr(KS("maketrans"))("", "", punctuation);
        py::object text = py::str(value).attr(KS("translate"))(table).attr(KS("replace"))(" ", "_");
        return text[py::slice(0, 80, 1)];
    }
    return py::str("entity_") + py::str(entity.attr(KS("eid")));
}

py::object described_file_name(const py::object& entity, long sequence) {
    py::object text = description_of(entity);
    return py::str(text) + py::str("_") + py::str(py::int_(sequence + 1)) + py::str(".csv");
}

// One cell as df.to_csv() hands it to the csv writer, for the value types plain_csv_text accepts:
// text, integers, booleans and floats as they are, a missing value (None, NaN, pandas' NA) as the
// empty text. Null for any other value.
PyObject* plain_cell(PyObject* value, PyObject* na, PyObject* empty) {
    if (PyUnicode_Check(value) || PyLong_Check(value)) return value;
    if (PyFloat_Check(value)) return std::isnan(PyFloat_AS_DOUBLE(value)) ? empty : value;
    if (value == Py_None || value == na) return empty;
    return nullptr;
}

// The csv module and its writer, the io module and its StringIO as loaded: while they are still in
// place the export's text is written directly (see direct_csv).
PyObject* g_loaded_csv_writer = nullptr;
PyObject* g_loaded_string_io = nullptr;

bool csv_is_as_loaded() {
    if (g_loaded_csv_writer == nullptr || g_loaded_string_io == nullptr) return false;
    PyObject* writer = PyObject_GetAttr(loaded_module("csv").ptr(), KS("writer").ptr());
    if (writer == nullptr) {
        PyErr_Clear();
        return false;
    }
    Py_DECREF(writer);  // still held by the module
    PyObject* string_io = PyObject_GetAttr(loaded_module("io").ptr(), KS("StringIO").ptr());
    if (string_io == nullptr) {
        PyErr_Clear();
        return false;
    }
    Py_DECREF(string_io);
    return writer == g_loaded_csv_writer && string_io == g_loaded_string_io;
}

// What the csv writer (QUOTE_MINIMAL, ',' and '"', doubled quotes) does with each byte of a field's
// UTF-8 text under a line terminator: a field holding a `quote` byte is quoted (',', '"' and the
// terminator's characters), one holding a `refused` byte is left to the writer (a NUL, or a line break
// that is not the terminator's).
struct FieldRules {
    std::array<bool, 256> quote{}, refused{};
    explicit FieldRules(std::string_view line_end) {
        quote[static_cast<unsigned char>(',')] = quote[static_cast<unsigned char>('"')] = true;
        for (char c : line_end) quote[static_cast<unsigned char>(c)] = true;
        for (char c : {'\0', '\r', '\n'})
            if (!quote[static_cast<unsigned char>(c)]) refused[static_cast<unsigned char>(c)] = true;
    }
};

// Appends a field's UTF-8 text as the csv writer writes it (see FieldRules); false for a text the
// writer is left to.
bool append_text(std::string& out, std::string_view field, const FieldRules& rules) {
    bool quoted = false;
    for (char ch : field) {
        const unsigned char byte = static_cast<unsigned char>(ch);
        if (rules.quote[byte]) quoted = true;
        else if (rules.refused[byte]) return false;
    }
    if (!quoted) {
        out.append(field);
        return true;
    }
    out.push_back('"');
    for (char ch : field) {
        if (ch == '"') out.push_back('"');
        out.push_back(ch);
    }
    out.push_back('"');
    return true;
}

// Appends one field as the csv writer writes it (see append_text), for a cell that is exact text, an
// integer, a boolean or a float (a float by its repr, as the writer writes it). False where the writer
// is left to it: any other cell, a text UTF-8 cannot hold, or a text append_text leaves to it.
bool append_field(std::string& out, PyObject* cell, const FieldRules& rules) {
    if (cell == Py_True) return append_text(out, "True", rules);
    if (cell == Py_False) return append_text(out, "False", rules);
    if (PyLong_CheckExact(cell)) {
        // str() of an integer: its decimal digits.
        int overflow = 0;
        const long long whole = PyLong_AsLongLongAndOverflow(cell, &overflow);
        if (whole == -1 && PyErr_Occurred()) throw py::error_already_set();
        if (!overflow) {
            char digits[24];
            const auto written = std::to_chars(digits, digits + sizeof digits, whole);
            return append_text(out, std::string_view(digits, std::size_t(written.ptr - digits)), rules);
        }
    } else if (PyFloat_CheckExact(cell)) {
        // repr() of a float, as float's own repr writes it.
        char* text = PyOS_double_to_string(PyFloat_AS_DOUBLE(cell), 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
        if (text == nullptr) throw py::error_already_set();
        const bool taken = append_text(out, text, rules);
        PyMem_Free(text);
        return taken;
    } else if (!PyUnicode_CheckExact(cell)) {
        return false;
    }
    py::object text = PyUnicode_CheckExact(cell) ? py::reinterpret_borrow<py::object>(cell)
                                                 : py::reinterpret_steal<py::object>(PyObject_Str(cell));
    if (!text) throw py::error_already_set();
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (utf8 == nullptr) {
        PyErr_Clear();
        return false;
    }
    return append_text(out, std::string_view(utf8, std::size_t(size)), rules);
}

// The line terminator as plain ASCII the direct writer takes (no NUL, ',' or '"'), or nullopt.
std::optional<std::string_view> plain_terminator(const py::object& terminator) {
    Py_ssize_t terminator_size = 0;
    const char* term = PyUnicode_Check(terminator.ptr()) ? PyUnicode_AsUTF8AndSize(terminator.ptr(), &terminator_size)
                                                          : nullptr;
    if (term == nullptr) {
        PyErr_Clear();
        return std::nullopt;
    }
    const std::string_view line_end(term, std::size_t(terminator_size));
    for (char c : line_end)
        if (static_cast<unsigned char>(c) >= 0x80 || c == '\0' || c == ',' || c == '"') return std::nullopt;
    return line_end;
}

// The frame as the export reads it: the header row (an empty label, then the column labels) and each
// column's values as a list, `count` rows long.
struct PlainFrame {
    py::list header;
    std::vector<py::list> values;
    Py_ssize_t count = 0;
};

// Whether every cell of the frame is one plain_cell takes (otherwise to_csv writes the frame).
bool all_cells_plain(const PlainFrame& frame, PyObject* na, PyObject* empty) {
    for (const py::list& column : frame.values)
        for (Py_ssize_t r = 0; r < frame.count; ++r)
            if (plain_cell(PyList_GET_ITEM(column.ptr(), r), na, empty) == nullptr) return false;
    return true;
}

// The text the csv writer gives the header and the rows (each row its position, then its cells as
// plain_cell hands them over) with `line_end` as its line terminator, written row by row from the
// columns; nullopt where the writer is left to it: a row of fewer than two cells, or a field
// append_field leaves to the writer. A cell plain_cell does not take leaves the text to to_csv (see
// all_cells_plain, asked before).
std::optional<std::string> direct_csv(const PlainFrame& frame, std::string_view line_end, PyObject* na,
                                      PyObject* empty) {
    const std::size_t width = frame.values.size() + 1;
    if (width < 2) return std::nullopt;
    const FieldRules rules(line_end);
    std::string out;
    out.reserve(std::size_t(frame.count + 1) * 16 * width);
    for (Py_ssize_t c = 0; c < PyList_GET_SIZE(frame.header.ptr()); ++c) {
        if (c) out.push_back(',');
        if (!append_field(out, PyList_GET_ITEM(frame.header.ptr(), c), rules)) return std::nullopt;
    }
    out.append(line_end);
    for (Py_ssize_t r = 0; r < frame.count; ++r) {
        char digits[24];
        const auto written = std::to_chars(digits, digits + sizeof digits, r);
        if (!append_text(out, std::string_view(digits, std::size_t(written.ptr - digits)), rules))
            return std::nullopt;
        for (const py::list& column : frame.values) {
            out.push_back(',');
            PyObject* cell = plain_cell(PyList_GET_ITEM(column.ptr(), r), na, empty);
            if (cell == nullptr || !append_field(out, cell, rules)) return std::nullopt;
        }
        out.append(line_end);
    }
    return out;
}

// The CSV of a frame the export writes directly: its UTF-8 bytes made here (`direct`), or the csv
// writer's text; neither (`plain` false) for a frame to_csv writes itself.
struct PlainCsv {
    bool plain = false;
    bool direct = false;
    std::string utf8;
    py::object text;
};

// pandas' StringArray and the to_numpy functions a text Index and a StringArray run (IndexOpsMixin's and
// NumpyExtensionArray's), as pandas loaded them (kept at the first export, checked by their own module
// and name). While they are the ones a value's type finds, to_numpy(dtype=object) of a text Index or a
// StringArray is the array's own object ndarray (np.asarray of it with dtype object), so its objects are
// read from that ndarray, without pandas' Python steps.
struct LoadedTextArrays {
    bool read = false;
    PyObject* string_array = nullptr;
    PyObject* index_to_numpy = nullptr;
    PyObject* array_to_numpy = nullptr;
};
LoadedTextArrays g_text_arrays;

PyObject* own_function_of(const char* module, const char* owner, const char* qualname) {
    py::object cls = loaded_module(module).attr(owner);
    PyObject* fn = PyDict_GetItemWithError(reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_dict, KS("to_numpy").ptr());
    if (fn == nullptr) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return nullptr;
    }
    py::handle f(fn);
    if (!PyFunction_Check(fn) || !py::str(py::getattr(f, KS("__module__"), py::none())).equal(py::str(module)) ||
        !py::str(py::getattr(f, KS("__qualname__"), py::none())).equal(py::str(qualname)))
        return nullptr;
    return Py_NewRef(fn);  // kept for the process
}

const LoadedTextArrays& text_arrays() {
    if (!g_text_arrays.read) {
        g_text_arrays.read = true;
        py::object string_array = loaded_module("pandas.core.arrays.string_").attr(KS("StringArray"));
        if (PyType_Check(string_array.ptr())) g_text_arrays.string_array = string_array.release().ptr();
        g_text_arrays.index_to_numpy = own_function_of("pandas.core.base", "IndexOpsMixin", "IndexOpsMixin.to_numpy");
        g_text_arrays.array_to_numpy =
            own_function_of("pandas.core.arrays.numpy_", "NumpyExtensionArray", "NumpyExtensionArray.to_numpy");
    }
    return g_text_arrays;
}

// The list `values.to_numpy(dtype=object).tolist()` gives, read from the object ndarray behind a text
// Index (`index` true) or a StringArray of pandas' own class; None where that is not certain (another
// class, a replaced to_numpy, no object ndarray behind it), and the caller calls to_numpy.
py::object direct_text_values(const py::object& values, bool index, const py::object& np_array) {
    if (!native::switch_on(namespace_dict().ptr(), KS("_text_arrays_direct").ptr(), true))
        return py::none();
    const LoadedTextArrays& loaded = text_arrays();
    if (loaded.string_array == nullptr || loaded.index_to_numpy == nullptr || loaded.array_to_numpy == nullptr)
        return py::none();
    py::object array = values;
    if (index) {
        if (_PyType_Lookup(Py_TYPE(values.ptr()), KS("to_numpy").ptr()) != loaded.index_to_numpy) return py::none();
        array = attr_or_none(values, "_data");
    }
    if (reinterpret_cast<PyObject*>(Py_TYPE(array.ptr())) != loaded.string_array ||
        _PyType_Lookup(Py_TYPE(array.ptr()), KS("to_numpy").ptr()) != loaded.array_to_numpy)
        return py::none();
    py::object backing = attr_or_none(array, "_ndarray");
    if (!py::type::of(backing).is(np_array) || !py::str(backing.attr(KS("dtype")).attr(KS("kind"))).equal(py::str("O")) ||
        py::int_(backing.attr(KS("ndim"))).cast<long>() != 1)
        return py::none();
    return backing.attr(KS("tolist"))();
}

// The text df.to_csv() writes (its defaults: the index as the first column under an empty label,
// QUOTE_MINIMAL, os.linesep), made from the frame's rows as the csv writer writes them, for the frames
// the engine exports: a default RangeIndex without a name, a flat index of text column labels, and
// columns of NumPy integers, booleans or float64, pandas text, or objects that are text, numbers or
// missing. Not plain for any other frame, which to_csv writes itself. Every accepted value reaches the
// writer as to_csv hands it over: to_csv gives the writer these values, and NumPy's text of an
// integer, a boolean or a float64 is Python's str() (repr for floats), which the writer uses. While the
// csv writer and StringIO are the ones loaded, the text is written directly (see direct_csv).
PlainCsv plain_csv(const py::object& df) {
    PlainCsv result;
    py::module_ pd = loaded_module("pandas");
    // A frame of pandas' own class whose to_csv is pandas' own: a subclass or a replaced method writes
    // its own way.
    py::object frame_class = pd.attr(KS("DataFrame"));
    if (!py::type::of(df).is(frame_class)) return result;
    py::object to_csv = py::getattr(frame_class, KS("to_csv"), py::none());
    if (!py::isinstance<py::function>(to_csv) ||
        !py::str(py::getattr(to_csv, KS("__module__"), py::none())).equal(py::str("pandas.core.generic")) ||
        !py::str(py::getattr(to_csv, KS("__qualname__"), py::none())).equal(py::str("NDFrame.to_csv")))
        return result;
    py::object own_attributes = py::getattr(df, KS("__dict__"), py::none());
    if (!own_attributes.is_none() && own_attributes.contains("to_csv")) return result;
    py::object index = df.attr(KS("index"));
    if (!py::type::of(index).is(pd.attr(KS("RangeIndex"))) || !index.attr(KS("name")).is_none()) return result;
    py::object start = index.attr(KS("start")), step = index.attr(KS("step"));
    if (!start.equal(py::int_(0)) || !step.equal(py::int_(1))) return result;
    py::object columns = df.attr(KS("columns"));
    if (!py::type::of(columns).is(pd.attr(KS("Index")))) return result;
    PlainFrame frame;
    frame.header.append(py::str(""));
    // The labels as objects, as iterating the index gives them (a text index's labels without a Python
    // call per label).
    py::object object_type = loaded_module("builtins").attr(KS("object"));
    py::object np_array = loaded_module("numpy").attr(KS("ndarray"));
    py::object labels = direct_text_values(columns, true, np_array);
    if (labels.is_none())
        labels = columns.attr(KS("to_numpy"))(py::arg("dtype") = object_type).attr(KS("tolist"))();
    for (py::handle label : labels) {
        if (!PyUnicode_CheckExact(label.ptr())) return result;
        frame.header.append(label);
    }
    // The columns' own arrays (a frame's columns read as Series cost far more than the text).
    py::object arrays = py::getattr(df, KS("_iter_column_arrays"), py::none());
    if (arrays.is_none()) return result;
    py::object string_dtype = pd.attr(KS("StringDtype"));
    for (py::handle array : arrays()) {
        py::object dtype = array.attr(KS("dtype"));
        if (py::isinstance(dtype, string_dtype)) {
            // The text array's values as objects, missing ones as its NA value (what iterating it gives,
            // without a Python call per value).
            py::object texts = direct_text_values(py::reinterpret_borrow<py::object>(array), false, np_array);
            if (texts.is_none())
                texts = array.attr(KS("to_numpy"))(py::arg("dtype") = object_type).attr(KS("tolist"))();
            frame.values.push_back(texts);
            continue;
        }
        if (!py::type::of(array).is(np_array)) return result;
        std::string kind = py::str(dtype.attr(KS("kind")));
        bool plain = kind == "i" || kind == "u" || kind == "b" || kind == "O" ||
                     (kind == "f" && py::int_(dtype.attr(KS("itemsize"))).cast<long>() == 8);
        if (!plain) return result;
        // NumPy's tolist gives Python integers, booleans and floats, and objects as they are.
        frame.values.push_back(array.attr(KS("tolist"))());
    }
    if (frame.values.size() + 1 != py::len(frame.header)) return result;
    frame.count = py::len(index);
    for (const py::list& column : frame.values) {
        if (PyList_GET_SIZE(column.ptr()) != frame.count) return result;
    }
    PyObject* na = pd.attr(KS("NA")).ptr();
    py::str empty("");
    if (!all_cells_plain(frame, na, empty.ptr())) return result;
    result.plain = true;
    py::object terminator = loaded_module("os").attr(KS("linesep"));
    if (csv_is_as_loaded()) {
        if (std::optional<std::string_view> line_end = plain_terminator(terminator)) {
            if (std::optional<std::string> text = direct_csv(frame, *line_end, na, empty.ptr())) {
                result.direct = true;
                result.utf8 = std::move(*text);
                return result;
            }
        }
    }
    const Py_ssize_t width = Py_ssize_t(frame.values.size()) + 1;
    py::list rows(frame.count);
    for (Py_ssize_t r = 0; r < frame.count; ++r) {
        py::list cells(width);
        PyObject* position = PyLong_FromSsize_t(r);
        if (position == nullptr) throw py::error_already_set();
        PyList_SET_ITEM(cells.ptr(), 0, position);
        for (Py_ssize_t c = 1; c < width; ++c) {
            PyObject* cell = plain_cell(PyList_GET_ITEM(frame.values[c - 1].ptr(), r), na, empty.ptr());
            Py_INCREF(cell);
            PyList_SET_ITEM(cells.ptr(), c, cell);
        }
        PyList_SET_ITEM(rows.ptr(), r, cells.release().ptr());
    }
    py::object buffer = loaded_module("io").attr(KS("StringIO"))();
    py::object writer = loaded_module("csv").attr(KS("writer"))(buffer, py::arg("lineterminator") = terminator);
    writer.attr(KS("writerow"))(frame.header);
    writer.attr(KS("writerows"))(rows);
    result.text = buffer.attr(KS("getvalue"))();
    return result;
}

// The text df.to_csv() writes for a frame plain_csv takes, or None.
py::object plain_csv_text(const py::object& df) {
    PlainCsv csv = plain_csv(df);
    if (!csv.plain) return py::none();
    if (!csv.direct) return csv.text;
    PyObject* decoded = PyUnicode_DecodeUTF8(csv.utf8.data(), Py_ssize_t(csv.utf8.size()), nullptr);
    if (decoded == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(decoded);
}

// The bytes of df.to_csv(path) for a frame plain_csv takes, or None (the frame is written by to_csv,
// which then also raises its own error for text UTF-8 cannot encode). The text written directly is
// UTF-8 already: every field of it was taken as its UTF-8 bytes.
py::object plain_csv_bytes(const py::object& df) {
    PlainCsv csv = plain_csv(df);
    if (!csv.plain) return py::none();
    if (csv.direct) {
        PyObject* bytes = PyBytes_FromStringAndSize(csv.utf8.data(), Py_ssize_t(csv.utf8.size()));
        if (bytes == nullptr) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(bytes);
    }
    PyObject* encoded = PyUnicode_AsUTF8String(csv.text.ptr());
    if (encoded == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw py::error_already_set();
        PyErr_Clear();
        return py::none();
    }
    return py::reinterpret_steal<py::object>(encoded);
}

// A path as the system is handed it by os functions (os.fsencode), or nullopt for a path the system
// cannot take (an embedded NUL or text the file system encoding cannot take, where os raises a
// ValueError).
std::optional<std::string> fs_path(const py::object& path) {
    PyObject* fspath = PyOS_FSPath(path.ptr());
    if (fspath == nullptr) throw py::error_already_set();
    py::object text = py::reinterpret_steal<py::object>(fspath);
    std::string bytes;
    if (PyBytes_Check(text.ptr())) {
        bytes = text.cast<std::string>();
    } else {
        PyObject* encoded = PyUnicode_EncodeFSDefault(text.ptr());
        if (encoded == nullptr) {
            if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw py::error_already_set();
            PyErr_Clear();
            return std::nullopt;
        }
        bytes = py::reinterpret_steal<py::bytes>(encoded).cast<std::string>();
    }
    if (bytes.find('\0') != std::string::npos) return std::nullopt;
    return bytes;
}

py::str fs_text(const char* bytes) {
    PyObject* text = PyUnicode_DecodeFSDefault(bytes);
    if (text == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(text);
}

// os.path.exists(path).
bool path_exists(const py::object& path) {
    std::optional<std::string> bytes = fs_path(path);
    struct stat st;
    return bytes && ::stat(bytes->c_str(), &st) == 0;
}

// os.path.realpath(folder) for a folder that exists: the system's own resolution of every link in it
// gives the same path; os.path.realpath itself where the system cannot resolve it.
py::object real_folder_of(const py::module_& os, const py::object& folder) {
    std::optional<std::string> bytes = fs_path(folder);
    if (bytes) {
        char* resolved = ::realpath(bytes->c_str(), nullptr);
        if (resolved != nullptr) {
            py::str text = fs_text(resolved);
            std::free(resolved);
            return text;
        }
    }
    return os.attr(KS("path")).attr(KS("realpath"))(folder);
}

// os.lstat(path), or nullopt where posixpath.islink would say False without an answer from the system.
std::optional<struct stat> lstat_of(const py::object& path) {
    std::optional<std::string> bytes = fs_path(path);
    struct stat st;
    if (!bytes || ::lstat(bytes->c_str(), &st) != 0) return std::nullopt;
    return st;
}

// Whether the file already is what a write of `data` would leave: a regular file of one link owned by
// this process's user with the mode a fresh temporary file gets (0600), holding exactly these bytes.
// Rewriting it would change nothing but its times.
bool already_holds(const std::optional<struct stat>& st, const py::object& target, const py::object& data) {
    if (!st || data.is_none()) return false;
    const Py_ssize_t size = PyBytes_GET_SIZE(data.ptr());
    if (!S_ISREG(st->st_mode) || (st->st_mode & 07777) != 0600 || st->st_nlink != 1 || st->st_uid != geteuid() ||
        st->st_size != static_cast<off_t>(size))
        return false;
    std::optional<std::string> path = fs_path(target);
    if (!path) return false;
    const char* expected = PyBytes_AS_STRING(data.ptr());
    bool same = false;
    {
        // Plain reads over plain bytes: no Python object is touched.
        py::gil_scoped_release release;
        int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            std::vector<char> held(static_cast<std::size_t>(size) + 1);
            std::size_t got = 0;
            bool failed = false;
            while (true) {
                ssize_t n = ::read(fd, held.data() + got, held.size() - got);
                if (n < 0) {
                    if (errno == EINTR) continue;
                    failed = true;
                    break;
                }
                if (n == 0) break;
                got += static_cast<std::size_t>(n);
                if (got == held.size()) break;  // longer than the bytes: not the same
            }
            ::close(fd);
            same = !failed && got == static_cast<std::size_t>(size) && std::memcmp(held.data(), expected, got) == 0;
        }
    }
    return same;
}

// The temporary file's name characters and length, as tempfile names its files.
constexpr std::string_view kTempNameChars = "abcdefghijklmnopqrstuvwxyz0123456789_";
constexpr int kTempNameLength = 8;

// Eight characters tempfile might have chosen, from a generator of this process (seeded again in a
// forked child, as tempfile's own is); the name only has to be one no file holds yet.
std::string temp_name_part() {
    static std::mt19937_64 generator;
    static pid_t seeded_for = 0;
    if (seeded_for != ::getpid()) {
        std::random_device device;
        generator.seed((std::uint64_t(device()) << 32) ^ device() ^ std::uint64_t(::getpid()));
        seeded_for = ::getpid();
    }
    std::uniform_int_distribution<std::size_t> pick(0, kTempNameChars.size() - 1);
    std::string out(kTempNameLength, ' ');
    for (char& c : out) c = kTempNameChars[pick(generator)];
    return out;
}

// A temporary file as tempfile.mkstemp(prefix=".export-", suffix=".csv.tmp", dir=folder) makes it for a
// folder os.path.realpath gave (its audit events, flags, mode 0600, names tried while one exists and
// errors as it raises them): its descriptor and absolute path. tempfile itself where the folder is not
// a path the system takes.
std::pair<int, py::object> make_temp_file(const py::object& real_folder) {
    std::optional<std::string> folder = fs_path(real_folder);
    if (!folder || folder->empty()) {
        py::tuple temp = loaded_module("tempfile").attr(KS("mkstemp"))(
            py::arg("prefix") = ".export-", py::arg("suffix") = ".csv.tmp", py::arg("dir") = real_folder);
        return {py::cast<int>(temp[0]), temp[1]};
    }
    const std::string separator = folder->back() == '/' ? "" : "/";
    const int flags = O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    for (long attempt = 0; attempt < TMP_MAX; ++attempt) {
        const std::string bytes = *folder + separator + ".export-" + temp_name_part() + ".csv.tmp";
        py::str file = fs_text(bytes.c_str());
        if (PySys_Audit("tempfile.mkstemp", "O", file.ptr()) < 0) throw py::error_already_set();
        if (PySys_Audit("open", "OOi", file.ptr(), Py_None, flags) < 0) throw py::error_already_set();
        int fd = -1, error = 0;
        {
            py::gil_scoped_release release;
            do {
                fd = ::open(bytes.c_str(), flags, 0600);
                error = errno;
            } while (fd < 0 && error == EINTR);
        }
        if (fd >= 0) return {fd, file};
        if (error == EEXIST) continue;
        errno = error;
        PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, file.ptr());
        throw py::error_already_set();
    }
    PyErr_SetObject(PyExc_FileExistsError, py::make_tuple(EEXIST, "No usable temporary file name found").ptr());
    throw py::error_already_set();
}

// open(fd, "wb") taking the bytes and closed, as the with-statement over it does: the same audit event,
// every byte written (a write cut short goes on, one stopped by a signal is tried again once the signal's
// handlers ran), the file closed either way, and an OSError for the first failure.
void write_all_and_close(int fd, const py::bytes& data) {
    if (PySys_Audit("open", "Osi", py::int_(fd).ptr(), "wb", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC) < 0) {
        ::close(fd);
        throw py::error_already_set();
    }
    const char* bytes = PyBytes_AS_STRING(data.ptr());
    const std::size_t size = std::size_t(PyBytes_GET_SIZE(data.ptr()));
    std::size_t written = 0;
    int error = 0;
    while (written < size) {
        ssize_t n;
        {
            py::gil_scoped_release release;
            n = ::write(fd, bytes + written, size - written);
            error = errno;
        }
        if (n >= 0) {
            written += std::size_t(n);
            continue;
        }
        if (error == EINTR && PyErr_CheckSignals() == 0) continue;
        if (error != EINTR) {
            errno = error;
            PyErr_SetFromErrno(PyExc_OSError);
        }
        ::close(fd);
        throw py::error_already_set();
    }
    int closed;
    {
        py::gil_scoped_release release;
        closed = ::close(fd);
        error = errno;
    }
    if (closed != 0) {
        errno = error;
        PyErr_SetFromErrno(PyExc_OSError);
        throw py::error_already_set();
    }
}

// os.replace(source, target), for paths the system takes (os.replace itself for any other).
void replace_file(const py::object& source, const py::object& target) {
    std::optional<std::string> from = fs_path(source), to = fs_path(target);
    if (!from || !to) {
        loaded_module("os").attr(KS("replace"))(source, target);
        return;
    }
    if (PySys_Audit("os.rename", "OOii", source.ptr(), target.ptr(), -1, -1) < 0) throw py::error_already_set();
    int moved, error;
    {
        py::gil_scoped_release release;
        moved = ::rename(from->c_str(), to->c_str());
        error = errno;
    }
    if (moved != 0) {
        errno = error;
        PyErr_SetFromErrnoWithFilenameObjects(PyExc_OSError, source.ptr(), target.ptr());
        throw py::error_already_set();
    }
}

// Writes through a temporary file in the folder and moves it over the target; the target must
// resolve inside the folder. A target that already holds exactly these bytes (see already_holds) is
// left as it is.
void write_csv(const py::object& df, const py::object& folder, const py::object& file_name) {
    py::module_ os = loaded_module("os");
    py::object path = os.attr(KS("path"));
    py::object real_folder = real_folder_of(os, folder);
    py::object joined = path.attr(KS("join"))(real_folder, file_name);
    // The folder is resolved and the file name is one plain component (no separator, never "." or
    // ".."): realpath of the joined path is the joined path itself unless that names a symbolic link.
    std::string name = py::str(file_name);
    bool plain_component = name.find('/') == std::string::npos && name != "." && name != "..";
    std::optional<struct stat> st = plain_component ? lstat_of(joined) : std::nullopt;
    bool link = !plain_component || (st && S_ISLNK(st->st_mode));
    py::object target = link ? path.attr(KS("realpath"))(joined) : joined;
    if (!py::str(path.attr(KS("dirname"))(target)).equal(real_folder))
        throw py::value_error(py::str("the file name {!r} leaves the export folder").format(file_name));
    py::object data = plain_csv_bytes(df);
    if (!link && already_holds(st, target, data)) return;
    auto [fd, temp] = make_temp_file(real_folder);
    try {
        if (data.is_none()) {
            os.attr(KS("close"))(fd);
            df.attr(KS("to_csv"))(temp);
        } else {
            // The temporary file's own descriptor takes the bytes.
            write_all_and_close(fd, py::reinterpret_borrow<py::bytes>(data));
        }
        replace_file(temp, target);
    } catch (py::error_already_set&) {
        try {
            os.attr(KS("unlink"))(temp);
        } catch (py::error_already_set&) {
        }
        throw;
    }
}

void export_knowledge_base_data_lake(py::object entity, py::object lake, py::object df_dir_id, py::object assets_dir) {
    py::object folder = py::str(assets_dir) + py::str("dw_knowledge_datalake/") + py::str(df_dir_id) + py::str("/");
    py::module_ os = loaded_module("os");
    if (!path_exists(folder)) os.attr(KS("makedirs"))(folder, py::arg("exist_ok") = true);
    py::dict names_by_id;
    if (is_named_dataset_registry(lake)) {
        for (py::handle pair : lake.attr(KS("items"))()) {
            py::object df = py::reinterpret_borrow<py::object>(pair)[py::int_(1)].attr(KS("df"));
            names_by_id[py::int_(reinterpret_cast<std::intptr_t>(df.ptr()))] =
                py::reinterpret_borrow<py::object>(pair)[py::int_(0)];
        }
    }
    long sequence = 0;
    for (py::handle df_h : lake) {
        py::object df = py::reinterpret_borrow<py::object>(df_h);
        py::object file_name = py::str("no_file_name");
        try {
            py::object name = names_by_id.attr(KS("get"))(py::int_(reinterpret_cast<std::intptr_t>(df.ptr())));
            if (!name.is_none() && truthy(name)) file_name = py::str(name) + py::str(".csv");
            else file_name = described_file_name(entity, sequence);
            file_name = safe_file_name(file_name);
            write_csv(df, folder, file_name);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            py::object err = e.value();
            log(1, "An error has occurred in export_knowledge_base_data_lake, LLM_VuvedEdizIrid_df.to_csv");
            log(1, "df_file_name:", file_name);
            log(1, err);
        }
        ++sequence;
    }
}

void log_SVO_SRO_sentence_structures_parsed(py::object sro_all, py::object svo_all) {
    log(2, "");
    log(2, "");
    log(2, kRule84);
    log(2, "PARSING SUMMARIES: " + std::string(65, '_'));
    log(2, kRule84);
    log(2, "Parsed the following SVO_sub_sentences_structures_in_all_ask_sentences:");
    for (py::handle entry : svo_all) {
        if (!PyList_Check(entry.ptr())) throw py::type_error("an ask sentence's SVO structures are not a list");
        log(2, "");
        log(2, kRule84);
        for (py::handle sub : entry) {
            log(2, "");
            log(2, "SVO_sub_sentence_structure:");
            log(2, sub);
        }
    }
    log(2, "");
    log(2, "");
    log(2, kRule84);
    log(2, "Parsed the following SRO_sentence_schemas_in_all_ask_sentences:");
    for (py::handle entry : sro_all) {
        log(2, "");
        log(2, kRule84);
        if (entry.is_none() || !truthy(entry)) continue;
        for (py::handle schema : entry) {
            log(2, "");
            log(2, "SRO_sentence_schema:");
            log(2, schema);
        }
    }
    log(2, kRule84);
    log(2, "");
}

}  // namespace

void export_lake_call(py::object entity, py::object lake) {
    export_knowledge_base_data_lake(std::move(entity), std::move(lake), py::str("DataFrames"), py::str("assets/"));
}

void log_parsed_call(py::object sro_all, py::object svo_all) {
    log_SVO_SRO_sentence_structures_parsed(std::move(sro_all), std::move(svo_all));
}

void bind_export(py::module_& m) {
    g_loaded_csv_writer = py::object(py::module_::import("csv").attr(KS("writer"))).release().ptr();  // kept for the process
    g_loaded_string_io = py::object(py::module_::import("io").attr(KS("StringIO"))).release().ptr();
    // False reads a text Index's or StringArray's objects through to_numpy(dtype=object) (the objects read
    // from the array's own ndarray are checked against it).
    m.attr(KS("_text_arrays_direct")) = true;
    m.def("_plain_csv_text", &plain_csv_text, py::arg("df"),
          "The text df.to_csv() writes, made from the frame's rows for the plain frames the export writes "
          "that way, or None.");
    m.def("export_knowledge_base_data_lake", &export_knowledge_base_data_lake, py::arg("entity"),
          py::arg("LLM_VuvedEdizIrid"), py::arg("df_dir_id") = "DataFrames", py::arg("assets_dir") = "assets/",
          "Writes every DataFrame of the lake as a CSV file under assets/dw_knowledge_datalake/<df_dir_id>/.");
    m.def("log_SVO_SRO_sentence_structures_parsed", &log_SVO_SRO_sentence_structures_parsed,
          py::arg("SRO_sentence_schemas_in_all_ask_sentences"), py::arg("SVO_sub_sentences_structures_in_all_ask_sentences"),
          "Logs the SVO sub-sentences and SRO sentence schemas parsed in an attempt.");
    keep_bound(m, OwnFunction::export_lake, "export_knowledge_base_data_lake");
    keep_bound(m, OwnFunction::log_parsed, "log_SVO_SRO_sentence_structures_parsed");
}

}  // namespace kestrum::quavel
