#pragma once
// Candidates (texts, or tuples/lists of alternative texts) into the flat code-point form of the
// scoring cores, reading the interpreter's strings directly. Call with the GIL held.
#include <Python.h>

#include "text_core.hpp"

namespace kestrum::oskarn::core {

// Appends the texts of every element of the list `candidates`; false with a Python error set when
// a text form cannot be made.
bool collect_candidate_texts(PyObject* candidates, CandidateTexts& out);

// Appends the text form of `value` (str(value); None as the empty text) to `out`.
bool append_text_of(PyObject* value, std::u32string& out);

}  // namespace kestrum::oskarn::core
