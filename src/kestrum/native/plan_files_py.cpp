/*
 * Converts JSON text to Python objects and back, and builds the reading and checking of plan files
 * on those two directions. Reading is event driven: read_json calls a Builder, which collects open
 * containers on a stack and hands over the finished value through take(). Writing is a recursive
 * walk in which a Walker appends to one string through its JsonLayout. Python failures during
 * writing leave as py::error_already_set, while loads clears them and returns a null object, which
 * read_plan_file reports as broken.
 */
#include "kestrum/native/plan_files_py.hpp"
#include "kestrum/native/interned_text.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <functional>
#include <unordered_map>
#include <vector>

namespace kestrum::native::plan_files {

namespace {

// ------------------------------------------------------------------------------ objects from events

PyObject* text_object(std::string_view text, bool surrogates) {
    // A null error mode means strict decoding, which refuses the bytes ED A0 80 of a lone U+D800;
    // surrogatepass turns them into that one code point.
    return PyUnicode_DecodeUTF8(text.data(), Py_ssize_t(text.size()), surrogates ? "surrogatepass" : nullptr);
}

// Every open container has an entry in stack_ and one at the same index in keys_, and it joins its
// parent only when it closes. For {"a": [1]} the list is filled first, then popped and stored
// under "a". An event returns false when a Python call failed, with the exception still pending.
class Builder final : public JsonEvents {
public:
    // A read that stops halfway leaves containers that no parent owns yet, so they are released
    // here one by one. Entries of keys_ may be null, and result_ is null once take() has run.
    ~Builder() override {
        for (PyObject* o : stack_) Py_DECREF(o);
        for (PyObject* k : keys_) Py_XDECREF(k);
        for (auto& [text, k] : memo_) Py_DECREF(k);
        Py_XDECREF(result_);
    }

    bool null_value() override { return add(py::none().release().ptr()); }
    bool bool_value(bool value) override { return add(py::bool_(value).release().ptr()); }
    bool int_value(std::string_view digits) override {
        // Eighteen characters hold at most 999999999999999999, which fits a long long, so
        // from_chars cannot overflow and its result needs no check. Longer text goes through
        // PyLong_FromString, which needs the terminating null that the copy supplies.
        if (digits.size() <= 18) {
            long long value = 0;
            std::from_chars(digits.data(), digits.data() + digits.size(), value);
            return add(PyLong_FromLongLong(value));
        }
        std::string copy(digits);
        return add(PyLong_FromString(copy.c_str(), nullptr, 10));
    }
    bool float_value(double value) override { return add(PyFloat_FromDouble(value)); }
    bool string_value(std::string_view text, bool surrogates) override { return add(text_object(text, surrogates)); }
    bool begin_object() override { return open(PyDict_New()); }
    bool key(std::string_view text, bool surrogates) override {
        // One object per distinct key text, as json.loads shares them.
        PyObject* k;
        auto hit = memo_.find(text);
        if (hit != memo_.end()) {
            k = hit->second;
        } else {
            k = text_object(text, surrogates);
            if (k == nullptr) return false;
            memo_.emplace(std::string(text), k);  // the memo's own reference
        }
        // keys_ needs a reference of its own beside the memo's, because the next key or the
        // closing of the object drops it.
        Py_INCREF(k);
        Py_XDECREF(keys_.back());
        keys_.back() = k;
        return true;
    }
    bool end_object() override { return close(); }
    bool begin_array() override { return open(PyList_New(0)); }
    bool end_array() override { return close(); }

    // The value read (a new reference), or nullptr.
    PyObject* take() {
        // Ownership moves to the caller; clearing the field keeps the destructor from releasing
        // the value a second time.
        PyObject* r = result_;
        result_ = nullptr;
        return r;
    }

private:
    // Puts a new reference into the open container, or keeps it as the result.
    bool add(PyObject* value) {
        // Null means the call that made the value failed, so callers can pass their result
        // straight in without a check.
        if (value == nullptr) return false;
        if (stack_.empty()) {
            Py_XDECREF(result_);
            result_ = value;
            return true;
        }
        PyObject* top = stack_.back();
        int rc;
        if (PyDict_CheckExact(top)) {
            // PyDict_SetItem and PyList_Append take references of their own, so the one passed in
            // is dropped whether they succeed or not. A repeated key keeps its last value: {"a":
            // 1, "a": 2} gives {"a": 2}.
            rc = PyDict_SetItem(top, keys_.back(), value);
            Py_DECREF(value);
        } else {
            rc = PyList_Append(top, value);
            Py_DECREF(value);
        }
        return rc == 0;
    }
    bool open(PyObject* container) {
        if (container == nullptr) return false;
        stack_.push_back(container);
        // Arrays get a null key slot too, which keeps both stacks equally deep and lets close()
        // pop them together.
        keys_.push_back(nullptr);
        return true;
    }
    bool close() {
        // The container must leave the stack before add() runs, so that add() sees the parent on
        // top, or an empty stack for the outermost value. The stack's reference passes on to
        // add().
        PyObject* done = stack_.back();
        stack_.pop_back();
        Py_XDECREF(keys_.back());
        keys_.pop_back();
        return add(done);
    }

    // is_transparent lets find() take a string_view, so looking up a repeated key allocates no
    // std::string.
    struct TextHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    std::vector<PyObject*> stack_;
    std::vector<PyObject*> keys_;
    std::unordered_map<std::string, PyObject*, TextHash, std::equal_to<>> memo_;
    PyObject* result_ = nullptr;
};

// ---------------------------------------------------------------------------------- events of objects

[[noreturn]] void raise_type(const std::string& message) {
    PyErr_SetString(PyExc_TypeError, message.c_str());
    throw py::error_already_set();
}

std::string type_name(PyObject* o) { return Py_TYPE(o)->tp_name; }

// The short name of an object's class, as o.__class__.__name__ gives it.
std::string class_name(PyObject* o) {
    std::string name = type_name(o);
    // A static type carries its module in tp_name, so "datetime.date" is cut to "date". A class
    // made by a Python class statement has its bare name there, and is left whole.
    if (!(Py_TYPE(o)->tp_flags & Py_TPFLAGS_HEAPTYPE)) {
        std::size_t dot = name.rfind('.');
        if (dot != std::string::npos) name = name.substr(dot + 1);
    }
    return name;
}

// Writes one value depth first. When something raises midway, the output string keeps the partial
// text, so a caller must discard it on an exception.
class Walker {
public:
    Walker(std::string& out, bool ascii, int indent) : layout_(out, indent), ascii_(ascii) {}

    void value(PyObject* o) {
        std::string& out = layout_.out();
        // The order of tests matters: bool is a subclass of int, so True and False are matched by
        // identity before PyLong_Check, which would write them as 1 and 0. Subclasses of str, int,
        // float, list, tuple and dict are accepted as well.
        if (PyUnicode_Check(o)) {
            string(o);
        } else if (o == Py_None) {
            out += "null";
        } else if (o == Py_True) {
            out += "true";
        } else if (o == Py_False) {
            out += "false";
        } else if (PyLong_Check(o)) {
            integer(o);
        } else if (PyFloat_Check(o)) {
            append_float(out, PyFloat_AS_DOUBLE(o));
        } else if (PyList_Check(o) || PyTuple_Check(o)) {
            array(o);
        } else if (PyDict_Check(o)) {
            object(o);
        } else {
            raise_type("Object of type " + class_name(o) + " is not JSON serializable");
        }
    }

private:
    void string(PyObject* s) {
        std::string& out = layout_.out();
        const std::size_t n = std::size_t(PyUnicode_GET_LENGTH(s));
        const void* data = PyUnicode_DATA(s);
        bool ok;
        // The characters are read in the width the str stores them in, 1, 2 or 4 bytes each, so no
        // encoded copy is made first.
        switch (PyUnicode_KIND(s)) {
            case PyUnicode_1BYTE_KIND: ok = append_string(out, static_cast<const std::uint8_t*>(data), n, ascii_); break;
            case PyUnicode_2BYTE_KIND: ok = append_string(out, static_cast<const std::uint16_t*>(data), n, ascii_); break;
            default: ok = append_string(out, static_cast<const std::uint32_t*>(data), n, ascii_); break;
        }
        if (!ok) {
            // The error the UTF-8 encoding of this text raises.
            PyObject* encoded = PyUnicode_AsUTF8String(s);
            Py_XDECREF(encoded);
            if (!PyErr_Occurred()) PyErr_SetString(PyExc_UnicodeEncodeError, "surrogates not allowed");
            throw py::error_already_set();
        }
    }

    void integer(PyObject* o) { integer(o, layout_.out()); }

    static void integer(PyObject* o, std::string& out) {
        int overflow = 0;
        // Values outside 64 bits, such as 2**63, set overflow instead of raising. A result of -1
        // is ambiguous, so it counts as an error only with an exception pending.
        long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
        if (overflow == 0) {
            if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
            // The longest value, -9223372036854775808, takes 20 characters, so to_chars always has
            // room.
            char buffer[24];
            auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, v);
            (void)ec;
            out.append(buffer, std::size_t(end - buffer));
            return;
        }
        // Calling int's own repr passes over a __repr__ defined by a subclass, which need not give
        // digits.
        PyObject* text = PyLong_Type.tp_repr(o);
        if (text == nullptr) throw py::error_already_set();
        Py_ssize_t size = 0;
        const char* utf8 = PyUnicode_AsUTF8AndSize(text, &size);
        if (utf8 == nullptr) {
            Py_DECREF(text);
            throw py::error_already_set();
        }
        out.append(utf8, std::size_t(size));
        Py_DECREF(text);
    }

    // Marks a container as being written (a circular reference raises) for the scope.
    struct Mark {
        // Only containers on the current path are compared, by identity, so [a, a] writes a twice
        // while a list inside itself raises. The push comes last because a constructor that throws
        // runs no destructor, and an earlier push would never be popped.
        Mark(Walker& w, PyObject* o) : w_(w) {
            for (PyObject* open : w.open_)
                if (open == o) {
                    PyErr_SetString(PyExc_ValueError, "Circular reference detected");
                    throw py::error_already_set();
                }
            if (Py_EnterRecursiveCall(" while encoding a JSON object")) throw py::error_already_set();
            w.open_.push_back(o);
        }
        // Runs during unwinding too, so open_ and the interpreter's recursion count stay balanced
        // after an exception.
        ~Mark() {
            w_.open_.pop_back();
            Py_LeaveRecursiveCall();
        }
        Walker& w_;
    };

    void array(PyObject* o) {
        const bool exact = PyList_CheckExact(o) || PyTuple_CheckExact(o);
        // A subclass may define its own length or truth, so it is asked through Python; the exact
        // types give their size directly.
        if (exact ? PySequence_Fast_GET_SIZE(o) == 0 : !truth(o)) {
            layout_.out() += "[]";
            return;
        }
        Mark mark(*this, o);
        layout_.open('[');
        if (exact) {
            // Items read by index: a list changed while it is written is read as it stands.
            for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(o); ++i) {
                // Writing an item can run Python code that removes it from the list, so a
                // reference is held until it is written.
                py::object item = py::reinterpret_borrow<py::object>(PySequence_Fast_GET_ITEM(o, i));
                layout_.item();
                value(item.ptr());
            }
        } else {
            py::object iterator = py::reinterpret_steal<py::object>(PyObject_GetIter(o));
            if (!iterator) throw py::error_already_set();
            while (PyObject* raw = PyIter_Next(iterator.ptr())) {
                py::object item = py::reinterpret_steal<py::object>(raw);
                layout_.item();
                value(item.ptr());
            }
            // PyIter_Next returns null both at the end and on failure; only a pending exception
            // tells them apart.
            if (PyErr_Occurred()) throw py::error_already_set();
        }
        layout_.close(']');
    }

    void key(PyObject* k) {
        std::string& out = layout_.out();
        if (PyUnicode_Check(k)) {
            string(k);
            return;
        }
        std::string text;
        // As in value(), True and False come before the int test, otherwise the key True would
        // become "1". Keys that differ in Python can give equal text: {1: "a", "1": "b"} writes
        // the member name "1" twice.
        if (PyFloat_Check(k)) {
            append_float(text, PyFloat_AS_DOUBLE(k));
        } else if (k == Py_True) {
            text = "true";
        } else if (k == Py_False) {
            text = "false";
        } else if (k == Py_None) {
            text = "null";
        } else if (PyLong_Check(k)) {
            integer(k, text);
        } else {
            raise_type("keys must be str, int, float, bool or None, not " + class_name(k));
        }
        out += '"';
        out += text;  // digits, signs, letters and dots only
        out += '"';
    }

    void member(PyObject* k, PyObject* v) {
        layout_.item();
        key(k);
        layout_.out() += ": ";
        value(v);
    }

    void object(PyObject* o) {
        const bool exact = PyDict_CheckExact(o);
        if (exact ? PyDict_GET_SIZE(o) == 0 : !truth(o)) {
            layout_.out() += "{}";
            return;
        }
        Mark mark(*this, o);
        layout_.open('{');
        if (exact) {
            // Each member held while it is written (a subclass's method may run Python code); a dict
            // that changes size meanwhile stops the walk as iterating it would.
            const Py_ssize_t size = PyDict_GET_SIZE(o);
            Py_ssize_t position = 0;
            PyObject *k, *v;
            while (PyDict_Next(o, &position, &k, &v)) {
                py::object hold_key = py::reinterpret_borrow<py::object>(k);
                py::object hold_value = py::reinterpret_borrow<py::object>(v);
                member(k, v);
                // Checked before the next PyDict_Next, whose position is valid only while the dict
                // keeps its size. Replacing the value of an existing key passes.
                if (PyDict_GET_SIZE(o) != size) {
                    PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
                    throw py::error_already_set();
                }
            }
        } else {
            // A dict subclass may override items(), so its members come from that method and not
            // from the underlying table.
            py::object items = py::reinterpret_borrow<py::object>(o).attr(KS("items"))();
            for (py::handle pair : items) {
                py::tuple kv = py::reinterpret_borrow<py::tuple>(pair);
                member(kv[0].ptr(), kv[1].ptr());
            }
        }
        layout_.close('}');
    }

    static bool truth(PyObject* o) {
        int r = PyObject_IsTrue(o);
        if (r < 0) throw py::error_already_set();
        return r == 1;
    }

    JsonLayout layout_;
    bool ascii_;
    // Borrowed pointers, outermost first; the callers up the path keep each container alive while
    // its Mark exists.
    std::vector<PyObject*> open_;
};

}  // namespace

py::object loads(std::string_view text) {
    Builder builder;
    JsonRead r = read_json(text, builder);
    if (r != JsonRead::ok) {
        // A failed Python call inside the Builder leaves its exception pending; it must not
        // outlive this call, since the null object is the only failure signal. JSON null differs
        // from that: it gives None.
        if (PyErr_Occurred()) PyErr_Clear();
        return py::object();
    }
    return py::reinterpret_steal<py::object>(builder.take());
}

std::string dumps(py::handle value, bool ascii, int indent) {
    std::string out;
    Walker walker(out, ascii, indent);
    walker.value(value.ptr());
    return out;
}

std::string candidate_fragments(py::handle mapping) {
    std::string out;
    py::object items = mapping.attr(KS("items"))();
    bool first = true;
    for (py::handle pair : items) {
        py::tuple kv = py::reinterpret_borrow<py::tuple>(pair);
        // Each entry is written as a dict of its own, so {"a": 1, "b": 2} gives "\n    \"a\":
        // 1\n," then "\n" then "\n    \"b\": 2\n,". An empty mapping gives an empty string.
        py::dict one;
        one[kv[0]] = kv[1];
        std::string text = dumps(one, true);
        // "{\n    key: value\n}" less its braces (the text is ASCII and starts and ends with them).
        if (!first) out += '\n';
        out.append(text, 1, text.size() - 2);
        out += ',';
        first = false;
    }
    return out;
}

PlanFile read_plan_file(const std::string& path, bool candidates) {
    PlanFile result;
    FileText file = read_text(path);
    if (file.state == FileText::State::missing) return result;
    // Set ahead of the checks, so every return from here on reports broken unless a dict was
    // really read.
    result.state = PlanFile::State::broken;
    if (file.state != FileText::State::read) return result;
    py::object value;
    if (candidates) {
        std::string text = candidates_object_text(file.text);
        value = loads(text);
    } else if (opens_object(file.text)) {
        value = loads(file.text);
    }
    // A failed loads and a skipped one both leave value null, hence the first test.
    if (value && PyDict_CheckExact(value.ptr())) {
        result.state = PlanFile::State::read;
        result.data = py::reinterpret_steal<py::dict>(value.release());
    }
    return result;
}

bool broken_plan_file(const std::string& path, bool candidates) {
    // Only a file is set aside: the replacement of anything else fails on its own.
    struct stat info {};
    // stat follows symbolic links, so a link to a regular file counts as one, while a directory or
    // a failed stat gives false.
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
    FileText file = read_text(path);
    // The file can vanish between the stat and the read, and then there is nothing to set aside.
    if (file.state == FileText::State::missing) return false;
    if (file.state != FileText::State::read) return true;
    return candidates ? !is_json_object(candidates_object_text(file.text)) : !is_json_object(file.text);
}

void raise_file_error(const FileError& error) {
    // PyErr_SetFromErrnoWithFilename reads errno, so it is set immediately before. Python picks
    // the OSError subclass from it: ENOENT raises FileNotFoundError.
    errno = error.code().value();
    PyErr_SetFromErrnoWithFilename(PyExc_OSError, error.path().c_str());
    throw py::error_already_set();
}

py::str path_text(const std::string& path) {
    PyObject* s = PyUnicode_DecodeFSDefaultAndSize(path.data(), Py_ssize_t(path.size()));
    if (s == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(s);
}

std::string fs_bytes(py::handle path) {
    PyObject* encoded = nullptr;
    // Accepts str, bytes and os.PathLike objects, and raises for a path with an embedded null
    // byte. The bytes object it returns is owned here and released once its contents are copied.
    if (!PyUnicode_FSConverter(path.ptr(), &encoded)) throw py::error_already_set();
    return std::string(py::reinterpret_steal<py::bytes>(encoded));
}

std::string in_working_directory(const char* name) {
    try {
        return join_path(working_directory(), name);
    } catch (const FileError& e) {
        // Never returns, so the function needs no value after the catch.
        raise_file_error(e);
    }
}

}  // namespace kestrum::native::plan_files
