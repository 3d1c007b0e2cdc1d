// Helpers shared by the feature files of lurrow.
#include "lurrow.hpp"

#include "kestrum/native/py_bridge.hpp"
#include "kestrum/native/interned_text.hpp"

namespace kestrum::lurrow {

// The module as importing it gives it (its sys.modules entry once loaded).
py::module_ self_module() { return native::loaded_module(kModuleName); }

// The attribute is read anew at each call, so a value rebound on the module from Python takes
// effect at once; a missing name raises AttributeError.
py::object state(const char* name) { return self_module().attr(::kestrum::native::interned(name)); }

void log_values(const py::tuple& values) {
    try {
        // The lookup of dw_log stands inside the try too, so a missing logger is as harmless to
        // the caller as a failing one.
        state("dw_log")(*values);
    } catch (py::error_already_set& e) {
        // The log must never break its caller.
        PyErr_Clear();
    }
}

py::str lower(const py::handle& text) { return text.attr(KS("lower"))(); }

py::str strip(const py::handle& text) { return text.attr(KS("strip"))(); }

// One element per code point, so indexes agree with those of the Python str.
std::u32string to_u32(const py::handle& text) {
    if (!PyUnicode_Check(text.ptr())) {
        PyErr_Format(PyExc_TypeError, "expected a str, not %.200s", Py_TYPE(text.ptr())->tp_name);
        throw py::error_already_set();
    }
    Py_ssize_t n = PyUnicode_GetLength(text.ptr());
    if (n < 0) throw py::error_already_set();
    std::u32string out(static_cast<std::size_t>(n), U'\0');
    // The buffer holds exactly n code points, so the call is told (last argument 0) to write no
    // terminating null.
    if (n > 0 && PyUnicode_AsUCS4(text.ptr(), reinterpret_cast<Py_UCS4*>(out.data()), n, 0) == nullptr)
        throw py::error_already_set();
    return out;
}

py::str from_u32(const std::u32string& text) {
    PyObject* s = PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, text.data(),
                                            static_cast<Py_ssize_t>(text.size()));
    if (s == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(s);
}

py::str translate(const char* message) {
    py::object translated = state("_")(py::str(message));
    return py::str(translated);
}

// A single pass from left to right: inserted values are not scanned again, so a value that itself
// reads {term} stays as it is.
std::u32string fill_placeholders(const std::u32string& message,
                                 const std::vector<std::pair<std::u32string, std::u32string>>& values) {
    std::u32string out;
    out.reserve(message.size());
    std::size_t i = 0;
    while (i < message.size()) {
        char32_t c = message[i];
        if (c == U'{') {
            std::size_t close = message.find(U'}', i + 1);
            if (close != std::u32string::npos) {
                std::u32string name = message.substr(i + 1, close - i - 1);
                bool filled = false;
                for (const auto& [key, value] : values) {
                    if (key == name) {
                        out += value;
                        filled = true;
                        break;
                    }
                }
                if (filled) {
                    i = close + 1;
                    continue;
                }
            }
        }
        // An unknown or unclosed placeholder loses nothing: only its brace is copied and the scan
        // goes on behind it, so in "{a {term}" the inner {term} is still filled.
        out.push_back(c);
        ++i;
    }
    return out;
}

// Works on input characters one by one, so the ampersand of an inserted entity is not escaped
// again: < gives &lt;, not &amp;lt;.
std::u32string html_escape(const std::u32string& text) {
    std::u32string out;
    out.reserve(text.size() + 16);
    for (char32_t c : text) {
        switch (c) {
            case U'&': out += U"&amp;"; break;
            case U'<': out += U"&lt;"; break;
            case U'>': out += U"&gt;"; break;
            case U'"': out += U"&quot;"; break;
            case U'\'': out += U"&#x27;"; break;
            default: out.push_back(c);
        }
    }
    return out;
}

}  // namespace kestrum::lurrow
