// Conversion of candidates at the boundary of the scoring cores; compiled optimised.
#include "text_convert.hpp"

namespace kestrum::oskarn::core {

namespace {

// Widens the string's code points into `out` with one resize and indexed writes. CPython stores a
// str at 1, 2 or 4 bytes per code point, so each kind needs its own pointer type; a unit is always
// one whole code point, with no surrogate pairs to join. `s` must be a str, since these macros do
// not check it.
void append_str(PyObject* s, std::u32string& out) {
    Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    std::size_t at = out.size();
    out.resize(at + std::size_t(n));
    char32_t* dst = out.data() + at;
    const void* data = PyUnicode_DATA(s);
    switch (PyUnicode_KIND(s)) {
        case PyUnicode_1BYTE_KIND: {
            auto* p = static_cast<const Py_UCS1*>(data);
            for (Py_ssize_t i = 0; i < n; ++i) dst[i] = p[i];
            break;
        }
        case PyUnicode_2BYTE_KIND: {
            auto* p = static_cast<const Py_UCS2*>(data);
            for (Py_ssize_t i = 0; i < n; ++i) dst[i] = p[i];
            break;
        }
        default: {
            auto* p = static_cast<const Py_UCS4*>(data);
            for (Py_ssize_t i = 0; i < n; ++i) dst[i] = p[i];
            break;
        }
    }
}

}  // namespace

// An exact str is read in place. Subclasses take the PyObject_Str path with the other types, since
// they may define their own __str__. On false, nothing of this value has been appended.
bool append_text_of(PyObject* value, std::u32string& out) {
    if (value == Py_None) return true;
    if (PyUnicode_CheckExact(value)) {
        append_str(value, out);
        return true;
    }
    PyObject* s = PyObject_Str(value);
    if (!s) return false;
    append_str(s, out);
    Py_DECREF(s);
    return true;
}

// For ["ab", ("c", None)] the result is chars "abc", text_end 2, 3, 3 and cand_end 1, 3. After a
// false return `out` may hold texts whose candidate was not closed, so it must not be scored.
bool collect_candidate_texts(PyObject* candidates, CandidateTexts& out) {
    Py_ssize_t n = PyList_GET_SIZE(candidates);
    out.text_end.reserve(out.text_end.size() + std::size_t(n));
    out.cand_end.reserve(out.cand_end.size() + std::size_t(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* c = PyList_GET_ITEM(candidates, i);
        if (PyTuple_Check(c) || PyList_Check(c)) {
            // For a tuple or list this gives a new reference to the object itself, so both ways
            // out of the loop release it.
            PyObject* seq = PySequence_Fast(c, "candidate");
            if (!seq) return false;
            Py_ssize_t m = PySequence_Fast_GET_SIZE(seq);
            for (Py_ssize_t k = 0; k < m; ++k) {
                if (!append_text_of(PySequence_Fast_GET_ITEM(seq, k), out.chars)) {
                    Py_DECREF(seq);
                    return false;
                }
                out.end_text();
            }
            Py_DECREF(seq);
        } else {
            if (!append_text_of(c, out.chars)) return false;
            out.end_text();
        }
        // An empty tuple is closed too, with no texts, which keeps candidate indexes equal to list
        // positions.
        out.end_candidate();
    }
    return true;
}

}  // namespace kestrum::oskarn::core
