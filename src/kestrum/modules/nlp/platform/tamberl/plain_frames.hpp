#pragma once
// DataFrames and text columns built column by column from plain Python values, as pandas' own
// constructors build them (same dtypes, arrays, column Index and RangeIndex), without pandas'
// per-cell inference. Each builder gives None where the values, the pandas in use or its settings
// could make pandas build something else: the caller then goes through pandas itself.
#include "tamberl.hpp"

namespace kestrum::tamberl::plain_frames {

// The module switch `_plain_result_frames`, read at each call: false makes every frame and column
// through pandas' own constructors (the builders below are then not used by their callers).
bool enabled();

// `DataFrame(rows, columns=names)` for `DataFrame` being pandas' DataFrame class as loaded, rows a list
// of at least one tuple, every tuple as wide as `names` (texts), and every column made of one kind of
// cell: ints that fit 64 bits (int64), floats mixed with such ints and None (float64, None as NaN), or
// texts and None (str). None otherwise.
py::object frame_from_rows(const py::object& DataFrame, const py::object& rows, const py::object& names);

// The column that a DataFrame takes when given a list of texts: pandas' str array of those texts, as
// `sanitize_array` infers it. None when `texts` is not a list of texts only, or pandas would not infer
// its str array with Python storage.
py::object text_column(const py::object& texts);

// `Index(labels, dtype=dtype, name=name)` for labels a list of texts and dtype a str dtype of Python
// storage: an Index of the str array of those texts under that very dtype. None otherwise.
py::object text_index(const py::object& labels, const py::object& dtype, const py::object& name);

}  // namespace kestrum::tamberl::plain_frames
