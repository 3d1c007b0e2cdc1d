// Safe labels, database classes and the module's shared glue: its namespace, its logger and the readers
// of the stored JSON texts.
#include "kestrum/native/py_bridge.hpp"
#include "prandel.hpp"

namespace kestrum::prandel {

namespace {

// Null until remember_module has run; state and module_dict rely on it without a check.
PyObject* g_dict = nullptr;  // the module's namespace (the module lives as long as the process)

py::object json_loads(py::handle text) { return native::loaded_module("json").attr("loads")(text); }

// A text of spaces is not blank: it goes on to json.loads, fails there and causes a warning.
bool blank_text(py::handle text) { return text.is_none() || (PyUnicode_Check(text.ptr()) && PyUnicode_GET_LENGTH(text.ptr()) == 0); }

// json.loads of a stored text, or nullopt (with a warning naming the field) when it does not parse.
std::optional<py::object> parse_stored(py::handle text, const char* field) {
    try {
        return json_loads(text);
    } catch (py::error_already_set& e) {
        // JSONDecodeError is a ValueError; TypeError covers a value that is neither text nor
        // bytes. Other errors pass through.
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
        log_warning("Usage report state: the stored %s is not readable; it is read as empty", py::str(field));
        return std::nullopt;
    }
}

py::object safe_label_py(py::object value) { return safe_label(value); }

// " PostgreSQL+psycopg2 " becomes "postgresql+psycopg2", of which "postgresql" is looked up. A
// null or unlisted type gives "other", so the raw server type does not leave this function.
py::object db_class(py::object server_type) {
    if (server_type.is_none()) return py::str(kOtherLabel);
    py::object key = server_type.attr("strip")().attr("lower")();
    auto cls = db_class_of_key(py::cast<std::string>(key));
    return py::str(cls ? std::string(*cls) : std::string(kOtherLabel));
}

}  // namespace

void remember_module(py::module_& m) {
    g_dict = m.attr("__dict__").ptr();
    // The pointer is kept raw, so it needs a reference of its own, which is not given back.
    Py_INCREF(g_dict);
}

// A new wrapper around the same dictionary: writing to it, as start and stop do, changes the
// module's attributes.
py::dict module_dict() { return py::reinterpret_borrow<py::dict>(g_dict); }

// Looking the name up at each call lets start, stop or a replaced attribute take effect at once.
// The result owns a reference, so it stays valid if the attribute is changed meanwhile.
py::object state(const char* name) {
    PyObject* value = PyDict_GetItemString(g_dict, name);
    if (!value) native::raise_python(PyExc_NameError, std::string("name '") + name + "' is not defined");
    return py::reinterpret_borrow<py::object>(value);
}

// Returns the same text object when it qualifies: "ValueError" passes, while "my label" (a blank),
// None and non-text values become "other".
py::object safe_label(py::handle value) {
    if (PyUnicode_Check(value.ptr())) {
        Py_ssize_t size = 0;
        const char* data = PyUnicode_AsUTF8AndSize(value.ptr(), &size);
        if (!data) {
            PyErr_Clear();  // lone surrogates: not an identifier
        } else if (is_safe_label(std::string_view(data, static_cast<std::size_t>(size)))) {
            return py::reinterpret_borrow<py::object>(value);
        }
    }
    return py::str(kOtherLabel);
}

// The format uses logging's % style and takes exactly one argument.
void log_warning(const char* format, py::handle argument) { state("log").attr("warning")(format, argument); }

// The time zone is dropped after taking UTC, because Python refuses to subtract or compare naive
// and aware datetimes, and build_report subtracts last_report_at from this value.
py::object utc_now_naive() {
    py::module_ datetime = native::loaded_module("datetime");
    return datetime.attr("datetime").attr("now")(datetime.attr("timezone").attr("utc")).attr("replace")(
        py::arg("tzinfo") = py::none());
}

// All or nothing: ["installed", 3] yields an empty list, not ["installed"]. Milestones already
// reported then count as new again.
std::vector<std::string> read_stored_milestones(py::handle text) {
    std::vector<std::string> names;
    if (blank_text(text)) return names;
    auto parsed = parse_stored(text, "reported_milestones");
    if (!parsed) return names;
    bool readable = PyList_Check(parsed->ptr());
    if (readable) {
        for (py::handle item : *parsed) {
            if (!PyUnicode_Check(item.ptr())) {
                readable = false;
                break;
            }
            names.push_back(py::cast<std::string>(item));
        }
    }
    if (!readable) {
        log_warning("Usage report state: the stored %s is not readable; it is read as empty",
                    py::str("reported_milestones"));
        names.clear();
    }
    return names;
}

py::dict read_stored_counts(py::handle text) {
    py::dict counts;
    if (blank_text(text)) return counts;
    auto parsed = parse_stored(text, "pending_error_counts");
    if (!parsed) return counts;
    bool readable = PyDict_Check(parsed->ptr());
    if (readable) {
        for (auto item : py::reinterpret_borrow<py::dict>(*parsed)) {
            PyObject* count = item.second.ptr();
            // bool is a subclass of int in Python, so true would pass as a count without its own
            // test. {"ValueError": 2, "KeyError": true} is read as empty as a whole.
            if (!PyUnicode_Check(item.first.ptr()) || !PyLong_Check(count) || PyBool_Check(count)) {
                readable = false;
                break;
            }
            counts[item.first] = item.second;
        }
    }
    if (!readable) {
        log_warning("Usage report state: the stored %s is not readable; it is read as empty",
                    py::str("pending_error_counts"));
        counts = py::dict();
    }
    return counts;
}

void bind_labels(py::module_& m) {
    // Python copies of the label rule and, below, the class table. safe_label and db_class run the
    // C++ versions, so a change belongs in both places.
    m.attr("_IDENTIFIER") = native::loaded_module("re").attr("compile")(R"(^[A-Za-z_][A-Za-z0-9_.\-]{0,63}$)");
    py::dict classes;
    for (const auto& [key, cls] : db_class_table()) classes[py::str(key)] = py::str(cls);
    m.attr("_DB_CLASSES") = classes;
    m.def("_safe_label", &safe_label_py, py::arg("value"),
          "Pass through code identifiers (method names, exception classes) only.");
    m.def("db_class", &db_class, py::arg("server_type"),
          "The database class of a connector's server type (\"dialect+driver\"), or \"other\".");
}

}  // namespace kestrum::prandel
